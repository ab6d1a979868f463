// Child processes of the end-to-end tests, over tests/support: their output
// on a pipe, a pty or a file, their standard error in a file, and ending
// them.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_internal.h"
#include "tests/support/child_process.h"

// A Child carries the state these functions share: descriptors, file paths, buffered output and
// the wait status. spawn fills it in, readLine and readBytes both draw on child.pending, refilling
// it through readMore, and waitForExit records the status once the process has ended. discard ends
// a child that has not been reaped and clears those fields, which is also what the destructor
// does. A child must have been spawned before its output is read or its exit awaited.
extern char** environ;

namespace e2e {

using namespace internal;

namespace {

// Reads more output into child.pending; false when the output has ended
// or nothing arrived before the deadline.
bool readMore(Child& child, Clock::time_point deadline) {
  if (!child.outputPath.empty()) {
    // A regular file has no end to wait on: look again until it grows.
    for (;;) {
      // Opened afresh on each look, then moved to outputRead, so that just the bytes written since
      // the last look are added. With 40 bytes already taken and 57 in the file, 17 go into
      // pending.
      std::ifstream in(child.outputPath, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(child.outputRead));
      std::ostringstream added;
      added << in.rdbuf();
      if (!added.str().empty()) {
        child.pending += added.str();
        child.outputRead += added.str().size();
        return true;
      }
      // Tested after the look, so a deadline that has already passed still picks up what the file
      // holds now.
      if (Clock::now() >= deadline) return false;
      sleepFor(Milliseconds(20));
    }
  }
  return support::readMore(child.output, child.pending, deadline);
}

std::vector<std::string> environmentWith(const ChildSetup& setup) {
  std::vector<std::string> result;
  // Inherited entries named in the changes are left out here and the new values appended below.
  // With DISPLAY=:0 inherited, a change to :7 leaves the single entry DISPLAY=:7, and a change to
  // nullopt leaves none.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& change : setup.environment)
      replaced = replaced || change.first == name;
    if (!replaced) result.push_back(text);
  }
  for (const auto& [name, value] : setup.environment) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

}  // namespace

void sleepFor(Milliseconds duration) { std::this_thread::sleep_for(duration); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/drag-monitor-e2e-XXXXXX";
  // mkdtemp overwrites the six X's in pattern itself, so path can be taken from it only
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) systemFailure("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal here instead of throwing, which would
  // end the program from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Child::~Child() { discard(*this); }

void discard(Child& child) {
  // Once waitStatus is set the process has been reaped and its number may belong to another one,
  // so it must not be signalled again.
  if (child.pid > 0 && !child.waitStatus) {
    kill(child.pid, SIGKILL);
    int status = 0;
    // A signal arriving here can interrupt the wait; without another try the killed child would
    // stay a zombie.
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // child.files is not reset: a reused Child keeps its directory, and spawn truncates the stdout
  // and stderr files there.
  closeFd(child.input);
  closeFd(child.output);
  child.pid = -1;
  child.waitStatus.reset();
  child.outputPath.clear();
  child.outputRead = 0;
  child.errorPath.clear();
  child.pending.clear();
}

void spawn(Child& child, const ChildSetup& setup) {
  int inputFd = -1;
  int outputFd = -1;
  if (setup.pipeInput) {
    // Close-on-exec keeps our writing end out of the child. Holding a copy of it, the child would
    // never see the end of its own input.
    auto [readEnd, writeEnd] = support::cloexecPipe();
    inputFd = readEnd;
    child.input = writeEnd;
  } else {
    inputFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  switch (setup.output) {
    case OutputKind::pipe: {
      auto [readEnd, writeEnd] = support::cloexecPipe();
      // The capacity belongs to the pipe, so setting it through one end is enough. The kernel may
      // round the size up.
      if (setup.pipeSize > 0 &&
          fcntl(readEnd, F_SETPIPE_SZ, static_cast<int>(setup.pipeSize)) < 0)
        systemFailure("F_SETPIPE_SZ");
      outputFd = writeEnd;
      child.output = readEnd;
      // Closed before the child exists, so that even its first write finds no reader.
      if (setup.readerGoneFirst) closeFd(child.output);
      break;
    }
    case OutputKind::file:
      child.outputPath = child.files.path + "/stdout";
      outputFd = open(child.outputPath.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      break;
    case OutputKind::full:
      outputFd = open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case OutputKind::terminal: {
      int master = -1;
      int slave = -1;
      termios raw{};
      cfmakeraw(&raw);
      // Raw mode: the line discipline passes every byte through unchanged.
      if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        systemFailure("openpty");
      // openpty sets no close-on-exec flag, so both ends get it here, as the pipes have it from
      // the start.
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      outputFd = slave;
      child.output = master;
      break;
    }
  }
  child.errorPath = child.files.path + "/stderr";
  int errorFd = open(child.errorPath.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (inputFd < 0 || outputFd < 0 || errorFd < 0)
    systemFailure("opening a child's standard descriptors");

  support::SpawnSetup spawnSetup;
  spawnSetup.argv = setup.argv;
  spawnSetup.environment = environmentWith(setup);
  spawnSetup.descriptors = {{inputFd, 0}, {outputFd, 1}, {errorFd, 2}};
  // Descriptors 0 to 2 are taken, so the list continues at 3: inheritedFds {9, 12} become 3 and 4
  // in the child.
  for (std::size_t i = 0; i < setup.inheritedFds.size(); ++i)
    spawnSetup.descriptors.emplace_back(setup.inheritedFds[i],
                                        3 + static_cast<int>(i));
  child.pid = support::spawnProcess(spawnSetup);
  // Our copies must go: while the writing end of the output pipe is open here, reading would not
  // report the end of output after the child exits.
  closeFd(inputFd);
  closeFd(outputFd);
  closeFd(errorFd);
}

std::optional<std::string> readLine(Child& child, Milliseconds timeout) {
  // One deadline covers all the reads, so output that trickles in cannot prolong the wait.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Buffered output comes first, so a line that is already complete is returned even with a
    // timeout of zero. An incomplete line stays in pending for the next call.
    if (std::optional<std::string> line = support::takeLine(child.pending))
      return line;
    if (!readMore(child, deadline)) return std::nullopt;
  }
}

std::string readBytes(Child& child, std::size_t count, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // A read may bring more than was asked for, and the surplus stays in pending. Asked for 18 bytes
  // with 20 there, this hands out 18 and keeps 2 for the next reader.
  while (child.pending.size() < count && readMore(child, deadline)) {
  }
  std::string bytes = child.pending.substr(0, count);
  child.pending.erase(0, bytes.size());
  return bytes;
}

void writeLine(Child& child, const std::string& line) {
  support::writeAll(child.input, line + "\n");
}

void closeOutput(Child& child) { closeFd(child.output); }

std::optional<int> waitForExit(Child& child, Milliseconds timeout) {
  // A process can be reaped just once, so the status is kept and later calls return it without
  // waiting again.
  if (!child.waitStatus)
    child.waitStatus = support::waitForExit(child.pid, Clock::now() + timeout);
  return child.waitStatus;
}

int terminate(Child& child) {
  if (child.pid <= 0) return 0;
  if (!child.waitStatus) kill(child.pid, SIGTERM);
  if (std::optional<int> status = waitForExit(child, Milliseconds(10000)))
    return *status;
  // SIGKILL can be neither caught nor ignored, so a child that sat out the 10 s after SIGTERM is
  // ended here.
  kill(child.pid, SIGKILL);
  return *waitForExit(child, Milliseconds(60000));
}

std::string errorText(const Child& child) {
  return child.errorPath.empty() ? "" : fileContents(child.errorPath);
}

}  // namespace e2e

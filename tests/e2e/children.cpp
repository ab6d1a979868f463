// Child processes of the end-to-end tests: spawning with pipes, a pty or
// a file for their output, lines read against deadlines, exit and
// termination.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness_internal.h"

extern char** environ;

namespace e2e {

using namespace internal;

namespace {

// Moves fd above the range the child's descriptors are placed in, so that
// dup2 in the child never meets an fd that is already in place (and would
// keep its close-on-exec flag).
int movedHigh(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 64);
  if (high < 0) systemFailure("fcntl F_DUPFD_CLOEXEC");
  close(fd);
  return high;
}

// Reads more output into child.pending; false when the output has ended
// or nothing arrived before the deadline.
bool readMore(Child& child, Clock::time_point deadline) {
  if (!child.outputPath.empty()) {
    // A regular file has no end to wait on: look again until it grows.
    for (;;) {
      std::ifstream in(child.outputPath, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(child.outputRead));
      std::ostringstream added;
      added << in.rdbuf();
      if (!added.str().empty()) {
        child.pending += added.str();
        child.outputRead += added.str().size();
        return true;
      }
      if (Clock::now() >= deadline) return false;
      sleepFor(Milliseconds(20));
    }
  }
  if (child.output < 0) return false;
  for (;;) {
    pollfd readable{child.output, POLLIN, 0};
    const int ready =
        poll(&readable, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t count = read(child.output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A terminal's master reports EIO once the other side has closed.
    if (count <= 0) return false;
    child.pending.append(buffer, static_cast<std::size_t>(count));
    return true;
  }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> environmentWith(const ChildSetup& setup) {
  std::vector<std::string> result;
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
  if (mkdtemp(pattern.data()) == nullptr) systemFailure("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Child::~Child() { discard(*this); }

void discard(Child& child) {
  if (child.pid > 0 && !child.waitStatus) {
    kill(child.pid, SIGKILL);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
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
  int errorFd = -1;
  if (setup.pipeInput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) systemFailure("pipe2");
    inputFd = movedHigh(fds[0]);
    child.input = fds[1];
  } else {
    inputFd = movedHigh(open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  switch (setup.output) {
    case OutputKind::pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) systemFailure("pipe2");
      if (setup.pipeSize > 0 &&
          fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(setup.pipeSize)) < 0)
        systemFailure("F_SETPIPE_SZ");
      outputFd = movedHigh(fds[1]);
      child.output = fds[0];
      if (setup.readerGoneFirst) closeFd(child.output);
      break;
    }
    case OutputKind::file:
      child.outputPath = child.files.path + "/stdout";
      outputFd =
          movedHigh(open(child.outputPath.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      break;
    case OutputKind::terminal: {
      int master = -1;
      int slave = -1;
      termios raw{};
      cfmakeraw(&raw);
      // Raw mode: the line discipline passes every byte through unchanged.
      if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0)
        systemFailure("openpty");
      fcntl(master, F_SETFD, FD_CLOEXEC);
      fcntl(slave, F_SETFD, FD_CLOEXEC);
      outputFd = movedHigh(slave);
      child.output = master;
      break;
    }
  }
  child.errorPath = child.files.path + "/stderr";
  errorFd = movedHigh(open(child.errorPath.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  std::vector<int> inherited;
  for (int fd : setup.inheritedFds)
    inherited.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 64));

  std::vector<std::string> arguments = setup.argv;
  std::vector<std::string> environment = environmentWith(setup);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) systemFailure("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The child dies with
    // the test process, so no server outlives a test that was killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(inputFd, 0);
    dup2(outputFd, 1);
    dup2(errorFd, 2);
    for (std::size_t i = 0; i < inherited.size(); ++i)
      dup2(inherited[i], 3 + static_cast<int>(i));
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  child.pid = pid;
  close(inputFd);
  close(outputFd);
  close(errorFd);
  for (int fd : inherited) close(fd);
}

std::optional<std::string> readLine(Child& child, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end + 1);
      child.pending.erase(0, end + 1);
      return line;
    }
    if (!readMore(child, deadline)) return std::nullopt;
  }
}

std::string readBytes(Child& child, std::size_t count, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (child.pending.size() < count && readMore(child, deadline)) {
  }
  std::string bytes = child.pending.substr(0, count);
  child.pending.erase(0, bytes.size());
  return bytes;
}

void writeLine(Child& child, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count =
        write(child.input, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) systemFailure("writing to a child");
    done += static_cast<std::size_t>(count);
  }
}

void closeOutput(Child& child) { closeFd(child.output); }

std::optional<int> waitForExit(Child& child, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!child.waitStatus) {
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      child.waitStatus = status;
    } else if (done < 0 && errno != EINTR) {
      systemFailure("waitpid");
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      sleepFor(Milliseconds(10));
    }
  }
  return child.waitStatus;
}

int terminate(Child& child) {
  if (child.pid <= 0) return 0;
  if (!child.waitStatus) kill(child.pid, SIGTERM);
  if (std::optional<int> status = waitForExit(child, Milliseconds(10000)))
    return *status;
  kill(child.pid, SIGKILL);
  return *waitForExit(child, Milliseconds(60000));
}

std::string errorText(const Child& child) {
  return child.errorPath.empty() ? "" : fileContents(child.errorPath);
}

}  // namespace e2e

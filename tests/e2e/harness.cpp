/*
 * Runs the child processes that the end-to-end tests drive and checks what they print. spawn forks
 * a process from a ChildSetup. readLine and readBytes then hand out its output from child.pending,
 * which readMore fills from a pipe, terminal or file until a deadline. The X server, xdotool,
 * drag-source and monitor helpers are built on these calls. checkedEvent turns a monitor line into
 * an Event, and drag orders press, ownership change and release around those events. A Child holds
 * the process state, so it must be discarded before it is spawned again.
 */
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

// POSIX leaves it to the program to declare environ; environmentWith copies from it.
extern char** environ;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it straight after the failing call, before anything else can change errno.
[[noreturn]] void systemFailure(const std::string& what) {
  throw HarnessError(what + ": " + std::strerror(errno));
}

// Resets the caller's variable to -1, so closing twice is harmless: discard may run after
// closeOutput without hitting a descriptor number that has since been reused.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Milliseconds remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  // Clamped at zero because poll takes a negative timeout as "wait forever". With zero, poll still
  // looks once, so data that has already arrived is found even after the deadline.
  return left.count() > 0 ? left : Milliseconds(0);
}

// A file that cannot be opened gives an empty string rather than an error.
std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Moves fd above the range the child's descriptors are placed in, so that
// dup2 in the child never meets an fd that is already in place (and would
// keep its close-on-exec flag).
int movedHigh(int fd) {
  // 64 is the lowest number fcntl may return, well above 0, 1, 2 and the inherited 3, 4 and so on.
  // A failed open passes its -1 in here, where fcntl rejects it, so spawn needs no check of its
  // own around open.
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
      // outputRead counts the bytes already moved to pending, so each look starts where the last
      // one stopped.
      in.seekg(static_cast<std::streamoff>(child.outputRead));
      std::ostringstream added;
      added << in.rdbuf();
      if (!added.str().empty()) {
        child.pending += added.str();
        child.outputRead += added.str().size();
        return true;
      }
      // Tested after the look, so a zero timeout still picks up what the file holds now.
      if (Clock::now() >= deadline) return false;
      sleepFor(Milliseconds(20));
    }
  }
  // The descriptor is -1 after closeOutput or with readerGoneFirst. Text already in pending can
  // still be read by the callers.
  if (child.output < 0) return false;
  for (;;) {
    pollfd readable{child.output, POLLIN, 0};
    const int ready =
        poll(&readable, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the deadline has passed. A hang-up counts as ready, so the read below fetches
    // what is left before it reports the end.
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

// The result points into the buffers of strings, which must stay alive and unchanged until execve
// has used it. The closing null marks the end of the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Drops each inherited variable that setup mentions, then appends those with a value. With DISPLAY
// set to ":5", an inherited "DISPLAY=:0" goes and "DISPLAY=:5" is added; with nullopt it just
// goes. Removing first avoids two entries for one name, of which the child might read the old one.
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

// Despite the name, this is standard error, where the reason for a failed start can be found.
std::string outputOf(const XServer& server) { return errorText(server.child); }

// Waits for the display number that Xvfb writes on its -displayfd once it
// accepts connections; -1 if it exits first.
int awaitDisplayNumber(int displayFd) {
  std::string text;
  const Clock::time_point deadline = Clock::now() + Milliseconds(30000);
  // Reads until the line feed, since the digits may arrive in pieces: "1" and then "2\n" must give
  // 12, not 1.
  while (text.find('\n') == std::string::npos) {
    pollfd readable{displayFd, POLLIN, 0};
    const int ready =
        poll(&readable, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    // Covers the 30 second deadline too, not just an exit of the server.
    if (ready <= 0) return -1;
    char buffer[32];
    const ssize_t count = read(displayFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return -1;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return std::atoi(text.c_str());
}

// Starts Xvfb, on display when given; true once it accepts connections.
bool launchXServer(XServer& server, std::optional<int> display) {
  // Ends a previous server and clears its record, which lets the restart helpers call this
  // repeatedly on one XServer.
  discard(server.child);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) systemFailure("pipe2");
  ChildSetup setup;
  setup.argv = {XVFB_PATH};
  if (display) setup.argv.push_back(":" + std::to_string(*display));
  for (const char* argument : {"-displayfd", "3", "-nolisten", "tcp",
                               "-noreset", "-screen", "0", "640x480x24"}) {
    setup.argv.push_back(argument);
  }
  // Nobody reads this server's standard output; a file cannot fill up and block it as a pipe
  // could.
  setup.output = OutputKind::file;
  // The first inherited descriptor becomes 3 in the child, matching the "-displayfd" "3" above.
  setup.inheritedFds = {fds[1]};
  spawn(server.child, setup);
  // Our copy of the write end must go, or the pipe would never report its end when Xvfb exits, and
  // the wait would last the full 30 seconds.
  close(fds[1]);
  const int number = awaitDisplayNumber(fds[0]);
  close(fds[0]);
  if (number < 0) {
    // terminate rather than discard: it keeps errorPath, so callers can still quote standard error
    // in their message.
    terminate(server.child);
    return false;
  }
  server.display = number;
  return true;
}

// Looks for the lock file and the socket of the display. It is a hint, not a reservation: another
// process may take the number right after.
bool displayLooksFree(int number) {
  const std::string n = std::to_string(number);
  struct stat info {};
  return stat(("/tmp/.X" + n + "-lock").c_str(), &info) != 0 &&
         stat(("/tmp/.X11-unix/X" + n).c_str(), &info) != 0;
}

// Display numbers far above those that Xvfb -displayfd picks (it counts
// up from 0), spread by process id so parallel tests rarely collide.
int farDisplayNumber(int attempt, int base) {
  // Gives base to base + 2999. For pid 1000, attempt 2 and base 1000: 7000 + 26 = 7026, modulo
  // 3000 is 1026, so 2026.
  return base + static_cast<int>((getpid() * 7 + attempt * 13) % 3000);
}

void runXdotool(const XServer& server, const char* action) {
  Child tool;
  ChildSetup setup;
  setup.argv = {XDOTOOL_PATH, action, "1"};
  setup.environment = {{"DISPLAY", server.name()}};
  setup.output = OutputKind::file;
  spawn(tool, setup);
  const std::optional<int> status = waitForExit(tool, Milliseconds(20000));
  // No status means that 20 seconds have passed; tool's destructor then kills the process as the
  // exception leaves. WEXITSTATUS has a meaning only after WIFEXITED.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw HarnessError(std::string("xdotool ") + action +
                       " failed: " + errorText(tool));
  }
}

// Checks the framing of one JSON text and counts the members of its
// outermost object: no whitespace or raw control byte outside strings.
bool compactObject(const std::string& text, std::size_t& members) {
  bool inString = false;
  bool escaped = false;
  int depth = 0;
  members = 0;
  for (unsigned char byte : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
      // Also reached for an escaped byte, so a backslash before a raw line feed does not let it
      // through.
      if (byte < 0x20) return false;
      continue;
    }
    switch (byte) {
      case '"':
        inString = true;
        if (depth == 1 && members == 0) members = 1;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case ',':
        if (depth == 1) ++members;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        return false;
      default:
        if (byte < 0x20) return false;
    }
  }
  return depth == 0 && !inString;
}

}  // namespace

void sleepFor(Milliseconds duration) { std::this_thread::sleep_for(duration); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/drag-monitor-e2e-XXXXXX";
  // mkdtemp replaces the X characters in pattern itself, so pattern holds the real name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) systemFailure("mkdtemp");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports failures without an exception for them, which must not escape
  // a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The body runs before the members are destroyed, so the process is dead before files removes the
// directory it writes to.
Child::~Child() { discard(*this); }

void discard(Child& child) {
  // With pid -1, kill would signal every process it may. Once waitStatus is set the child has been
  // reaped, and its pid may belong to another process.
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

// Expects a fresh or discarded child, as it overwrites the descriptors without closing them. A
// failed exec is not reported here: it shows up later as exit status 127.
void spawn(Child& child, const ChildSetup& setup) {
  int inputFd = -1;
  int outputFd = -1;
  int errorFd = -1;
  if (setup.pipeInput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) systemFailure("pipe2");
    inputFd = movedHigh(fds[0]);
    // Our end keeps close-on-exec, so the child does not hold its own input open and can see its
    // end once we close it.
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
      // Closed before the fork, so even the child's first write finds no reader.
      if (setup.readerGoneFirst) closeFd(child.output);
      break;
    }
    case OutputKind::file:
      // A non-empty outputPath is what makes readMore follow the file instead of a descriptor.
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
      // openpty has no close-on-exec option, so the flag is set afterwards on both sides.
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
  // Copies are moved out of the way like the others; the originals stay open and belong to the
  // caller.
  std::vector<int> inherited;
  for (int fd : setup.inheritedFds)
    inherited.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 64));

  // Everything that allocates memory is prepared before the fork. These vectors also own the text
  // that argv and envp point to.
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
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // dup2 clears close-on-exec on the new number, so 0, 1, 2 and the inherited ones survive
    // execve while the high copies close.
    dup2(inputFd, 0);
    dup2(outputFd, 1);
    dup2(errorFd, 2);
    for (std::size_t i = 0; i < inherited.size(); ++i)
      dup2(inherited[i], 3 + static_cast<int>(i));
    // No search of PATH takes place, so argv[0] must be a path.
    execve(argv[0], argv.data(), envp.data());
    // _exit skips exit handlers and stdio flushing, which would otherwise repeat the test
    // process's buffered output.
    _exit(127);
  }
  child.pid = pid;
  // While we hold the child's write ends, neither the pipe nor the terminal would report the end
  // of output.
  close(inputFd);
  close(outputFd);
  close(errorFd);
  for (int fd : inherited) close(fd);
}

std::optional<std::string> readLine(Child& child, Milliseconds timeout) {
  // One deadline for the whole call: output that trickles in without a line feed does not extend
  // it.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end + 1);
      child.pending.erase(0, end + 1);
      return line;
    }
    // An incomplete line stays in pending, so a later call can still complete it.
    if (!readMore(child, deadline)) return std::nullopt;
  }
}

std::string readBytes(Child& child, std::size_t count, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (child.pending.size() < count && readMore(child, deadline)) {
  }
  std::string bytes = child.pending.substr(0, count);
  // bytes may be shorter than count. Anything beyond count stays for the next read.
  child.pending.erase(0, bytes.size());
  return bytes;
}

// Needs a child spawned with pipeInput; otherwise input is -1 and the write fails with an
// exception. The loop goes on after partial writes.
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

// For a pipe, the child's next write then finds no reader. Output sent to a file is not affected.
void closeOutput(Child& child) { closeFd(child.output); }

// Stores the status on the first success, since a process can be reaped just once; later calls
// return the stored value. The process is checked before the deadline, so a zero timeout asks
// whether it has exited yet.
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

// Returns the raw wait status, to be read with WIFEXITED or WIFSIGNALED, or 0 if nothing was
// spawned. A child already reaped gets no signal and its stored status is returned.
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

void startXServer(XServer& server) {
  if (!launchXServer(server, std::nullopt)) {
    throw HarnessError("Xvfb did not start: " + outputOf(server));
  }
}

void startXServerForRestart(XServer& server) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int number = farDisplayNumber(attempt, 1000);
    // A number can be taken between the check and the launch; the launch then fails and the next
    // attempt tries one 13 further on, modulo the range.
    if (displayLooksFree(number) && launchXServer(server, number)) return;
  }
  throw HarnessError("no free display number for Xvfb: " + outputOf(server));
}

void restartXServer(XServer& server) {
  const int number = server.display;
  // The server just stopped may still be letting go of the display.
  const Clock::time_point deadline = Clock::now() + Milliseconds(20000);
  // launchXServer sets server.display on success alone, so failed tries leave the number intact.
  // The deadline limits when another try may begin, not how long one lasts.
  while (!launchXServer(server, number)) {
    if (Clock::now() >= deadline) {
      throw HarnessError("Xvfb did not start again on :" +
                         std::to_string(number) + ": " + outputOf(server));
    }
    sleepFor(Milliseconds(200));
  }
}

// Keeps server.display for restartXServer. A server that outlasts signalNumber by 20 seconds is
// handed to terminate.
void stopXServer(XServer& server, int signalNumber) {
  kill(server.child.pid, signalNumber);
  if (!waitForExit(server.child, Milliseconds(20000))) terminate(server.child);
}

std::string deadDisplayName() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Base 5000 gives 5000 to 7999, apart from the 1000 to 3999 of startXServerForRestart, so the
    // name cannot be one handed out there.
    const int number = farDisplayNumber(attempt, 5000);
    if (displayLooksFree(number)) return ":" + std::to_string(number);
  }
  throw HarnessError("no unused display number");
}

void pressButton(const XServer& server) { runXdotool(server, "mousedown"); }
void releaseButton(const XServer& server) { runXdotool(server, "mouseup"); }

// arguments must not be empty, as the failure message uses the first one. The output is read after
// the exit, when the file is complete, and before tool's destructor removes it.
std::string xdotool(const XServer& server,
                    const std::vector<std::string>& arguments) {
  Child tool;
  ChildSetup setup;
  setup.argv = {XDOTOOL_PATH};
  setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
  setup.environment = {{"DISPLAY", server.name()}};
  setup.output = OutputKind::file;
  spawn(tool, setup);
  const std::optional<int> status = waitForExit(tool, Milliseconds(20000));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw HarnessError("xdotool " + arguments.front() +
                       " failed: " + errorText(tool));
  }
  return fileContents(tool.outputPath);
}

void startDragSource(DragSource& source, const XServer& server,
                     const std::vector<std::string>& options) {
  ChildSetup setup;
  setup.argv = {DRAG_SOURCE_PATH};
  setup.argv.insert(setup.argv.end(), options.begin(), options.end());
  setup.environment = {{"DISPLAY", server.name()}};
  // sendCommand writes through this pipe.
  setup.pipeInput = true;
  spawn(source.child, setup);
  // Returning after "ready" means that commands can be sent at once.
  awaitSourceLine(source, "ready");
}

std::string awaitSourceLine(DragSource& source, const std::string& prefix,
                            Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<std::string> line =
        readLine(source.child, remaining(deadline));
    if (!line) {
      throw HarnessError("drag-source did not report \"" + prefix +
                         "\": " + errorText(source.child));
    }
    // rfind from position 0 can match just at the start, so this is a prefix test. Lines passed
    // over are gone for later calls; the returned one loses its line feed.
    if (line->rfind(prefix, 0) == 0) return line->substr(0, line->size() - 1);
  }
}

std::string sendCommand(DragSource& source, const std::string& command,
                        const std::string& reply) {
  writeLine(source.child, command);
  return awaitSourceLine(source, reply);
}

void startMonitor(Monitor& monitor, const MonitorSetup& setup) {
  ChildSetup child;
  child.argv = {DRAG_MONITOR_PATH};
  child.environment = {{"DISPLAY", setup.display}};
  child.output = setup.output;
  child.pipeSize = setup.pipeSize;
  child.readerGoneFirst = setup.readerGoneFirst;
  // Does not wait for the "ready" line, which remains the first thing for the test to read.
  spawn(monitor.child, child);
}

void startMonitor(Monitor& monitor, const XServer& server) {
  startMonitor(monitor, MonitorSetup{server.name()});
}

// Failures are recorded without stopping the test. After a framing or parsing failure the name
// stays empty, so nextDragEvent does not take such a line for a tick.
Event checkedEvent(const std::string& line) {
  Event event{line, nullptr, ""};
  if (line.empty() || line.back() != '\n') {
    ADD_FAILURE() << "unterminated output: " << testing::PrintToString(line);
    return event;
  }
  const std::string text = line.substr(0, line.size() - 1);
  std::size_t members = 0;
  // Done on the raw text because the parser accepts whitespace between tokens and merges repeated
  // members, hiding both.
  EXPECT_TRUE(compactObject(text, members))
      << "not one compact JSON object: " << testing::PrintToString(line);
  try {
    event.json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ADD_FAILURE() << "not valid JSON (" << error.what()
                  << "): " << testing::PrintToString(line);
    return event;
  }
  if (!event.json.is_object() || !event.json.contains("event") ||
      !event.json["event"].is_string()) {
    ADD_FAILURE() << "not an event object: " << testing::PrintToString(line);
    return event;
  }
  // {"event":"tick","event":"tick"} counts 2 in the text but leaves 1 after parsing.
  EXPECT_EQ(members, event.json.size())
      << "repeated member: " << testing::PrintToString(line);
  event.name = event.json["event"].get<std::string>();
  if (event.name == "drag-start") {
    // Together with the checks below, three members means event, types and folders and nothing
    // else.
    EXPECT_EQ(event.json.size(), 3u) << line;
    EXPECT_TRUE(event.json.contains("types") && event.json["types"].is_array())
        << line;
    EXPECT_TRUE(event.json.contains("folders") &&
                event.json["folders"].is_number_integer() &&
                event.json["folders"].get<std::int64_t>() >= 0)
        << line;
    if (event.json.contains("types") && event.json["types"].is_array()) {
      for (const auto& type : event.json["types"])
        EXPECT_TRUE(type.is_string()) << line;
    }
  } else if (event.name == "ready" || event.name == "tick" ||
             event.name == "drag-end") {
    // Comparing the whole line also rules out extra members.
    EXPECT_EQ(line, "{\"event\":\"" + event.name + "\"}\n");
  } else {
    ADD_FAILURE() << "unknown event: " << testing::PrintToString(line);
  }
  return event;
}

std::optional<Event> nextEvent(Monitor& monitor, Milliseconds timeout) {
  std::optional<std::string> line = readLine(monitor.child, timeout);
  if (!line) return std::nullopt;
  return checkedEvent(*line);
}

std::optional<Event> nextDragEvent(Monitor& monitor, Milliseconds timeout) {
  // Skipped ticks use up the same timeout, so a monitor that writes nothing but ticks cannot keep
  // this loop going.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<Event> event = nextEvent(monitor, remaining(deadline));
    if (!event || event->name != "tick") return event;
  }
}

// Compares raw lines without parsing. A line that is not a tick fails the test but still counts
// towards count.
void expectTicks(Monitor& monitor, int count) {
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> line = readLine(monitor.child);
    if (!line) {
      ADD_FAILURE() << "the monitor stopped writing ticks; stderr: "
                    << errorText(monitor.child);
      return;
    }
    EXPECT_EQ(*line, tickLine) << "expected nothing but ticks";
  }
}

std::optional<Event> drag(Monitor& monitor, const XServer& server,
                          DragSource& source) {
  pressButton(server);
  // Let a poll see the press before the selection changes.
  sleepFor(Milliseconds(300));
  sendCommand(source, "own", "owned");
  std::optional<Event> start = nextDragEvent(monitor);
  // Released before start is checked, so a missing drag-start does not leave the button down for
  // what follows.
  releaseButton(server);
  if (!start || start->name != "drag-start") {
    ADD_FAILURE() << "no drag-start; got " << (start ? start->line : "nothing")
                  << "; stderr: " << errorText(monitor.child);
    return std::nullopt;
  }
  std::optional<Event> end = nextDragEvent(monitor);
  if (!end || end->line != dragEndLine) {
    ADD_FAILURE() << "no drag-end after release; got "
                  << (end ? end->line : "nothing");
    return std::nullopt;
  }
  return start;
}

std::vector<std::string> typesOf(const Event& dragStart) {
  std::vector<std::string> types;
  // An Event that failed its checks may hold null JSON, and reading a missing key of a const
  // object is not allowed, hence the early return.
  if (!dragStart.json.is_object() || !dragStart.json.contains("types"))
    return types;
  for (const auto& type : dragStart.json["types"]) {
    if (type.is_string()) types.push_back(type.get<std::string>());
  }
  return types;
}

std::string hostName() {
  // Zero-filled, with the last byte kept out of reach, so the name is terminated even if it was
  // cut short.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string fileUri(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char byte : path) {
    if (std::isalnum(byte) || byte == '/' || byte == '-' || byte == '.' ||
        byte == '_' || byte == '~') {
      uri += static_cast<char>(byte);
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 15];
    }
  }
  return uri;
}

std::string fixtureEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char byte : text) {
    // The comma is escaped because fixtureList separates items with it, and the percent sign so
    // that decoding is unambiguous: "%20" becomes "%2520".
    if (byte == '%' || byte == ',' || byte <= 0x20 || byte >= 0x7f) {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    } else {
      encoded += static_cast<char>(byte);
    }
  }
  return encoded;
}

// {"a,b", "c"} gives "a%2Cb,c": a bare comma is a separator, never part of an item.
std::string fixtureList(const std::vector<std::string>& items) {
  std::string list;
  for (const std::string& item : items) {
    if (!list.empty()) list += ',';
    list += fixtureEncoded(item);
  }
  return list;
}

void expectNextDragUnconfused(Monitor& monitor, const XServer& server,
                              const std::string& folderPath) {
  DragSource next;
  startDragSource(next, server,
                  {"--types", "text/uri-list,text/x-next", "--uri-list",
                   fixtureEncoded(fileUri(folderPath) + "\r\n")});
  const std::optional<Event> start = drag(monitor, server, next);
  // Ends this function if there was no drag, before start is dereferenced; the calling test itself
  // goes on.
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start),
            (std::vector<std::string>{"text/uri-list", "text/x-next"}));
  EXPECT_EQ(start->json["folders"], 1);
  // A tick after the drag shows that the monitor is still running and writing.
  expectTicks(monitor, 1);
  EXPECT_EQ(errorText(monitor.child), "");
}

}  // namespace e2e

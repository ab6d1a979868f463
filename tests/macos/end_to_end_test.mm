// The built monitor on the real desktop, started on pipes as a parent app
// starts it, its lines read against generous deadlines: every wait is for a
// line or an exit, never a guess at how long the monitor takes.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A tick is due every 2 s of polls; a loaded CI machine gets five times that.
constexpr std::chrono::seconds lineTimeout{10};

const std::string readyLine = "{\"event\":\"ready\"}\n";
const std::string tickLine = "{\"event\":\"tick\"}\n";

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void closeOnExec(int fd) {
  require(fcntl(fd, F_SETFD, FD_CLOEXEC) == 0, "fcntl");
}

// The monitor with its standard output and standard error on pipes of ours
// and standard input on /dev/null; killed and reaped if a test leaves it.
struct Monitor {
  Monitor() {
    int outputPipe[2];
    int errorPipe[2];
    require(pipe(outputPipe) == 0 && pipe(errorPipe) == 0, "pipe");
    // Only the monitor's descriptors 1 and 2 stay open across exec, so its
    // output pipe has no reader but ours.
    for (int fd : {outputPipe[0], outputPipe[1], errorPipe[0], errorPipe[1]}) {
      closeOnExec(fd);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    char path[] = DRAG_MONITOR_PATH;
    char* argv[] = {path, nullptr};
    const int failure = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outputPipe[1]);
    close(errorPipe[1]);
    output = outputPipe[0];
    errors = errorPipe[0];
    if (failure != 0) {
      pid = -1;
      errno = failure;
      require(false, std::string("posix_spawn ") + path);
    }
  }
  ~Monitor() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
    if (errors >= 0) close(errors);
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  pid_t pid = -1;
  int output = -1;  // our end of its standard output
  int errors = -1;  // our end of its standard error
  std::string pending;
};

// The next line of the monitor's output with its line feed; nullopt when
// none is complete within timeout (zero: none is there now) or the output
// ends first.
std::optional<std::string> readLine(Monitor& monitor,
                                    Clock::duration timeout = lineTimeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t end = monitor.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = monitor.pending.substr(0, end + 1);
      monitor.pending.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    pollfd ready = {monitor.output, POLLIN, 0};
    const int polled =
        poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    require(polled >= 0, "poll");
    if (polled == 0) {
      if (Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    char buffer[4096];
    const ssize_t count = read(monitor.output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    monitor.pending.append(buffer, static_cast<std::size_t>(count));
  }
}

// The monitor's wait status once it has exited; nullopt if it still runs
// after timeout.
std::optional<int> waitForExit(Monitor& monitor,
                               Clock::duration timeout = lineTimeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(monitor.pid, &status, WNOHANG);
    if (reaped == monitor.pid) {
      monitor.pid = -1;
      return status;
    }
    require(reaped == 0 || errno == EINTR, "waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Everything the monitor wrote to standard error; call once it has exited.
std::string errorOutput(Monitor& monitor) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = read(monitor.errors, buffer, sizeof buffer)) != 0) {
    if (count < 0 && errno == EINTR) continue;
    require(count > 0, "read");
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Ends the monitor from outside, as a parent does, and returns what it
// wrote to standard error.
std::string terminate(Monitor& monitor) {
  kill(monitor.pid, SIGTERM);
  if (!waitForExit(monitor)) throw std::runtime_error("SIGTERM ignored");
  return errorOutput(monitor);
}

TEST(MacosEndToEnd, ReadyComesFirstThenATick) {
  Monitor monitor;
  EXPECT_EQ(readLine(monitor), readyLine);
  EXPECT_EQ(readLine(monitor), tickLine);
  EXPECT_EQ(terminate(monitor), "");
}

TEST(MacosEndToEnd, ExitsWithStatusZeroOnceTheReaderCloses) {
  // Closed at once, the write of "ready" (or of the first tick) fails;
  // closed after "ready", the next tick's does.
  for (const bool readReadyFirst : {false, true}) {
    SCOPED_TRACE(readReadyFirst ? "closed after ready" : "closed at once");
    Monitor monitor;
    if (readReadyFirst) ASSERT_EQ(readLine(monitor), readyLine);
    close(monitor.output);
    monitor.output = -1;
    const std::optional<int> status = waitForExit(monitor);
    ASSERT_TRUE(status.has_value()) << "still running after the reader closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(*status);
    EXPECT_EQ(errorOutput(monitor), "");
  }
}

TEST(MacosEndToEnd, PasteboardWritesWithoutAPressBringNoEvent) {
  @autoreleasepool {
    ASSERT_EQ(NSEvent.pressedMouseButtons, 0u)
        << "a mouse button is held on the test machine";
  }
  char folder[PATH_MAX];
  const char* base = getenv("TMPDIR");
  snprintf(folder, sizeof folder, "%s/drag-monitor-e2e.XXXXXX",
           base && *base ? base : "/tmp");
  require(mkdtemp(folder) != nullptr, "mkdtemp");

  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  @autoreleasepool {
    NSPasteboard* board =
        [NSPasteboard pasteboardWithName:NSPasteboardNameDrag];
    NSString* path = [NSString stringWithUTF8String:folder];
    ASSERT_TRUE(path != nil);
    std::vector<NSInteger> counts{board.changeCount};
    // Spread over several of the monitor's 0.1 s polls.
    for (int write = 0; write < 3; ++write) {
      counts.push_back([board clearContents]);
      NSURL* url = [NSURL fileURLWithPath:path isDirectory:YES];
      NSArray* objects = @[ url, path ];
      ASSERT_TRUE([board writeObjects:objects]);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_NE(counts.front(), counts.back());
  }
  // Lines written while the writes went on, then two more ticks: the
  // second is written by a poll that began after the last write.
  while (const std::optional<std::string> line =
             readLine(monitor, Clock::duration::zero())) {
    EXPECT_EQ(*line, tickLine);
  }
  for (int tick = 0; tick < 2; ++tick) {
    const std::optional<std::string> line = readLine(monitor);
    ASSERT_TRUE(line.has_value()) << "no line after the writes";
    EXPECT_EQ(*line, tickLine);
  }
  EXPECT_EQ(terminate(monitor), "");
  rmdir(folder);
}

}  // namespace

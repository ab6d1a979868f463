// Child processes of the bench and their pipes, and what /proc says of them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "bench.h"

extern char** environ;

namespace bench {

std::vector<pid_t> children;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::pair<int, int> cloexecPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  return {ends[0], ends[1]};
}

Child spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput,
            const std::string& errorFile, int extraFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Child child;
  int childIn = -1, childOut = -1;
  if (pipeInput) {
    auto [readEnd, writeEnd] = cloexecPipe();
    childIn = readEnd;
    child.input = writeEnd;
    posix_spawn_file_actions_adddup2(&actions, childIn, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipeOutput) {
    auto [readEnd, writeEnd] = cloexecPipe();
    childOut = writeEnd;
    child.output = readEnd;
    posix_spawn_file_actions_adddup2(&actions, childOut, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const int error = posix_spawn(&child.pid, arguments[0], &actions, nullptr,
                                arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (childIn >= 0) close(childIn);
  if (childOut >= 0) close(childOut);
  if (error != 0) fail("cannot start " + argv[0] + ": " + std::strerror(error));
  children.push_back(child.pid);
  return child;
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  children.erase(std::remove(children.begin(), children.end(), pid), children.end());
  return status;
}

void stop(Child& child) {
  if (child.pid < 0) return;
  kill(child.pid, SIGTERM);
  waitFor(child.pid);
  if (child.input >= 0) close(child.input);
  if (child.output >= 0) close(child.output);
  child = Child{};
}

void run(const std::vector<std::string>& argv) {
  Child child = spawn(argv, false, false, workDir + "/tools.log");
  const int status = waitFor(child.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed");
}

void xdotool(const char* action) { run({"/usr/bin/xdotool", action, "1"}); }

void send(Child& child, const std::string& line) {
  const std::string text = line + "\n";
  if (write(child.input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("cannot write to a child");
  }
}

std::optional<std::string> readLine(Child& child, double timeout) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return line;
    }
    const double left = std::max(0.0, timeout - secondsSince(start));
    pollfd readable{child.output, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(std::ceil(left * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && left == 0) return std::nullopt;
    if (ready <= 0) continue;
    char buffer[1 << 16];
    const ssize_t count = read(child.output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) fail("a child closed its output");
    child.pending.append(buffer, static_cast<std::size_t>(count));
  }
}

std::string eventOf(const std::string& line) {
  try {
    return Json::parse(line).at("event").get<std::string>();
  } catch (const std::exception&) {
    fail("not an event line: " + line.substr(0, 200));
  }
}

std::string awaitEvent(Child& monitor, const std::string& event, double timeout) {
  return awaitLine(monitor, timeout, "\"" + event + "\"",
                   [&](const std::string& line) { return eventOf(line) == event; });
}

std::string awaitPrefix(Child& child, const std::string& prefix, double timeout) {
  return awaitLine(child, timeout, "\"" + prefix + "\"", [&](const std::string& line) {
    return line.rfind(prefix, 0) == 0;
  });
}

void drain(Child& child) {
  while (readLine(child, 0)) {
  }
}

std::string runForOutput(const std::vector<std::string>& argv, double timeout) {
  Child child = spawn(argv, false, true, workDir + "/tools.log");
  std::string text;
  const Clock::time_point start = Clock::now();
  for (;;) {
    pollfd readable{child.output, POLLIN, 0};
    if (::poll(&readable, 1, 1000) > 0) {
      char buffer[4096];
      const ssize_t count = read(child.output, buffer, sizeof buffer);
      if (count == 0) break;
      if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
    }
    if (secondsSince(start) > timeout) {
      stop(child);
      fail(argv[0] + " timed out");
    }
  }
  close(child.output);
  const int status = waitFor(child.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed");
  return text;
}

// ---- /proc ----------------------------------------------------------------
// CPU time and wake-ups come from /proc/PID/schedstat (run time in ns, time
// waiting for a CPU, number of times scheduled); memory from
// /proc/PID/status.

SchedStat schedStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  long long runNs = 0, waitNs = 0, slices = 0;
  if (!(file >> runNs >> waitNs >> slices)) fail("cannot read schedstat");
  return {static_cast<double>(runNs) * 1e-9, slices};
}

long statusKib(pid_t pid, const std::string& field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  fail("no " + field + " in /proc status");
}

}  // namespace bench

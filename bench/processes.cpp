// Child processes of the bench and their pipes, and what /proc says of them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "bench.h"
#include "tests/support/child_process.h"
#include "tests/support/xdotool.h"

namespace bench {

std::vector<pid_t> children;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

Clock::time_point deadlineIn(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::pair<int, int> cloexecPipe() { return support::cloexecPipe(); }

Child spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput,
            const std::string& errorFile, int extraFd) {
  Child child;
  int childIn = -1, childOut = -1;
  if (pipeInput) {
    std::tie(childIn, child.input) = cloexecPipe();
  } else {
    childIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (pipeOutput) {
    std::tie(child.output, childOut) = cloexecPipe();
  } else {
    childOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  int childErr = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (childIn < 0 || childOut < 0 || childErr < 0) fail("cannot open " + argv[0] + "'s files");
  support::SpawnSetup setup;
  setup.argv = argv;
  setup.descriptors = {{childIn, 0}, {childOut, 1}, {childErr, 2}};
  if (extraFd >= 0) setup.descriptors.emplace_back(extraFd, 3);
  child.pid = support::spawnProcess(setup);
  support::closeFd(childIn);
  support::closeFd(childOut);
  support::closeFd(childErr);
  children.push_back(child.pid);
  return child;
}

int waitFor(pid_t pid) {
  const int status = *support::waitForExit(pid, Clock::time_point::max());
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

void xdotool(const char* action) { support::xdotool("", {action, "1"}); }

void send(Child& child, const std::string& line) { support::writeAll(child.input, line + "\n"); }

std::optional<std::string> readLine(Child& child, double timeout) {
  const Clock::time_point deadline = deadlineIn(timeout);
  std::optional<std::string> line = support::readLine(child.output, child.pending, deadline);
  if (!line) {
    if (Clock::now() < deadline) fail("a child closed its output");
    return std::nullopt;
  }
  line->pop_back();
  return line;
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
  return awaitLine(child, timeout, "\"" + prefix + "\"",
                   [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

void drain(Child& child) {
  while (readLine(child, 0)) {
  }
}

std::string runForOutput(const std::vector<std::string>& argv, double timeout) {
  Child child = spawn(argv, false, true, workDir + "/tools.log");
  const Clock::time_point deadline = deadlineIn(timeout);
  const std::string text = support::readAll(child.output, deadline);
  if (Clock::now() >= deadline) {
    stop(child);
    fail(argv[0] + " timed out");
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

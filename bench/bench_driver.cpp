// Runs every benchmark of the monitor in one go on a private X server, side
// by side with bare sleep loops so that machine noise cancels, prints one
// table and writes the figures as JSON.
//
// Usage: bench-driver JSON_OUT [MONITOR]
//   With MONITOR, only the hostile sources, against that binary (to compare
//   two builds).
//
// CPU time and wake-ups come from /proc/PID/schedstat (run time in ns, time
// waiting for a CPU, number of times scheduled); memory from
// /proc/PID/status. Poll counts come from the stream itself: a "tick" is
// written every 20 idle polls and every 81 polls with the button held.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int idlePollsPerTick = 20;
constexpr int heldPollsPerTick = 81;
constexpr int measuredTicks = 10;  // 200 idle polls (20 s), 810 held (20 s)
constexpr int startUpRuns = 30;
constexpr int latencyDrags = 20;
constexpr int largeDragRepeats = 3;

std::string workDir;
std::vector<pid_t> children;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- child processes -------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int input = -1;   // write end of the child's standard input, or -1
  int output = -1;  // read end of the child's standard output, or -1
  std::string pending;  // bytes read from output after the last full line
};

std::pair<int, int> cloexecPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe failed");
  return {ends[0], ends[1]};
}

// Starts argv with standard input and output on pipes (or /dev/null) and
// standard error appended to errorFile. extraFd, when given, becomes fd 3.
Child spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput,
            const std::string& errorFile, int extraFd = -1) {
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

// The next line of the child's output, without its line feed; nothing when
// none is complete within timeout seconds.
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

// Reads lines until one satisfies wanted; fails after timeout seconds.
template <typename Wanted>
std::string awaitLine(Child& child, double timeout, const std::string& what, Wanted wanted) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const double left = timeout - secondsSince(start);
    std::optional<std::string> line = readLine(child, left > 0 ? left : 0);
    if (!line) fail("timed out waiting for " + what);
    if (wanted(*line)) return *line;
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

// Reads whatever lines are already there.
void drain(Child& child) {
  while (readLine(child, 0)) {
  }
}

// ---- /proc ----------------------------------------------------------------

struct SchedStat {
  double cpuSeconds = 0;
  long long timesScheduled = 0;
};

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

// ---- statistics and formatting -------------------------------------------

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string ms(double seconds) { return format("%.1f ms", seconds * 1e3); }
std::string us(double seconds) { return format("%.1f µs", seconds * 1e6); }
std::string mib(long kib) { return format("%.2f MiB", kib / 1024.0); }

struct Row {
  std::string figure, measured, target;
};
std::vector<Row> rows;

// ---- the private X server -------------------------------------------------

Child startXServer() {
  auto [readEnd, writeEnd] = cloexecPipe();
  Child server = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                        "-screen", "0", "1280x1024x24"},
                       false, false, workDir + "/xvfb.log", writeEnd);
  close(writeEnd);
  server.output = readEnd;
  const std::optional<std::string> number = readLine(server, 30);
  if (!number) fail("Xvfb did not start (see " + workDir + "/xvfb.log)");
  close(server.output);
  server.output = -1;
  setenv("DISPLAY", (":" + *number).c_str(), 1);
  return server;
}

// ---- the measurements -----------------------------------------------------

std::string monitorPath() { return DRAG_MONITOR_PATH; }
std::string monitorErrors() { return workDir + "/monitor-stderr.log"; }

Child startMonitor() {
  Child monitor = spawn({monitorPath()}, false, true, monitorErrors());
  awaitEvent(monitor, "ready", 10);
  return monitor;
}

void measureStartUp(Json& results) {
  std::vector<double> times;
  for (int i = 0; i < startUpRuns; ++i) {
    const Clock::time_point start = Clock::now();
    Child monitor = spawn({monitorPath()}, false, true, monitorErrors());
    const std::optional<std::string> line = readLine(monitor, 10);
    const double elapsed = secondsSince(start);
    if (!line || eventOf(*line) != "ready") fail("no \"ready\" line at start-up");
    times.push_back(elapsed);
    stop(monitor);
  }
  results["startUp"] = {{"runs", startUpRuns}, {"medianMs", median(times) * 1e3},
                        {"maxMs", maximum(times) * 1e3}};
  rows.push_back({"Start-up, exec to \"ready\" (" + std::to_string(startUpRuns) + " runs)",
                  "median " + ms(median(times)) + ", max " + ms(maximum(times)),
                  "median ≤ 5 ms"});
}

struct Sample {
  SchedStat monitor, loop;
};

// CPU per poll of the monitor and per wake-up of the loop between two
// samples taken measuredTicks ticks apart.
Json compare(const Sample& from, const Sample& to, int polls) {
  const double monitorCpu = to.monitor.cpuSeconds - from.monitor.cpuSeconds;
  const double loopCpu = to.loop.cpuSeconds - from.loop.cpuSeconds;
  const long long loopWakeUps = to.loop.timesScheduled - from.loop.timesScheduled;
  const double perPoll = monitorCpu / polls;
  const double perWakeUp = loopCpu / static_cast<double>(std::max(1LL, loopWakeUps));
  return {{"polls", polls},
          {"monitorCpuPerPollUs", perPoll * 1e6},
          {"monitorWakeUpsPerPoll",
           static_cast<double>(to.monitor.timesScheduled - from.monitor.timesScheduled) / polls},
          {"loopCpuPerWakeUpUs", perWakeUp * 1e6},
          {"ratio", perPoll / perWakeUp}};
}

Sample sample(const Child& monitor, const Child& loop) {
  return {schedStat(monitor.pid), schedStat(loop.pid)};
}

// The last CPU this process may use. The monitor and the loop it is
// compared with share it, the two alone: a process that wakes on whichever
// CPU is free pays for cold caches at random, which swamps the difference
// measured.
cpu_set_t oneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity failed");
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  CPU_SET(last, &chosen);
  return chosen;
}

void setCpus(pid_t pid, const cpu_set_t& cpus) {
  if (sched_setaffinity(pid, sizeof cpus, &cpus) != 0) fail("sched_setaffinity failed");
}

Child startSleepLoop(const char* seconds, const cpu_set_t& cpu) {
  Child loop = spawn({SLEEP_LOOP_PATH, seconds}, false, false, workDir + "/tools.log");
  setCpus(loop.pid, cpu);
  return loop;
}

void measureIdleAndHeld(Child& monitor, Json& results) {
  cpu_set_t allCpus;
  CPU_ZERO(&allCpus);
  sched_getaffinity(monitor.pid, sizeof allCpus, &allCpus);
  const cpu_set_t cpu = oneCpu();
  setCpus(monitor.pid, cpu);
  const long rssAtStart = statusKib(monitor.pid, "VmRSS");

  Child loop = startSleepLoop("0.1", cpu);
  awaitEvent(monitor, "tick", 10);
  Sample from = sample(monitor, loop);
  for (int i = 0; i < measuredTicks; ++i) awaitEvent(monitor, "tick", 10);
  const Json idle = compare(from, sample(monitor, loop), measuredTicks * idlePollsPerTick);
  stop(loop);

  loop = startSleepLoop("0.025", cpu);
  xdotool("mousedown");
  awaitEvent(monitor, "tick", 10);  // the tick interval that spans the press
  from = sample(monitor, loop);
  for (int i = 0; i < measuredTicks; ++i) awaitEvent(monitor, "tick", 10);
  const Json held = compare(from, sample(monitor, loop), measuredTicks * heldPollsPerTick);
  xdotool("mouseup");
  stop(loop);

  const long hwm = statusKib(monitor.pid, "VmHWM");
  const long rssAtEnd = statusKib(monitor.pid, "VmRSS");
  const long anonymous = statusKib(monitor.pid, "RssAnon");
  setCpus(monitor.pid, allCpus);

  results["idle"] = idle;
  results["held"] = held;
  results["monitorMemory"] = {{"vmHwmKib", hwm}, {"vmRssKibAtStart", rssAtStart},
                              {"vmRssKibAfterIdleAndHeld", rssAtEnd},
                              {"rssAnonKibAfterIdleAndHeld", anonymous}};
  const auto describe = [](const Json& figures, const char* loop) {
    return us(figures["monitorCpuPerPollUs"].get<double>() * 1e-6) + " per poll = " +
           format("%.2f×", figures["ratio"].get<double>()) + " the bare " + loop +
           " s sleep loop (" + us(figures["loopCpuPerWakeUpUs"].get<double>() * 1e-6) +
           " per wake-up); " + format("%.2f", figures["monitorWakeUpsPerPoll"].get<double>()) +
           " wake-ups per poll";
  };
  rows.push_back({"Idle CPU per poll, button up (" + std::to_string(idle["polls"].get<int>()) +
                      " polls)",
                  describe(idle, "0.1"), "≤ 1.4×, aim 1.3×"});
  rows.push_back({"Held-button CPU per poll (" + std::to_string(held["polls"].get<int>()) +
                      " polls)",
                  describe(held, "0.025"), "one pointer query per poll"});
  rows.push_back({"Peak RSS of drag-monitor after idle and held polling",
                  mib(hwm) + ", of it " + std::to_string(anonymous) +
                      " KiB private (VmRSS " + std::to_string(rssAtStart) + " → " +
                      std::to_string(rssAtEnd) + " KiB)",
                  "≤ 3 MiB, no growth"});
}

// One drag: press, let the monitor switch to the active interval, have the
// source take ownership, time the "drag-start" line, release.
struct Drag {
  double seconds;
  Json line;
  std::vector<std::string> sourceReports;
};

Drag timeDrag(Child& monitor, Child& source, double timeout, std::mt19937& random) {
  xdotool("mousedown");
  pause(0.1 + std::uniform_real_distribution<double>(0, 0.025)(random));
  drain(monitor);
  drain(source);
  const Clock::time_point start = Clock::now();
  send(source, "own");
  const std::string line = awaitEvent(monitor, "drag-start", timeout);
  const double seconds = secondsSince(start);
  xdotool("mouseup");
  awaitEvent(monitor, "drag-end", 10);
  Drag drag{seconds, Json::parse(line), {}};
  pause(0.05);
  while (std::optional<std::string> report = readLine(source, 0)) {
    drag.sourceReports.push_back(*report);
  }
  if (std::find_if(drag.sourceReports.begin(), drag.sourceReports.end(),
                   [](const std::string& r) { return r.rfind("owned", 0) == 0; }) ==
      drag.sourceReports.end()) {
    fail("the drag source did not take ownership");
  }
  return drag;
}

std::string fileUri(const std::string& path) { return "file://" + path + "\r\n"; }

void measureLatency(Child& monitor, Child& source, std::mt19937& random, Json& results) {
  std::vector<double> times;
  for (int i = 0; i < latencyDrags; ++i) {
    const Drag drag = timeDrag(monitor, source, 10, random);
    if (drag.line["folders"] != 1) fail("unexpected drag-start: " + drag.line.dump());
    times.push_back(drag.seconds);
  }
  results["dragStartLatency"] = {{"drags", latencyDrags},
                                 {"medianMs", median(times) * 1e3},
                                 {"maxMs", maximum(times) * 1e3}};
  rows.push_back({"Drag-start latency, ownership to line read (" +
                      std::to_string(latencyDrags) + " drags)",
                  "median " + ms(median(times)) + ", max " + ms(maximum(times)),
                  "median ≤ 30 ms, max ≤ 45 ms"});
}

// count/2 directories and count/2 plain files, listed alternately.
std::string writeUriList(int count) {
  const std::string tree = workDir + "/tree";
  std::filesystem::create_directories(tree);
  std::string list;
  for (int i = 0; i < count / 2; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%06d", i);
    const std::string directory = tree + name;
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir failed");
    std::snprintf(name, sizeof name, "/f%06d", i);
    const std::string file = tree + name;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + file);
    close(fd);
    list += fileUri(directory) + fileUri(file);
  }
  const std::string path = workDir + "/uri-list-" + std::to_string(count);
  std::ofstream(path, std::ios::binary) << list;
  return path;
}

void measureLargeDrags(Child& monitor, Child& source, std::mt19937& random, Json& results) {
  Json sizes = Json::array();
  std::vector<double> medians;
  for (int count : {10000, 100000}) {
    send(source, "uri-list-file " + writeUriList(count));
    awaitLine(source, 10, "ok", [](const std::string& line) { return line == "ok"; });
    std::vector<double> times;
    for (int i = 0; i < largeDragRepeats; ++i) {
      const Drag drag = timeDrag(monitor, source, 60, random);
      if (drag.line["folders"] != count / 2) {
        fail(std::to_string(count) + "-URI drag: folders " + drag.line["folders"].dump() +
             ", expected " + std::to_string(count / 2));
      }
      if (std::find(drag.sourceReports.begin(), drag.sourceReports.end(),
                    "incr-done text/uri-list") == drag.sourceReports.end()) {
        fail(std::to_string(count) + "-URI drag did not go by INCR");
      }
      times.push_back(drag.seconds);
    }
    medians.push_back(median(times));
    sizes.push_back({{"uris", count}, {"medianMs", median(times) * 1e3},
                     {"maxMs", maximum(times) * 1e3}});
  }
  const long hwm = statusKib(monitor.pid, "VmHWM");
  const long rss = statusKib(monitor.pid, "VmRSS");
  results["largeDrags"] = {{"sizes", sizes}, {"growth", medians[1] / medians[0]},
                           {"monitorVmHwmKibAfter", hwm}, {"monitorVmRssKibAfter", rss}};
  rows.push_back({"Large drag, 10,000 file URIs (half folders) by INCR",
                  "median " + ms(medians[0]), "< 0.5 s"});
  rows.push_back({"Large drag, 100,000 file URIs (half folders) by INCR",
                  "median " + ms(medians[1]) + format(" (%.1f× the 10,000 drag)",
                                                      medians[1] / medians[0]),
                  "linear (≈ 10×)"});
  rows.push_back({"Peak RSS of drag-monitor after the large drags",
                  mib(hwm) + " (VmRSS now " + mib(rss) + ")", "-"});
}

// ---- hostile sources ------------------------------------------------------

constexpr long hostilePeakLimitKib = 64 * 1024;
constexpr double hostileLineLimit = 1.5;
constexpr double hostileLineTimeout = 10;
constexpr rlim_t hostileAddressSpaceLimit = rlim_t{4} << 30;
// The shortest line of a local file URI: the most paths a list of a given
// size can hold. It names the root, so every path of a list taken is a folder.
const std::string shortestUri = "file:/\r\n";
constexpr std::size_t uriListLimit = std::size_t{8} << 20;
constexpr std::size_t uriLineLimit = 200000;

struct HostileCase {
  std::string key, figure;
  std::vector<std::string> sourceOptions;
  std::size_t types;     // expected length of "types"
  long long folders;     // expected "folders"
  bool byIncr;           // the source must have sent its uri-list by INCR
  std::string expected;  // the outcome, as the row's target names it
};

// What a monitor did with one hostile drag. seconds < 0: no line.
struct HostileOutcome {
  long idleKib = 0, peakKib = 0;
  double seconds = -1;
  Json line;
  std::string ended;  // "running", or how the monitor ended by itself
  std::string errors;
  bool incrDone = false;
};

std::string endedAs(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  return "ended";
}

// The monitor's drag-start line; nothing when none came within timeout or
// its output ended first.
std::optional<std::string> awaitDragStart(Child& monitor, double timeout) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    const std::size_t end = monitor.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = monitor.pending.substr(0, end);
      monitor.pending.erase(0, end + 1);
      if (eventOf(line) == "drag-start") return line;
      continue;
    }
    const double left = timeout - secondsSince(start);
    if (left <= 0) return std::nullopt;
    pollfd readable{monitor.output, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::ceil(left * 1000))) <= 0) continue;
    char buffer[1 << 16];
    const ssize_t count = read(monitor.output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return std::nullopt;
    monitor.pending.append(buffer, static_cast<std::size_t>(count));
  }
}

// A fresh monitor per case, as VmHWM only grows. Its peak is VmHWM while it
// runs, or the peak the kernel reports when it is reaped after it ended.
HostileOutcome runHostileCase(const std::string& monitorBinary, const HostileCase& hostile) {
  HostileOutcome outcome;
  const std::string errorFile = workDir + "/hostile-" + hostile.key + "-stderr.log";
  Child monitor = spawn({monitorBinary}, false, true, errorFile);
  // A monitor that does not bound what it takes cannot take the machine.
  const rlimit addressSpace{hostileAddressSpaceLimit, hostileAddressSpaceLimit};
  if (prlimit(monitor.pid, RLIMIT_AS, &addressSpace, nullptr) != 0) fail("prlimit failed");
  awaitEvent(monitor, "ready", 10);
  pause(0.2);
  outcome.idleKib = statusKib(monitor.pid, "VmRSS");
  std::vector<std::string> argv{DRAG_SOURCE_PATH};
  argv.insert(argv.end(), hostile.sourceOptions.begin(), hostile.sourceOptions.end());
  Child source = spawn(argv, true, true, workDir + "/drag-source.log");
  awaitPrefix(source, "ready", 60);

  xdotool("mousedown");
  pause(0.1);
  drain(source);
  const Clock::time_point start = Clock::now();
  send(source, "own");
  const std::optional<std::string> line = awaitDragStart(monitor, hostileLineTimeout);
  const double seconds = secondsSince(start);
  xdotool("mouseup");
  if (line) {
    outcome.seconds = seconds;
    outcome.line = Json::parse(*line);
    awaitDragStart(monitor, 0.5);  // reads on while the drag ends
  } else {
    pause(0.2);  // a monitor whose output ended can be reaped by now
  }

  int status = 0;
  rusage usage{};
  const bool ended = wait4(monitor.pid, &status, WNOHANG, &usage) == monitor.pid;
  if (ended) {
    children.erase(std::remove(children.begin(), children.end(), monitor.pid),
                   children.end());
    outcome.ended = endedAs(status);
    outcome.peakKib = usage.ru_maxrss;
    monitor.pid = -1;
    close(monitor.output);
  } else {
    outcome.ended = "running";
    outcome.peakKib = statusKib(monitor.pid, "VmHWM");
    stop(monitor);
  }
  pause(0.05);
  while (std::optional<std::string> report = readLine(source, 0)) {
    if (*report == "incr-done text/uri-list") outcome.incrDone = true;
  }
  stop(source);
  std::getline(std::ifstream(errorFile), outcome.errors, '\0');
  return outcome;
}

std::vector<HostileCase> hostileCases() {
  const std::string longName(60000, 'a');
  // Every path of these lists names "/" and so counts as a folder: the
  // shortest line the reader takes, and a 42-byte line, so that 8 MiB of
  // them stays within the line limit.
  std::string wideUri = "file:/";
  for (int i = 0; i < 17; ++i) wideUri += "./";
  wideUri += "\r\n";
  const std::size_t wideCount = uriListLimit / wideUri.size();
  const auto writeList = [](const std::string& line, std::size_t count, const char* name) {
    std::string list;
    list.reserve(count * line.size());
    for (std::size_t i = 0; i < count; ++i) list += line;
    const std::string path = workDir + "/hostile-" + name;
    std::ofstream(path, std::ios::binary) << list;
    return std::pair{path, list.size()};
  };
  const auto [atLinesPath, atLinesBytes] = writeList(shortestUri, uriLineLimit, "at-lines");
  const auto [overLinesPath, overLinesBytes] =
      writeList(shortestUri, uriLineLimit + 1, "over-lines");
  const auto [atBytesPath, atBytesBytes] = writeList(wideUri, wideCount, "at-bytes");
  const auto [overBytesPath, overBytesBytes] = writeList(wideUri, wideCount + 1, "over-bytes");
  const auto thousands = [](std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    return grouped;
  };
  const auto uriListCase = [&](const char* key, const std::string& figure,
                               const std::string& path, long long folders,
                               bool whole) {
    return HostileCase{key, figure, {"--types", "text/uri-list", "--uri-list-file", path}, 1,
                       folders, whole, whole ? "all folders" : "list absent"};
  };
  return {
      {"repeatedAtom", "TARGETS of one 60,000-byte atom 20,000 times",
       {"--repeat-target", "20000:" + longName}, 0, 0, false, "types absent"},
      uriListCase("uriListAtLineLimit",
                  "uri-list of " + thousands(uriLineLimit) + " × \"file:/\" (the line limit, " +
                      thousands(atLinesBytes) + " bytes), INCR",
                  atLinesPath, static_cast<long long>(uriLineLimit), true),
      uriListCase("uriListOverLineLimit",
                  "uri-list of " + thousands(uriLineLimit + 1) + " lines (" +
                      thousands(overLinesBytes) + " bytes)",
                  overLinesPath, 0, false),
      uriListCase("uriListAtByteLimit",
                  "uri-list of " + thousands(atBytesBytes) + " bytes (the byte limit), " +
                      thousands(wideCount) + " lines, INCR",
                  atBytesPath, static_cast<long long>(wideCount), true),
      uriListCase("uriListOverByteLimit",
                  "uri-list of " + thousands(overBytesBytes) + " bytes (over 8 MiB)",
                  overBytesPath, 0, false),
      {"manyTypes", "100,000 types", {"--generate-types", "100000"}, 100000, 0, false,
       "all types"},
  };
}

std::string describeLine(const HostileOutcome& outcome) {
  if (outcome.seconds < 0) return "no drag-start line";
  return format("line in %.0f ms", outcome.seconds * 1e3) + ": types " +
         std::to_string(outcome.line["types"].size()) + ", folders " +
         outcome.line["folders"].dump();
}

// Every hostile case against monitorBinary. Returns false when a figure
// could not be measured: no line, or the monitor ended by itself.
bool measureHostileSources(const std::string& monitorBinary, Json& results) {
  bool measured = true;
  Json cases = Json::object();
  for (const HostileCase& hostile : hostileCases()) {
    const HostileOutcome outcome = runHostileCase(monitorBinary, hostile);
    const long aboveIdle = outcome.peakKib - outcome.idleKib;
    const bool lineCame = outcome.seconds >= 0;
    const bool rightOutcome = lineCame &&
                              outcome.line["types"].size() == hostile.types &&
                              outcome.line["folders"] == hostile.folders &&
                              (!hostile.byIncr || outcome.incrDone);
    const bool met = lineCame && aboveIdle <= hostilePeakLimitKib &&
                     outcome.seconds <= hostileLineLimit && rightOutcome &&
                     outcome.errors.empty() && outcome.ended == "running";
    Json figures = {{"idleVmRssKib", outcome.idleKib},
                    {"peakKib", outcome.peakKib},
                    {"peakAboveIdleKib", aboveIdle},
                    {"lineMs", lineCame ? Json(outcome.seconds * 1e3) : Json()},
                    {"types", lineCame ? Json(outcome.line["types"].size()) : Json()},
                    {"folders", lineCame ? outcome.line["folders"] : Json()},
                    {"uriListByIncr", outcome.incrDone},
                    {"monitor", outcome.ended},
                    {"standardErrorBytes", outcome.errors.size()},
                    {"targetsMet", met}};
    cases[hostile.key] = figures;
    std::string text = format("+%.2f MiB", aboveIdle / 1024.0) + " peak over idle " + mib(outcome.idleKib) +
                       "; " + describeLine(outcome);
    if (outcome.ended != "running") text += "; monitor " + outcome.ended;
    if (!outcome.errors.empty()) {
      text += "; stderr: " + outcome.errors.substr(0, outcome.errors.find('\n')).substr(0, 80);
    }
    rows.push_back({"Hostile source: " + hostile.figure, text,
                    "≤ 64 MiB, ≤ 1.5 s, " + hostile.expected + ": " +
                        (met ? "met" : "NOT MET")});
    if (!lineCame || outcome.ended != "running" || !outcome.errors.empty()) {
      results["failures"]["hostile " + hostile.key] = text;
      measured = false;
    }
  }
  results["hostileSources"] = cases;
  return measured;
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

void measureScriptedHour(Json& results) {
  const Json figures = Json::parse(runForOutput({SCRIPTED_HOUR_PATH}, 120));
  results["scriptedHour"] = figures;
  rows.push_back({"Peak RSS of core + scripted desktop, 36,000 polls",
                  std::to_string(figures["hwmKibAfter3600"].get<long>()) + " KiB after 3,600, " +
                      std::to_string(figures["hwmKibAfter36000"].get<long>()) +
                      " KiB after 36,000",
                  "no growth"});
}

void measureEmit(Json& results) {
  const std::string report = workDir + "/emit.json";
  // Standard output, where the lines go, is /dev/null.
  Child bench = spawn({EMIT_BENCH_PATH, "--benchmark_out=" + report,
                       "--benchmark_out_format=json", "--benchmark_min_time=0.3"},
                      false, false, workDir + "/tools.log");
  const int status = waitFor(bench.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("emit-bench failed");
  std::ifstream file(report);
  const Json benchmarks = Json::parse(file)["benchmarks"];
  Json costs = Json::object();
  std::string fixed;
  for (const Json& benchmark : benchmarks) {
    std::string name = benchmark["name"];
    name = name.substr(name.find('/') + 1);
    double ns = benchmark["real_time"].get<double>();
    const std::string unit = benchmark["time_unit"];
    if (unit == "us") ns *= 1e3;
    if (unit == "ms") ns *= 1e6;
    costs[name] = ns;
  }
  results["emitNs"] = costs;
  const auto cost = [&](const char* name) {
    const double ns = costs[name].get<double>();
    return ns < 10000 ? format("%.0f ns", ns) : format("%.1f µs", ns / 1e3);
  };
  rows.push_back({"emit per event: ready / tick / drag-end",
                  cost("ready") + " / " + cost("tick") + " / " + cost("drag_end"), "-"});
  rows.push_back({"emit per event: drag-start, 8 types", cost("drag_start"), "-"});
  rows.push_back({"emit per event: drag-start, 1,000 types", cost("drag_start_1000_types"), "-"});
}

void printTable() {
  std::size_t widths[3] = {6, 8, 6};
  const auto width = [](const std::string& text) {
    std::size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    return characters;
  };
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], width(row.figure));
    widths[1] = std::max(widths[1], width(row.measured));
    widths[2] = std::max(widths[2], width(row.target));
  }
  const auto cell = [&](const std::string& text, std::size_t w) {
    return text + std::string(w - width(text), ' ');
  };
  std::printf("| %s | %s | %s |\n", cell("figure", widths[0]).c_str(),
              cell("measured", widths[1]).c_str(), cell("target", widths[2]).c_str());
  std::printf("|%s|%s|%s|\n", std::string(widths[0] + 2, '-').c_str(),
              std::string(widths[1] + 2, '-').c_str(), std::string(widths[2] + 2, '-').c_str());
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s |\n", cell(row.figure, widths[0]).c_str(),
                cell(row.measured, widths[1]).c_str(), cell(row.target, widths[2]).c_str());
  }
}

// Runs one measurement; a failure is recorded and the others still run.
template <typename Step>
bool attempt(const char* name, Json& results, Step step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    results["failures"][name] = error.what();
    rows.push_back({name, std::string("NOT MEASURED: ") + error.what(), "-"});
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s JSON_OUT [MONITOR]\n", argv[0]);
    return 2;
  }
  const std::string jsonPath = argv[1];
  const std::string otherMonitor = argc == 3 ? argv[2] : "";
  std::string pattern = (std::filesystem::temp_directory_path() / "drag-monitor-bench.XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  workDir = pattern;
  signal(SIGPIPE, SIG_IGN);

  Json results = Json::object();
  bool complete = true;
  Child server, monitor, source;
  std::mt19937 random(12345);
  try {
    server = startXServer();
    if (!otherMonitor.empty()) {
      complete &= attempt("hostile sources", results, [&] {
        if (!measureHostileSources(otherMonitor, results)) fail("not every hostile case measured");
      });
    } else {
      complete &= attempt("start-up", results, [&] { measureStartUp(results); });
      monitor = startMonitor();
      complete &= attempt("idle and held", results, [&] { measureIdleAndHeld(monitor, results); });
      source = spawn({DRAG_SOURCE_PATH, "--types", "text/uri-list,text/plain",
                      "--uri-list", "file://" + workDir + "%0D%0A"},
                     true, true, workDir + "/drag-source.log");
      awaitPrefix(source, "ready", 10);
      complete &= attempt("drag-start latency", results,
                          [&] { measureLatency(monitor, source, random, results); });
      complete &= attempt("large drags", results,
                          [&] { measureLargeDrags(monitor, source, random, results); });
      stop(source);  // each hostile case has a monitor and a source of its own
      stop(monitor);
      complete &= attempt("hostile sources", results, [&] {
        if (!measureHostileSources(monitorPath(), results)) fail("not every hostile case measured");
      });
    }
  } catch (const std::exception& error) {
    results["failures"]["set-up"] = error.what();
    rows.push_back({"set-up", std::string("FAILED: ") + error.what(), "-"});
    complete = false;
  }
  stop(source);
  stop(monitor);
  stop(server);
  if (otherMonitor.empty()) {
    complete &= attempt("scripted hour", results, [&] { measureScriptedHour(results); });
    complete &= attempt("emit", results, [&] { measureEmit(results); });
  }

  std::error_code ignored;
  std::string errors;
  std::getline(std::ifstream(monitorErrors()), errors, '\0');
  results["monitorStandardErrorBytes"] = errors.size();
  if (!errors.empty()) {
    rows.push_back({"drag-monitor standard error",
                    std::to_string(errors.size()) + " bytes, first: " +
                        errors.substr(0, errors.find('\n')).substr(0, 80),
                    "none"});
    complete = false;
  }

  printTable();
  std::ofstream(jsonPath) << results.dump(2) << "\n";
  std::printf("\nFigures written to %s\n", jsonPath.c_str());
  for (pid_t pid : std::vector<pid_t>(children)) {
    kill(pid, SIGTERM);
    waitFor(pid);
  }
  std::filesystem::remove_all(workDir, ignored);
  return complete ? 0 : 1;
}

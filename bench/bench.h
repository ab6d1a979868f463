// Shared by the bench driver's files: the scratch directory, child processes
// and their pipes, the /proc readers, the statistics and the result table,
// and the measurements that main runs from other files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// This run's scratch directory, set once by main before anything starts.
extern std::string workDir;

// ---- child processes and pipes (processes.cpp, over tests/support) --------
// A measurement that cannot go on throws; main records it and runs the rest.

[[noreturn]] void fail(const std::string& why);
double secondsSince(Clock::time_point start);
Clock::time_point deadlineIn(double seconds);
void pause(double seconds);

struct Child {
  pid_t pid = -1;
  int input = -1;       // write end of the child's standard input, or -1
  int output = -1;      // read end of the child's standard output, or -1
  std::string pending;  // bytes read from output after the last full line
};

// Children started and not yet reaped; main ends the ones left at exit.
extern std::vector<pid_t> children;

std::pair<int, int> cloexecPipe();
// Starts argv with standard input and output on pipes (or /dev/null) and
// standard error appended to errorFile. extraFd, when given, becomes fd 3.
Child spawn(const std::vector<std::string>& argv, bool pipeInput, bool pipeOutput,
            const std::string& errorFile, int extraFd = -1);
int waitFor(pid_t pid);
void stop(Child& child);
void run(const std::vector<std::string>& argv);
// Everything argv writes on standard output; fails after timeout seconds.
std::string runForOutput(const std::vector<std::string>& argv, double timeout);
// Presses or releases (action "mousedown" or "mouseup") button 1.
void xdotool(const char* action);
void send(Child& child, const std::string& line);
// The next line of the child's output, without its line feed; nothing when
// none is complete within timeout seconds.
std::optional<std::string> readLine(Child& child, double timeout);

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

std::string eventOf(const std::string& line);
std::string awaitEvent(Child& monitor, const std::string& event, double timeout);
std::string awaitPrefix(Child& child, const std::string& prefix, double timeout);
// Reads whatever lines are already there.
void drain(Child& child);

// ---- /proc (processes.cpp) -------------------------------------------------

struct SchedStat {
  double cpuSeconds = 0;
  long long timesScheduled = 0;
};

SchedStat schedStat(pid_t pid);
long statusKib(pid_t pid, const std::string& field);

// ---- statistics, formatting and the result table (report.cpp) --------------

double median(std::vector<double> values);
double maximum(const std::vector<double>& values);
std::string format(const char* pattern, double value);
std::string ms(double seconds);
std::string us(double seconds);
std::string mib(long kib);

struct Row {
  std::string figure, measured, target;
};
// The table's rows in the order printed; every measurement appends its own.
extern std::vector<Row> rows;
void printTable();

// ---- measurements run by main ----------------------------------------------

// polling.cpp: CPU per poll idle and with the button held, memory after.
void measureIdleAndHeld(Child& monitor, Json& results);
// drags.cpp: drag-start latency, and large uri-lists by INCR.
void measureLatency(Child& monitor, Child& source, std::mt19937& random, Json& results);
void measureLargeDrags(Child& monitor, Child& source, std::mt19937& random, Json& results);
// timing.cpp: a slow source, then the next drag; drags shorter than a poll.
void measureTimingCases(Child& monitor, std::mt19937& random, Json& results);
// toolkits.cpp: drags from GTK 3 and Qt 5 programs, first motion to line.
void measureToolkitLatency(Child& monitor, Json& results);
// hostile.cpp: every hostile case against monitorBinary. Returns false when
// a figure could not be measured: no line, or the monitor ended by itself.
bool measureHostileSources(const std::string& monitorBinary, Json& results);
// hostile.cpp: drag-start latency during and right after property floods,
// and the monitor's peak memory.
void measureFloods(const std::string& monitorBinary, Json& results);

}  // namespace bench

// Runs every benchmark of the monitor in one go on a private X server, side
// by side with bare sleep loops so that machine noise cancels, prints one
// table and writes the figures as JSON.
//
// Usage: bench-driver [--only NAMES] JSON_OUT [MONITOR]
//   NAMES: the measurements to run, comma-separated, of start-up, idle,
//   latency, timing, large, toolkits, hostile, floods, hour and emit
//   (default: all of them).
//   MONITOR: the binary measured instead of this build's; without --only,
//   only the hostile sources and the floods (to compare two builds).
//
// This file holds the run's set-up, the measurements too small for a file of
// their own, and main; the others are named in bench.h.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bench.h"

namespace bench {

// Stays empty until main stores the directory mkdtemp made. The helpers build their log and report
// paths from it when called, so none of them may run before that.
std::string workDir;

namespace {

constexpr int startUpRuns = 30;

// ---- the private X server -------------------------------------------------

Child startXServer() {
  // "-displayfd 3" lets the server choose a free display and write its number to fd 3, which spawn
  // makes out of writeEnd.
  auto [readEnd, writeEnd] = cloexecPipe();
  Child server = spawn({XVFB_PATH, "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen",
                        "0", "1280x1024x24"},
                       false, false, workDir + "/xvfb.log", writeEnd);
  // Leaves the server as the holder of the write end, so that its death shows as end of file on
  // the read end.
  close(writeEnd);
  // The pipe borrows the output field so that readLine can wait on it as on a child's standard
  // output. Afterwards the field goes back to -1, the mark for no pipe.
  server.output = readEnd;
  const std::optional<std::string> number = readLine(server, 30);
  if (!number) fail("Xvfb did not start (see " + workDir + "/xvfb.log)");
  close(server.output);
  server.output = -1;
  // Has to be set before any X client starts, as they find the private server through it. A server
  // that wrote 5 gives ":5".
  setenv("DISPLAY", (":" + *number).c_str(), 1);
  return server;
}

// ---- the measurements -----------------------------------------------------

std::string measuredMonitor = DRAG_MONITOR_PATH;

// Read at each call, so a MONITOR argument, stored by main before the first measurement, applies
// to the start-up runs, the shared monitor, the hostile sources and the floods alike.
std::string monitorPath() { return measuredMonitor; }
// One log for the start-up runs and the shared monitor. As spawn appends, main can check once at
// the end whether any of them wrote to it; the hostile and flood monitors have logs of their own.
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
    // Taken before the line is examined and the monitor stopped, so that neither counts. Process
    // creation does count, as the clock starts before spawn.
    const double elapsed = secondsSince(start);
    // One bad run throws and gives up the whole measurement, so the median is never taken over
    // fewer runs than the row states.
    if (!line || eventOf(*line) != "ready") fail("no \"ready\" line at start-up");
    times.push_back(elapsed);
    stop(monitor);
  }
  results["startUp"] = {
      {"runs", startUpRuns}, {"medianMs", median(times) * 1e3}, {"maxMs", maximum(times) * 1e3}};
  rows.push_back({"Start-up, exec to \"ready\" (" + std::to_string(startUpRuns) + " runs)",
                  "median " + ms(median(times)) + ", max " + ms(maximum(times)), "median ≤ 5 ms"});
}

// The program measures itself and prints JSON, which goes into the results unchanged. Main calls
// this after the X server has been stopped.
void measureScriptedHour(Json& results) {
  const Json figures = Json::parse(runForOutput({SCRIPTED_HOUR_PATH}, 120));
  results["scriptedHour"] = figures;
  rows.push_back({"Peak RSS of core + scripted desktop, 36,000 polls",
                  std::to_string(figures["hwmKibAfter3600"].get<long>()) + " KiB after 3,600, " +
                      std::to_string(figures["hwmKibAfter36000"].get<long>()) + " KiB after 36,000",
                  "no growth"});
}

void measureEmit(Json& results) {
  const std::string report = workDir + "/emit.json";
  // Standard output, where the lines go, is /dev/null.
  Child bench = spawn({EMIT_BENCH_PATH, "--benchmark_out=" + report, "--benchmark_out_format=json",
                       "--benchmark_min_time=0.3"},
                      false, false, workDir + "/tools.log");
  // The report file is complete only once the process has exited, so the wait comes before the
  // read.
  const int status = waitFor(bench.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("emit-bench failed");
  std::ifstream file(report);
  const Json benchmarks = Json::parse(file)["benchmarks"];
  Json costs = Json::object();
  std::string fixed;
  for (const Json& benchmark : benchmarks) {
    std::string name = benchmark["name"];
    // Cuts the function's name off: "emitEvent/tick" becomes "tick". Without a slash, npos + 1
    // wraps to 0 and the name stays whole.
    name = name.substr(name.find('/') + 1);
    double ns = benchmark["real_time"].get<double>();
    const std::string unit = benchmark["time_unit"];
    // The report gives each time in its own unit; all are stored in nanoseconds, so 12.5 us
    // becomes 12500.
    if (unit == "us") ns *= 1e3;
    if (unit == "ms") ns *= 1e6;
    costs[name] = ns;
  }
  results["emitNs"] = costs;
  // The names asked for below have to match the BENCHMARK_CAPTURE names in emit_bench.cpp: an
  // absent one yields null, and get<double> throws. 9,500 is shown as "9500 ns", 12,500 as "12.5
  // µs".
  const auto cost = [&](const char* name) {
    const double ns = costs[name].get<double>();
    return ns < 10000 ? format("%.0f ns", ns) : format("%.1f µs", ns / 1e3);
  };
  rows.push_back({"emit per event: ready / tick / drag-end",
                  cost("ready") + " / " + cost("tick") + " / " + cost("drag_end"), "-"});
  rows.push_back({"emit per event: drag-start, 8 types", cost("drag_start"), "-"});
  rows.push_back({"emit per event: drag-start, 1,000 types", cost("drag_start_1000_types"), "-"});
}

// Runs one measurement; a failure is recorded and the others still run.
template <typename Step>
bool attempt(const char* name, Json& results, Step step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    // The first failure creates the "failures" object. Whatever the step had already put into
    // results or rows stays there.
    results["failures"][name] = error.what();
    rows.push_back({name, std::string("NOT MEASURED: ") + error.what(), "-"});
    return false;
  }
}

}  // namespace
}  // namespace bench

using namespace bench;

int main(int argc, char** argv) {
  const std::set<std::string> everything = {"start-up", "idle",    "latency", "timing", "large",
                                            "toolkits", "hostile", "floods",  "hour",   "emit"};
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::set<std::string> only;
  if (arguments.size() >= 2 && arguments[0] == "--only") {
    std::istringstream names(arguments[1]);
    // "--only idle,hour out.json" leaves idle and hour in only, and out.json as the sole argument.
    for (std::string name; std::getline(names, name, ',');) only.insert(name);
    arguments.erase(arguments.begin(), arguments.begin() + 2);
  }
  // True for an empty set, so a run without --only passes. A misspelt name ends in the usage
  // message before anything is created.
  const bool known = std::all_of(only.begin(), only.end(),
                                 [&](const std::string& name) { return everything.count(name); });
  if ((arguments.size() != 1 && arguments.size() != 2) || !known) {
    std::fprintf(stderr, "usage: %s [--only NAMES] JSON_OUT [MONITOR]\n", argv[0]);
    return 2;
  }
  const std::string jsonPath = arguments[0];
  if (arguments.size() == 2) measuredMonitor = arguments[1];
  if (only.empty()) {
    only = arguments.size() == 2 ? std::set<std::string>{"hostile", "floods"} : everything;
  }
  const auto wanted = [&](const char* name) { return only.count(name) > 0; };
  std::string pattern =
      (std::filesystem::temp_directory_path() / "drag-monitor-bench.XXXXXX").string();
  // Replaces the X's in place, which is why pattern is a modifiable string; afterwards it holds
  // the directory's path.
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  workDir = pattern;
  // Writing to a child that has died then fails with EPIPE instead of ending the driver.
  signal(SIGPIPE, SIG_IGN);

  Json results = Json::object();
  bool complete = true;
  // Declared outside the try block so that the stops after it reach whatever was started before an
  // exception.
  Child server, monitor, source;
  // The fixed seed repeats the same random pauses from run to run. The generator is shared, so the
  // choice of measurements affects which values each one draws.
  std::mt19937 random(12345);
  try {
    server = startXServer();
    if (wanted("start-up")) {
      // With &= the attempt runs even when an earlier one has failed; a short-circuiting && would
      // skip it.
      complete &= attempt("start-up", results, [&] { measureStartUp(results); });
    }
    if (wanted("idle") || wanted("latency") || wanted("timing") || wanted("large") ||
        wanted("toolkits")) {
      monitor = startMonitor();
    }
    if (wanted("idle")) {
      complete &= attempt("idle and held", results, [&] { measureIdleAndHeld(monitor, results); });
    }
    if (wanted("latency") || wanted("large")) {
      // The list names one folder, the scratch directory, and measureLatency relies on that count.
      // %0D%0A is the line's CR LF, percent-encoded.
      source = spawn({DRAG_SOURCE_PATH, "--types", "text/uri-list,text/plain", "--uri-list",
                      "file://" + workDir + "%0D%0A"},
                     true, true, workDir + "/drag-source.log");
      awaitPrefix(source, "ready", 10);
    }
    // Has to come before the large drags, which replace the source's uri-list with their own.
    if (wanted("latency")) {
      complete &= attempt("drag-start latency", results,
                          [&] { measureLatency(monitor, source, random, results); });
    }
    if (wanted("timing")) {
      complete &=
          attempt("timing cases", results, [&] { measureTimingCases(monitor, random, results); });
    }
    if (wanted("large")) {
      complete &= attempt("large drags", results,
                          [&] { measureLargeDrags(monitor, source, random, results); });
    }
    if (wanted("toolkits")) {
      complete &=
          attempt("toolkit drags", results, [&] { measureToolkitLatency(monitor, results); });
    }
    stop(source);  // each hostile case has a monitor and a source of its own
    stop(monitor);
    if (wanted("hostile")) {
      complete &= attempt("hostile sources", results, [&] {
        // The cases' figures are already stored by then; throwing makes attempt mark the run
        // incomplete.
        if (!measureHostileSources(monitorPath(), results)) fail("not every hostile case measured");
      });
    }
    if (wanted("floods")) {
      // Adds the idle ratios to its figures only if the idle measurement has left its results in
      // this same run.
      complete &=
          attempt("property floods", results, [&] { measureFloods(monitorPath(), results); });
    }
  } catch (const std::exception& error) {
    // A failure here skips the remaining measurements that need the X server; hour and emit still
    // run.
    results["failures"]["set-up"] = error.what();
    rows.push_back({"set-up", std::string("FAILED: ") + error.what(), "-"});
    complete = false;
  }
  // Repeats the stops above for a run that left the try block early, so stop has to accept a child
  // already stopped or never started. The server goes last, after its clients.
  stop(source);
  stop(monitor);
  stop(server);
  if (wanted("hour")) {
    complete &= attempt("scripted hour", results, [&] { measureScriptedHour(results); });
  }
  if (wanted("emit")) complete &= attempt("emit", results, [&] { measureEmit(results); });

  std::error_code ignored;
  std::string errors;
  // With NUL as the delimiter, getline reads across line feeds and takes in the whole log. A log
  // that was never created leaves errors empty and counts as no output.
  std::getline(std::ifstream(monitorErrors()), errors, '\0');
  results["monitorStandardErrorBytes"] = errors.size();
  if (!errors.empty()) {
    rows.push_back({"drag-monitor standard error",
                    std::to_string(errors.size()) +
                        " bytes, first: " + errors.substr(0, errors.find('\n')).substr(0, 80),
                    "none"});
    // Output on standard error makes the exit status 1 even when every figure was measured.
    complete = false;
  }

  printTable();
  std::ofstream(jsonPath) << results.dump(2) << "\n";
  std::printf("\nFigures written to %s\n", jsonPath.c_str());
  // Loops over a copy, as children holds only what is not yet reaped and may shrink during the
  // loop.
  for (pid_t pid : std::vector<pid_t>(children)) {
    kill(pid, SIGTERM);
    waitFor(pid);
  }
  std::filesystem::remove_all(workDir, ignored);
  return complete ? 0 : 1;
}

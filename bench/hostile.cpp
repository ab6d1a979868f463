// Hostile sources: each case against a fresh monitor limited in address
// space, its peak memory above idle, the time from ownership to its line, and
// whether the line says what the source offered. Property floods: the time
// from a real drag's ownership to its line while another client floods the
// monitor with property changes, and right after such a flood.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "bench.h"
#include "tests/support/child_process.h"

namespace bench {
namespace {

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
  const Clock::time_point deadline = deadlineIn(timeout);
  while (std::optional<std::string> line =
             support::readLine(monitor.output, monitor.pending, deadline)) {
    line->pop_back();
    if (eventOf(*line) == "drag-start") return line;
  }
  return std::nullopt;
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
    children.erase(std::remove(children.begin(), children.end(), monitor.pid), children.end());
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
  const auto uriListCase = [&](const char* key, const std::string& figure, const std::string& path,
                               long long folders, bool whole) {
    return HostileCase{key,
                       figure,
                       {"--types", "text/uri-list", "--uri-list-file", path},
                       1,
                       folders,
                       whole,
                       whole ? "all folders" : "list absent"};
  };
  return {
      {"repeatedAtom",
       "TARGETS of one 60,000-byte atom 20,000 times",
       {"--repeat-target", "20000:" + longName},
       0,
       0,
       false,
       "types absent"},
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
                  "uri-list of " + thousands(overBytesBytes) + " bytes (over 8 MiB)", overBytesPath,
                  0, false),
      {"manyTypes", "100,000 types", {"--generate-types", "100000"}, 100000, 0, false, "all types"},
  };
}

std::string describeLine(const HostileOutcome& outcome) {
  if (outcome.seconds < 0) return "no drag-start line";
  return format("line in %.0f ms", outcome.seconds * 1e3) + ": types " +
         std::to_string(outcome.line["types"].size()) + ", folders " +
         outcome.line["folders"].dump();
}

constexpr int floodDrags = 5;
constexpr double floodLineLimit = 0.2;

struct FloodCase {
  std::string key, figure;
  std::vector<std::string> floodOptions;
  bool ends;  // the drags follow the flood's end
};

// The drag-start latencies of floodDrags drags (seconds; < 0: no line) and
// the monitor's peak memory.
std::pair<std::vector<double>, long> runFloodCase(const std::string& monitorBinary,
                                                  const FloodCase& flood) {
  Child monitor =
      spawn({monitorBinary}, false, true, workDir + "/flood-" + flood.key + "-stderr.log");
  awaitEvent(monitor, "ready", 10);
  std::vector<std::string> argv{PROPERTY_FLOOD_PATH};
  argv.insert(argv.end(), flood.floodOptions.begin(), flood.floodOptions.end());
  Child flooder = spawn(argv, true, true, workDir + "/property-flood.log");
  awaitPrefix(flooder, "owned", 10);
  if (flood.ends) {
    awaitPrefix(flooder, "done", 60);
  } else {
    pause(2);
  }
  Child source = spawn({DRAG_SOURCE_PATH, "--types", "text/uri-list,text/plain", "--uri-list",
                        "file://" + workDir + "%0D%0A"},
                       true, true, workDir + "/drag-source.log");
  awaitPrefix(source, "ready", 10);
  std::vector<double> latencies;
  for (int i = 0; i < floodDrags; ++i) {
    xdotool("mousedown");
    pause(0.1);
    drain(source);
    const Clock::time_point start = Clock::now();
    send(source, "own");
    const bool came = awaitDragStart(monitor, 10).has_value();
    latencies.push_back(came ? secondsSince(start) : -1);
    xdotool("mouseup");
    pause(0.2);
    drain(monitor);
  }
  const long peak = statusKib(monitor.pid, "VmHWM");
  stop(source);
  stop(flooder);
  stop(monitor);
  return {latencies, peak};
}

}  // namespace

void measureFloods(const std::string& monitorBinary, Json& results) {
  const FloodCase cases[] = {
      {"steady", "during a 5,000/s property flood", {"--rate", "5000"}, false},
      {"afterFullSpeed", "right after a 2 s full-speed property flood", {"--seconds", "2"}, true},
  };
  Json figures = Json::object();
  for (const FloodCase& flood : cases) {
    const auto [latencies, peakKib] = runFloodCase(monitorBinary, flood);
    const bool allCame = std::none_of(latencies.begin(), latencies.end(),
                                      [](double seconds) { return seconds < 0; });
    figures[flood.key] = {{"firstMs", latencies.front() * 1e3},
                          {"maxMs", maximum(latencies) * 1e3},
                          {"allReported", allCame},
                          {"peakKib", peakKib}};
    std::string text = allCame
                           ? "first " + ms(latencies.front()) + ", max " + ms(maximum(latencies))
                           : std::string("NOT EVERY DRAG REPORTED");
    text += " (" + std::to_string(floodDrags) + " drags); peak RSS " + mib(peakKib);
    const bool met = allCame && maximum(latencies) <= floodLineLimit;
    rows.push_back({"Drag-start latency " + flood.figure, text,
                    std::string("≤ 0.2 s: ") + (met ? "met" : "NOT MET")});
    if (!allCame) fail("a drag " + flood.figure + " was not reported");
  }
  if (results.contains("idle")) {
    figures["idleRatioWithoutTraffic"] = results["idle"]["ratio"];
    figures["idlePpollRatioWithoutTraffic"] = results["idle"]["ppollRatio"];
    rows.push_back({"Idle CPU per poll with no traffic (the idle row)",
                    format("%.2f×", results["idle"]["ratio"].get<double>()) +
                        " the bare 0.1 s sleep loop, " +
                        format("%.2f×", results["idle"]["ppollRatio"].get<double>()) +
                        " the bare 0.1 s ppoll loop",
                    "≤ 1.4× the sleep loop, aim 1.3×"});
  }
  results["propertyFloods"] = figures;
}

bool measureHostileSources(const std::string& monitorBinary, Json& results) {
  bool measured = true;
  Json cases = Json::object();
  for (const HostileCase& hostile : hostileCases()) {
    const HostileOutcome outcome = runHostileCase(monitorBinary, hostile);
    const long aboveIdle = outcome.peakKib - outcome.idleKib;
    const bool lineCame = outcome.seconds >= 0;
    const bool rightOutcome = lineCame && outcome.line["types"].size() == hostile.types &&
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
    std::string text = format("+%.2f MiB", aboveIdle / 1024.0) + " peak over idle " +
                       mib(outcome.idleKib) + "; " + describeLine(outcome);
    if (outcome.ended != "running") text += "; monitor " + outcome.ended;
    if (!outcome.errors.empty()) {
      text += "; stderr: " + outcome.errors.substr(0, outcome.errors.find('\n')).substr(0, 80);
    }
    rows.push_back({"Hostile source: " + hostile.figure, text,
                    "≤ 64 MiB, ≤ 1.5 s, " + hostile.expected + ": " + (met ? "met" : "NOT MET")});
    if (!lineCame || outcome.ended != "running" || !outcome.errors.empty()) {
      results["failures"]["hostile " + hostile.key] = text;
      measured = false;
    }
  }
  results["hostileSources"] = cases;
  return measured;
}

}  // namespace bench

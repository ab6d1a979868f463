// Drags through the monitor and the drag source: drag-start latency, and
// uri-lists of 10,000 and 100,000 file URIs by INCR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench.h"

namespace bench {
namespace {

constexpr int latencyDrags = 20;
// With an odd number of repeats the median is one of the measured times, so a single slow drag
// does not shift it much.
constexpr int largeDragRepeats = 3;

// One drag: press, let the monitor switch to the active interval, have the
// source take ownership, time the "drag-start" line, release.
struct Drag {
  // From just before "own" is sent until the "drag-start" line has been read.
  double seconds;
  Json line;
  // What the source printed after "own", such as "owned" or "incr-done text/uri-list".
  std::vector<std::string> sourceReports;
};

Drag timeDrag(Child& monitor, Child& source, double timeout, std::mt19937& random) {
  xdotool("mousedown");
  // The random part, up to 25 ms, varies where in the monitor's polling cycle the ownership change
  // falls; a fixed pause could favour one phase.
  pause(0.1 + std::uniform_real_distribution<double>(0, 0.025)(random));
  // Both outputs are emptied before the clock starts. Otherwise an "owned" left from an earlier
  // drag would satisfy the check below.
  drain(monitor);
  drain(source);
  const Clock::time_point start = Clock::now();
  send(source, "own");
  const std::string line = awaitEvent(monitor, "drag-start", timeout);
  const double seconds = secondsSince(start);
  xdotool("mouseup");
  // The next drag must not begin while the monitor is still in this one.
  awaitEvent(monitor, "drag-end", 10);
  Drag drag{seconds, Json::parse(line), {}};
  // Gives the source time to print its last reports; the loop then takes what is there without
  // waiting.
  pause(0.05);
  while (std::optional<std::string> report = readLine(source, 0)) {
    drag.sourceReports.push_back(*report);
  }
  // A "drag-start" line alone does not show that this source owned the drag. The rfind at position
  // 0 is a test for the prefix.
  if (std::find_if(drag.sourceReports.begin(), drag.sourceReports.end(), [](const std::string& r) {
        return r.rfind("owned", 0) == 0;
      }) == drag.sourceReports.end()) {
    fail("the drag source did not take ownership");
  }
  return drag;
}

std::string fileUri(const std::string& path) { return "file://" + path + "\r\n"; }

// count/2 directories and count/2 plain files, listed alternately.
std::string writeUriList(int count) {
  const std::string tree = workDir + "/tree";
  std::filesystem::create_directories(tree);
  std::string list;
  // A count of 10,000 makes d000000 to d004999 and f000000 to f004999, so exactly half the URIs
  // are folders. Count has to be even for the list to have that many lines.
  for (int i = 0; i < count / 2; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/d%06d", i);
    const std::string directory = tree + name;
    // The tree is shared by both sizes: the 100,000 list finds the first 5,000 directories already
    // made, and open likewise accepts existing files.
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir failed");
    std::snprintf(name, sizeof name, "/f%06d", i);
    const std::string file = tree + name;
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create " + file);
    close(fd);
    list += fileUri(directory) + fileUri(file);
  }
  const std::string path = workDir + "/uri-list-" + std::to_string(count);
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << list;
  return path;
}

}  // namespace

void measureLatency(Child& monitor, Child& source, std::mt19937& random, Json& results) {
  std::vector<double> times;
  for (int i = 0; i < latencyDrags; ++i) {
    const Drag drag = timeDrag(monitor, source, 10, random);
    // The source was started with one URI, the scratch directory, so any other count means the
    // wrong list was read.
    if (drag.line["folders"] != 1) fail("unexpected drag-start: " + drag.line.dump());
    times.push_back(drag.seconds);
  }
  results["dragStartLatency"] = {
      {"drags", latencyDrags}, {"medianMs", median(times) * 1e3}, {"maxMs", maximum(times) * 1e3}};
  rows.push_back(
      {"Drag-start latency, ownership to line read (" + std::to_string(latencyDrags) + " drags)",
       "median " + ms(median(times)) + ", max " + ms(maximum(times)),
       "median ≤ 30 ms, max ≤ 45 ms"});
}

void measureLargeDrags(Child& monitor, Child& source, std::mt19937& random, Json& results) {
  Json sizes = Json::array();
  std::vector<double> medians;
  for (int count : {10000, 100000}) {
    send(source, "uri-list-file " + writeUriList(count));
    // The drags wait for the source's answer, so that none is timed with the previous list.
    awaitLine(source, 10, "ok", [](const std::string& line) { return line == "ok"; });
    std::vector<double> times;
    for (int i = 0; i < largeDragRepeats; ++i) {
      const Drag drag = timeDrag(monitor, source, 60, random);
      if (drag.line["folders"] != count / 2) {
        fail(std::to_string(count) + "-URI drag: folders " + drag.line["folders"].dump() +
             ", expected " + std::to_string(count / 2));
      }
      // Without this check, a list sent in one piece would be reported under a row that says INCR.
      if (std::find(drag.sourceReports.begin(), drag.sourceReports.end(),
                    "incr-done text/uri-list") == drag.sourceReports.end()) {
        fail(std::to_string(count) + "-URI drag did not go by INCR");
      }
      times.push_back(drag.seconds);
    }
    // The rows and the growth figure take index 0 as 10,000 and index 1 as 100,000, so the order
    // of the sizes matters. Medians of 0.03 s and 0.3 s give a growth of 10.
    medians.push_back(median(times));
    sizes.push_back(
        {{"uris", count}, {"medianMs", median(times) * 1e3}, {"maxMs", maximum(times) * 1e3}});
  }
  // VmHWM is the peak over the monitor's whole life, so it includes the measurements run earlier
  // on the same process; VmRSS is what it holds now.
  const long hwm = statusKib(monitor.pid, "VmHWM");
  const long rss = statusKib(monitor.pid, "VmRSS");
  results["largeDrags"] = {{"sizes", sizes},
                           {"growth", medians[1] / medians[0]},
                           {"monitorVmHwmKibAfter", hwm},
                           {"monitorVmRssKibAfter", rss}};
  rows.push_back({"Large drag, 10,000 file URIs (half folders) by INCR", "median " + ms(medians[0]),
                  "< 0.5 s"});
  rows.push_back(
      {"Large drag, 100,000 file URIs (half folders) by INCR",
       "median " + ms(medians[1]) + format(" (%.1f× the 10,000 drag)", medians[1] / medians[0]),
       "linear (≈ 10×)"});
  rows.push_back({"Peak RSS of drag-monitor after the large drags",
                  mib(hwm) + " (VmRSS now " + mib(rss) + ")", "-"});
}

}  // namespace bench

// Drags from real toolkits through the monitor: the programs of
// tests/toolkits (GTK 3, Qt 5) dragging two folders and a file, the pointer
// moved by relative XTEST motion as a mouse moves it. The drag begins at the
// first motion (12 pixels, past GTK's and Qt's thresholds); then the pointer
// rests, or keeps moving 5 ms a step over the source's window. Latency runs
// from that first motion to the "drag-start" line read.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench.h"
#include "tests/support/xdotool.h"

namespace bench {
namespace {

constexpr int toolkitDrags = 8;

struct ToolkitCase {
  const char* figure;
  const char* key;
  std::vector<std::string> program;  // script under tests/toolkits, options
  bool moving;
};

struct Point {
  int x = 0;
  int y = 0;
};

// The centre of the window the source reported ready.
Point windowCentre(const std::string& window) {
  std::istringstream shell(support::xdotool("", {"getwindowgeometry", "--shell", window}));
  int x = 0, y = 0, width = 0, height = 0;
  for (std::string line; std::getline(shell, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (name == "X") x = value;
    if (name == "Y") y = value;
    if (name == "WIDTH") width = value;
    if (name == "HEIGHT") height = value;
  }
  if (width <= 0 || height <= 0) fail("no geometry for window " + window);
  return {x + width / 2, y + height / 2};
}

// One drag; the seconds from the first motion to the line.
double timeToolkitDrag(Child& monitor, Child& source, Point press, bool moving) {
  support::xdotool(
      "", {"mousemove", std::to_string(press.x), std::to_string(press.y), "mousedown", "1"});
  pause(0.15);  // the monitor is in its active interval
  drain(monitor);
  drain(source);
  std::vector<std::string> chain = {support::xdotoolPath, "mousemove_relative", "--", "12", "0"};
  if (moving) {
    for (int i = 0; i < 400; ++i) {
      chain.insert(chain.end(),
                   {"sleep", "0.005", "mousemove_relative", "--", i % 2 ? "12" : "-12", "0"});
    }
  }
  const Clock::time_point start = Clock::now();
  Child motion = spawn(chain, false, false, workDir + "/tools.log");
  const std::string line = awaitEvent(monitor, "drag-start", 5);
  const double seconds = secondsSince(start);
  stop(motion);
  support::xdotool("", {"mouseup", "1"});
  awaitEvent(monitor, "drag-end", 10);
  awaitPrefix(source, "drag-end", 10);
  const Json event = Json::parse(line);
  if (event["folders"] != 2) fail("unexpected drag-start: " + line);
  return seconds;
}

}  // namespace

void measureToolkitLatency(Child& monitor, Json& results) {
  const std::string tree = workDir + "/toolkit-tree";
  std::filesystem::create_directories(tree + "/folder one");
  std::filesystem::create_directories(tree + "/folder-two");
  std::ofstream(tree + "/notes.txt") << "x";
  setenv("GDK_BACKEND", "x11", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const std::string runtime = workDir + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  const ToolkitCase cases[] = {
      {"GTK 3", "gtk3", {"gtk_source.py", "3"}, false},
      {"Qt 5, resting", "qt5Resting", {"qt_source.py", "5"}, false},
      {"Qt 5, moving", "qt5Moving", {"qt_source.py", "5", "--text"}, true},
  };
  Json figures = Json::object();
  std::string measured;
  for (const ToolkitCase& test : cases) {
    std::vector<std::string> argv = {TOOLKIT_PYTHON,
                                     std::string(TOOLKITS_DIR) + "/" + test.program.front()};
    argv.insert(argv.end(), test.program.begin() + 1, test.program.end());
    for (const char* item : {"/folder one", "/notes.txt", "/folder-two"})
      argv.push_back(tree + item);
    Child source = spawn(argv, false, true, workDir + "/toolkit-" + test.key + ".log");
    const std::string ready = awaitPrefix(source, "ready ", 60);
    const Point press = windowCentre(ready.substr(6));
    std::vector<double> times;
    for (int i = 0; i < toolkitDrags; ++i) {
      try {
        times.push_back(timeToolkitDrag(monitor, source, press, test.moving));
      } catch (const std::exception& error) {
        fail(std::string(test.figure) + ", drag " + std::to_string(i + 1) + ": " + error.what());
      }
      pause(0.6);  // past the double-click time: each press begins a drag
    }
    stop(source);
    figures[test.key] = {{"drags", toolkitDrags},
                         {"medianMs", median(times) * 1e3},
                         {"maxMs", maximum(times) * 1e3}};
    if (!measured.empty()) measured += "; ";
    measured += std::string(test.figure) + " " + ms(median(times));
  }
  results["toolkitDragLatency"] = figures;
  rows.push_back(
      {"Real-toolkit drag, first motion to line, median of " + std::to_string(toolkitDrags),
       measured, "each median ≤ 60 ms"});
}

}  // namespace bench

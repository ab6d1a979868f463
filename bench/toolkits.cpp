// Drags from real toolkits through the monitor: the programs of
// tests/toolkits (GTK 3, Qt 5) dragging two folders and a file, the pointer
// moved by relative XTEST motion as a mouse moves it. The drag begins at the
// first motion (12 pixels, past GTK's and Qt's thresholds); then the pointer
// rests, or keeps moving 5 ms a step over the source's window. Latency runs
// from that first motion, and from the source's taking of XdndSelection as
// a client of our own sees it (XFixes), to the "drag-start" line read.
// Quick drags: 80 ms from press to release, the pointer moving all along,
// onto a drop target and onto the bare root window.
#include <poll.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench.h"
#include "tests/support/xdotool.h"

namespace bench {
namespace {

constexpr int toolkitDrags = 8;
constexpr int quickDrags = 8;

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

// When the selection changed hands, as an X client of the bench's own hears
// of it: a thread that takes the XFixes notifications as they come.
class OwnershipWatcher {
 public:
  OwnershipWatcher() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) != 0) fail("watcher: no X connection");
    const char name[] = "XdndSelection";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
    std::free(xcb_xfixes_query_version_reply(connection_,
                                             xcb_xfixes_query_version(connection_, 5, 0), nullptr));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_xfixes_select_selection_input(connection_, root, atom->atom,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    std::free(atom);
    notifyType_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event +
                  XCB_XFIXES_SELECTION_NOTIFY;
    xcb_flush(connection_);
    thread_ = std::thread([this] { watch(); });
  }
  ~OwnershipWatcher() {
    stopping_ = true;
    thread_.join();
    xcb_disconnect(connection_);
  }
  // The first change of owner at or after since.
  std::optional<Clock::time_point> firstSince(Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Clock::time_point time : times_) {
      if (time >= since) return time;
    }
    return std::nullopt;
  }

 private:
  void watch() {
    while (!stopping_) {
      pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&readable, 1, 20);
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        if ((event->response_type & 0x7f) == notifyType_ && notify->owner != XCB_NONE) {
          std::lock_guard<std::mutex> lock(mutex_);
          times_.push_back(Clock::now());
        }
        std::free(event);
      }
    }
  }
  xcb_connection_t* connection_ = nullptr;
  std::uint8_t notifyType_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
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

struct DragTimes {
  double fromMotion = 0;
  double fromTakeOver = 0;
  std::vector<std::string> types;
};

// One drag: the seconds from the first motion and from the take-over to
// the line, and the types it reported.
DragTimes timeToolkitDrag(Child& monitor, Child& source, OwnershipWatcher& watcher, Point press,
                          bool moving) {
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
  const Clock::time_point read = Clock::now();
  stop(motion);
  support::xdotool("", {"mouseup", "1"});
  awaitEvent(monitor, "drag-end", 10);
  awaitPrefix(source, "drag-end", 10);
  const Json event = Json::parse(line);
  if (event["folders"] != 2) fail("unexpected drag-start: " + line);
  const std::optional<Clock::time_point> takenOver = watcher.firstSince(start);
  if (!takenOver || *takenOver > read) fail("no take-over seen before the line");
  return {std::chrono::duration<double>(read - start).count(),
          std::chrono::duration<double>(read - *takenOver).count(),
          event["types"].get<std::vector<std::string>>()};
}

// One quick drag, 80 ms from press to release in 8 motions onto to: whether
// its drag-start came with exactly the types and the two folders of a slow
// drag, and its drag-end.
bool quickToolkitDragExact(Child& monitor, Child& source, Point press, Point to,
                           const std::vector<std::string>& types) {
  drain(monitor);
  drain(source);
  std::vector<std::string> chain = {support::xdotoolPath,    "mousemove", std::to_string(press.x),
                                    std::to_string(press.y), "mousedown", "1"};
  constexpr int steps = 8;
  for (int i = 1; i <= steps; ++i) {
    const int dx = (to.x - press.x) * i / steps - (to.x - press.x) * (i - 1) / steps;
    const int dy = (to.y - press.y) * i / steps - (to.y - press.y) * (i - 1) / steps;
    chain.insert(chain.end(), {"sleep", "0.01", "mousemove_relative", "--", std::to_string(dx),
                               std::to_string(dy)});
  }
  chain.insert(chain.end(), {"mouseup", "1"});
  Child motion = spawn(chain, false, false, workDir + "/tools.log");
  waitFor(motion.pid);
  motion.pid = -1;
  std::optional<std::string> start;
  bool ended = false;
  const Clock::time_point deadline = deadlineIn(2);
  while (Clock::now() < deadline && !ended) {
    std::optional<std::string> line = readLine(monitor, 0.05);
    if (!line) continue;
    const std::string event = eventOf(*line);
    if (event == "drag-start") start = *line;
    if (event == "drag-end") ended = true;
  }
  pause(0.6);  // past the double-click time, and the source's drag over
  if (!start || !ended) return false;
  const Json event = Json::parse(*start);
  return event["types"].get<std::vector<std::string>>() == types && event["folders"] == 2;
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

  OwnershipWatcher watcher;
  Child target =
      spawn({DROP_TARGET_PATH, "320", "0", "320", "480"}, true, true, workDir + "/drop-target.log");
  const Point targetCentre = windowCentre(awaitPrefix(target, "ready ", 60).substr(6));
  const Point bareRoot{260, 400};  // between the windows
  const ToolkitCase cases[] = {
      {"GTK 3", "gtk3", {"gtk_source.py", "3"}, false},
      {"Qt 5, resting", "qt5Resting", {"qt_source.py", "5"}, false},
      {"Qt 5, moving", "qt5Moving", {"qt_source.py", "5", "--text"}, true},
  };
  Json figures = Json::object();
  std::string measured;
  std::string measuredTakeOver;
  std::string measuredQuick;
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
    std::vector<double> takeOvers;
    std::vector<std::string> types;
    for (int i = 0; i < toolkitDrags; ++i) {
      try {
        const DragTimes drag = timeToolkitDrag(monitor, source, watcher, press, test.moving);
        times.push_back(drag.fromMotion);
        takeOvers.push_back(drag.fromTakeOver);
        types = drag.types;
      } catch (const std::exception& error) {
        fail(std::string(test.figure) + ", drag " + std::to_string(i + 1) + ": " + error.what());
      }
      pause(0.6);  // past the double-click time: each press begins a drag
    }
    figures[test.key] = {{"drags", toolkitDrags},
                         {"medianMs", median(times) * 1e3},
                         {"maxMs", maximum(times) * 1e3},
                         {"takeOverMedianMs", median(takeOvers) * 1e3},
                         {"takeOverMaxMs", maximum(takeOvers) * 1e3}};
    if (!measured.empty()) measured += "; ";
    measured += std::string(test.figure) + " " + ms(median(times));
    if (!measuredTakeOver.empty()) measuredTakeOver += "; ";
    measuredTakeOver += std::string(test.figure) + " " + ms(median(takeOvers)) + " (max " +
                        ms(maximum(takeOvers)) + ")";
    if (!test.moving) {
      int onTarget = 0;
      int onRoot = 0;
      for (int i = 0; i < quickDrags; ++i) {
        onTarget += quickToolkitDragExact(monitor, source, press, targetCentre, types) ? 1 : 0;
        onRoot += quickToolkitDragExact(monitor, source, press, bareRoot, types) ? 1 : 0;
      }
      figures[test.key]["quickExactOnTarget"] = onTarget;
      figures[test.key]["quickExactOnRoot"] = onRoot;
      figures[test.key]["quickDrags"] = quickDrags;
      if (!measuredQuick.empty()) measuredQuick += "; ";
      measuredQuick += std::string(test.figure) + " " + std::to_string(onTarget) + "/" +
                       std::to_string(quickDrags) + " onto a drop target, " +
                       std::to_string(onRoot) + "/" + std::to_string(quickDrags) +
                       " onto the bare root";
    }
    stop(source);
  }
  stop(target);
  results["toolkitDragLatency"] = figures;
  rows.push_back(
      {"Real-toolkit drag, first motion to line, median of " + std::to_string(toolkitDrags),
       measured, "each median ≤ 60 ms"});
  rows.push_back({"Real-toolkit drag, take-over to line, median of " + std::to_string(toolkitDrags),
                  measuredTakeOver, "GTK 3 and Qt 5 median ≤ 10 ms"});
  rows.push_back({"Real-toolkit quick drag (80 ms press to release), exact types and folders",
                  measuredQuick, "every one"});
}

}  // namespace bench

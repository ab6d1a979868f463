// Drags from real toolkits (GTK 3, GTK 4, Qt 5, Qt 6), driven with the
// pointer through XTEST (relative motion, as a mouse's, or absolute, as a
// VNC server's) and going on, resting or moving once the drag has begun,
// onto a drop target that records what the toolkit offers it. The monitor
// must report that offer, in its order: the source's TARGETS answer
// without the selection-protocol targets where the source answers TARGETS,
// otherwise its XdndTypeList, and where it names its types in neither, the
// text/uri-list it served.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "tests/e2e/harness.h"
#include "tests/support/xdotool.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Python and toolkit start-up take a while on a loaded machine.
constexpr Milliseconds programTimeout{60000};

struct Program {
  Child child;
  std::string name;
};

struct Point {
  int x = 0;
  int y = 0;
};

struct Geometry {
  Point origin;
  int width = 0;
  int height = 0;
  Point centre() const { return {origin.x + width / 2, origin.y + height / 2}; }
};

// The next line starting with prefix, without its line feed; others are
// skipped. Throws if none comes in time.
std::string awaitLine(Program& program, const std::string& prefix,
                      Milliseconds timeout = programTimeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    std::optional<std::string> line =
        readLine(program.child, std::max(left, Milliseconds(0)));
    if (!line) {
      throw HarnessError(program.name + " did not report \"" + prefix +
                         "\"; its stderr: " + errorText(program.child));
    }
    if (line->rfind(prefix, 0) == 0) return line->substr(0, line->size() - 1);
  }
}

std::string afterPrefix(const std::string& line, const std::string& prefix) {
  return line.size() > prefix.size() ? line.substr(prefix.size()) : "";
}

void startProgram(Program& program, const XServer& server,
                  std::vector<std::string> argv, bool pipeInput) {
  ChildSetup setup;
  setup.argv = std::move(argv);
  setup.pipeInput = pipeInput;
  setup.environment = {
      {"DISPLAY", server.name()},
      {"GDK_BACKEND", "x11"},
      {"GSK_RENDERER", "cairo"},
      {"QT_QPA_PLATFORM", "xcb"},
      {"WAYLAND_DISPLAY", std::nullopt},
      // No accessibility bus to look for, no session bus to start.
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"XDG_RUNTIME_DIR", program.child.files.path},
  };
  spawn(program.child, setup);
}

Geometry windowGeometry(const XServer& server, const std::string& window) {
  std::istringstream shell(
      xdotool(server, {"getwindowgeometry", "--shell", window}));
  Geometry geometry;
  for (std::string line; std::getline(shell, line);) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (name == "X") geometry.origin.x = value;
    if (name == "Y") geometry.origin.y = value;
    if (name == "WIDTH") geometry.width = value;
    if (name == "HEIGHT") geometry.height = value;
  }
  if (geometry.width <= 0 || geometry.height <= 0)
    throw HarnessError("no geometry for window " + window);
  return geometry;
}

// How the pointer moves once pressed. Relative XTEST motion is a mouse's;
// absolute XTEST motion is what a VNC server injects. (xdotool mousemove
// would warp the pointer, which no drag source takes for motion.)
enum class Motion { relative, absolute };

// Commands that move the pointer in steps from "from" to "to", paced like
// a quick hand: for xdotool (relative) or for xtest_pointer.py (absolute).
std::vector<std::string> pointerPath(Point from, Point to, int steps,
                                     Motion motion = Motion::relative,
                                     const char* pause = "0.02") {
  std::vector<std::string> commands;
  Point at = from;
  for (int i = 1; i <= steps; ++i) {
    const Point next{from.x + (to.x - from.x) * i / steps,
                     from.y + (to.y - from.y) * i / steps};
    if (motion == Motion::relative) {
      commands.insert(commands.end(), {"mousemove_relative", "--",
                                       std::to_string(next.x - at.x),
                                       std::to_string(next.y - at.y)});
    } else {
      commands.insert(commands.end(),
                      {"move", std::to_string(next.x), std::to_string(next.y)});
    }
    commands.insert(commands.end(), {"sleep", pause});
    at = next;
  }
  return commands;
}

const std::vector<std::string> selectionProtocolTargets = {
    "TARGETS",      "TIMESTAMP",        "MULTIPLE",       "DELETE",
    "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY"};

// What the pointer does once the drag has begun, until the monitor has
// written its drag-start: goes on onto the drop target, holds still over
// the source's window, or keeps moving over it, by relative or by absolute
// motion.
enum class AfterBegin { onward, resting, movingRelative, movingAbsolute };

struct ToolkitCase {
  const char* name;
  std::vector<std::string> program;  // script under tests/toolkits, options
  AfterBegin afterBegin = AfterBegin::onward;
  // The pointer moves at once after the press, in quick steps, so that the
  // drag begins before the monitor's next idle poll has seen the press.
  bool flick = false;
};

void PrintTo(const ToolkitCase& test, std::ostream* out) { *out << test.name; }

// A file, then two folders with a space and a dash in their names, in tree.
std::vector<std::string> makeDraggedItems(const TempDir& tree) {
  const std::vector<std::string> paths = {tree.path + "/folder one",
                                          tree.path + "/notes.txt",
                                          tree.path + "/folder-two"};
  fs::create_directory(paths[0]);
  std::ofstream(paths[1]) << "x";
  fs::create_directory(paths[2]);
  return paths;
}

// Starts program from argv and returns the geometry of the window it
// reports ready.
Geometry startWindow(Program& program, const XServer& server,
                     std::vector<std::string> argv, bool pipeInput) {
  startProgram(program, server, std::move(argv), pipeInput);
  return windowGeometry(server,
                        afterPrefix(awaitLine(program, "ready "), "ready "));
}

// Starts the drop target, then the toolkit's program (a script under
// tests/toolkits and its options) dragging paths; the geometries of their
// windows.
std::pair<Geometry, Geometry> startTargetAndSource(
    Program& target, Program& source, const XServer& server,
    const std::vector<std::string>& program,
    const std::vector<std::string>& paths) {
  const Geometry targetArea = startWindow(
      target, server, {DROP_TARGET_PATH, "320", "0", "320", "480"}, true);
  std::vector<std::string> argv = {
      TOOLKIT_PYTHON, std::string(TOOLKITS_DIR) + "/" + program.front()};
  argv.insert(argv.end(), program.begin() + 1, program.end());
  argv.insert(argv.end(), paths.begin(), paths.end());
  return {targetArea, startWindow(source, server, argv, false)};
}

// Everything the three programs report while the pointer moves.
struct Reports {
  std::optional<Clock::time_point> begunAt;
  std::optional<Clock::time_point> shownAt;  // Qt's drag loop runs
  std::optional<Event> start;
  Clock::time_point startAt;
  std::optional<std::vector<std::string>> entered;
  bool enteredInMessage = false;
  std::optional<std::vector<std::string>> targets;
  bool targetsRefused = false;
};

// The source, the drop target and the monitor of one drag.
struct DragParties {
  const XServer& server;
  Monitor& monitor;
  Program& source;
  Program& target;
  Reports reports;
};

// Takes in what each party has reported, each read within a few
// milliseconds of its coming.
void readReports(DragParties& parties) {
  Reports& reports = parties.reports;
  if (std::optional<std::string> line =
          readLine(parties.source.child, Milliseconds(2))) {
    if (line->rfind("drag-begin ", 0) == 0)
      reports.begunAt = Clock::time_point(
          std::chrono::nanoseconds(std::stoll(line->substr(11))));
    if (line->rfind("drag-shown ", 0) == 0)
      reports.shownAt = Clock::time_point(
          std::chrono::nanoseconds(std::stoll(line->substr(11))));
  }
  if (std::optional<std::string> line =
          readLine(parties.target.child, Milliseconds(2))) {
    line->pop_back();
    if (line->rfind("enter message ", 0) == 0) {
      reports.entered = fixtureListItems(afterPrefix(*line, "enter message "));
      reports.enteredInMessage = true;
    } else if (line->rfind("enter typelist ", 0) == 0) {
      reports.entered = fixtureListItems(afterPrefix(*line, "enter typelist "));
    } else if (line->rfind("targets ", 0) == 0) {
      reports.targets = fixtureListItems(afterPrefix(*line, "targets "));
    } else if (*line == "targets-refused") {
      reports.targetsRefused = true;
    }
  }
  if (!reports.start) {
    reports.start = nextDragEvent(parties.monitor, Milliseconds(2));
    reports.startAt = Clock::now();
  }
}

// Runs one xdotool chain (or xtest_pointer.py's, for absolute motion),
// reading reports meanwhile, until it is over and done() holds, or until
// done() holds when stopEarly is set.
void moveWhileReading(DragParties& parties,
                      const std::vector<std::string>& chain,
                      const std::function<bool()>& done, bool stopEarly,
                      Motion motion = Motion::relative) {
  Child tool;
  ChildSetup setup;
  setup.argv = {support::xdotoolPath};
  if (motion == Motion::absolute)
    setup.argv = {TOOLKIT_PYTHON,
                  std::string(TOOLKITS_DIR) + "/xtest_pointer.py"};
  setup.argv.insert(setup.argv.end(), chain.begin(), chain.end());
  setup.environment = {{"DISPLAY", parties.server.name()}};
  setup.output = OutputKind::file;
  spawn(tool, setup);
  const Clock::time_point deadline = Clock::now() + lineTimeout;
  while (Clock::now() < deadline) {
    readReports(parties);
    if (done() && (stopEarly || waitForExit(tool, Milliseconds(0)))) break;
  }
  if (!stopEarly && !waitForExit(tool, Milliseconds(0)))
    throw HarnessError("xdotool did not finish: " + errorText(tool));
}

// The motion that swings the pointer to and fro between past and 12 pixels
// short of it, 5 ms apart, for far longer than a drag-start takes.
std::vector<std::string> swinging(Point past, Motion motion) {
  std::vector<std::string> chain;
  for (int i = 0; i < 2000; ++i) {
    const std::vector<std::string> swing = pointerPath(
        i % 2 ? Point{past.x - 12, past.y} : past,
        i % 2 ? past : Point{past.x - 12, past.y}, 1, motion, "0.005");
    chain.insert(chain.end(), swing.begin(), swing.end());
  }
  return chain;
}

// A pixel to and fro at past, 50 ms apart, for 15 seconds.
std::vector<std::string> settling(Point past) {
  std::vector<std::string> chain;
  for (int i = 0; i < 300; ++i) {
    const std::vector<std::string> settle = pointerPath(
        past, {past.x + (i % 2 ? -1 : 1), past.y}, 1, Motion::relative, "0.05");
    chain.insert(chain.end(), settle.begin(), settle.end());
  }
  return chain;
}

// The types the monitor owes for what the drop target was told. Without
// TARGETS, three types or fewer are named only in the XdndEnter sent to the
// window under the pointer: the monitor reports what the source proved it
// serves, its text/uri-list.
std::vector<std::string> offeredTypes(const Reports& reports) {
  std::vector<std::string> offered = *reports.entered;
  if (reports.enteredInMessage && !reports.targets) {
    const bool files = std::find(offered.begin(), offered.end(),
                                 "text/uri-list") != offered.end();
    offered.clear();
    if (files) offered.push_back("text/uri-list");
  }
  if (reports.targets) {
    offered.clear();
    for (const std::string& name : *reports.targets) {
      if (std::find(selectionProtocolTargets.begin(),
                    selectionProtocolTargets.end(),
                    name) == selectionProtocolTargets.end())
        offered.push_back(name);
    }
  }
  return offered;
}

class ToolkitDrag : public Desktop,
                    public testing::WithParamInterface<ToolkitCase> {};

TEST_P(ToolkitDrag, ReportsTheToolkitsOwnOfferAndItsFolders) {
  const ToolkitCase& test = GetParam();
  const TempDir tree;
  const std::vector<std::string> paths = makeDraggedItems(tree);

  Program target{{}, "drop-target"};
  Program source{{}, test.name};
  const auto [targetArea, sourceArea] =
      startTargetAndSource(target, source, server, test.program, paths);

  DragParties parties{server, monitor, source, target, {}};
  Reports& reports = parties.reports;
  auto& [begunAt, shownAt, start, startAt, entered, enteredInMessage, targets,
         targetsRefused] = reports;

  // Press in the source, then move past the toolkits' drag thresholds
  // (GTK 8 pixels, Qt 10) without leaving its window, in a few steps.
  // Then, by the case: on at once; still until the monitor has written its
  // line; or on with motions 5 ms apart, each one a new XdndPosition time
  // for Qt, over the window until the monitor has written its line.
  // A hand comes to rest only once the drag shows under it: a pointer that
  // stops before Qt has mapped its drag image and grabbed the pointer, or
  // while Qt still lags behind its motions, leaves the drag stamped with
  // the time of an event of Qt's own windows (doc/linux-x11.md). So before
  // resting the hand settles, a pixel to and fro 50 ms apart, until a
  // little after Qt's drag loop has begun to run.
  const Point press = sourceArea.centre();
  const Point past{press.x + 30, press.y};
  const bool absolute = test.afterBegin == AfterBegin::movingAbsolute;
  const Motion motion = absolute ? Motion::absolute : Motion::relative;
  std::vector<std::string> chain =
      test.flick ? pointerPath(press, past, 8, motion, "0.005")
                 : pointerPath(press, past, 6, motion);
  const std::vector<std::string> pressing = {"mousemove",
                                             std::to_string(press.x),
                                             std::to_string(press.y),
                                             "mousedown",
                                             "1",
                                             "sleep",
                                             test.flick ? "0" : "0.05"};
  if (motion == Motion::relative) {
    chain.insert(chain.begin(), pressing.begin(), pressing.end());
  } else {
    xdotool(server, pressing);
  }
  const bool moving = test.afterBegin == AfterBegin::movingRelative || absolute;
  if (moving) {
    const std::vector<std::string> swing = swinging(past, motion);
    chain.insert(chain.end(), swing.begin(), swing.end());
    moveWhileReading(
        parties, chain, [&] { return begunAt && start; }, true, motion);
    ASSERT_TRUE(begunAt) << test.name << " began no drag; its stderr: "
                         << errorText(source.child);
    ASSERT_TRUE(start) << "no line while the pointer kept moving over "
                       << test.name << "'s window";
  } else if (test.afterBegin == AfterBegin::resting) {
    const std::vector<std::string> settle = settling(past);
    chain.insert(chain.end(), settle.begin(), settle.end());
    moveWhileReading(
        parties, chain,
        [&] {
          return begunAt && shownAt &&
                 Clock::now() >= *shownAt + Milliseconds(150);
        },
        true);
    ASSERT_TRUE(begunAt) << test.name << " began no drag; its stderr: "
                         << errorText(source.child);
    ASSERT_TRUE(shownAt) << test.name << "'s drag loop did not run";
  } else {
    moveWhileReading(
        parties, chain, [&] { return begunAt.has_value(); }, false);
    ASSERT_TRUE(begunAt) << test.name << " began no drag; its stderr: "
                         << errorText(source.child);
  }
  if (test.afterBegin == AfterBegin::resting) {
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    while (!start && Clock::now() < deadline) readReports(parties);
    ASSERT_TRUE(start) << "no line while the pointer rested over " << test.name
                       << "'s window";
  }

  // Onto the drop target, where the toolkit tells it what it offers; the
  // button stays down until the monitor has written its line.
  moveWhileReading(
      parties, pointerPath(past, targetArea.centre(), 8),
      [&] { return start && entered && (targets || targetsRefused); }, false);
  xdotool(server, {"mouseup", "1"});

  ASSERT_TRUE(entered) << test.name << " did not enter the drop target; "
                       << errorText(source.child);
  ASSERT_TRUE(targets || targetsRefused)
      << "the drop target had no answer to TARGETS";
  const std::vector<std::string> offered = offeredTypes(reports);

  ASSERT_TRUE(start) << "no drag-start; stderr: " << errorText(monitor.child);
  ASSERT_EQ(start->name, "drag-start") << start->line;
  const auto after =
      std::chrono::duration_cast<Milliseconds>(startAt - *begunAt).count();
  std::cout << "[ toolkit  ] " << test.name << ": drag-start " << after
            << " ms after the drag began: " << start->line;
  RecordProperty("dragStartAfterMs", static_cast<int>(after));
  EXPECT_EQ(typesOf(*start), offered) << start->line;
  EXPECT_EQ(start->json["folders"], 2) << start->line;

  const std::optional<Event> end = nextDragEvent(monitor);
  ASSERT_TRUE(end) << "no drag-end after the release";
  EXPECT_EQ(end->line, dragEndLine);
  awaitLine(source, "drag-end");
}

std::string caseName(const testing::TestParamInfo<ToolkitCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Toolkits, ToolkitDrag,
    testing::Values(
        ToolkitCase{"gtk3", {"gtk_source.py", "3"}},
        ToolkitCase{"gtk4", {"gtk_source.py", "4"}},
        ToolkitCase{"qt5_three_types", {"qt_source.py", "5"}},
        ToolkitCase{"qt5_more_types", {"qt_source.py", "5", "--text"}},
        ToolkitCase{"qt5_resting_three_types",
                    {"qt_source.py", "5"},
                    AfterBegin::resting},
        ToolkitCase{"qt5_resting_more_types",
                    {"qt_source.py", "5", "--text"},
                    AfterBegin::resting},
        ToolkitCase{"qt5_flick_then_resting",
                    {"qt_source.py", "5", "--text"},
                    AfterBegin::resting,
                    true},
        ToolkitCase{"qt5_moving_relative",
                    {"qt_source.py", "5", "--text"},
                    AfterBegin::movingRelative},
        ToolkitCase{"qt5_moving_absolute",
                    {"qt_source.py", "5", "--text"},
                    AfterBegin::movingAbsolute},
        ToolkitCase{"qt6_three_types", {"qt_source.py", "6"}},
        ToolkitCase{"qt6_more_types", {"qt_source.py", "6", "--text"}},
        ToolkitCase{"qt6_resting_three_types",
                    {"qt_source.py", "6"},
                    AfterBegin::resting},
        ToolkitCase{"qt6_flick_then_resting",
                    {"qt_source.py", "6"},
                    AfterBegin::resting,
                    true},
        ToolkitCase{"qt6_moving_relative",
                    {"qt_source.py", "6", "--text"},
                    AfterBegin::movingRelative},
        ToolkitCase{"qt6_moving_absolute",
                    {"qt_source.py", "6", "--text"},
                    AfterBegin::movingAbsolute}),
    caseName);

// Quick drags: 80 ms from press to release, the pointer moving all the
// while, onto the drop target or onto the bare root window. The source takes
// the drag on its way and gives it up at the release, so its payload is
// whatever was read by then.
struct QuickCase {
  const char* name;
  std::vector<std::string> program;  // script under tests/toolkits, options
  bool ontoTarget;
  std::vector<std::string> types;  // what the source serves as its types
};

void PrintTo(const QuickCase& test, std::ostream* out) { *out << test.name; }

class QuickToolkitDrag : public Desktop,
                         public testing::WithParamInterface<QuickCase> {};

TEST_P(QuickToolkitDrag, ReportsItsExactPayload) {
  const QuickCase& test = GetParam();
  const TempDir tree;
  const std::vector<std::string> paths = makeDraggedItems(tree);
  Program target{{}, "drop-target"};
  Program source{{}, test.name};
  const auto [targetArea, sourceArea] =
      startTargetAndSource(target, source, server, test.program, paths);
  const Point press = sourceArea.centre();
  // Beside both windows, over the root.
  const Point to = test.ontoTarget
                       ? targetArea.centre()
                       : Point{targetArea.origin.x - 40,
                               sourceArea.origin.y + sourceArea.height + 200};
  for (int drag = 0; drag < 5; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    std::vector<std::string> chain = {"mousemove", std::to_string(press.x),
                                      std::to_string(press.y), "mousedown",
                                      "1"};
    for (const std::string& step :
         pointerPath(press, to, 8, Motion::relative, "0.01"))
      chain.push_back(step);
    chain.back() = "0";  // the last motion's pause: the release at 80 ms
    chain.insert(chain.end(), {"mouseup", "1"});
    xdotool(server, chain);
    const std::optional<Event> start = nextDragEvent(monitor);
    ASSERT_TRUE(start) << "no drag-start";
    ASSERT_EQ(start->name, "drag-start") << start->line;
    EXPECT_EQ(typesOf(*start), test.types) << start->line;
    EXPECT_EQ(start->json["folders"], 2) << start->line;
    const std::optional<Event> end = nextDragEvent(monitor);
    ASSERT_TRUE(end) << "no drag-end";
    EXPECT_EQ(end->line, dragEndLine);
    awaitLine(source, "drag-end");
    sleepFor(Milliseconds(600));  // past the double-click time
  }
}

std::string quickCaseName(const testing::TestParamInfo<QuickCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Toolkits, QuickToolkitDrag,
    testing::Values(
        QuickCase{"gtk3_onto_target",
                  {"gtk_source.py", "3"},
                  true,
                  {"text/uri-list"}},
        QuickCase{
            "gtk3_onto_root", {"gtk_source.py", "3"}, false, {"text/uri-list"}},
        QuickCase{
            "qt5_onto_target", {"qt_source.py", "5"}, true, {"text/uri-list"}},
        QuickCase{
            "qt5_onto_root", {"qt_source.py", "5"}, false, {"text/uri-list"}}),
    quickCaseName);

// A flick: a press held past a poll, 30 px in three quick motions, and the
// release 10 ms after the last, onto the bare root window. GTK takes the
// drag a few milliseconds before the release; each flick is a drag,
// whatever its payload could still be read.
TEST_F(Desktop, AGtkFlickIsADrag) {
  const TempDir tree;
  const std::vector<std::string> paths = makeDraggedItems(tree);
  Program source{{}, "gtk3 flick"};
  std::vector<std::string> argv = {
      TOOLKIT_PYTHON, std::string(TOOLKITS_DIR) + "/gtk_source.py", "3"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const Geometry sourceArea = startWindow(source, server, argv, false);
  const Point press = sourceArea.centre();
  for (int flick = 0; flick < 10; ++flick) {
    SCOPED_TRACE("flick " + std::to_string(flick));
    std::vector<std::string> chain = {"mousemove",
                                      std::to_string(press.x),
                                      std::to_string(press.y),
                                      "mousedown",
                                      "1",
                                      "sleep",
                                      "0.15"};
    for (const std::string& step : pointerPath(press, {press.x + 30, press.y},
                                               3, Motion::relative, "0.005"))
      chain.push_back(step);
    chain.back() = "0.01";  // the last motion to the release
    chain.insert(chain.end(), {"mouseup", "1"});
    xdotool(server, chain);
    const std::optional<Event> start = nextDragEvent(monitor);
    ASSERT_TRUE(start) << "no drag-start";
    ASSERT_EQ(start->name, "drag-start") << start->line;
    const std::optional<Event> end = nextDragEvent(monitor);
    ASSERT_TRUE(end) << "no drag-end";
    EXPECT_EQ(end->line, dragEndLine);
    awaitLine(source, "drag-end");
    sleepFor(Milliseconds(600));  // past the double-click time
  }
  expectTicks(monitor, 1);
}

}  // namespace
}  // namespace e2e

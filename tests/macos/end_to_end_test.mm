// The built monitor on the real desktop, started on pipes as a parent app
// starts it, its lines read against generous deadlines: every wait is for a
// line or an exit, never a guess at how long the monitor takes. Drags are a
// synthesized press of the primary button while the pasteboard writer, a
// drag source in a process of its own, fills the drag pasteboard, or a
// posted press and drag on the test drag source app, which begins a dragging
// session of AppKit's.
//
// A test that posts events runs only where CI is set or
// DRAG_MONITOR_POST_EVENTS is; where that variable is "required" (CI's macOS
// job), a test that cannot post them fails, saying why, instead of being
// skipped.
//
// The monitor is the one built beside this test, or the binary that
// DRAG_MONITOR_BINARY names (CI runs these tests on the universal binary
// too).
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/macos/processes.h"

namespace {

using namespace macos_tests;

const std::string readyLine = "{\"event\":\"ready\"}\n";
const std::string tickLine = "{\"event\":\"tick\"}\n";

std::string monitorPath() {
  const char* chosen = getenv("DRAG_MONITOR_BINARY");
  return chosen && *chosen ? chosen : DRAG_MONITOR_PATH;
}

// The monitor on pipes, standard input on /dev/null.
struct Monitor : Child {
  Monitor() : Child(monitorPath(), {}, false) {}
};

bool primaryButtonHeld() {
  @autoreleasepool {
    return (NSEvent.pressedMouseButtons & 1u) != 0;
  }
}

// Where the pointer is now.
std::optional<CGPoint> pointerLocation() {
  CGEventRef here = CGEventCreate(nullptr);
  if (!here) return std::nullopt;
  const CGPoint location = CGEventGetLocation(here);
  CFRelease(here);
  return location;
}

// Posts one mouse event of the left button at location, as the mouse does,
// from an event source of the login session's state (what Apple advises for
// a program posting from within a session).
bool postMouse(CGEventType type, CGPoint location) {
  CGEventSourceRef source =
      CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
  if (!source) return false;
  CGEventRef event =
      CGEventCreateMouseEvent(source, type, location, kCGMouseButtonLeft);
  CFRelease(source);
  if (!event) return false;
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return true;
}

// Posts one left-button event where the pointer is.
bool postLeftButton(CGEventType type) {
  const std::optional<CGPoint> location = pointerLocation();
  return location && postMouse(type, *location);
}

// Why this process cannot post the mouse events of a drag; nothing when it
// can. The press lands wherever the pointer is, so on a Mac in use it is a
// click there: CI (which sets CI) runs these tests, a person asks for them.
std::optional<std::string> whyNoPostedEvents() {
  const char* ci = getenv("CI");
  const char* asked = getenv("DRAG_MONITOR_POST_EVENTS");
  if (!(ci && *ci) && !(asked && *asked)) {
    return "it clicks wherever the pointer is; set "
           "DRAG_MONITOR_POST_EVENTS=1 (CI sets CI) to run it";
  }
  if (!CGPreflightPostEventAccess()) {
    return "this process may not post mouse events "
           "(CGPreflightPostEventAccess() is false): give the program that "
           "runs the tests Accessibility access in System Settings > "
           "Privacy & Security (CI: tests/macos/grant-event-posting)";
  }
  return std::nullopt;
}

bool postedEventsRequired() {
  const char* asked = getenv("DRAG_MONITOR_POST_EVENTS");
  return asked && std::string(asked) == "required";
}

// Skips the test when no events can be posted, or fails it where they must.
#define POST_EVENTS_OR_SKIP()                                       \
  if (const std::optional<std::string> why = whyNoPostedEvents()) { \
    if (postedEventsRequired())                                     \
      FAIL() << "posted events are required: " << *why;             \
    GTEST_SKIP() << *why;                                           \
  }

// Where a press shows: the monitor reads NSEvent.pressedMouseButtons.
std::string buttonStates() {
  const auto held = [](bool down) { return down ? "down" : "up"; };
  return std::string("NSEvent.pressedMouseButtons: ") +
         held(primaryButtonHeld()) + ", the session's state: " +
         held(CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState,
                                       kCGMouseButtonLeft)) +
         ", the HID system's state: " +
         held(CGEventSourceButtonState(kCGEventSourceStateHIDSystemState,
                                       kCGMouseButtonLeft));
}

// The primary button held down from construction until destruction, or
// until release(); held() says whether the desktop reports it held.
struct PrimaryButtonPress {
  PrimaryButtonPress() {
    posted = postLeftButton(kCGEventLeftMouseDown);
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    while (posted && !primaryButtonHeld() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrimaryButtonPress() { release(); }
  PrimaryButtonPress(const PrimaryButtonPress&) = delete;
  PrimaryButtonPress& operator=(const PrimaryButtonPress&) = delete;

  bool held() const { return posted && primaryButtonHeld(); }
  void release() {
    if (!posted) return;
    posted = false;
    postLeftButton(kCGEventLeftMouseUp);
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    while (primaryButtonHeld() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool posted = false;
};

// The next line that is not a tick; nullopt when none comes in time.
std::optional<std::string> nextEvent(Monitor& monitor) {
  for (;;) {
    const std::optional<std::string> line = readLine(monitor);
    if (!line || *line != tickLine) return line;
  }
}

TEST(MacosEndToEnd, ReadyComesFirstThenATick) {
  Monitor monitor;
  EXPECT_EQ(readLine(monitor), readyLine);
  EXPECT_EQ(readLine(monitor), tickLine);
  EXPECT_EQ(terminate(monitor), "");
}

TEST(MacosEndToEnd, ExitsWithStatusZeroOnceTheReaderCloses) {
  // Closed at once, the write of "ready" (or of the first tick) fails;
  // closed after "ready", the next tick's does.
  for (const bool readReadyFirst : {false, true}) {
    SCOPED_TRACE(readReadyFirst ? "closed after ready" : "closed at once");
    Monitor monitor;
    if (readReadyFirst) ASSERT_EQ(readLine(monitor), readyLine);
    close(monitor.output);
    monitor.output = -1;
    const std::optional<int> status = waitForExit(monitor);
    ASSERT_TRUE(status.has_value()) << "still running after the reader closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe(*status);
    EXPECT_EQ(errorOutput(monitor), "");
  }
}

TEST(MacosEndToEnd, PasteboardWritesWithoutAPressBringNoEvent) {
  ASSERT_FALSE(primaryButtonHeld())
      << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  PasteboardWriter writer;
  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  std::vector<std::int64_t> counts{writer.clear()};
  // Spread over several of the monitor's 0.1 s polls.
  for (int write = 0; write < 3; ++write) {
    counts.push_back(writer.write({fileUrlItem(folder, true), textItem(folder)})
                         .changeCount);
    // The count moved for every process, not only for the writer.
    EXPECT_EQ(
        [NSPasteboard pasteboardWithName:NSPasteboardNameDrag].changeCount,
        counts.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_NE(counts.front(), counts.back());
  // Lines written while the writes went on, then two more ticks: the
  // second is written by a poll that began after the last write.
  while (const std::optional<std::string> line =
             readLine(monitor, Clock::duration::zero())) {
    EXPECT_EQ(*line, tickLine);
  }
  for (int tick = 0; tick < 2; ++tick) {
    const std::optional<std::string> line = readLine(monitor);
    ASSERT_TRUE(line.has_value()) << "no line after the writes";
    EXPECT_EQ(*line, tickLine);
  }
  EXPECT_EQ(terminate(monitor), "");
}

// One drag as a user makes it: the primary button goes down, a source of
// its own (a fresh writer) fills the drag pasteboard with items, the button
// comes up. Returns the drag-start line's object and what the source wrote,
// once the drag-end has come; a tick must come between the two. The source
// is gone when it returns.
std::optional<std::pair<nlohmann::json, Written>> drag(
    Monitor& monitor, const std::vector<nlohmann::json>& items) {
  PasteboardWriter writer;
  PrimaryButtonPress press;
  EXPECT_TRUE(press.held())
      << "the posted press did not show; " << buttonStates();
  if (!press.held()) return std::nullopt;
  // A poll or more with the button held, before the source writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Written written = writer.write(items);
  const std::optional<std::string> line = nextEvent(monitor);
  EXPECT_TRUE(line.has_value()) << "no drag-start";
  if (!line) return std::nullopt;
  const nlohmann::json event = nlohmann::json::parse(*line);
  // The ticks go on, also after a drag-start whose read was given up.
  EXPECT_EQ(readLine(monitor), tickLine);
  press.release();
  EXPECT_EQ(nextEvent(monitor), "{\"event\":\"drag-end\"}\n");
  return std::make_pair(event, written);
}

// The drag made until it is reported with exactly the source's types and
// the folders given. The source clears the pasteboard, which moves its
// change count, and then writes it: a poll in between reports the empty
// pasteboard, as it would for any source. Such a drag is made again, twice
// at most.
void expectDragReported(Monitor& monitor,
                        const std::vector<nlohmann::json>& items,
                        std::int64_t folders) {
  const nlohmann::json empty = {{"event", "drag-start"},
                                {"types", nlohmann::json::array()},
                                {"folders", 0}};
  for (int attempt = 1;; ++attempt) {
    const auto made = drag(monitor, items);
    if (!made) return;
    const auto& [event, written] = *made;
    if (event == empty && !written.types.empty() && attempt < 3) {
      std::cout << "the monitor read the pasteboard between the source's "
                   "clear and write; the drag is made again"
                << std::endl;
      continue;
    }
    EXPECT_EQ(event, (nlohmann::json{{"event", "drag-start"},
                                     {"types", written.types},
                                     {"folders", folders}}))
        << event.dump();
    return;
  }
}

// Drags while the primary button is held: two folders (one as Finder writes
// it, by file reference URL), a file and a type of the source's own; then a
// source whose provider never answers, which costs that drag its folders,
// not its line, and the ticks go on; once that source is gone, the next drag
// is reported in full.
TEST(MacosEndToEnd, DragsWhileThePrimaryButtonIsHeldAreReported) {
  POST_EVENTS_OR_SKIP();
  ASSERT_FALSE(primaryButtonHeld())
      << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string first = tree.folder("first folder");
  const std::string second = tree.folder("zweiter Ordner \u00e4");
  const std::string file = tree.file("file.txt");
  const Representations own = {{"com.example.drag-monitor.\u00e9t\u00e9", "x"}};
  const std::vector<nlohmann::json> files = {
      fileUrlItem(first, true), referenceUrlItem(second),
      fileUrlItem(file, false), typedItem(own)};

  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  {
    SCOPED_TRACE("files and folders");
    expectDragReported(monitor, files, 2);
  }
  {
    SCOPED_TRACE("a provider that never answers");
    expectDragReported(
        monitor,
        {typedItem(own),
         lazyItem({{"public.file-url", fileUrl(first, true)}}, false)},
        0);
  }
  {
    SCOPED_TRACE("files and folders after the source that never answered");
    expectDragReported(monitor, files, 2);
  }
  EXPECT_EQ(terminate(monitor), "");
}

nlohmann::json dragStartOf(const std::vector<std::string>& types,
                           std::int64_t folders) {
  return {{"event", "drag-start"}, {"types", types}, {"folders", folders}};
}

std::optional<nlohmann::json> nextEventObject(Monitor& monitor) {
  const std::optional<std::string> line = nextEvent(monitor);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

// Waits until the desktop shows the primary button as wanted.
bool buttonShows(bool held) {
  const Clock::time_point deadline = Clock::now() + lineTimeout;
  while (primaryButtonHeld() != held && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return primaryButtonHeld() == held;
}

// Press, drag data and release all between two of the monitor's polls: a
// tick is written at the end of a poll, which then sleeps 0.1 s, and the
// click is made in that sleep. Each is reported, exactly, as a drag-start
// and a drag-end.
TEST(MacosEndToEnd, APressAndReleaseBetweenTwoPollsIsADrag) {
  POST_EVENTS_OR_SKIP();
  ASSERT_FALSE(primaryButtonHeld())
      << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  for (int click = 0; click < 3; ++click) {
    SCOPED_TRACE("click " + std::to_string(click));
    PasteboardWriter writer;
    writer.clear();  // the writer is up and answering before the click
    ASSERT_EQ(readLine(monitor), tickLine);
    ASSERT_TRUE(postLeftButton(kCGEventLeftMouseDown));
    const Written written =
        writer.write({fileUrlItem(folder, true), textItem("text")});
    ASSERT_TRUE(postLeftButton(kCGEventLeftMouseUp));
    EXPECT_EQ(nextEventObject(monitor), dragStartOf(written.types, 1));
    EXPECT_EQ(nextEvent(monitor), "{\"event\":\"drag-end\"}\n");
    ASSERT_TRUE(buttonShows(false));
  }
  EXPECT_EQ(terminate(monitor), "");
}

// A source slow to give its file URL (it answers 0.7 s after it is asked)
// and released while the monitor waits for it: that drag-start has its
// types but no folders, as the read ends 0.1 s after the release; the next
// press, with another source, is reported in full.
TEST(MacosEndToEnd, ASlowSourceCostsOnlyItsOwnPayload) {
  POST_EVENTS_OR_SKIP();
  ASSERT_FALSE(primaryButtonHeld())
      << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string first = tree.folder("first folder");
  const std::string second = tree.folder("second folder");
  const std::string file = tree.file("file.txt");
  const Representations own = {{"com.example.drag-monitor.slow", "x"}};
  PasteboardWriter slow;
  PasteboardWriter next;
  slow.clear();
  next.clear();
  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  {
    PrimaryButtonPress press;
    ASSERT_TRUE(press.held())
        << "the posted press did not show; " << buttonStates();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Written written = slow.write(
        {typedItem(own),
         slowItem({{"public.file-url", fileUrl(first, true)}}, 0.7)});
    // Asked: the monitor is in its read of the file URLs.
    ASSERT_EQ(slow.askedFor(1), std::vector<std::string>{"public.file-url"});
    press.release();
    EXPECT_EQ(nextEventObject(monitor), dragStartOf(written.types, 0));
    EXPECT_EQ(nextEvent(monitor), "{\"event\":\"drag-end\"}\n");
  }
  PrimaryButtonPress press;
  ASSERT_TRUE(press.held())
      << "the second press did not show; " << buttonStates();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Written written =
      next.write({fileUrlItem(first, true), fileUrlItem(second, true),
                  fileUrlItem(file, false)});
  EXPECT_EQ(nextEventObject(monitor), dragStartOf(written.types, 2));
  press.release();
  EXPECT_EQ(nextEvent(monitor), "{\"event\":\"drag-end\"}\n");
  EXPECT_EQ(terminate(monitor), "");
}

// The test drag source app (drag_session_app.mm), whose view begins an
// NSDraggingSession on a press and drag over it.
struct DragSessionApp : Child {
  explicit DragSessionApp(const std::vector<std::string>& arguments)
      : Child(DRAG_SESSION_APP_PATH, arguments, true) {}

  // Its next message holding key; nullopt when none comes in time.
  std::optional<nlohmann::json> awaitMessage(const std::string& key) {
    for (;;) {
      const std::optional<std::string> line = readLine(*this);
      if (!line) return std::nullopt;
      const nlohmann::json message = nlohmann::json::parse(*line);
      if (message.contains(key)) return message;
      messages.push_back(message);
    }
  }

  // Whether it has said key, before now or now.
  bool said(const std::string& key) {
    while (const std::optional<std::string> line =
               readLine(*this, Clock::duration::zero())) {
      messages.push_back(nlohmann::json::parse(*line));
    }
    return std::any_of(
        messages.begin(), messages.end(),
        [&](const nlohmann::json& m) { return m.contains(key); });
  }

  std::vector<nlohmann::json> messages;
};

// The drag pasteboard's types as this process, a reader apart from the
// monitor and the source, finds them.
std::vector<std::string> typesSeenHere() {
  std::vector<std::string> types;
  @autoreleasepool {
    for (NSPasteboardType type in
         [NSPasteboard pasteboardWithName:NSPasteboardNameDrag]
             .types) {
      const char* bytes = type.UTF8String;
      types.push_back(bytes ? bytes : "");
    }
  }
  return types;
}

// A drag as a user makes it on app: the press on its view, a hand's motion
// of 40 points, the session AppKit begins; then the monitor's drag-start,
// the pasteboard's types as this process finds them meanwhile, the release
// and the monitor's drag-end. Returns the drag-start and those types.
std::optional<std::pair<nlohmann::json, std::vector<std::string>>> dragOnApp(
    Monitor& monitor, DragSessionApp& app) {
  const std::optional<nlohmann::json> ready = app.awaitMessage("ready");
  EXPECT_TRUE(ready.has_value()) << "the app did not show its window";
  if (!ready) return std::nullopt;
  CGPoint at = {ready->at("x").get<double>(), ready->at("y").get<double>()};
  EXPECT_TRUE(postMouse(kCGEventMouseMoved, at));
  EXPECT_TRUE(postMouse(kCGEventLeftMouseDown, at));
  EXPECT_TRUE(buttonShows(true)) << buttonStates();
  for (int step = 0; step < 10; ++step) {
    at.x += 4;
    postMouse(kCGEventLeftMouseDragged, at);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool began = app.awaitMessage("began").has_value();
  EXPECT_TRUE(began) << "the app began no dragging session";
  std::optional<nlohmann::json> event;
  std::vector<std::string> seen;
  if (began) {
    event = nextEventObject(monitor);
    EXPECT_TRUE(event.has_value()) << "no drag-start";
    seen = typesSeenHere();
  }
  postMouse(kCGEventLeftMouseUp, at);
  EXPECT_TRUE(buttonShows(false)) << buttonStates();
  if (!event) return std::nullopt;
  EXPECT_EQ(nextEvent(monitor), "{\"event\":\"drag-end\"}\n");
  EXPECT_TRUE(app.awaitMessage("ended").has_value())
      << "the dragging session did not end on the release";
  return std::make_pair(*event, seen);
}

// A dragging session of AppKit's with two folders, a file and a string: the
// monitor reports the types a separate reader finds on the drag pasteboard
// and both folders. Then a file promise of a folder: its types, but no
// folder, as a promise has no file URL until a destination takes the drop
// (and this drag ends on none, so the promise is never asked to write).
TEST(MacosEndToEnd, ARealDraggingSessionIsReportedAsAReaderFindsIt) {
  POST_EVENTS_OR_SKIP();
  ASSERT_FALSE(primaryButtonHeld())
      << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string first = tree.folder("first folder");
  const std::string second = tree.folder("zweiter Ordner \u00e4");
  const std::string file = tree.file("file.txt");
  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  {
    SCOPED_TRACE("two folders, a file and a string");
    DragSessionApp app(
        {"files", first + "/", second + "/", file, "--", "dragged text"});
    const auto made = dragOnApp(monitor, app);
    ASSERT_TRUE(made.has_value());
    const auto& [event, seen] = *made;
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(event, dragStartOf(seen, 2)) << event.dump();
  }
  {
    SCOPED_TRACE("a file promise of a folder");
    DragSessionApp app({"promise", "promised folder"});
    const auto made = dragOnApp(monitor, app);
    ASSERT_TRUE(made.has_value());
    const auto& [event, seen] = *made;
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "public.file-url"), 0)
        << "a promise holds a file URL from the start";
    EXPECT_EQ(event, dragStartOf(seen, 0)) << event.dump();
    EXPECT_FALSE(app.said("written")) << "the promise was fulfilled";
  }
  EXPECT_EQ(terminate(monitor), "");
}

}  // namespace

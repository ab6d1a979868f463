// The built monitor on the real desktop, started on pipes as a parent app
// starts it, its lines read against generous deadlines: every wait is for a
// line or an exit, never a guess at how long the monitor takes, and a wait
// that ends without its line says what came instead. Drags are a posted
// press of the primary button (posted as a mouse sends it, see PostedPress)
// while the pasteboard writer, a drag source in a process of its own, fills
// the drag pasteboard, or a posted press and drag on the test drag source
// app, which begins a dragging session of AppKit's.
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
#import <ApplicationServices/ApplicationServices.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// What decides whether this process may post events, for the log.
std::string eventPostingState() {
  return std::string("CGPreflightPostEventAccess() ") +
         (CGPreflightPostEventAccess() ? "true" : "false") +
         ", AXIsProcessTrusted() " + (AXIsProcessTrusted() ? "true" : "false");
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
    return "this process has no permission to post mouse events (" +
           eventPostingState() +
           "): give the program that runs the tests Accessibility access in "
           "System Settings > Privacy & Security (CI: "
           "tests/macos/grant-event-posting)";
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

// Ends a test whose posted events did not fall where it needs them, so the
// run did not test what it is for: a failure where posted events are
// required, a skip otherwise.
#define NOT_TESTED_BY_THIS_RUN(why)                    \
  if (postedEventsRequired())                          \
    FAIL() << "this run could not test it: " << (why); \
  GTEST_SKIP() << "this run could not test it: " << (why)

// Where a press shows: the monitor reads NSEvent.pressedMouseButtons.
std::string buttonStates() {
  const auto held = [](bool down) { return down ? "down" : "up"; };
  return std::string("NSEvent.pressedMouseButtons: ") +
         held(primaryButtonHeld()) + ", the session's state: " +
         held(CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState,
                                       kCGMouseButtonLeft)) +
         ", the HID system's state: " +
         held(CGEventSourceButtonState(kCGEventSourceStateHIDSystemState,
                                       kCGMouseButtonLeft)) +
         "; " + eventPostingState();
}

// Waits until the desktop shows the primary button as wanted.
bool buttonShows(bool held) {
  const Clock::time_point deadline = Clock::now() + lineTimeout;
  while (primaryButtonHeld() != held && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return primaryButtonHeld() == held;
}

std::uint32_t leftButtonReleases() {
  return CGEventSourceCounterForEventType(
      kCGEventSourceStateCombinedSessionState, kCGEventLeftMouseUp);
}

// The event number of press, a new press: the one CoreGraphics gave it, or,
// when it gave none, one above every left-button event the HID system has
// counted; above any number this process has used either way.
std::int64_t newPressEventNumber(CGEventRef press) {
  static std::int64_t lastUsed = 0;
  std::int64_t number = CGEventGetIntegerValueField(press, kCGMouseEventNumber);
  if (number == 0) {
    number = 1 +
             std::int64_t{CGEventSourceCounterForEventType(
                 kCGEventSourceStateHIDSystemState, kCGEventLeftMouseDown)} +
             CGEventSourceCounterForEventType(kCGEventSourceStateHIDSystemState,
                                              kCGEventLeftMouseUp);
  }
  lastUsed = std::max(number, lastUsed + 1);
  return lastUsed;
}

// Posts one mouse event of the left button at location to the HID event
// tap, from CoreGraphics's default source, as the mouse's own events come:
// with eventNumber, and for a motion (dx, dy), the motion since the last
// event, in the integer and the floating-point fields alike. A press given
// eventNumber 0 takes a new number (newPressEventNumber) and stores it
// there for its drags and its release; any other event given 0 has none
// set.
bool postMouse(CGEventType type, CGPoint location, std::int64_t& eventNumber,
               double dx, double dy) {
  CGEventRef event =
      CGEventCreateMouseEvent(nullptr, type, location, kCGMouseButtonLeft);
  if (!event) return false;
  if (type == kCGEventLeftMouseDown && eventNumber == 0) {
    eventNumber = newPressEventNumber(event);
  }
  if (eventNumber != 0) {
    CGEventSetIntegerValueField(event, kCGMouseEventNumber, eventNumber);
    CGEventSetIntegerValueField(event, kCGMouseEventClickState, 1);
  }
  if (type == kCGEventLeftMouseDragged || type == kCGEventMouseMoved) {
    CGEventSetIntegerValueField(event, kCGMouseEventDeltaX, std::llround(dx));
    CGEventSetIntegerValueField(event, kCGMouseEventDeltaY, std::llround(dy));
    CGEventSetDoubleValueField(event, kCGMouseEventDeltaX, dx);
    CGEventSetDoubleValueField(event, kCGMouseEventDeltaY, dy);
  }
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
  return true;
}

// Moves the pointer to location, the button up.
bool movePointer(CGPoint location) {
  const CGPoint from = pointerLocation().value_or(location);
  std::int64_t none = 0;
  return postMouse(kCGEventMouseMoved, location, none, location.x - from.x,
                   location.y - from.y);
}

// A hand's pause between a press and its first motion or its release: a
// drag threshold needs it, and macOS may take a press released or moved at
// once for no drag.
constexpr std::chrono::milliseconds pauseAfterPress{50};

// The primary button pressed as a mouse presses it, from construction until
// release() or destruction: the press, its drags and its release share one
// event number (macOS 26 takes a drag or release of another number for no
// part of the press), each drag carries its motion (without it macOS sees
// the pointer still and begins no dragging session), and neither a drag nor
// the release comes sooner than pause after the press. The destructor
// releases a press still held, whatever ended the test, so no press
// outlives its test.
struct PostedPress {
  explicit PostedPress(CGPoint location,
                       std::chrono::milliseconds pause = pauseAfterPress)
      : at(location) {
    posted = postMouse(kCGEventLeftMouseDown, at, eventNumber, 0, 0);
    earliestNext = Clock::now() + pause;
    shown = posted && buttonShows(true);
  }
  ~PostedPress() { release(); }
  PostedPress(const PostedPress&) = delete;
  PostedPress& operator=(const PostedPress&) = delete;

  // Whether the press was posted and the desktop showed it held.
  bool held() const { return shown && posted; }

  // Drags the pointer by (dx, dy).
  bool dragBy(double dx, double dy) {
    if (!posted) return false;
    std::this_thread::sleep_until(earliestNext);
    at.x += dx;
    at.y += dy;
    return postMouse(kCGEventLeftMouseDragged, at, eventNumber, dx, dy);
  }

  // Releases the button where the drags left the pointer; true once the
  // desktop shows it up and the login session has counted the release (the
  // monitor's next poll sees it then).
  bool release() {
    if (!posted) return false;
    posted = false;
    std::this_thread::sleep_until(earliestNext);
    const std::uint32_t releases = leftButtonReleases();
    if (!postMouse(kCGEventLeftMouseUp, at, eventNumber, 0, 0)) return false;
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    while ((primaryButtonHeld() || leftButtonReleases() == releases) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !primaryButtonHeld() && leftButtonReleases() != releases;
  }

  CGPoint at;
  std::int64_t eventNumber = 0;    // the press's, from its posting on
  bool posted = false;             // posted and not released yet
  bool shown = false;              // the desktop showed it held
  Clock::time_point earliestNext;  // of a drag or the release
};

// Whether no mouse button is held as a posting test begins. A press that
// a test process left down when it died (a crash, CTest's timeout) would
// fail every later test for no fault of the monitor: the primary button
// found held is released once, and said so, before the answer.
bool noButtonHeld() {
  if (primaryButtonHeld()) {
    std::cout << "the primary button is held as the test begins (a press "
                 "left by a test process that died?): releasing it"
              << std::endl;
    const CGPoint where = pointerLocation().value_or(CGPoint{0, 0});
    std::int64_t none = 0;
    postMouse(kCGEventLeftMouseUp, where, none, 0, 0);
    buttonShows(false);
  }
  @autoreleasepool {
    return NSEvent.pressedMouseButtons == 0;
  }
}

// The monitor's next line, or with skipTicks its next line that is not a
// tick, within lineTimeout in all (ticks come every 2 s, so a deadline for
// each line would never end the wait). When none comes, the test fails
// saying what it waited for and what came instead.
std::optional<std::string> awaitLine(Monitor& monitor,
                                     const std::string& awaited,
                                     bool skipTicks) {
  const Clock::time_point deadline = Clock::now() + lineTimeout;
  int ticks = 0;
  for (;;) {
    const std::optional<std::string> line = readLine(
        monitor, std::max(deadline - Clock::now(), Clock::duration::zero()));
    if (line && (!skipTicks || *line != tickLine)) return line;
    if (line) {
      ++ticks;
      continue;
    }
    std::string instead =
        ticks == 0 ? "no line"
                   : std::to_string(ticks) + " ticks and no other line";
    if (!monitor.pending.empty()) {
      instead += ", then the unfinished line \"" + monitor.pending + "\"";
    }
    if (monitor.pid > 0) {
      if (const std::optional<int> status =
              waitForExit(monitor, std::chrono::seconds(1))) {
        instead += ", then the end of its output (" + describe(*status) + ")";
      }
    }
    ADD_FAILURE() << "waited " << lineTimeout.count() << " s for " << awaited
                  << "; came instead: " << instead;
    return std::nullopt;
  }
}

// The next line that is not a tick.
std::optional<std::string> nextEvent(Monitor& monitor,
                                     const std::string& awaited) {
  return awaitLine(monitor, awaited, true);
}

// The next line, a tick or not.
std::optional<std::string> nextLine(Monitor& monitor,
                                    const std::string& awaited) {
  return awaitLine(monitor, awaited, false);
}

const std::string dragEndLine = "{\"event\":\"drag-end\"}\n";

// Whether this process may post the events of the drags, printed in every
// run's log (CI runs it alone before and after its grant, too); a failure
// where posted events are required and it may not.
TEST(MacosEndToEnd, EventPostingIsPermitted) {
  std::cout << "event posting: " << eventPostingState() << std::endl;
  RecordProperty("eventPosting", eventPostingState());
  POST_EVENTS_OR_SKIP();
}

TEST(MacosEndToEnd, ReadyComesFirstThenATick) {
  Monitor monitor;
  EXPECT_EQ(nextLine(monitor, "ready"), readyLine);
  EXPECT_EQ(nextLine(monitor, "the first tick"), tickLine);
  EXPECT_EQ(terminate(monitor), "");
}

TEST(MacosEndToEnd, ExitsWithStatusZeroOnceTheReaderCloses) {
  // Closed at once, the write of "ready" (or of the first tick) fails;
  // closed after "ready", the next tick's does.
  for (const bool readReadyFirst : {false, true}) {
    SCOPED_TRACE(readReadyFirst ? "closed after ready" : "closed at once");
    Monitor monitor;
    if (readReadyFirst) ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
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
  ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
  std::vector<std::int64_t> counts{writer.clear()};
  // Spread over several of the monitor's 0.1 s polls.
  for (int write = 0; write < 3; ++write) {
    counts.push_back(writer.write({fileUrlItem(folder, true), textItem(folder)})
                         .changeCount);
    // The count moved for every process, not only for the writer.
    @autoreleasepool {
      EXPECT_EQ(
          [NSPasteboard pasteboardWithName:NSPasteboardNameDrag].changeCount,
          counts.back());
    }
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
    EXPECT_EQ(nextLine(monitor, "a tick after the writes"), tickLine);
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
  const std::optional<CGPoint> where = pointerLocation();
  EXPECT_TRUE(where.has_value()) << "no pointer location";
  if (!where) return std::nullopt;
  PostedPress press(*where);
  EXPECT_TRUE(press.held())
      << "the posted press did not show; " << buttonStates();
  if (!press.held()) return std::nullopt;
  // A poll or more with the button held, before the source writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Written written = writer.write(items);
  const std::optional<std::string> line =
      nextEvent(monitor, "the drag-start of the press held");
  if (!line) return std::nullopt;
  const nlohmann::json event = nlohmann::json::parse(*line);
  // The ticks go on, also after a drag-start whose read was given up.
  EXPECT_EQ(nextLine(monitor, "a tick while the press is held"), tickLine);
  EXPECT_TRUE(press.release())
      << "the posted release did not show; " << buttonStates();
  EXPECT_EQ(nextEvent(monitor, "the drag-end of the release"), dragEndLine);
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
  ASSERT_TRUE(noButtonHeld())
      << "a mouse button is held on the test machine; " << buttonStates();
  TemporaryTree tree;
  const std::string first = tree.folder("first folder");
  const std::string second = tree.folder("zweiter Ordner \u00e4");
  const std::string file = tree.file("file.txt");
  const Representations own = {{"com.example.drag-monitor.\u00e9t\u00e9", "x"}};
  const std::vector<nlohmann::json> files = {
      fileUrlItem(first, true), referenceUrlItem(second),
      fileUrlItem(file, false), typedItem(own)};

  Monitor monitor;
  ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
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

std::optional<nlohmann::json> nextEventObject(Monitor& monitor,
                                              const std::string& awaited) {
  const std::optional<std::string> line = nextEvent(monitor, awaited);
  if (!line) return std::nullopt;
  return nlohmann::json::parse(*line);
}

using Seconds = std::chrono::duration<double>;

// How soon after the test reads a tick the release of a click must have
// been counted for the click to fall inside the monitor's 0.1 s sleep that
// follows the tick: 0.03 s of the sleep are left for the time the tick may
// have taken to reach the test.
constexpr std::chrono::milliseconds clickWithinSleep{70};
// A click's pause between press and release, shorter than a drag's so that
// press, write and release fit in one sleep.
constexpr std::chrono::milliseconds clickPause{20};

// Press, drag data and release all between two of the monitor's polls: a
// tick is written at the end of a poll, which then sleeps 0.1 s, and the
// click is made in that sleep. Each click is reported, exactly, as a
// drag-start and a drag-end, inside that sleep or not; three must have
// fallen inside it (their release counted within clickWithinSleep of the
// tick), or the run has not tested the case.
TEST(MacosEndToEnd, APressAndReleaseBetweenTwoPollsIsADrag) {
  POST_EVENTS_OR_SKIP();
  ASSERT_TRUE(noButtonHeld())
      << "a mouse button is held on the test machine; " << buttonStates();
  const std::optional<CGPoint> where = pointerLocation();
  ASSERT_TRUE(where.has_value()) << "no pointer location";
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  Monitor monitor;
  ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
  constexpr int wanted = 3;
  constexpr int attempts = 10;
  int inside = 0;
  std::string spans;
  for (int click = 0; click < attempts && inside < wanted; ++click) {
    SCOPED_TRACE("click " + std::to_string(click));
    PasteboardWriter writer;
    writer.clear();  // the writer is up and answering before the click
    ASSERT_EQ(nextLine(monitor, "the tick before the click"), tickLine);
    const Clock::time_point tickRead = Clock::now();
    Written written;
    {
      PostedPress press(*where, clickPause);
      ASSERT_TRUE(press.held())
          << "the posted press did not show; " << buttonStates();
      written = writer.write({fileUrlItem(folder, true), textItem("text")});
      ASSERT_TRUE(press.release())
          << "the posted release did not show; " << buttonStates();
    }
    const Seconds span = Clock::now() - tickRead;
    spans += (spans.empty() ? "" : ", ") + std::to_string(span.count());
    if (span < clickWithinSleep) ++inside;
    EXPECT_EQ(nextEventObject(monitor, "the click's drag-start"),
              dragStartOf(written.types, 1));
    EXPECT_EQ(nextEvent(monitor, "the click's drag-end"), dragEndLine);
  }
  std::cout << inside << " of the clicks fell inside one sleep; seconds from "
            << "the tick to each click's counted release: " << spans
            << std::endl;
  EXPECT_EQ(terminate(monitor), "");
  if (inside < wanted) {
    NOT_TESTED_BY_THIS_RUN(std::to_string(inside) + " of " +
                           std::to_string(attempts) +
                           " clicks had their release counted within " +
                           std::to_string(clickWithinSleep.count()) +
                           " ms of a tick (seconds: " + spans + "), " +
                           std::to_string(wanted) + " wanted");
  }
}

// A source slow to give its file URL (it answers 0.7 s after it is asked)
// and released while the monitor waits for it: that drag-start has its
// types but no folders, as the read ends 0.1 s after the release; the next
// press, with another source, is reported in full. The release must be
// counted within 0.4 s of the test's hearing that the source was asked, so
// that the read's end (0.1 s later) comes before the answer; otherwise the
// run has not tested the case.
TEST(MacosEndToEnd, ASlowSourceCostsOnlyItsOwnPayload) {
  constexpr std::chrono::milliseconds releaseWithin{400};
  POST_EVENTS_OR_SKIP();
  ASSERT_TRUE(noButtonHeld())
      << "a mouse button is held on the test machine; " << buttonStates();
  const std::optional<CGPoint> where = pointerLocation();
  ASSERT_TRUE(where.has_value()) << "no pointer location";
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
  ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
  Seconds releasedAfter{0};
  {
    PostedPress press(*where);
    ASSERT_TRUE(press.held())
        << "the posted press did not show; " << buttonStates();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Written written = slow.write(
        {typedItem(own),
         slowItem({{"public.file-url", fileUrl(first, true)}}, 0.7)});
    // Asked: the monitor is in its read of the file URLs.
    ASSERT_EQ(slow.askedFor(1), std::vector<std::string>{"public.file-url"});
    const Clock::time_point askedAt = Clock::now();
    ASSERT_TRUE(press.release())
        << "the posted release did not show; " << buttonStates();
    releasedAfter = Clock::now() - askedAt;
    const std::optional<nlohmann::json> event =
        nextEventObject(monitor, "the slow source's drag-start");
    if (releasedAfter < releaseWithin) {
      EXPECT_EQ(event, dragStartOf(written.types, 0));
    } else {
      // The source may have answered before the read ended.
      EXPECT_TRUE(event == dragStartOf(written.types, 0) ||
                  event == dragStartOf(written.types, 1))
          << (event ? event->dump() : "none");
    }
    EXPECT_EQ(nextEvent(monitor, "the slow source's drag-end"), dragEndLine);
  }
  PostedPress press(*where);
  ASSERT_TRUE(press.held())
      << "the second press did not show; " << buttonStates();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Written written =
      next.write({fileUrlItem(first, true), fileUrlItem(second, true),
                  fileUrlItem(file, false)});
  EXPECT_EQ(nextEventObject(monitor, "the next source's drag-start"),
            dragStartOf(written.types, 2));
  EXPECT_TRUE(press.release())
      << "the posted release did not show; " << buttonStates();
  EXPECT_EQ(nextEvent(monitor, "the next source's drag-end"), dragEndLine);
  EXPECT_EQ(terminate(monitor), "");
  std::cout << "the release was counted " << releasedAfter.count()
            << " s after the slow source was asked" << std::endl;
  if (releasedAfter >= releaseWithin) {
    NOT_TESTED_BY_THIS_RUN("the release was counted " +
                           std::to_string(releasedAfter.count()) +
                           " s after the slow source was asked, not within " +
                           std::to_string(releaseWithin.count()) + " ms");
  }
}

// The test drag source app (drag_session_app.mm), whose view begins an
// NSDraggingSession on a press and drag over it.
struct DragSessionApp : Child {
  explicit DragSessionApp(const std::vector<std::string>& arguments)
      : Child(DRAG_SESSION_APP_PATH, arguments, true) {}

  // Its next message holding key, within lineTimeout in all; when none
  // comes, the test fails saying what it waited for and what the app said
  // instead.
  std::optional<nlohmann::json> awaitMessage(const std::string& key,
                                             const std::string& awaited) {
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    const std::size_t before = messages.size();
    for (;;) {
      const std::optional<std::string> line = readLine(
          *this, std::max(deadline - Clock::now(), Clock::duration::zero()));
      if (!line) break;
      const nlohmann::json message = nlohmann::json::parse(*line);
      if (message.contains(key)) return message;
      messages.push_back(message);
    }
    std::string instead;
    for (std::size_t i = before; i < messages.size(); ++i) {
      instead += (instead.empty() ? "" : ", ") + messages[i].dump();
    }
    ADD_FAILURE() << "waited " << lineTimeout.count() << " s for " << awaited
                  << " (\"" << key << "\" from the drag source app); it said "
                  << (instead.empty() ? "nothing" : instead) << " instead";
    return std::nullopt;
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
  const std::optional<nlohmann::json> ready =
      app.awaitMessage("ready", "the app's window on screen");
  if (!ready) return std::nullopt;
  const CGPoint centre = {ready->at("x").get<double>(),
                          ready->at("y").get<double>()};
  EXPECT_TRUE(movePointer(centre));
  std::optional<nlohmann::json> event;
  std::vector<std::string> seen;
  {
    PostedPress press(centre);
    EXPECT_TRUE(press.held())
        << "the posted press did not show; " << buttonStates();
    if (!press.held()) return std::nullopt;
    for (int step = 0; step < 10; ++step) {
      EXPECT_TRUE(press.dragBy(4, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (app.awaitMessage("began", "its dragging session to begin on the "
                                  "posted press and drags")) {
      event = nextEventObject(monitor, "the dragging session's drag-start");
      seen = typesSeenHere();
    }
    EXPECT_TRUE(press.release())
        << "the posted release did not show; " << buttonStates();
  }
  if (!event) return std::nullopt;
  EXPECT_EQ(nextEvent(monitor, "the dragging session's drag-end"), dragEndLine);
  app.awaitMessage("ended", "its dragging session to end on the release");
  return std::make_pair(*event, seen);
}

// A dragging session of AppKit's with two folders, a file and a string: the
// monitor reports the types a separate reader finds on the drag pasteboard
// and both folders. Then a file promise of a folder: its types, but no
// folder, as a promise has no file URL until a destination takes the drop
// (and this drag ends on none, so the promise is never asked to write).
TEST(MacosEndToEnd, ARealDraggingSessionIsReportedAsAReaderFindsIt) {
  POST_EVENTS_OR_SKIP();
  ASSERT_TRUE(noButtonHeld())
      << "a mouse button is held on the test machine; " << buttonStates();
  TemporaryTree tree;
  const std::string first = tree.folder("first folder");
  const std::string second = tree.folder("zweiter Ordner \u00e4");
  const std::string file = tree.file("file.txt");
  Monitor monitor;
  ASSERT_EQ(nextLine(monitor, "ready"), readyLine);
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

// The built monitor on the real desktop, started on pipes as a parent app
// starts it, its lines read against generous deadlines: every wait is for a
// line or an exit, never a guess at how long the monitor takes. Drags are a
// synthesized press of the primary button while the pasteboard writer, a
// drag source in a process of its own, fills the drag pasteboard.
//
// The monitor is the one built beside this test, or the binary that
// DRAG_MONITOR_BINARY names (CI runs these tests on the universal binary
// too).
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>
#include <stdlib.h>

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

// Posts one left-button event where the pointer is, as the mouse does, from
// an event source of the login session's state (what Apple advises for a
// program posting from within a session).
bool postLeftButton(CGEventType type) {
  CGEventRef here = CGEventCreate(nullptr);
  if (!here) return false;
  const CGPoint location = CGEventGetLocation(here);
  CFRelease(here);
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
  ASSERT_FALSE(primaryButtonHeld()) << "a mouse button is held on the test machine";
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  PasteboardWriter writer;
  Monitor monitor;
  ASSERT_EQ(readLine(monitor), readyLine);
  std::vector<std::int64_t> counts{writer.clear()};
  // Spread over several of the monitor's 0.1 s polls.
  for (int write = 0; write < 3; ++write) {
    counts.push_back(
        writer.write({fileUrlItem(folder, true), textItem(folder)}).changeCount);
    // The count moved for every process, not only for the writer.
    EXPECT_EQ([NSPasteboard pasteboardWithName:NSPasteboardNameDrag].changeCount,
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
  EXPECT_TRUE(press.held()) << "the posted press did not show; "
                            << buttonStates();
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
  // The press lands wherever the pointer is, so on a Mac in use it is a
  // click there: CI (which sets CI) runs it, a person asks for it.
  const char* ci = getenv("CI");
  const char* asked = getenv("DRAG_MONITOR_POST_EVENTS");
  if (!(ci && *ci) && !(asked && *asked)) {
    GTEST_SKIP() << "it clicks wherever the pointer is; set "
                    "DRAG_MONITOR_POST_EVENTS=1 (CI sets CI) to run it";
  }
  if (!CGPreflightPostEventAccess()) {
    GTEST_SKIP() << "this process may not post mouse events "
                    "(CGPreflightPostEventAccess() is false): give the "
                    "program that runs the tests Accessibility access in "
                    "System Settings > Privacy & Security to run this test";
  }
  ASSERT_FALSE(primaryButtonHeld()) << "a mouse button is held on the test machine";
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

}  // namespace

// What the button changes a poll reports and the waits of a drag-start's
// read must hold, however they are built: each queued change reported once
// and bounded in number, a release cutting the read short wherever it is
// learnt, the sleep taking in what arrives, and no reply left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/x11/x11.h"
#include "test_display.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using X11Waits = X11Binding;

template <typename T>
bool ready(const std::future<T>& future) {
  return future.wait_for(0ms) == std::future_status::ready;
}

#ifndef X11_POINTER_QUERY_ONLY
// (Queried alone, the buttons show no press released before the poll, nor a
// change while the server is stopped.)

// What a poll of the core reports: the primary button, and the count.
using Polled = std::pair<bool, std::int64_t>;

Polled poll() {
  const bool held = (pressedMouseButtons() & 1) != 0;
  return {held, changeCount(dragPasteboard())};
}

// The files alone, as a caller that asks for no types reads them.
DragReading readFilesAlone() {
  DragReading reading;
  if (auto objects = readFileUrls(dragPasteboard())) {
    reading.paths.emplace();
    for (const PasteboardObject& object : *objects)
      reading.paths->push_back(object.url);
  }
  return reading;
}

// Serves source while reading runs: requests held for firstStretch and,
// when then() is given, for answerAfter after calling it; then answered.
// The read must have ended before the answers.
DragReading servedLate(SelectionSource& source,
                       std::future<DragReading>& reading,
                       Clock::duration firstStretch,
                       const std::function<void()>& then,
                       Clock::duration answerAfter) {
  Clock::time_point until = Clock::now() + firstStretch;
  source.serveUntil([&] { return ready(reading) || Clock::now() >= until; });
  if (then) {
    then();
    until = Clock::now() + answerAfter;
    source.serveUntil([&] { return ready(reading) || Clock::now() >= until; });
  }
  EXPECT_TRUE(ready(reading)) << "the read still waits";
  source.answerHeld();
  source.serveUntil([&] { return ready(reading); });
  return reading.get();
}

// Changes of the button that come between two polls are each reported once,
// in order, with the count at their end: a press with its release and a
// drop with the next press, each within one poll, lose neither the quick
// drag, nor the drop, nor the drag right after it.
TEST_F(X11Waits, ChangesWithinOnePollAreEachReportedOnce) {
  const std::string take = "take";  // the source takes the selection
  struct Case {
    const char* name;
    bool dragBefore;  // a drag already reported held
    std::vector<std::string> steps;
    // The polls after the steps: the button, and the count less the one
    // before them.
    std::vector<std::pair<bool, int>> polls;
  };
  const Case cases[] = {
      {"a press and its release, taken within",
       false,
       {"mousedown 1", take, "mouseup 1"},
       {{true, 1}, {false, 1}, {false, 1}}},
      {"a drop and a new press, taken after it",
       true,
       {"mouseup 1", "mousedown 1", take},
       {{false, 0}, {true, 1}, {true, 1}}},
      {"a drop, a press and its release, taken within",
       true,
       {"mouseup 1", "mousedown 1", take, "mouseup 1"},
       {{false, 0}, {true, 1}, {false, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionSource earlier(answering(Types{"text/x-earlier"}, std::nullopt));
    SelectionSource source(answering(Types{"text/x-within"}, std::nullopt));
    if (c.dragBefore) {
      ASSERT_TRUE(takenDuringPress(earlier));
    }
    const std::int64_t before = poll().second;
    for (const std::string& step : c.steps) {
      if (step == take) {
        source.takeSelection();
      } else {
        ASSERT_TRUE(xdotool(step));
      }
    }
    bindingHasItsEvents();
    std::vector<Polled> expected;
    for (const auto& [held, counted] : c.polls)
      expected.push_back({held, before + counted});
    std::vector<Polled> polled;
    for (std::size_t i = 0; i < c.polls.size(); ++i) polled.push_back(poll());
    EXPECT_EQ(polled, expected);
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(buttonsBecome(0));
  }
}

// A press the raw events told of is reported though the live answer does
// not show it: here the server, stopped, does not answer the pointer query
// in time. Nor does that unanswered query end the press.
TEST_F(X11Waits, AQueuedPressIsReportedWhenTheLiveAnswerDoesNotShowIt) {
  ASSERT_EQ(poll().first, false);  // the press begins after an up poll
  ASSERT_TRUE(xdotool("mousedown 1"));
  bindingHasItsEvents();
  signalXvfb(SIGSTOP);
  const std::uint64_t buttons = pressedMouseButtons();
  signalXvfb(SIGCONT);
  EXPECT_EQ(buttons, 1u);
  // The stale answer tells nothing of the press: it is still held.
  EXPECT_TRUE(buttonsBecome(1));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));
}

// A burst of clicks costs a bounded number of polls: after 40 clicks within
// one poll, a press that a source then takes is reported held, with its new
// count, within 20 polls (the queue of changes is bounded, and a click
// during which nothing changed may cost none).
TEST_F(X11Waits, AClickBurstDelaysTheNextDragByBoundedPolls) {
  SelectionSource source(answering(Types{"text/x-after-burst"}, std::nullopt));
  const std::int64_t resting = poll().second;
  ASSERT_TRUE(xdotool("click --repeat 40 --delay 1 1"));
  ASSERT_TRUE(xdotool("mousedown 1"));
  source.takeSelection();
  bindingHasItsEvents();
  int polls = 1;
  for (; polls <= 200 && poll() != Polled{true, resting + 1}; ++polls) {
  }
  EXPECT_LE(polls, 20);
}

// A release the binding knows of before the read starts (a drag within one
// poll) cuts the read's waits from its start: a source that answers half a
// second later gives nothing, though the read's own deadline is longer.
// The same for a read of the files alone.
TEST_F(X11Waits, AReleaseKnownBeforeTheReadCutsItFromItsStart) {
  for (const bool typesFirst : {true, false}) {
    SCOPED_TRACE(typesFirst ? "types, then files" : "files alone");
    SourceBehaviour behaviour =
        answering(Types{"text/uri-list"}, "file:///tmp/late\r\n");
    behaviour.holdRequests = true;
    SelectionSource source(behaviour);
    const std::int64_t resting = poll().second;
    ASSERT_TRUE(xdotool("mousedown 1"));
    source.takeSelection();
    ASSERT_TRUE(xdotool("mouseup 1"));
    bindingHasItsEvents();
    ASSERT_EQ(poll(), (Polled{true, resting + 1}));
    auto reading =
        std::async(std::launch::async, typesFirst ? readDrag : readFilesAlone);
    const DragReading read = servedLate(source, reading, 500ms, nullptr, {});
    EXPECT_FALSE(read.types);
    EXPECT_FALSE(read.paths);
    EXPECT_TRUE(buttonsBecome(0));
  }
}

// A release during the read cuts its waits: the read ends soon after it,
// and an answer half a second after the release comes too late.
TEST_F(X11Waits, AReleaseDuringTheReadCutsItsWaits) {
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list"}, "file:///tmp/late\r\n");
  behaviour.holdRequests = true;
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  auto reading = std::async(std::launch::async, readDrag);
  const DragReading read = servedLate(
      source, reading, 100ms, [] { ASSERT_TRUE(xdotool("mouseup 1")); }, 500ms);
  EXPECT_FALSE(read.types);
  EXPECT_FALSE(read.paths);
  EXPECT_TRUE(buttonsBecome(0));
}
#endif

// The sleep takes in what the server sends while it sleeps: an ownership
// that comes then is counted by the sleeps alone, with no poll between.
TEST_F(X11Waits, TheSleepTakesInWhatArrives) {
  const std::int64_t start = polledCount();
  sleepForTimeInterval(0.01);
  SelectionSource source({});
  source.takeSelection();
  for (int sleeps = 0; sleeps < 40 && x11::ownerships.count == start; ++sleeps)
    sleepForTimeInterval(0.05);
  EXPECT_EQ(x11::ownerships.count, start + 1);
}

// What the server sent with the read's last reply is taken in before the
// read is trusted: an ownership by another window, queued with that reply
// (the source lets the server go only once both are due), makes the read
// start again with the new owner, whose files are the drag's.
TEST_F(X11Waits, AnOwnershipThatCameWithTheLastReplyIsSeen) {
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list"}, "file:///tmp/first-owner\r\n");
  behaviour.handOverAfterUriList = "file:///tmp/second-owner\r\n";
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/second-owner"}));
  EXPECT_EQ(x11::selection.ownerWindow, source.secondWindow);
}

// A reply the binding gave up waiting for at its deadline is not kept: here
// the server, grabbed by the source once it has answered TARGETS, answers
// the binding's read of the answer only after the read has ended; XCB must
// then hold no reply to any of the read's requests.
TEST_F(X11Waits, RepliesGivenUpAreNotKept) {
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list"}, "file:///tmp/stopped\r\n");
  behaviour.grabAfterTargets = true;
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  xcb_connection_t* binding = x11::display.connection;
  const unsigned int before = xcb_no_operation(binding).sequence;
  auto reading = std::async(std::launch::async, readDrag);
  const xcb_atom_t targets = internAtom(client, "TARGETS");
  source.serveUntil([&] {
    return ready(reading) ||
           std::any_of(source.requests.begin(), source.requests.end(),
                       [&](const xcb_selection_request_event_t& request) {
                         return request.target == targets;
                       });
  });
  // Answered, and the server grabbed: no other client's request is handled
  // until the read has given up.
  reading.wait();
  xcb_ungrab_server(source.connection);
  source.sync();
  EXPECT_FALSE(reading.get().types);
  bindingHasItsEvents();
  const unsigned int after = xcb_no_operation(binding).sequence;
  int kept = 0;
  for (unsigned int sequence = before + 1; sequence != after; ++sequence) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(binding, sequence, &reply, &error) != 0 &&
        reply != nullptr) {
      ++kept;
    }
    std::free(reply);
    std::free(error);
  }
  EXPECT_EQ(kept, 0);
}

}  // namespace

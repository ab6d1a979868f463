// The binding's defences against other clients, each held by a test that
// fails without it: forged events, the bounded set of watched windows, the
// matching of answers to the request in flight, the bytes of atom names,
// and a reconnection that forgets what the old server offered.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/x11/x11.h"
#include "test_display.h"

namespace {

using namespace std::chrono_literals;

class X11Defence : public X11Binding {
 protected:
  xcb_window_t newWindow() {
    const xcb_window_t window = xcb_generate_id(client);
    xcb_create_window(client, XCB_COPY_FROM_PARENT, window, root(), 0, 0, 1, 1,
                      0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    return window;
  }

  xcb_window_t root() {
    return xcb_setup_roots_iterator(xcb_get_setup(client)).data->root;
  }

  // Names window the owner of XdndSelection and waits for the binding to
  // count it.
  bool own(xcb_window_t window) {
    const std::int64_t count = polledCount();
    xcb_set_selection_owner(client, window, internAtom(client, "XdndSelection"),
                            XCB_CURRENT_TIME);
    xcb_flush(client);
    return countBecomes(count + 1);
  }

  // Presses the primary button, has source take the selection, and waits
  // until the binding has seen both: a drag-start's read then runs with the
  // button held.
  bool takenDuringPress(SelectionSource& source) {
    if (!xdotool("mousedown 1") || !buttonsBecome(1)) return false;
    const std::int64_t start = polledCount();
    source.takeSelection();
    return countBecomes(start + 1);
  }

  // Stops the server and puts the same display behind a relay that hides
  // extension; the binding sees the loss at its next poll. Returns the
  // display number.
  int restartWithout(const std::string& extension) {
    const int display = xvfbDisplay();
    xcb_disconnect(client);
    client = nullptr;
    stopXvfb();
    EXPECT_EQ(pressedMouseButtons(), 0u);  // the loss is seen here
    EXPECT_TRUE(startRelay(display, extension));
    client = xcb_connect(nullptr, nullptr);
    EXPECT_EQ(xcb_connection_has_error(client), 0);
    return display;
  }

  // The other tests run on the usual server, with the binding on it.
  void restartAsUsual(int display) {
    xcb_disconnect(client);
    client = nullptr;
    stopRelay();
    pressedMouseButtons();
    ASSERT_TRUE(startXvfb(display));
    client = xcb_connect(nullptr, nullptr);
    ASSERT_TRUE(xdotool("mousedown 1"));
    EXPECT_TRUE(buttonsBecome(1));
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(buttonsBecome(0));
  }

  // Sends event to window with SendEvent and no event mask: it goes to the
  // client that created the window, here the binding. Once this returns,
  // the server has queued it.
  void forge(xcb_window_t window, const void* event) {
    xcb_send_event(client, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   static_cast<const char*>(event));
    std::free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client),
                                        nullptr));
  }
};

constexpr std::uint32_t watchedMask =
    XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;

std::string fileList(const std::string& folder, int count,
                     std::vector<std::string>* paths) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    list += "file:///tmp/" + folder + "/item%20" + std::to_string(i) + "\r\n";
    paths->push_back("/tmp/" + folder + "/item " + std::to_string(i));
  }
  return list;
}

// Another client can send any event to the monitor's windows: an XFixes
// notification that some window took the selection, sent this way, is no
// ownership, and a click with it is no drag.
TEST_F(X11Defence, AForgedOwnershipNotificationIsNoOwnership) {
  const xcb_query_extension_reply_t* xfixes =
      xcb_get_extension_data(client, &xcb_xfixes_id);
  ASSERT_TRUE(xfixes != nullptr && xfixes->present);
  const std::int64_t start = polledCount();
  const xcb_window_t forgedOwner = newWindow();
  xcb_xfixes_selection_notify_event_t notify{};
  notify.response_type = static_cast<std::uint8_t>(xfixes->first_event +
                                                   XCB_XFIXES_SELECTION_NOTIFY);
  notify.subtype = XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
  notify.owner = forgedOwner;
  notify.selection = internAtom(client, "XdndSelection");
  for (const xcb_window_t window :
       {x11::display.monitorWindow, x11::display.requestorWindow}) {
    notify.window = window;
    forge(window, &notify);
  }
  // A real ownership after the forged ones: once it is seen, so are they.
  SelectionSource source({});
  source.takeSelection();
  ASSERT_TRUE(eventually([&] {
    polledCount();
    return x11::selection.ownerWindow == source.window;
  }));
  EXPECT_EQ(changeCount(dragPasteboard()), start + 1);
}

// A PropertyNotify sent by another client while an INCR transfer waits for
// its next chunk must not make the binding read the property before the
// owner wrote it: that read finds none and ends the list there.
TEST_F(X11Defence, AForgedPropertyNotifyDoesNotCutAnIncrListShort) {
  std::vector<std::string> expected;
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list"}, fileList("forged", 200, &expected));
  behaviour.incrChunk = 600;
  behaviour.stallIncr = true;
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  auto reading = std::async(std::launch::async, readDrag);
  source.serveUntil([&] {
    return source.incrWaiting() ||
           reading.wait_for(0ms) == std::future_status::ready;
  });
  // The binding deleted the announcement and waits for the first chunk.
  ASSERT_TRUE(source.incrWaiting());
  const xcb_selection_request_event_t request = source.requests.back();
  xcb_property_notify_event_t notify{};
  notify.response_type = XCB_PROPERTY_NOTIFY;
  notify.window = request.requestor;
  notify.atom = request.property;
  notify.state = XCB_PROPERTY_NEW_VALUE;
  forge(request.requestor, &notify);
  source.resumeIncr();
  source.serveUntil(
      [&] { return reading.wait_for(0ms) == std::future_status::ready; });
  const DragReading current = reading.get();
  EXPECT_EQ(current.types, (Types{"text/uri-list"}));
  EXPECT_EQ(current.paths, expected);
}

// The latest 64 owner windows are watched, and no more: whatever the list
// held before, the first of 64 windows is among the latest 64, the first
// of 65 is not.
TEST_F(X11Defence, TheLatest64OwnersAreWatched) {
  const xcb_window_t first = newWindow();
  ASSERT_TRUE(own(first));
  // The binding's requests reach the server in order: once a mask it set
  // shows, so do all it set before.
  auto watched = [&](xcb_window_t window) {
    return eventually(
        [&] { return allEventMasks(client, window) == watchedMask; });
  };
  ASSERT_TRUE(watched(first));
  for (int later = 1; later <= 64; ++later) {
    SCOPED_TRACE(later);
    const xcb_window_t window = newWindow();
    ASSERT_TRUE(own(window));
    if (later < 63) continue;
    ASSERT_TRUE(watched(window));
    EXPECT_EQ(allEventMasks(client, first), later == 63 ? watchedMask : 0u);
  }
}

// A client can name the monitor's own windows as owners. They are never
// watched, so never evicted either: the requestor window keeps its
// subscription to property changes, and INCR transfers still complete.
TEST_F(X11Defence, TheMonitorsOwnWindowsAreNeverWatched) {
  const xcb_window_t monitor = x11::display.monitorWindow;
  const xcb_window_t requestor = x11::display.requestorWindow;
  const std::uint32_t requestorMask = allEventMasks(client, requestor);
  ASSERT_EQ(requestorMask, std::uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE});
  ASSERT_EQ(allEventMasks(client, monitor), 0u);
  ASSERT_TRUE(own(requestor));
  ASSERT_TRUE(own(monitor));
  for (int later = 1; later <= 64; ++later) {
    SCOPED_TRACE(later);
    const xcb_window_t window = newWindow();
    ASSERT_TRUE(own(window));
    if (later != 1 && later != 64) continue;
    // Requests in order: the masks it set before this one show now.
    ASSERT_TRUE(eventually(
        [&] { return allEventMasks(client, window) == watchedMask; }));
    EXPECT_EQ(allEventMasks(client, requestor), requestorMask);
    EXPECT_EQ(allEventMasks(client, monitor), 0u);
  }
  ASSERT_EQ(x11::display.requestorWindow, requestor);

  std::vector<std::string> expected;
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list"}, fileList("own", 300, &expected));
  behaviour.incrChunk = 900;
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
  EXPECT_EQ(reading.paths, expected);
}

#ifndef X11_POINTER_QUERY_ONLY
// Only the answer to the request in flight is taken: one for its requestor
// window, at its time. A source that answers every request twice sends a
// refusal of the first TARGETS request again while the second, stamped with
// the latest motion and the only one it serves, is in flight; taking that
// refusal for the second's would use up the three TARGETS attempts. A
// refusal that names another requestor, sent before each real answer, would
// make every request refused.
TEST_F(X11Defence, OnlyTheAnswerToTheRequestInFlightIsTaken) {
  SourceBehaviour twice = answering(
      Types{"text/uri-list", "application/x-twice"}, "file:///tmp/twice\r\n");
  twice.targetsOnlyAtLatestMotion = true;
  twice.answerTwice = true;
  SourceBehaviour stray = answering(
      Types{"text/uri-list", "application/x-stray"}, "file:///tmp/stray\r\n");
  stray.strayRefusalFirst = true;
  struct Case {
    const char* name;
    SourceBehaviour behaviour;
    Types types;
    Types paths;
  };
  const Case cases[] = {
      {"every request answered twice",
       twice,
       {"text/uri-list", "application/x-twice"},
       {"/tmp/twice"}},
      {"a refusal for another requestor first",
       stray,
       {"text/uri-list", "application/x-stray"},
       {"/tmp/stray"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionSource source(c.behaviour);
    ASSERT_TRUE(xdotool("mousedown 1"));
    ASSERT_TRUE(buttonsBecome(1));
    const std::int64_t start = polledCount();
    const xcb_timestamp_t owned = source.takeSelection();
    if (c.behaviour.targetsOnlyAtLatestMotion) {
      // The drag's own motions, the times a refused request is asked with:
      // the latest at a later server time than the one before, so that the
      // third TARGETS request, stamped with that one, is refused.
      ASSERT_TRUE(xdotool("mousemove_relative 7 5"));
      source.handleArrived();
      const xcb_timestamp_t firstMotion = source.latestMotion;
      ASSERT_GE(static_cast<std::int32_t>(firstMotion - owned), 0);
      ASSERT_TRUE(eventually([&] {
        xdotool("mousemove_relative 3 4");
        source.handleArrived();
        return source.latestMotion != firstMotion;
      }));
    }
    ASSERT_TRUE(countBecomes(start + 1));
    const DragReading reading = readDragServedBy(source);
    EXPECT_EQ(reading.types, c.types);
    EXPECT_EQ(reading.paths, c.paths);
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(buttonsBecome(0));
  }
}
#endif

// An owner replaced before the poll read it answers the requests the sleep
// sent it only once the next owner's read is under way: its refusals, at the
// same time stamp as the next owner's request for its files (the server
// takes that stamp), must not pass for the next owner's. The window they
// were sent to is gone by then.
TEST_F(X11Defence, LateRefusalsOfAReplacedOwnerDoNotRefuseTheNext) {
  ASSERT_TRUE(buttonsBecome(0));
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  const std::int64_t start = polledCount();
  SourceBehaviour refusing = answering(std::nullopt, std::nullopt);
  refusing.holdRequests = true;
  SelectionSource first(refusing);
  std::thread sleeper([] { sleepForTimeInterval(10); });
  const xcb_timestamp_t time = first.takeSelection();
  sleeper.join();
  ASSERT_TRUE(eventually([&] {
    first.handleArrived();
    return first.heldRequests.size() == 2;
  }));

  // Its files only at the selection time, so that a request asked again at
  // another time cannot make up for a refusal taken for its own.
  SourceBehaviour holding = answering(
      Types{"text/uri-list", "application/x-second"}, "file:///tmp/second\r\n");
  holding.holdUriList = true;
  holding.uriListOnlyAt = time;
  SelectionSource second(holding);
  second.takeSelectionAt(time);
  ASSERT_TRUE(countBecomes(start + 2));
  auto reading = std::async(std::launch::async, readDrag);
  second.serveUntil([&] { return !second.heldRequests.empty(); });
  first.handleArrived();  // it lost the selection: it refuses what it held
  second.answerHeld();
  second.serveUntil(
      [&] { return reading.wait_for(0ms) == std::future_status::ready; });
  const DragReading current = reading.get();
  EXPECT_EQ(current.types, (Types{"text/uri-list", "application/x-second"}));
  EXPECT_EQ(current.paths, (Types{"/tmp/second"}));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
}

// The names of a type list are fetched only until their bytes pass the
// bound, not all of them before the total is checked: a list of many
// distinct long names costs the requests of the bound and of those in
// flight, not one for each atom.
TEST_F(X11Defence, NameBytesStopBeingFetchedAtTheirBound) {
  const std::size_t nameBytesLimit = std::size_t{4} << 20;
  const std::size_t nameSize = 32768;
  const std::size_t requestWindow = 128;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 1000; ++i) {
    std::string name = "application/x-long-" + std::to_string(i) + "-";
    name.resize(nameSize, 'n');
    names.push_back(name);
  }
  SourceBehaviour behaviour;
  behaviour.targetAtoms = internAtoms(client, names);
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  // The requests the binding makes show in its sequence numbers.
  const unsigned int before =
      xcb_no_operation(x11::display.connection).sequence;
  const DragReading reading = readDragServedBy(source);
  const unsigned int requests =
      xcb_no_operation(x11::display.connection).sequence - before - 1;
  EXPECT_FALSE(reading.types);
  // The names up to the first beyond the bound, those in flight then, and
  // a few requests of the conversions around them.
  EXPECT_LE(requests, nameBytesLimit / nameSize + 1 + requestWindow + 16);
  EXPECT_GT(requests, nameBytesLimit / nameSize);
}

// After a reconnection the binding believes only what the new server
// offers. A server without XInput 2.1 sends no raw presses, so each poll
// asks for the buttons, and no request of that extension is made (XCB would
// close the connection for it); the owner the old server had is none of the
// new one's, so there is nothing to read until a client takes the selection
// there.
TEST_F(X11Defence, AReconnectionForgetsWhatTheOldServerOffered) {
  SelectionSource oldSource(answering(Types{"text/plain"}, std::nullopt));
  const std::int64_t start = polledCount();
  oldSource.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));

  const int display = restartWithout("XInputExtension");
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(xcb_get_extension_data(client, &xcb_input_id)->present);
  // Reconnected within 2 s, the binding sees a press and its release.
  ASSERT_TRUE(xdotool("mousedown 1"));
  EXPECT_TRUE(buttonsBecome(1));
  EXPECT_EQ(polledCount(), start + 1);
  EXPECT_FALSE(pasteboardTypes(dragPasteboard()));
  EXPECT_FALSE(readFileUrls(dragPasteboard()));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));
  // It stays connected: a client that takes the selection right after the
  // release is counted, and its drag read.
  SelectionSource newSource(answering(Types{"text/plain"}, std::nullopt));
  newSource.takeSelection();
  EXPECT_TRUE(countBecomes(start + 2));
  ASSERT_TRUE(xdotool("mousedown 1"));
  EXPECT_TRUE(buttonsBecome(1));
  EXPECT_EQ(readDragServedBy(newSource).types, (Types{"text/plain"}));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));

  restartAsUsual(display);
}

// Without XFixes nothing tells of an ownership: each held poll asks for the
// owner, and another window than the last one named is a new ownership. (A
// binding that kept the old server's subscription would ask nothing.)
TEST_F(X11Defence, WithoutXFixesEachHeldPollAsksForTheOwner) {
  const std::int64_t start = polledCount();
  const int display = restartWithout("XFIXES");
  ASSERT_FALSE(HasFailure());
  EXPECT_FALSE(xcb_get_extension_data(client, &xcb_xfixes_id)->present);

  SelectionSource first(answering(Types{"text/x-first"}, std::nullopt));
  first.takeSelection();
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  EXPECT_TRUE(countBecomes(start + 1));
  EXPECT_EQ(readDragServedBy(first).types, (Types{"text/x-first"}));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
  // The same owner at the next press is nothing new.
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  for (int poll = 0; poll < 5; ++poll) EXPECT_EQ(polledCount(), start + 1);
  SelectionSource second(answering(Types{"text/x-second"}, std::nullopt));
  second.takeSelection();
  EXPECT_TRUE(countBecomes(start + 2));
  EXPECT_EQ(readDragServedBy(second).types, (Types{"text/x-second"}));
  first.takeSelection();
  EXPECT_TRUE(countBecomes(start + 3));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));

  restartAsUsual(display);
}

}  // namespace

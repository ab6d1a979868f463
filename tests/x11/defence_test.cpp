// The binding's defences against other clients, each held by a test that
// fails without it: forged events, the bounded set of watched windows, the
// matching of answers to the request in flight, the bytes of atom names,
// and a reconnection that forgets what the old server offered.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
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

#if defined(__SANITIZE_ADDRESS__)
#define X11_TESTS_UNDER_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define X11_TESTS_UNDER_ADDRESS_SANITIZER
#endif
#endif

// While it lives, the process may map at most headroom bytes more than it
// has mapped now: an allocation beyond that fails as on a machine without
// the memory. (AddressSanitizer maps terabytes of shadow memory, so under
// it there is no limit.)
class AddressSpaceLimit {
 public:
  explicit AddressSpaceLimit(std::size_t headroom) {
#ifndef X11_TESTS_UNDER_ADDRESS_SANITIZER
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    getrlimit(RLIMIT_AS, &saved);
    rlimit limited = saved;
    limited.rlim_cur =
        pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + headroom;
    limiting = pages != 0 && setrlimit(RLIMIT_AS, &limited) == 0;
    EXPECT_TRUE(limiting) << "no limit on the address space";
#else
    (void)headroom;
#endif
  }
  ~AddressSpaceLimit() {
    if (limiting) setrlimit(RLIMIT_AS, &saved);
  }
  AddressSpaceLimit(const AddressSpaceLimit&) = delete;
  AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

 private:
  rlimit saved{};
  bool limiting = false;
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

// A DestroyNotify that another client sends is no window's end. Taken for
// one, it would make the window's next ownership that of a window first
// seen, whose XdndTypeList is trusted as set for the drag: a source that
// names its types there and sets no list for its next drag would have the
// previous drag's types reported.
TEST_F(X11Defence, AForgedDestroyNotifyIsNoWindowsEnd) {
  SelectionSource source(answering(std::nullopt, std::nullopt));
  ASSERT_TRUE(takenDuringPress(source));
  source.setTypeList({"text/x-previous-drag"});
  EXPECT_EQ(readDragServedBy(source).types, (Types{"text/x-previous-drag"}));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
  // To every client that watches the window's structure: the binding.
  xcb_destroy_notify_event_t destroyed{};
  destroyed.response_type = XCB_DESTROY_NOTIFY;
  destroyed.event = source.window;
  destroyed.window = source.window;
  xcb_send_event(client, 0, source.window, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&destroyed));
  std::free(
      xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));
  ASSERT_TRUE(takenDuringPress(source));
  EXPECT_EQ(readDragServedBy(source).types, Types{});
}

// A source that takes the selection again from the same window, even while
// it serves the read, stays the drag's one owner: its read is not given up
// as if another window had taken the drag.
TEST_F(X11Defence, ASourceTakingTheSelectionAgainIsTheSameOwner) {
  SourceBehaviour behaviour =
      answering(Types{"text/uri-list", "application/x-taken-again"},
                "file:///tmp/taken-again\r\n");
  behaviour.retakeBeforeEachAnswer = true;
  SelectionSource source(behaviour);
  ASSERT_TRUE(takenDuringPress(source));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types,
            (Types{"text/uri-list", "application/x-taken-again"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/taken-again"}));
}

// The size an INCR announcement names is the owner's hint only: a hostile
// one reserves no more than a fraction of the list's bound (4 GiB would
// fail here, and drop the connection), and an announcement without a value
// is not read past its end (AddressSanitizer sees that read). Either way
// the list that follows is taken whole.
TEST_F(X11Defence, AnIncrAnnouncementIsOnlyAHint) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> announcement;
  };
  const Case cases[] = {
      {"4 GiB", {0xFFFFFFFFu}},
      {"no value", {}},
      {"a size and more", {100, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    SourceBehaviour behaviour =
        answering(Types{"text/uri-list"}, fileList("hint", 60, &expected));
    behaviour.incrChunk = 500;
    behaviour.incrAnnouncement = c.announcement;
    SelectionSource source(behaviour);
    ASSERT_TRUE(takenDuringPress(source));
    DragReading reading;
    {
      AddressSpaceLimit limit(std::size_t{1} << 30);
      reading = readDragServedBy(source);
    }
    EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
    EXPECT_EQ(reading.paths, expected);
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(buttonsBecome(0));
  }
}

// Only a list of atoms names types: a TARGETS answer of another format, or
// an XdndTypeList of another type or format, is no list of the drag's
// types; its files are still read.
TEST_F(X11Defence, OnlyAListOfAtomsNamesTypes) {
  const Types listed{"text/uri-list", "text/x-not-an-atom-list"};
  struct Case {
    const char* name;
    bool inTargets;  // else in XdndTypeList, TARGETS refused
    xcb_atom_t type;
    std::uint8_t format;
  };
  const Case cases[] = {
      {"TARGETS of format 8", true, XCB_ATOM_ATOM, 8},
      {"TARGETS of format 16", true, XCB_ATOM_ATOM, 16},
      {"XdndTypeList of type CARDINAL", false, XCB_ATOM_CARDINAL, 32},
      {"XdndTypeList of format 16", false, XCB_ATOM_ATOM, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBehaviour behaviour =
        answering(c.inTargets ? std::optional<Types>(listed) : std::nullopt,
                  "file:///tmp/atom-lists\r\n");
    behaviour.targetsType = c.type;
    behaviour.targetsFormat = c.format;
    SelectionSource source(behaviour);
    ASSERT_TRUE(takenDuringPress(source));
    if (!c.inTargets)
      source.setTypeListAtoms(internAtoms(source.connection, listed), c.type,
                              c.format);
    const DragReading reading = readDragServedBy(source);
    EXPECT_EQ(reading.types, std::nullopt);
    EXPECT_EQ(reading.paths, (Types{"/tmp/atom-lists"}));
    ASSERT_TRUE(xdotool("mouseup 1"));
    ASSERT_TRUE(buttonsBecome(0));
  }
}

// A source whose types do not name text/uri-list is asked for it once, and
// for its types once: a refusal then is no reason to try other times, as
// for a source that names the list and serves it only at its own time.
TEST_F(X11Defence, ASourceWithoutAUriListIsAskedOnce) {
  SelectionSource source(answering(Types{"text/plain"}, std::nullopt));
  ASSERT_TRUE(takenDuringPress(source));
  // Motions of the drag: times a refused request could be tried with.
  ASSERT_TRUE(xdotool("mousemove_relative 5 5"));
  ASSERT_TRUE(xdotool("mousemove_relative 5 5"));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/plain"}));
  EXPECT_FALSE(reading.paths);
  const xcb_atom_t uriList = internAtom(client, "text/uri-list");
  const xcb_atom_t targets = internAtom(client, "TARGETS");
  const auto asked = [&](xcb_atom_t target) {
    return std::count_if(source.requests.begin(), source.requests.end(),
                         [&](const xcb_selection_request_event_t& request) {
                           return request.target == target;
                         });
  };
  EXPECT_EQ(asked(targets), 1);
  EXPECT_EQ(asked(uriList), 1);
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
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  first.takeSelection();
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

// Without XFixes the owner is asked on held polls only: an up poll makes no
// request for it. An owner that gave the selection up at its drop (a held
// poll sees none) and takes it again from the same window for its next drag
// is a new ownership.
TEST_F(X11Defence, WithoutXFixesOnlyHeldPollsAskAndAGivenUpOwnerIsNewAgain) {
  // The requests of five up and five held polls, each the core's two calls:
  // without XFixes, five more, the held polls' questions for the owner.
  struct Requests {
    unsigned int up = 0;
    unsigned int held = 0;
  };
  const auto requestsOfPolls = [&] {
    Requests requests;
    for (const std::uint64_t buttons : {0, 1}) {
      EXPECT_TRUE(xdotool(buttons != 0 ? "mousedown 1" : "mouseup 1"));
      EXPECT_TRUE(buttonsBecome(buttons));
      const unsigned int before =
          xcb_no_operation(x11::display.connection).sequence;
      for (int poll = 0; poll < 5; ++poll) {
        EXPECT_EQ(pressedMouseButtons(), buttons);
        changeCount(dragPasteboard());
      }
      (buttons != 0 ? requests.held : requests.up) =
          xcb_no_operation(x11::display.connection).sequence - before - 1;
    }
    EXPECT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(buttonsBecome(0));
    return requests;
  };
  const Requests withXFixes = requestsOfPolls();
  const std::int64_t start = polledCount();
  const int display = restartWithout("XFIXES");
  ASSERT_FALSE(HasFailure());
  // Connected to the server without XFixes (not still to the one gone).
  ASSERT_TRUE(eventually([] {
    pressedMouseButtons();
    return x11::display.connection != nullptr && !x11::selection.watching;
  }));
  const Requests withoutXFixes = requestsOfPolls();
  EXPECT_EQ(withoutXFixes.up, withXFixes.up);
  EXPECT_EQ(withoutXFixes.held, withXFixes.held + 5);

  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  SelectionSource source(answering(Types{"text/x-again"}, std::nullopt));
  source.takeSelection();
  EXPECT_TRUE(countBecomes(start + 1));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
  source.releaseSelection();
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  EXPECT_EQ(polledCount(), start + 1);  // none owns it now
  source.takeSelection();
  EXPECT_TRUE(countBecomes(start + 2));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));

  restartAsUsual(display);
}

// Without XFixes, what the owner asked in a poll tells belongs to the state
// that poll reports. A drag shorter than one poll (pressed, taken and
// released before the poll that reports the press) is found by the question
// in that poll, and the ended press counts it; a window that takes the
// selection while the button is up is found by the first held poll, and a
// plain click after it counts nothing.
TEST_F(X11Defence, WithoutXFixesTheOwnerFoundCountsForTheStateReported) {
  const int display = restartWithout("XFIXES");
  ASSERT_FALSE(HasFailure());
  // Connected to the server without XFixes (not still to the one gone).
  ASSERT_TRUE(eventually([] {
    pressedMouseButtons();
    return x11::display.connection != nullptr && !x11::selection.watching;
  }));
  // Each of its own window: the windows of a client that has left may be
  // given to the next.
  std::vector<std::unique_ptr<SelectionSource>> sources;
#ifndef X11_POINTER_QUERY_ONLY
  // (Queried alone, the buttons show no press released before the poll, and
  // no press time.)
  for (int drag = 0; drag < 3; ++drag) {
    SCOPED_TRACE(drag);
    sources.push_back(std::make_unique<SelectionSource>(
        answering(Types{"text/x-quick"}, std::nullopt)));
    SelectionSource& source = *sources.back();
    const std::int64_t resting = polledCount();
    ASSERT_TRUE(xdotool("mousedown 1"));
    // The last at CurrentTime: its answer to TIMESTAMP, 0, tells no time.
    if (drag < 2) {
      source.takeSelection();
    } else {
      source.takeSelectionAt(XCB_CURRENT_TIME);
    }
    ASSERT_TRUE(xdotool("mouseup 1"));
    bindingHasItsEvents();
    // The source answers TIMESTAMP with the time it took the selection at.
    servedBy(source, [&] {
      EXPECT_EQ(pressedMouseButtons(), 1u);
      EXPECT_EQ(changeCount(dragPasteboard()), resting + 1);
      EXPECT_EQ(pressedMouseButtons(), 0u);
      EXPECT_EQ(changeCount(dragPasteboard()), resting + 1);
    });
  }
  for (int click = 0; click < 2; ++click) {
    SCOPED_TRACE(click);
    sources.push_back(std::make_unique<SelectionSource>(
        answering(Types{"text/x-up"}, std::nullopt)));
    SelectionSource& source = *sources.back();
    source.takeSelection();
    std::int64_t resting = 0;
    for (int poll = 0; poll < 3; ++poll) {
      EXPECT_EQ(pressedMouseButtons(), 0u);
      resting = changeCount(dragPasteboard());
    }
    // The source answers TIMESTAMP with its time, before the press; the
    // next up poll counts it.
    servedBy(source, [&] {
      ASSERT_TRUE(xdotool("mousedown 1"));
      ASSERT_TRUE(eventually([] { return (pressedMouseButtons() & 1) != 0; }));
      EXPECT_EQ(changeCount(dragPasteboard()), resting);
      for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(pressedMouseButtons(), 1u);
        EXPECT_EQ(changeCount(dragPasteboard()), resting);
      }
      ASSERT_TRUE(xdotool("mouseup 1"));
      ASSERT_TRUE(buttonsBecome(0));
      EXPECT_EQ(changeCount(dragPasteboard()), resting + 1);
    });
  }
#endif

  restartAsUsual(display);
}

}  // namespace

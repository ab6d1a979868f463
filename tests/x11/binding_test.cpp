// The X11 binding on its own, against a private Xvfb: buttons, the change
// count, reconnection and the conversions. Built twice: as shipped, and
// with X11_POINTER_QUERY_ONLY, which queries the pointer on every call.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "test_display.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> pointerMapping(xcb_connection_t* connection) {
  xcb_get_pointer_mapping_reply_t* reply = xcb_get_pointer_mapping_reply(
      connection, xcb_get_pointer_mapping(connection), nullptr);
  if (reply == nullptr) return {};
  const std::uint8_t* map = xcb_get_pointer_mapping_map(reply);
  std::vector<std::uint8_t> mapping(
      map, map + xcb_get_pointer_mapping_map_length(reply));
  std::free(reply);
  return mapping;
}

// Atoms the server has never handed out: they have no name.
xcb_atom_t unnamedAtom(std::size_t index) {
  return static_cast<xcb_atom_t>(0x1000000 + index);
}

bool setPointerMapping(xcb_connection_t* connection,
                       const std::vector<std::uint8_t>& mapping) {
  xcb_set_pointer_mapping_reply_t* reply = xcb_set_pointer_mapping_reply(
      connection,
      xcb_set_pointer_mapping(connection,
                              static_cast<std::uint8_t>(mapping.size()),
                              mapping.data()),
      nullptr);
  const bool done =
      reply != nullptr && reply->status == XCB_MAPPING_STATUS_SUCCESS;
  std::free(reply);
  return done;
}

struct ButtonCase {
  const char* button;
  std::uint64_t mask;
};

TEST_F(X11Binding, ButtonMaskFollowsPressAndRelease) {
  const ButtonCase cases[] = {{"1", 1}, {"3", 2}, {"2", 4}};
  for (const ButtonCase& buttonCase : cases) {
    SCOPED_TRACE(buttonCase.button);
    ASSERT_TRUE(xdotool(std::string("mousedown ") + buttonCase.button));
    EXPECT_TRUE(buttonsBecome(buttonCase.mask));
    ASSERT_TRUE(xdotool(std::string("mouseup ") + buttonCase.button));
    EXPECT_TRUE(buttonsBecome(0));
  }
  // A wheel "button" held is no button: only the primary shows.
  ASSERT_TRUE(xdotool("mousedown 4 mousedown 1"));
  EXPECT_TRUE(eventually([] { return pressedMouseButtons() != 0; }));
  EXPECT_EQ(pressedMouseButtons(), 1u);
}

TEST_F(X11Binding, PressIsSeenWhileAnotherClientGrabsThePointer) {
  const xcb_window_t root =
      xcb_setup_roots_iterator(xcb_get_setup(client)).data->root;
  xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(
      client,
      xcb_grab_pointer(
          client, 0, root,
          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
          XCB_CURRENT_TIME),
      nullptr);
  ASSERT_NE(grab, nullptr);
  EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
  std::free(grab);

  ASSERT_TRUE(xdotool("mousedown 1"));
  EXPECT_TRUE(buttonsBecome(1));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));
  xcb_ungrab_pointer(client, XCB_CURRENT_TIME);
  xcb_flush(client);
}

struct MappingCase {
  const char* name;
  std::uint8_t swapped;  // physical button swapped with button 1
  const char* presses;   // xdotool commands
  std::uint64_t mask;
};

TEST_F(X11Binding, ButtonsAreReportedThroughThePointerMapping) {
  const std::vector<std::uint8_t> original = pointerMapping(client);
  ASSERT_GE(original.size(), 8u);
  const MappingCase cases[] = {
      {"left-handed primary", 3, "mousedown 3", 1},
      {"left-handed secondary", 3, "mousedown 1", 2},
      {"extra button as primary", 8, "mousedown 8", 1},
      // Button 1 now acts as button 8, no button at all: only 3 shows.
      {"primary moved away", 8, "mousedown 1 mousedown 3", 2},
  };
  for (const MappingCase& mappingCase : cases) {
    SCOPED_TRACE(mappingCase.name);
    std::vector<std::uint8_t> mapping = original;
    std::swap(mapping[0], mapping[mappingCase.swapped - 1]);
    ASSERT_TRUE(setPointerMapping(client, mapping));
    // A click of the middle button, seen pressed and released, shows the
    // binding has read the mapping change that came before it.
    ASSERT_TRUE(xdotool("mousedown 2"));
    EXPECT_TRUE(buttonsBecome(4));
    ASSERT_TRUE(xdotool("mouseup 2"));
    EXPECT_TRUE(buttonsBecome(0));
    ASSERT_TRUE(xdotool(mappingCase.presses));
    EXPECT_TRUE(eventually([] { return pressedMouseButtons() != 0; }));
    EXPECT_EQ(pressedMouseButtons(), mappingCase.mask);
    ASSERT_TRUE(xdotool("mouseup 1 mouseup 3 mouseup 8"));
    EXPECT_TRUE(buttonsBecome(0));
  }
  EXPECT_TRUE(setPointerMapping(client, original));
}

TEST_F(X11Binding, ChangeCountMovesOnlyWhenAClientTakesTheSelection) {
  // Each step that must not move the count is followed by one that must, so
  // the count is checked once the events of both have been read.
  const std::int64_t start = polledCount();
  SelectionSource first({});
  first.takeSelection();
  EXPECT_TRUE(countBecomes(start + 1));

  first.releaseSelection();
  first.takeSelection();  // the same window again
  EXPECT_TRUE(countBecomes(start + 2));

  SelectionSource second({});
  second.takeSelection();
  EXPECT_TRUE(countBecomes(start + 3));
  second.destroyWindow();  // the owner's window goes
  first.takeSelection();
  EXPECT_TRUE(countBecomes(start + 4));

  {
    SelectionSource third({});
    third.takeSelection();
    EXPECT_TRUE(countBecomes(start + 5));
  }  // the owner's client closes
  first.takeSelection();
  EXPECT_TRUE(countBecomes(start + 6));
  EXPECT_EQ(polledCount(), start + 6);
}

// A window owner is watched for its type list and its destruction, the 64
// latest of them at most; a root window never.
TEST_F(X11Binding, OwnerWindowsAreWatchedOnlyAsFarAsNeeded) {
  const std::uint32_t watchedMask =
      XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const xcb_window_t root =
      xcb_setup_roots_iterator(xcb_get_setup(client)).data->root;
  const xcb_atom_t selection = internAtom(client, "XdndSelection");
  std::int64_t count = polledCount();
  auto own = [&](xcb_window_t window) {
    xcb_set_selection_owner(client, window, selection, XCB_CURRENT_TIME);
    xcb_flush(client);
    return countBecomes(++count);
  };
  auto newWindow = [&] {
    const xcb_window_t window = xcb_generate_id(client);
    xcb_create_window(client, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                      nullptr);
    return window;
  };

  // The binding's requests reach the server in order: once a mask it set
  // shows, so do all it set before.
  auto watched = [&](xcb_window_t window) {
    return eventually(
        [&] { return allEventMasks(client, window) == watchedMask; });
  };

  const std::uint32_t rootMasks = allEventMasks(client, root);
  ASSERT_TRUE(own(root));
  const xcb_window_t first = newWindow();
  ASSERT_TRUE(own(first));
  EXPECT_TRUE(watched(first));
  EXPECT_EQ(allEventMasks(client, root), rootMasks);
  // Destroyed owners leave the list, whether destroyed once watched or
  // before the binding could watch them: they push no live one out.
  for (int i = 0; i < 70; ++i) {
    const xcb_window_t gone = newWindow();
    ASSERT_TRUE(own(gone));
    xcb_destroy_window(client, gone);
  }
  for (int i = 0; i < 70; ++i) {
    const xcb_window_t gone = newWindow();
    xcb_set_selection_owner(client, gone, selection, XCB_CURRENT_TIME);
    xcb_destroy_window(client, gone);
    xcb_flush(client);
    ASSERT_TRUE(countBecomes(++count));
  }
  const xcb_window_t live = newWindow();
  ASSERT_TRUE(own(live));
  ASSERT_TRUE(watched(live));
  EXPECT_EQ(allEventMasks(client, first), watchedMask);
  // 64 later live owners do.
  std::vector<xcb_window_t> later;
  for (int i = 0; i < 64; ++i) {
    later.push_back(newWindow());
    ASSERT_TRUE(own(later.back()));
  }
  ASSERT_TRUE(watched(later.back()));
  EXPECT_EQ(allEventMasks(client, first), 0u);
  for (xcb_window_t window : later)
    EXPECT_EQ(allEventMasks(client, window), watchedMask);
}

TEST_F(X11Binding, TypesAndFileUrlsOfASourceThatAnswersTargets) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  SelectionSource source(
      answering(Types{"TARGETS", "text/uri-list", "TIMESTAMP", "text/plain",
                      "MULTIPLE", "text/plain", "UTF8_STRING", "SAVE_TARGETS",
                      "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
                      "application/x-kde-cutselection"},
                "file:///tmp/My%20Folder\r\nhttp://example.com/\r\nfile://" +
                    std::string(host) + "/tmp/caf%C3%A9\r\n"));
  const std::int64_t start = polledCount();
  source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));

  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types,
            (Types{"text/uri-list", "text/plain", "text/plain", "UTF8_STRING",
                   "application/x-kde-cutselection"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/My Folder", "/tmp/caf\xC3\xA9"}));
}

TEST_F(X11Binding, LongFileListArrivesInManyIncrChunks) {
  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back("/tmp/incr/item " + std::to_string(i));
    list += "file:///tmp/incr/item%20" + std::to_string(i) + "\r\n";
  }
  SourceBehaviour behaviour = answering(Types{"text/uri-list"}, list);
  behaviour.incrChunk = 997;
  SelectionSource source(behaviour);
  const std::int64_t start = polledCount();
  source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));

  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
  EXPECT_EQ(reading.paths, expected);
}

TEST_F(X11Binding, LateAnswersForAnAbandonedDragDoNotReachTheNext) {
  SourceBehaviour holding =
      answering(Types{"late/type"}, "file:///tmp/late\r\n");
  holding.holdRequests = true;
  SelectionSource silent(holding);
  const std::int64_t start = polledCount();
  silent.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));

  const auto begin = std::chrono::steady_clock::now();
  const DragReading abandoned = readDragServedBy(silent);
  EXPECT_FALSE(abandoned.types);
  EXPECT_FALSE(abandoned.paths);
  // Bounded at about a second; the margin is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  ASSERT_FALSE(silent.heldRequests.empty());

  SelectionSource next(answering(Types{"text/plain"}, "file:///tmp/next\r\n"));
  next.takeSelection();
  ASSERT_TRUE(countBecomes(start + 2));
  auto reading = std::async(std::launch::async, readDrag);
  // The silent source learns it lost the selection and answers everything
  // it held, before the next source answers anything.
  silent.serveUntil([&] { return silent.selectionLost; });
  next.serveUntil(
      [&] { return reading.wait_for(0ms) == std::future_status::ready; });
  const DragReading current = reading.get();
  EXPECT_EQ(current.types, (Types{"text/plain"}));
  EXPECT_EQ(current.paths, (Types{"/tmp/next"}));
}

// Another window takes the selection while the first owner is read: the
// line is the new owner's alone, its types and its files, never the first
// owner's types with the new owner's files.
struct OwnerSwap {
  const char* name;
  SourceBehaviour first;
};

TEST_F(X11Binding, AnOwnerTakingOverMidReadIsReadWhole) {
  SourceBehaviour holdingAll = answering(
      Types{"text/uri-list", "application/x-first"}, "file:///tmp/first\r\n");
  holdingAll.holdRequests = true;
  // Serves its types, and refuses its files once the other window owns
  // the selection.
  SourceBehaviour refusingLate =
      answering(Types{"text/uri-list", "application/x-first"}, std::nullopt);
  refusingLate.holdUriList = true;
  const OwnerSwap swaps[] = {
      {"before the first answers TARGETS", holdingAll},
      {"after TARGETS, before the first refuses text/uri-list", refusingLate},
  };
  const std::int64_t start = polledCount();
  std::int64_t drags = 0;
  for (const OwnerSwap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    SelectionSource first(swap.first);
    first.takeSelection();
    ASSERT_TRUE(countBecomes(start + ++drags));
    auto reading = std::async(std::launch::async, readDrag);
    first.serveUntil([&] { return !first.heldRequests.empty(); });
    SelectionSource second(
        answering(Types{"text/uri-list", "application/x-second"},
                  "file:///tmp/second%201\r\nfile:///tmp/second%202\r\n"));
    second.takeSelection();
    ++drags;
    first.serveUntil([&] { return first.selectionLost; });
    second.serveUntil(
        [&] { return reading.wait_for(0ms) == std::future_status::ready; });
    const DragReading current = reading.get();
    EXPECT_EQ(current.types, (Types{"text/uri-list", "application/x-second"}));
    EXPECT_EQ(current.paths, (Types{"/tmp/second 1", "/tmp/second 2"}));
    // Read once from the start: what the first refused is not asked of the
    // second.
    const xcb_atom_t targets = internAtom(client, "TARGETS");
    const xcb_atom_t uriList = internAtom(client, "text/uri-list");
    std::vector<xcb_atom_t> asked;
    for (const auto& request : second.requests) asked.push_back(request.target);
    EXPECT_EQ(asked, (std::vector<xcb_atom_t>{targets, uriList}));
    ASSERT_TRUE(countBecomes(start + drags));
  }
}

TEST_F(X11Binding, AnOwnerChangingOnEveryReadGivesNeitherTypesNorFiles) {
  SourceBehaviour holding =
      answering(Types{"text/uri-list"}, "file:///tmp/held\r\n");
  holding.holdRequests = true;
  const std::int64_t start = polledCount();
  std::vector<std::unique_ptr<SelectionSource>> owners;
  owners.push_back(std::make_unique<SelectionSource>(holding));
  owners.back()->takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  auto reading = std::async(std::launch::async, readDrag);
  // Each owner loses the selection while its TARGETS is unanswered, three
  // times in a row; the last owner would serve its files at once.
  for (int swap = 0; swap < 3; ++swap) {
    SelectionSource& current = *owners.back();
    current.serveUntil([&] { return !current.heldRequests.empty(); });
    owners.push_back(std::make_unique<SelectionSource>(
        swap < 2 ? holding
                 : answering(Types{"text/uri-list"}, "file:///tmp/last\r\n")));
    owners.back()->takeSelection();
    current.serveUntil([&] { return current.selectionLost; });
  }
  SelectionSource& last = *owners.back();
  last.serveUntil(
      [&] { return reading.wait_for(0ms) == std::future_status::ready; });
  const DragReading current = reading.get();
  EXPECT_FALSE(current.types);
  EXPECT_FALSE(current.paths);
  EXPECT_TRUE(last.requests.empty());
  ASSERT_TRUE(countBecomes(start + 4));
}

TEST_F(X11Binding, ASilentSourceIsAskedOnceForEachTargetPerDrag) {
  SourceBehaviour holding =
      answering(Types{"text/uri-list"}, "file:///tmp/silent\r\n");
  holding.holdRequests = true;
  SelectionSource silent(holding);
  const std::int64_t start = polledCount();
  std::vector<xcb_timestamp_t> times;
  for (int drag = 1; drag <= 2; ++drag) {
    times.push_back(silent.takeSelection());
    ASSERT_TRUE(countBecomes(start + drag));
    const DragReading reading = readDragServedBy(silent);
    EXPECT_FALSE(reading.types);
    EXPECT_FALSE(reading.paths);
  }
  // The server handles the binding's requests in order: once the next
  // source has its request, all that the binding sent the silent one has
  // been sent to it.
  SelectionSource next(answering(Types{"text/plain"}, std::nullopt));
  next.takeSelection();
  ASSERT_TRUE(countBecomes(start + 3));
  EXPECT_EQ(readDragServedBy(next).types, (Types{"text/plain"}));
  silent.handleArrived();

  // TARGETS and text/uri-list go out together, each once per drag.
  const xcb_atom_t targets = internAtom(client, "TARGETS");
  const xcb_atom_t uriList = internAtom(client, "text/uri-list");
  ASSERT_EQ(silent.requests.size(), 2 * times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(silent.requests[2 * i].target, targets);
    EXPECT_EQ(silent.requests[2 * i + 1].target, uriList);
    EXPECT_EQ(silent.requests[2 * i].time, times[i]);
    EXPECT_EQ(silent.requests[2 * i + 1].time, times[i]);
  }
}

TEST_F(X11Binding, AnIncrTransferGivenUpNeverReachesALaterDrag) {
  std::string stalledList;
  for (int i = 0; i < 400; ++i)
    stalledList += "file:///tmp/stalled/" + std::to_string(i) + "\r\n";
  SourceBehaviour stalling = answering(Types{"text/uri-list"}, stalledList);
  stalling.incrChunk = 500;
  stalling.stallIncr = true;
  SelectionSource stalled(stalling);
  const std::int64_t start = polledCount();
  stalled.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  const DragReading abandoned = readDragServedBy(stalled);
  EXPECT_EQ(abandoned.types, (Types{"text/uri-list"}));
  EXPECT_FALSE(abandoned.paths);
  // Awake again, it sends the chunk the binding asked for and waits for the
  // property to be deleted before sending the next.
  stalled.resumeIncr();

  // Enough drags for the binding to use each of its properties again.
  for (int drag = 2; drag <= 4; ++drag) {
    SelectionSource other(
        answering(Types{"text/plain"}, "file:///tmp/other\r\n"));
    other.takeSelection();
    ASSERT_TRUE(countBecomes(start + drag));
    EXPECT_EQ(readDragServedBy(other).paths, (Types{"/tmp/other"}));
  }

  std::string list;
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    list += "file:///tmp/current/item%20" + std::to_string(i) + "\r\n";
    expected.push_back("/tmp/current/item " + std::to_string(i));
  }
  SourceBehaviour incremental = answering(Types{"text/uri-list"}, list);
  incremental.incrChunk = 700;
  SelectionSource current(incremental);
  current.takeSelection();
  ASSERT_TRUE(countBecomes(start + 5));
  // The stalled source keeps serving meanwhile, as it would on a desktop.
  std::atomic<bool> done{false};
  auto stalledServing = std::async(std::launch::async, [&] {
    stalled.serveUntil([&] { return done.load(); });
  });
  const DragReading reading = readDragServedBy(current);
  done = true;
  stalledServing.get();
  EXPECT_EQ(reading.paths, expected);
}

TEST_F(X11Binding, TypeNamesOfManyAtomsKeepTheirOrder) {
  // More distinct atoms than requests in flight and than the name cache
  // holds, with repeats and atoms that have no name.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i)
    names.push_back("application/x-many-" + std::to_string(i));
  const std::vector<xcb_atom_t> named = internAtoms(client, names);
  std::vector<xcb_atom_t> atoms;
  Types expected;
  for (std::size_t i = 0; i < named.size(); ++i) {
    atoms.push_back(named[i]);
    expected.push_back(names[i]);
    atoms.push_back(unnamedAtom(i));
    if (i % 7 == 0) {
      atoms.push_back(named[i / 2]);
      expected.push_back(names[i / 2]);
    }
  }
  SourceBehaviour behaviour;
  behaviour.targetAtoms = atoms;
  SelectionSource source(behaviour);
  const std::int64_t start = polledCount();
  for (int drag = 1; drag <= 2; ++drag) {  // the second partly from the cache
    SCOPED_TRACE(drag);
    source.takeSelection();
    ASSERT_TRUE(countBecomes(start + drag));
    EXPECT_EQ(readDragServedBy(source).types, expected);
  }
}

struct AtomListCase {
  const char* name;
  bool asTypeList;  // XdndTypeList of a source that refuses TARGETS
  std::vector<xcb_atom_t> atoms;
  bool present;
};

// The binding's bounds: 131,072 types, and 4 MiB of type names in all, as
// the line writes them.
TEST_F(X11Binding, AtomListsBeyondTheirBoundsAreAbsent) {
  const std::size_t countLimit = std::size_t{128} << 10;
  const std::size_t nameBytesLimit = std::size_t{4} << 20;
  const xcb_atom_t plain = internAtom(client, "text/plain");
  // One long name, listed so often that the names come to the limit.
  const std::string longName(32768, 'n');
  const xcb_atom_t longAtom = internAtom(client, longName);
  const std::size_t longCopies = nameBytesLimit / longName.size();
  // Control characters take six bytes each in the line, as \u00XX.
  const std::string controlName(32768, '\x01');
  const xcb_atom_t controlAtom = internAtom(client, controlName);
  const std::size_t controlCopies = nameBytesLimit / (6 * controlName.size());
  // \b \f \n \r \t, a quotation mark and a backslash take two bytes each;
  // a two-byte character its two.
  std::string shortEscapeName;
  while (shortEscapeName.size() < 32768) shortEscapeName += "\b\f\n\r\t\"\\";
  const xcb_atom_t shortEscapeAtom = internAtom(client, shortEscapeName);
  const std::size_t shortEscapeCopies =
      nameBytesLimit / (2 * shortEscapeName.size());
  // Each byte of an ill-formed sequence takes three, as U+FFFD: a lone
  // continuation byte, a sequence cut short, a byte no sequence starts with.
  std::string illFormedName;
  while (illFormedName.size() < 32768) illFormedName += "\x80\xE2\x82\xFF";
  const xcb_atom_t illFormedAtom = internAtom(client, illFormedName);
  const std::size_t illFormedCopies =
      nameBytesLimit / (3 * illFormedName.size());
  std::string accentedName;
  for (int i = 0; i < 16384; ++i) accentedName += "\xC3\xA9";
  const xcb_atom_t accentedAtom = internAtom(client, accentedName);
  const std::size_t accentedCopies = nameBytesLimit / accentedName.size();
  // The targets of the selection protocol are no types.
  std::vector<xcb_atom_t> withProtocolTargets(countLimit, plain);
  for (const char* name : {"TARGETS", "TIMESTAMP", "MULTIPLE"})
    withProtocolTargets.push_back(internAtom(client, name));
  // The answer's bytes are bounded too, in one property: all seven
  // protocol targets beside the most types fill it, one atom more is over.
  std::vector<xcb_atom_t> atTheByteLimit(countLimit, plain);
  for (const char* name :
       {"TARGETS", "TIMESTAMP", "MULTIPLE", "DELETE", "SAVE_TARGETS",
        "INSERT_SELECTION", "INSERT_PROPERTY"})
    atTheByteLimit.push_back(internAtom(client, name));
  std::vector<xcb_atom_t> beyondTheByteLimit = atTheByteLimit;
  beyondTheByteLimit.push_back(beyondTheByteLimit.back());
  const AtomListCase cases[] = {
      {"targets at the count limit", false, std::vector(countLimit, plain),
       true},
      {"targets at the count limit and protocol targets", false,
       withProtocolTargets, true},
      {"targets at the byte limit", false, atTheByteLimit, true},
      {"targets one atom beyond the byte limit", false, beyondTheByteLimit,
       false},
      {"targets beyond the count limit", false,
       std::vector(countLimit + 1, plain), false},
      {"type list beyond the count limit", true,
       std::vector(countLimit + 1, plain), false},
      {"names at the byte limit", false, std::vector(longCopies, longAtom),
       true},
      {"names beyond the byte limit", false,
       std::vector(longCopies + 1, longAtom), false},
      {"type list names beyond the byte limit", true,
       std::vector(longCopies + 1, longAtom), false},
      {"escaped names at the byte limit", false,
       std::vector(controlCopies, controlAtom), true},
      {"escaped names beyond the byte limit", false,
       std::vector(controlCopies + 1, controlAtom), false},
      {"short escapes at the byte limit", false,
       std::vector(shortEscapeCopies, shortEscapeAtom), true},
      {"short escapes beyond the byte limit", false,
       std::vector(shortEscapeCopies + 1, shortEscapeAtom), false},
      {"ill-formed bytes at the byte limit", false,
       std::vector(illFormedCopies, illFormedAtom), true},
      {"ill-formed bytes beyond the byte limit", false,
       std::vector(illFormedCopies + 1, illFormedAtom), false},
      {"two-byte characters at the byte limit", false,
       std::vector(accentedCopies, accentedAtom), true},
      {"two-byte characters beyond the byte limit", false,
       std::vector(accentedCopies + 1, accentedAtom), false},
  };
  const std::int64_t start = polledCount();
  std::int64_t drags = 0;
  for (const AtomListCase& listCase : cases) {
    SCOPED_TRACE(listCase.name);
    SourceBehaviour behaviour;
    if (!listCase.asTypeList) behaviour.targetAtoms = listCase.atoms;
    SelectionSource source(behaviour);
    source.takeSelection();
    if (listCase.asTypeList) source.setTypeListAtoms(listCase.atoms);
    ASSERT_TRUE(countBecomes(start + ++drags));
    const DragReading reading = readDragServedBy(source);
    if (listCase.present) {
      const std::map<xcb_atom_t, std::string> namesOf = {
          {plain, "text/plain"},          {longAtom, longName},
          {controlAtom, controlName},     {shortEscapeAtom, shortEscapeName},
          {illFormedAtom, illFormedName}, {accentedAtom, accentedName}};
      ASSERT_TRUE(reading.types);
      ASSERT_EQ(reading.types->size(),
                std::min(listCase.atoms.size(), countLimit));
      EXPECT_EQ(reading.types->front(), namesOf.at(listCase.atoms.front()));
    } else {
      EXPECT_FALSE(reading.types);
    }
  }
}

// The bounds of a text/uri-list: 8 MiB, and 200,000 lines.
TEST_F(X11Binding, UriListsBeyondTheirBoundsAreAbsent) {
  const std::string shortLine = "file:///a\r\n";
  const std::string longLine = "file:///" + std::string(1014, 'l') + "\r\n";
  const std::size_t byteLimit = std::size_t{8} << 20;
  const std::size_t lineLimit = 200000;
  auto repeated = [](const std::string& line, std::size_t times) {
    std::string text;
    text.reserve(line.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += line;
    return text;
  };
  // Over INCR in chunks of this many bytes, or in one property.
  const std::size_t chunk = 256 * 1024;
  const std::size_t onePropertyOnly = 0;
  struct UriListCase {
    const char* name;
    std::string uriList;
    std::optional<std::size_t> paths;
    std::size_t incrChunk;
  };
  const UriListCase cases[] = {
      {"lines at the limit", repeated(shortLine, lineLimit), lineLimit, chunk},
      {"lines beyond the limit", repeated(shortLine, lineLimit + 1),
       std::nullopt, chunk},
      {"lines at the limit, the last without a line feed",
       repeated(shortLine, lineLimit - 1) + "file:///a", lineLimit, chunk},
      {"lines beyond the limit, the last without a line feed",
       repeated(shortLine, lineLimit) + "file:///a", std::nullopt, chunk},
      {"bytes at the limit", repeated(longLine, byteLimit / longLine.size()),
       byteLimit / longLine.size(), chunk},
      {"bytes beyond the limit",
       repeated(longLine, byteLimit / longLine.size()) + "\n", std::nullopt,
       chunk},
      {"bytes at the limit, in one property",
       repeated(longLine, byteLimit / longLine.size()),
       byteLimit / longLine.size(), onePropertyOnly},
      {"bytes beyond the limit, in one property",
       repeated(longLine, byteLimit / longLine.size()) + "\n", std::nullopt,
       onePropertyOnly},
  };
  const std::int64_t start = polledCount();
  std::int64_t drags = 0;
  for (const UriListCase& listCase : cases) {
    SCOPED_TRACE(listCase.name);
    SourceBehaviour behaviour =
        answering(Types{"text/uri-list"}, listCase.uriList);
    behaviour.incrChunk = listCase.incrChunk;
    SelectionSource source(behaviour);
    source.takeSelection();
    ASSERT_TRUE(countBecomes(start + ++drags));
    const DragReading reading = readDragServedBy(source);
    EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
    if (listCase.paths) {
      ASSERT_TRUE(reading.paths);
      EXPECT_EQ(reading.paths->size(), *listCase.paths);
    } else {
      EXPECT_FALSE(reading.paths);
    }
  }
}

TEST_F(X11Binding, AtomsWithoutANameAreLeftOut) {
  std::vector<xcb_atom_t> atoms{internAtom(client, "text/plain")};
  for (std::size_t i = 0; i < 5000; ++i) atoms.push_back(unnamedAtom(i));
  atoms.push_back(internAtom(client, "text/uri-list"));
  SourceBehaviour behaviour;
  behaviour.targetAtoms = atoms;
  SelectionSource source(behaviour);
  const std::int64_t start = polledCount();
  source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/plain", "text/uri-list"}));

  // The errors of the unnamed ones do not disturb the next drag.
  SelectionSource next(answering(Types{"text/plain"}, "file:///tmp/next\r\n"));
  next.takeSelection();
  ASSERT_TRUE(countBecomes(start + 2));
  const DragReading current = readDragServedBy(next);
  EXPECT_EQ(current.types, (Types{"text/plain"}));
  EXPECT_EQ(current.paths, (Types{"/tmp/next"}));
}

// Qt serves a drag only to requests stamped with the time of its latest
// XdndPosition, or with CurrentTime while the pointer is over no XdndAware
// window; a refused text/uri-list is asked for again.
TEST_F(X11Binding, RefusedUriListIsAskedForAgainAtCurrentTime) {
  SourceBehaviour behaviour = answering(std::nullopt, "file:///tmp/now\r\n");
  behaviour.uriListOnlyAt = XCB_CURRENT_TIME;
  SelectionSource source(behaviour);
  const std::int64_t start = polledCount();
  const xcb_timestamp_t owned = source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  const DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.paths, (Types{"/tmp/now"}));
  const xcb_atom_t uriList = internAtom(client, "text/uri-list");
  std::vector<xcb_timestamp_t> times;
  for (const auto& request : source.requests)
    if (request.target == uriList) times.push_back(request.time);
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times.front(), owned);
  EXPECT_EQ(times.back(), XCB_CURRENT_TIME);
}

#ifndef X11_POINTER_QUERY_ONLY
// The input times a refused request is asked again with are the drag's
// own: from the selection time on. A source that serves only at an earlier
// one (as Qt serves an earlier drop's data at that drop's time) is never
// asked with it.
TEST_F(X11Binding, RefusedUriListIsAskedForAgainAtTheLatestMotionOfTheDrag) {
  for (const bool motionAfterOwnership : {true, false}) {
    SCOPED_TRACE(motionAfterOwnership ? "moved after taking the selection"
                                      : "moved before taking the selection");
    SourceBehaviour behaviour =
        answering(std::nullopt, "file:///tmp/moving\r\n");
    behaviour.uriListOnlyAtLatestMotion = true;
    SelectionSource source(behaviour);
    ASSERT_TRUE(xdotool("mousedown 1"));
    ASSERT_TRUE(buttonsBecome(1));
    const std::int64_t start = polledCount();
    xcb_timestamp_t owned = 0;
    if (motionAfterOwnership) owned = source.takeSelection();
    // Relative motions, as a mouse makes them, bring raw motion events.
    ASSERT_TRUE(xdotool("mousemove_relative 7 5 mousemove_relative 3 4"));
    if (!motionAfterOwnership) {
      std::this_thread::sleep_for(20ms);  // a later server time
      owned = source.takeSelection();
    }
    ASSERT_TRUE(countBecomes(start + 1));
    source.handleArrived();
    ASSERT_NE(source.latestMotion, XCB_CURRENT_TIME);
    const DragReading reading = readDragServedBy(source);
    if (motionAfterOwnership) {
      EXPECT_EQ(reading.paths, (Types{"/tmp/moving"}));
    } else {
      EXPECT_EQ(reading.paths, std::nullopt);
    }
    for (const auto& request : source.requests) {
      if (request.time != XCB_CURRENT_TIME) {
        EXPECT_GE(static_cast<std::int32_t>(request.time - owned), 0);
      }
    }
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(buttonsBecome(0));
  }
}
#endif

TEST_F(X11Binding, XdndTypeListIsTakenOnlyWhenSetForThisDrag) {
  const std::vector<std::string> firstTypes{
      "text/uri-list", "text/plain", "image/png", "application/x-qt-image",
      "text/html"};
  const std::vector<std::string> laterTypes{
      "text/plain", "text/html", "text/x-moz-url", "application/x-color"};
  // Refuses TARGETS, as Qt does.
  SelectionSource source(answering(std::nullopt, "file:///tmp/qt\r\n"));
  const std::int64_t start = polledCount();

  source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 1));
  source.setTypeList(firstTypes);
  DragReading reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, firstTypes);
  EXPECT_EQ(reading.paths, (Types{"/tmp/qt"}));

  // A drag of three types or fewer leaves the last list in place: the
  // types are what the source served.
  source.takeSelection();
  ASSERT_TRUE(countBecomes(start + 2));
  reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, (Types{"text/uri-list"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/qt"}));

  source.takeSelection();
  source.setTypeList(laterTypes);
  ASSERT_TRUE(countBecomes(start + 3));
  reading = readDragServedBy(source);
  EXPECT_EQ(reading.types, laterTypes);
}

// A source that refuses TARGETS and sets no XdndTypeList names its types
// nowhere readable: the types are the ones it proved it serves, and the
// list it served for them is the one the URLs come from, asked for once.
TEST_F(X11Binding, UnnamedTypesAreTheOnesTheSourceServed) {
  struct Case {
    const char* name;
    std::optional<std::string> uriList;
    Types types;
    std::optional<Types> paths;
  };
  const Case cases[] = {
      {"list served",
       "file:///tmp/served\r\n",
       {"text/uri-list"},
       Types{"/tmp/served"}},
      {"empty list served", "", {"text/uri-list"}, Types{}},
      {"list refused", std::nullopt, {}, std::nullopt},
  };
  const xcb_atom_t uriList = internAtom(client, "text/uri-list");
  const std::int64_t start = polledCount();
  std::int64_t drags = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionSource source(answering(std::nullopt, c.uriList));
    source.takeSelection();
    ASSERT_TRUE(countBecomes(start + ++drags));
    const DragReading reading = readDragServedBy(source);
    EXPECT_EQ(reading.types, c.types);
    EXPECT_EQ(reading.paths, c.paths);
    if (c.uriList) {
      EXPECT_EQ(std::count_if(source.requests.begin(), source.requests.end(),
                              [&](const auto& request) {
                                return request.target == uriList;
                              }),
                1);
    }
  }
}

#ifndef X11_POINTER_QUERY_ONLY
// With raw button events, an idle poll reads only what the server has
// already sent: it answers even while the server does not.
TEST_F(X11Binding, IdlePollNeedsNoAnswerFromTheServer) {
  ASSERT_TRUE(buttonsBecome(0));
  const std::int64_t count = polledCount();
  signalXvfb(SIGSTOP);
  auto poll = std::async(std::launch::async, [] {
    const std::uint64_t buttons = pressedMouseButtons();
    return std::pair(buttons, changeCount(dragPasteboard()));
  });
  const bool answered = poll.wait_for(10s) == std::future_status::ready;
  signalXvfb(SIGCONT);  // lets a poll that waits for the server end
  ASSERT_TRUE(answered);
  EXPECT_EQ(poll.get(), std::pair(std::uint64_t{0}, count));
}
#endif

#ifndef X11_POINTER_QUERY_ONLY
// A change of the pointer mapping makes the next polls ask the server, and
// a server that stops answering then holds up one poll a little, not all.
TEST_F(X11Binding, PollsGoOnWhenTheServerStopsAfterAMappingChange) {
  ASSERT_TRUE(buttonsBecome(0));
  ASSERT_TRUE(setPointerMapping(client, pointerMapping(client)));
  std::this_thread::sleep_for(200ms);  // the notification reaches us
  signalXvfb(SIGSTOP);
  auto polls = std::async(std::launch::async, [] {
    std::uint64_t buttons = 0;
    for (int i = 0; i < 20; ++i) buttons |= pressedMouseButtons();
    return buttons;
  });
  const bool answered = polls.wait_for(10s) == std::future_status::ready;
  signalXvfb(SIGCONT);
  ASSERT_TRUE(answered);
  EXPECT_EQ(polls.get(), 0u);
  EXPECT_TRUE(buttonsBecome(0));
}
#endif

TEST_F(X11Binding, ReconnectionSeedsTheButtonsAndKeepsTheCount) {
  const std::int64_t before = polledCount();
  const int display = xvfbDisplay();
  xcb_disconnect(client);
  client = nullptr;
  stopXvfb();
  EXPECT_EQ(pressedMouseButtons(), 0u);  // the loss is seen here
  EXPECT_EQ(changeCount(dragPasteboard()), before);
  EXPECT_FALSE(pasteboardTypes(dragPasteboard()));
  EXPECT_FALSE(readFileUrls(dragPasteboard()));

  ASSERT_TRUE(startXvfb(display));
  // Held before the binding is back: only its first query can see it.
  ASSERT_TRUE(xdotool("mousedown 1"));
  EXPECT_TRUE(buttonsBecome(1));
  EXPECT_EQ(changeCount(dragPasteboard()), before);
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(buttonsBecome(0));
  EXPECT_EQ(polledCount(), before);

  SelectionSource source(answering(Types{"text/plain"}, std::nullopt));
  source.takeSelection();
  EXPECT_TRUE(countBecomes(before + 1));
  client = xcb_connect(nullptr, nullptr);
}

// A new server names its windows and atoms afresh: what the binding learnt
// of the old one's (the owners it watched, the atom names it cached) must
// not describe the new one's windows and atoms of the same ids.
TEST_F(X11Binding, ReconnectionForgetsTheOldServersWindowsAndAtomNames) {
  const Types oldTypes{"application/x-old-a", "application/x-old-b",
                       "application/x-old-c", "application/x-old-d"};
  const Types newTypes{"application/x-new-a", "application/x-new-b",
                       "application/x-new-c", "application/x-new-d"};
  // Ids well beyond those a fresh server hands out at first.
  std::vector<std::string> oldFillers;
  for (int i = 0; i < 1000; ++i)
    oldFillers.push_back("application/x-old-filler-" + std::to_string(i));
  internAtoms(client, oldFillers);
  const std::vector<xcb_atom_t> oldAtoms = internAtoms(client, oldTypes);
  const std::int64_t before = polledCount();
  // Refuses TARGETS and sets its type list, as Qt does.
  auto oldSource = std::make_unique<SelectionSource>(
      answering(std::nullopt, "file:///tmp/old\r\n"));
  oldSource->takeSelection();
  oldSource->setTypeList(oldTypes);
  ASSERT_TRUE(countBecomes(before + 1));
  ASSERT_EQ(readDragServedBy(*oldSource).types, oldTypes);
  const xcb_window_t oldWindow = oldSource->window;

  const int display = xvfbDisplay();
  xcb_disconnect(client);
  client = nullptr;
  stopXvfb();  // the old source's window still lives when the server goes
  pressedMouseButtons();
  ASSERT_TRUE(startXvfb(display));
  // The binding is back once it sees a button.
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
  client = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(client), 0);
  // A new client whose window has the old owner's id...
  std::vector<std::unique_ptr<SelectionSource>> others;
  std::unique_ptr<SelectionSource> newSource;
  for (int i = 0; i < 16 && !newSource; ++i) {
    auto source = std::make_unique<SelectionSource>(
        answering(std::nullopt, "file:///tmp/new\r\n"));
    if (source->window == oldWindow) {
      newSource = std::move(source);
    } else {
      others.push_back(std::move(source));
    }
  }
  ASSERT_TRUE(newSource) << "no window of the old owner's id";
  // ...and type names whose atoms have the old types' ids.
  std::vector<std::string> fillers;
  for (xcb_atom_t next = internAtom(client, "application/x-filler");
       next + 1 < oldAtoms.front(); ++next) {
    fillers.push_back("application/x-filler-" + std::to_string(next));
  }
  internAtoms(client, fillers);
  ASSERT_EQ(internAtoms(client, newTypes), oldAtoms);

  newSource->takeSelection();
  newSource->setTypeList(newTypes);
  ASSERT_TRUE(countBecomes(before + 2));
  const DragReading reading = readDragServedBy(*newSource);
  EXPECT_EQ(reading.types, newTypes);
  EXPECT_EQ(reading.paths, (Types{"/tmp/new"}));
}

// While the primary button is held, the sleep asks a new owner for its
// types and its files the moment it takes the selection, both at once, and
// ends there, however long its interval. The poll after it reads what they
// brought and asks nothing itself. An owner replaced before that poll costs
// only those two requests, and the one after it is read whole, though it
// took the selection with the same time stamp (within the same
// millisecond).
TEST_F(X11Binding, TheSleepAsksANewOwnerAtOnceWhileTheButtonIsHeld) {
  const xcb_atom_t targets = internAtom(client, "TARGETS");
  const xcb_atom_t uriList = internAtom(client, "text/uri-list");
  const auto asked = [](const SelectionSource& source) {
    std::vector<std::pair<xcb_atom_t, xcb_timestamp_t>> requests;
    for (const auto& request : source.requests)
      requests.emplace_back(request.target, request.time);
    return requests;
  };
  using Asked = std::vector<std::pair<xcb_atom_t, xcb_timestamp_t>>;
  // A sleep far longer than the test takes, during which source takes the
  // selection.
  const auto takenDuringSleep = [](SelectionSource& source) {
    std::thread sleeper([] { sleepForTimeInterval(10); });
    const xcb_timestamp_t time = source.takeSelection();
    sleeper.join();
    return time;
  };
  // A press that a poll saw begin, as the core's idle polls see each.
  ASSERT_TRUE(buttonsBecome(0));
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  const std::int64_t start = polledCount();

  SourceBehaviour holding = answering(
      Types{"text/uri-list", "application/x-first"}, "file:///tmp/first\r\n");
  holding.holdRequests = true;
  SelectionSource first(holding);
  const xcb_timestamp_t firstTime = takenDuringSleep(first);
  const auto askedTimes = [](SelectionSource& source, std::size_t count) {
    return eventually([&] {
      source.handleArrived();
      return source.requests.size() >= count;
    });
  };
  ASSERT_TRUE(askedTimes(first, 2));
  EXPECT_EQ(asked(first), (Asked{{targets, firstTime}, {uriList, firstTime}}));

  SelectionSource second(
      answering(Types{"text/uri-list", "application/x-second"},
                "file:///tmp/second\r\n"));
  const xcb_timestamp_t replacedAt = firstTime;
  second.takeSelectionAt(replacedAt);
  ASSERT_TRUE(countBecomes(start + 2));
  DragReading reading = readDragServedBy(second);
  EXPECT_EQ(reading.types, (Types{"text/uri-list", "application/x-second"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/second"}));

  // The next press: its early requests are answered before the poll, which
  // reads without asking (nobody would answer it now).
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(buttonsBecome(1));
  const xcb_timestamp_t againAt = takenDuringSleep(second);
  ASSERT_TRUE(askedTimes(second, 4));
  ASSERT_TRUE(countBecomes(start + 3));
  reading = readDrag();
  EXPECT_EQ(reading.types, (Types{"text/uri-list", "application/x-second"}));
  EXPECT_EQ(reading.paths, (Types{"/tmp/second"}));
  second.handleArrived();
  first.handleArrived();
  EXPECT_EQ(asked(second), (Asked{{targets, replacedAt},
                                  {uriList, replacedAt},
                                  {targets, againAt},
                                  {uriList, againAt}}));
  EXPECT_EQ(first.requests.size(), 2u);
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(buttonsBecome(0));
}

void ignoreInterrupt(int) {}

TEST_F(X11Binding, SleepLastsItsWholeIntervalThroughSignalsAndEvents) {
  struct sigaction action {};
  action.sa_handler = ignoreInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  const std::int64_t count = polledCount();
  SelectionSource source({});
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] {
    sleepForTimeInterval(0.3);
    done = true;
  });
  source.takeSelection();  // an event for the sleep to take
  while (!done) {
    pthread_kill(sleeper.native_handle(), SIGUSR2);
    std::this_thread::sleep_for(5ms);
  }
  sleeper.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(changeCount(dragPasteboard()), count + 1);
}

}  // namespace

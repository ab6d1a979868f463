// The mouse buttons: raw presses and releases through XInput 2.1 when the
// server has it (or a pointer query on every call without it, or in a build
// with X11_POINTER_QUERY_ONLY), the pointer mapping, and the pointer query
// made while a button is believed held. Each change of the primary button
// is queued with the change count at that moment, so that no press slips
// between two polls. How and at what cost: doc/linux-x11.md, "Buttons".
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a poll waits for the answer to a pointer query.
constexpr double pointerReplyWait = 0.1;
// How many server times of recent presses and motions are kept.
constexpr std::size_t inputTimeCount = 32;
// How many changes of the primary button wait to be reported: beyond them a
// client clicking faster than the polls costs its oldest clicks.
constexpr std::size_t primaryChangeLimit = 16;

// A change of the primary button seen in the raw events, and the change
// count when it came.
struct PrimaryChange {
  bool pressed = false;
  std::int64_t changeCount = 0;
};

// What is known of the buttons on the current connection.
struct ButtonState {
  bool rawButtonEvents = false;
  std::uint8_t inputOpcode = 0;
  bool rawTouches = false;  // raw touch begins are selected
  std::vector<std::uint8_t> pointerMapping;
  bool mappingRequested = false;  // a pointer mapping request is unanswered
  unsigned int mappingSequence = 0;
  bool believedPressed = false;
  std::uint64_t lastButtons = 0;  // the mask of the last answered query
  // A ring of the server times of the latest raw presses and motions.
  xcb_timestamp_t inputTimes[inputTimeCount] = {};
  std::size_t inputTimesKept = 0;
  std::size_t nextInputTime = 0;
  // Presses of physical buttons that map to the primary one, less their
  // releases, as the raw events tell.
  unsigned primaryPresses = 0;
  // Changes of the primary button not yet reported, oldest first; each
  // differs from the one before it.
  std::deque<PrimaryChange> primaryChanges;
  bool reportedPrimary = false;  // bit 0 of the last mask answered
};
ButtonState state;

// The pointer query in flight, kept over a new connection: a query number
// of the old connection is one the new one has answered by its first query,
// or one XCB takes as long past, so that query finds it answered (with no
// reply) and asks afresh.
struct PointerQuery {
  bool outstanding = false;  // a pointer query is unanswered
  unsigned int sequence = 0;
};
PointerQuery pointerQuery;

void takePointerMapping(const xcb_get_pointer_mapping_reply_t* reply) {
  const std::uint8_t* map = xcb_get_pointer_mapping_map(reply);
  state.pointerMapping.assign(map,
                              map + xcb_get_pointer_mapping_map_length(reply));
}

#ifndef X11_POINTER_QUERY_ONLY
void fetchPointerMapping() {
  state.pointerMapping.clear();
  const auto reply = replyTo(xcb_get_pointer_mapping_reply,
                             xcb_get_pointer_mapping(display.connection));
  if (reply) takePointerMapping(reply.get());
}
#endif

// Takes the answer to a mapping request sent by noteMapping(), if it has
// come; never waits.
void takeArrivedMapping() {
  Reply<xcb_get_pointer_mapping_reply_t> mapping;
  if (!state.mappingRequested || !replyArrived(state.mappingSequence, &mapping))
    return;
  state.mappingRequested = false;
  if (mapping) takePointerMapping(mapping.get());
}

#ifndef X11_POINTER_QUERY_ONLY
// The XInput event mask is a little-endian bit array of event types.
struct RawInputMask {
  xcb_input_event_mask_t header{XCB_INPUT_DEVICE_ALL_MASTER, 1};
  std::uint8_t bits[4] = {};
};

RawInputMask rawInputMask(bool withTouches, bool withMotion) {
  RawInputMask mask;
  auto select = [&](unsigned eventType) {
    mask.bits[eventType / 8] |=
        static_cast<std::uint8_t>(1u << (eventType % 8));
  };
  select(XCB_INPUT_RAW_BUTTON_PRESS);
  select(XCB_INPUT_RAW_BUTTON_RELEASE);
  if (withTouches) select(XCB_INPUT_RAW_TOUCH_BEGIN);
  if (withMotion) select(XCB_INPUT_RAW_MOTION);
  return mask;
}

bool selectRawInput(bool withTouches) {
  RawInputMask mask = rawInputMask(withTouches, false);
  return requestSucceeded(xcb_input_xi_select_events_checked(
      display.connection, display.rootWindow, 1, &mask.header));
}
#endif

// Raw motions are selected while a button is believed held, and only then.
void believePressed(bool pressed) {
  if (pressed == state.believedPressed) return;
  state.believedPressed = pressed;
#ifndef X11_POINTER_QUERY_ONLY
  if (!state.rawButtonEvents) return;
  RawInputMask mask = rawInputMask(state.rawTouches, pressed);
  xcb_input_xi_select_events(display.connection, display.rootWindow, 1,
                             &mask.header);
  flushIfWritable();
#endif
}

void noteInputTime(xcb_timestamp_t time) {
  state.inputTimes[state.nextInputTime] = time;
  state.nextInputTime = (state.nextInputTime + 1) % inputTimeCount;
  state.inputTimesKept = std::min(state.inputTimesKept + 1, inputTimeCount);
}

void listenForRawButtons() {
#ifndef X11_POINTER_QUERY_ONLY
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(display.connection, &xcb_input_id);
  if (extension == nullptr || extension->present == 0) return;
  const auto version =
      replyTo(xcb_input_xi_query_version_reply,
              xcb_input_xi_query_version(display.connection, 2, 2));
  if (!version) return;
  const unsigned major = version->major_version;
  const unsigned minor = version->minor_version;
  // Before 2.1 raw events stop while another client holds a grab.
  if (major < 2 || (major == 2 && minor < 1)) return;
  const bool touches = major > 2 || minor >= 2;
  state.rawTouches = touches && selectRawInput(true);
  if (!state.rawTouches && !selectRawInput(false)) return;
  state.inputOpcode = extension->major_opcode;
  state.rawButtonEvents = true;
  fetchPointerMapping();
#endif
}

std::uint64_t buttonsOf(const xcb_query_pointer_reply_t* reply) {
  if (reply == nullptr) return 0;
  std::uint64_t buttons = 0;
  if ((reply->mask & XCB_BUTTON_MASK_1) != 0) buttons |= 1;
  if ((reply->mask & XCB_BUTTON_MASK_3) != 0) buttons |= 2;
  if ((reply->mask & XCB_BUTTON_MASK_2) != 0) buttons |= 4;
  return buttons;
}

// Takes the answer to the pointer query in flight if it has come. False
// when it has not (it stays outstanding).
bool pointerReplyArrived(std::uint64_t* buttons) {
  Reply<xcb_query_pointer_reply_t> pointer;
  if (!replyArrived(pointerQuery.sequence, &pointer)) return false;
  pointerQuery.outstanding = false;
  *buttons = buttonsOf(pointer.get());
  return true;
}

// The buttons held, as the server last told: a query still unanswered from
// an earlier call is only looked at, not waited for, and no second one is
// sent meanwhile. A new query waits pointerReplyWait at most.
std::uint64_t queryButtons() {
  if (pointerQuery.outstanding && !pointerReplyArrived(&state.lastButtons))
    return state.lastButtons;
  pointerQuery.sequence =
      xcb_query_pointer(display.connection, display.rootWindow).sequence;
  pointerQuery.outstanding = true;
  const double deadline = monotonicSeconds() + pointerReplyWait;
  while (waitForInput(deadline) && !pointerReplyArrived(&state.lastButtons)) {
  }
  return state.lastButtons;
}

std::uint32_t logicalButton(std::uint32_t physicalButton) {
  if (physicalButton == 0) return 0;
  if (physicalButton <= state.pointerMapping.size())
    return state.pointerMapping[physicalButton - 1];
  return physicalButton;
}

bool reportedButton(std::uint32_t physicalButton) {
  const std::uint32_t logical = logicalButton(physicalButton);
  return logical >= 1 && logical <= 3;
}

void queuePrimaryChange(bool pressed) {
  if (state.primaryChanges.size() >= primaryChangeLimit) {
    // The oldest click goes; the changes left still alternate.
    state.primaryChanges.erase(state.primaryChanges.begin(),
                               state.primaryChanges.begin() + 2);
  }
  state.primaryChanges.push_back({pressed, ownerships.count});
}

void notePrimaryPress() {
  if (state.primaryPresses++ == 0) queuePrimaryChange(true);
}

void notePrimaryReleaseEvent() {
  if (state.primaryPresses == 0) return;  // pressed before it was watched
  if (--state.primaryPresses == 0) {
    queuePrimaryChange(false);
    notePrimaryRelease();
  }
}

// The buttons of a state already ended by a later change: the primary as
// queued, the others as last known; with the count at that change.
ButtonReport reportEndedChange() {
  const PrimaryChange change = state.primaryChanges.front();
  state.primaryChanges.pop_front();
  state.reportedPrimary = change.pressed;
  return {(state.lastButtons & ~std::uint64_t{1}) | (change.pressed ? 1 : 0),
          state.primaryChanges.front().changeCount};
}

// Drops the queued changes to the state already reported; true when one
// that a later change has ended is left to report.
bool endedChangeQueued() {
  while (!state.primaryChanges.empty() &&
         state.primaryChanges.front().pressed == state.reportedPrimary) {
    state.primaryChanges.pop_front();
  }
  return state.primaryChanges.size() >= 2;
}

// The live answer, reconciled with the one change still queued, if any: a
// press that the answer no longer shows is reported all the same, once.
std::uint64_t reportLive(std::uint64_t buttons) {
  const bool livePrimary = (buttons & 1) != 0;
  if (!state.primaryChanges.empty()) {
    const bool queued = state.primaryChanges.front().pressed;
    state.primaryChanges.clear();
    if (queued != livePrimary) {
      state.reportedPrimary = queued;
      return (buttons & ~std::uint64_t{1}) | (queued ? 1 : 0);
    }
  }
  state.reportedPrimary = livePrimary;
  // The count of presses follows the server where the raw events missed
  // some (a press before they were selected, a device gone).
  if (!livePrimary) state.primaryPresses = 0;
  if (livePrimary && state.primaryPresses == 0) state.primaryPresses = 1;
  return buttons;
}

}  // namespace

void setUpButtons() {
  listenForRawButtons();
  // Raw events are selected first, so a press is either seen by this query
  // or reported by an event after it.
  if (state.rawButtonEvents) {
    const std::uint64_t buttons = queryButtons();
    if ((buttons & 1) != 0) state.primaryPresses = 1;
    believePressed(buttons != 0);
  }
}

void forgetButtons() { state = {}; }

ButtonReport pollButtons() {
  takeArrivedMapping();
  if (state.rawButtonEvents) {
    takeEventsOfThisPoll();
    if (!connectionUsable()) return {};
    if (endedChangeQueued()) return reportEndedChange();
    if (!state.believedPressed) return {reportLive(0), std::nullopt};
  }
  const std::uint64_t buttons = queryButtons();
  noteSocketRead();
  if (!connectionUsable()) return {};
  // The events that came with the answer (motions, so that none piles up
  // while a drag goes on, and changes the answer may already show).
  takeEventsOfThisPoll();
  if (!connectionUsable()) return {};
  if (endedChangeQueued()) return reportEndedChange();
  if (buttons == 0) believePressed(false);
  return {reportLive(buttons), std::nullopt};
}

bool primaryReleaseQueued() {
  for (const PrimaryChange& change : state.primaryChanges) {
    if (!change.pressed) return true;
  }
  return false;
}

bool primaryHeldOrQueued() {
  if (!state.rawButtonEvents) return state.reportedPrimary;
  return state.primaryPresses > 0 ||
         std::any_of(
             state.primaryChanges.begin(), state.primaryChanges.end(),
             [](const PrimaryChange& change) { return change.pressed; });
}

void noteRawInput(const xcb_generic_event_t* event) {
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (!state.rawButtonEvents || generic->extension != state.inputOpcode) return;
  // Raw presses, touch begins and motions share one layout.
  const auto* raw =
      reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
  switch (generic->event_type) {
    case XCB_INPUT_RAW_BUTTON_PRESS:
      noteInputTime(raw->time);
      if (logicalButton(raw->detail) == 1) notePrimaryPress();
      if (reportedButton(raw->detail)) believePressed(true);
      break;
    case XCB_INPUT_RAW_BUTTON_RELEASE:
      if (logicalButton(raw->detail) == 1) notePrimaryReleaseEvent();
      break;
    case XCB_INPUT_RAW_TOUCH_BEGIN:
      noteInputTime(raw->time);
      believePressed(true);
      break;
    case XCB_INPUT_RAW_MOTION:
      noteInputTime(raw->time);
      break;
    default:
      break;
  }
}

void noteMapping(const xcb_mapping_notify_event_t* event) {
  if (!state.rawButtonEvents || event->request != XCB_MAPPING_POINTER) return;
  if (!state.mappingRequested) {
    state.mappingSequence =
        xcb_get_pointer_mapping(display.connection).sequence;
    state.mappingRequested = true;
    flushIfWritable();
  }
  believePressed(true);  // what is held may mean another button now
}

std::vector<xcb_timestamp_t> recentInputTimes() {
  std::vector<xcb_timestamp_t> times;
  times.reserve(state.inputTimesKept);
  for (std::size_t i = 1; i <= state.inputTimesKept; ++i) {
    times.push_back(
        state.inputTimes[(state.nextInputTime + inputTimeCount - i) %
                         inputTimeCount]);
  }
  return times;
}

}  // namespace x11

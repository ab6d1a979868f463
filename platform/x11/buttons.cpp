// The mouse buttons: raw presses and releases through XInput 2.1 when the
// server has it (or a pointer query on every call without it, or in a build
// with X11_POINTER_QUERY_ONLY), the pointer mapping, and the pointer query
// made while a button is believed held. The primary button's changes feed
// its history (button_history.h), with the change count at each, so that
// no press slips between two polls. How and at what cost: doc/linux-x11.md,
// "Buttons".
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/x11/button_history.h"
#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a poll waits for the answer to a pointer query.
constexpr double pointerReplyWait = 0.1;
// How many server times of recent presses and motions are kept.
constexpr std::size_t inputTimeCount = 32;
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
  // The primary button's states since the last poll, as the raw events
  // tell, or the query without them.
  ButtonHistory history;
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
bool pointerReplyArrived() {
  Reply<xcb_query_pointer_reply_t> pointer;
  if (!replyArrived(pointerQuery.sequence, &pointer)) return false;
  pointerQuery.outstanding = false;
  state.lastButtons = buttonsOf(pointer.get());
  return true;
}

// The buttons held, as the server tells in this call: a query still
// unanswered from an earlier call is only looked at, not waited for, and no
// second one is sent meanwhile. A new query waits pointerReplyWait at most.
// std::nullopt when no answer came (state.lastButtons holds the last one).
std::optional<std::uint64_t> queryButtons() {
  if (pointerQuery.outstanding && !pointerReplyArrived()) return std::nullopt;
  pointerQuery.sequence =
      xcb_query_pointer(display.connection, display.rootWindow).sequence;
  pointerQuery.outstanding = true;
  const double deadline = monotonicSeconds() + pointerReplyWait;
  while (waitForInput(deadline)) {
    if (pointerReplyArrived()) return state.lastButtons;
  }
  return std::nullopt;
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

void notePrimaryPress() { pressPrimary(state.history, ownerships.count); }

void notePrimaryReleaseEvent() {
  if (releasePrimary(state.history, ownerships.count)) notePrimaryRelease();
}

// The mask of a state reported: the primary as the history says, the other
// buttons as last known.
ButtonReport reportState(const StateReport& reported, std::uint64_t others) {
  return {(others & ~std::uint64_t{1}) | (reported.pressed ? 1 : 0)};
}

}  // namespace

void setUpButtons() {
  listenForRawButtons();
  // Raw events are selected first, so a press is either seen by this query
  // or reported by an event after it.
  bool primaryHeld = false;
  if (state.rawButtonEvents) {
    const std::uint64_t buttons = queryButtons().value_or(0);
    primaryHeld = (buttons & 1) != 0;
    believePressed(buttons != 0);
  }
  // Without raw events the server's answer is all there is.
  startHistory(state.history, state.rawButtonEvents
                                  ? std::optional<bool>(primaryHeld)
                                  : std::nullopt);
}

void forgetButtons() { state = {}; }

ButtonReport pollButtons() {
  takeArrivedMapping();
  // Without XFixes the count moves only when a held poll asks for the
  // owner: a press may have had new contents that no count shows yet.
  state.history.dropsClicks = selection.watching;
  if (state.rawButtonEvents) {
    takeEventsOfThisPoll();
    if (!connectionUsable()) return {};
    if (endedStateDue(state.history)) {
      return reportState(
          reportNextState(state.history, std::nullopt, ownerships.count),
          state.lastButtons);
    }
    if (!state.believedPressed) {
      return reportState(
          reportNextState(state.history, false, ownerships.count), 0);
    }
  }
  const std::optional<std::uint64_t> buttons = queryButtons();
  noteSocketRead();
  if (!connectionUsable()) return {};
  // The events that came with the answer (motions, so that none piles up
  // while a drag goes on, and changes the answer may already show).
  takeEventsOfThisPoll();
  if (!connectionUsable()) return {};
  std::optional<bool> livePrimary;
  if (buttons) livePrimary = (*buttons & 1) != 0;
  const StateReport reported =
      reportNextState(state.history, livePrimary, ownerships.count);
  if (buttons && *buttons == 0 && !primaryHeldOrQueued(state.history))
    believePressed(false);
  return reportState(reported, state.lastButtons);
}

std::int64_t changeCountOfReportedState() {
  return countOfReportedState(state.history, ownerships.count);
}

bool primaryHeldOrQueued() { return primaryHeldOrQueued(state.history); }

bool primaryReleaseQueued() { return primaryReleaseQueued(state.history); }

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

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
// How long connecting waits for the pointer devices.
constexpr double devicesReplyWait = 2.0;
// How many physical buttons held at once are remembered with what they were
// pressed as.
constexpr std::size_t heldButtonLimit = 32;

// A slave pointer of the client pointer's master, and its own button map,
// which the server applies to its physical buttons before the core map.
struct SlavePointer {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> map;
};

// The devices whose raw events count: those of the master pointer that
// core requests of this client (the pointer query) answer for.
struct PointerDevices {
  std::uint16_t master = 0;  // 0: not known, every device counts
  std::vector<SlavePointer> slaves;
  // A hierarchy, device or device mapping change since they were read.
  bool stale = false;
  std::uint8_t mappingNotifyType = 0;  // XInput 1's DeviceMappingNotify
};

// A physical button held, and whether it was pressed as the primary one:
// its release counts as it, whatever maps changed meanwhile.
struct HeldButton {
  std::uint16_t device = 0;
  std::uint32_t button = 0;
  bool primary = false;
};
// What is known of the buttons on the current connection.
struct ButtonState {
  bool rawButtonEvents = false;
  std::uint8_t inputOpcode = 0;
  bool rawTouches = false;  // raw touch begins are selected
  std::vector<std::uint8_t> pointerMapping;
  PointerDevices devices;
  std::vector<HeldButton> heldButtons;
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
// come; never waits. True when it took one.
bool takeArrivedMapping() {
  Reply<xcb_get_pointer_mapping_reply_t> mapping;
  if (!state.mappingRequested || !replyArrived(state.mappingSequence, &mapping))
    return false;
  state.mappingRequested = false;
  if (mapping) takePointerMapping(mapping.get());
  return mapping != nullptr;
}

#ifndef X11_POINTER_QUERY_ONLY
// The XInput event mask is a little-endian bit array of event types.
struct RawInputMask {
  xcb_input_event_mask_t header{XCB_INPUT_DEVICE_ALL_MASTER, 1};
  std::uint8_t bits[4] = {};
};

void addEvent(RawInputMask& mask, unsigned eventType) {
  mask.bits[eventType / 8] |= static_cast<std::uint8_t>(1u << (eventType % 8));
}

RawInputMask rawInputMask(bool withTouches, bool withMotion) {
  RawInputMask mask;
  addEvent(mask, XCB_INPUT_RAW_BUTTON_PRESS);
  addEvent(mask, XCB_INPUT_RAW_BUTTON_RELEASE);
  if (withTouches) addEvent(mask, XCB_INPUT_RAW_TOUCH_BEGIN);
  if (withMotion) addEvent(mask, XCB_INPUT_RAW_MOTION);
  return mask;
}

bool selectRawInput(bool withTouches) {
  RawInputMask mask = rawInputMask(withTouches, false);
  return requestSucceeded(xcb_input_xi_select_events_checked(
      display.connection, display.rootWindow, 1, &mask.header));
}

// Hierarchy and device changes are told only to a selection for all
// devices.
void selectDeviceChanges() {
  RawInputMask mask;
  mask.header.deviceid = XCB_INPUT_DEVICE_ALL;
  addEvent(mask, XCB_INPUT_DEVICE_CHANGED);
  addEvent(mask, XCB_INPUT_HIERARCHY);
  xcb_input_xi_select_events(display.connection, display.rootWindow, 1,
                             &mask.header);
}

template <typename T>
Reply<T> answerTo(unsigned int sequence, double deadline) {
  Reply<T> reply;
  if (!awaitReply(sequence, deadline, &reply)) reply.reset();
  return reply;
}

// Reads the client pointer's slave pointers and their maps, and selects the
// mapping changes of every slave pointer (XInput 1 has no selection for
// all devices). Two round trips; what does not come by the deadline leaves
// the devices stale, and the ones known before in use.
void readPointerDevices(double deadline) {
  state.devices.stale = false;
  const unsigned int clientPointer =
      xcb_input_xi_get_client_pointer(display.connection, XCB_NONE).sequence;
  const unsigned int query =
      xcb_input_xi_query_device(display.connection, XCB_INPUT_DEVICE_ALL)
          .sequence;
  const auto pointer = answerTo<xcb_input_xi_get_client_pointer_reply_t>(
      clientPointer, deadline);
  const auto devices =
      answerTo<xcb_input_xi_query_device_reply_t>(query, deadline);
  if (!pointer || !devices) {
    state.devices.stale = true;
    return;
  }
  // Not chosen yet: the server takes its first master pointer.
  std::uint16_t master = pointer->set != 0 ? pointer->deviceid : 0;
  std::vector<std::uint16_t> slaves;
  std::vector<std::uint32_t> mappingClasses;
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get());
         it.rem > 0; xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t& info = *it.data;
      if (pass == 0) {
        if (master == 0 && info.type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER)
          master = info.deviceid;
        continue;
      }
      if (info.type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER) continue;
      // XInput 1 names devices in one byte.
      if (info.deviceid <= 0xff) {
        mappingClasses.push_back(std::uint32_t{info.deviceid} << 8 |
                                 state.devices.mappingNotifyType);
      }
      if (info.attachment == master) slaves.push_back(info.deviceid);
    }
  }
  xcb_input_select_extension_event(
      display.connection, display.rootWindow,
      static_cast<std::uint16_t>(mappingClasses.size()), mappingClasses.data());
  std::vector<unsigned int> mapRequests;
  for (const std::uint16_t slave : slaves) {
    mapRequests.push_back(slave <= 0xff ? xcb_input_get_device_button_mapping(
                                              display.connection,
                                              static_cast<std::uint8_t>(slave))
                                              .sequence
                                        : 0);
  }
  std::vector<SlavePointer> known;
  for (std::size_t i = 0; i < slaves.size(); ++i) {
    SlavePointer slave{slaves[i], {}};
    if (mapRequests[i] != 0) {
      const auto map = answerTo<xcb_input_get_device_button_mapping_reply_t>(
          mapRequests[i], deadline);
      if (map) {
        const std::uint8_t* bytes =
            xcb_input_get_device_button_mapping_map(map.get());
        slave.map.assign(bytes, bytes + map->map_size);
      } else if (!connectionUsable() || pastDeadline(deadline)) {
        state.devices.stale = true;
        return;
      }
    }
    known.push_back(std::move(slave));
  }
  state.devices.master = master;
  state.devices.slaves = std::move(known);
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
  state.devices.mappingNotifyType = static_cast<std::uint8_t>(
      extension->first_event + XCB_INPUT_DEVICE_MAPPING_NOTIFY);
  selectDeviceChanges();
  fetchPointerMapping();
  readPointerDevices(monotonicSeconds() + devicesReplyWait);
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

std::uint32_t mapped(const std::vector<std::uint8_t>& map,
                     std::uint32_t button) {
  if (button == 0) return 0;
  if (button <= map.size()) return map[button - 1];
  return button;
}

// The button a user sees: the device's own map, then the core one.
std::uint32_t logicalButton(std::uint16_t device,
                            std::uint32_t physicalButton) {
  std::uint32_t button = physicalButton;
  for (const SlavePointer& slave : state.devices.slaves) {
    if (slave.id == device) button = mapped(slave.map, button);
  }
  return mapped(state.pointerMapping, button);
}

// A raw event of a device that the core pointer follows.
bool ofClientPointer(const xcb_input_raw_button_press_event_t* raw) {
  return state.devices.master == 0 || raw->deviceid == state.devices.master;
}

// Whether a release is the primary button's: as its press was, when that
// was seen, else as the maps say now.
bool releasesPrimary(std::uint16_t device, std::uint32_t button) {
  auto& held = state.heldButtons;
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->device == device && it->button == button) {
      const bool primary = it->primary;
      held.erase(it);
      return primary;
    }
  }
  return logicalButton(device, button) == 1;
}

void noteHeldButton(std::uint16_t device, std::uint32_t button, bool primary) {
  auto& held = state.heldButtons;
  // Beyond the bound, the oldest release counts by the maps of its time.
  if (held.size() >= heldButtonLimit) held.erase(held.begin());
  held.push_back({device, button, primary});
}

// Read again at the next poll; meanwhile the polls query the pointer, whose
// answer holds where the raw events were read with the old maps.
void noteDevicesChanged() {
  state.devices.stale = true;
  believePressed(true);
}

// time: the raw press's, XCB_CURRENT_TIME when not known.
void notePrimaryPress(xcb_timestamp_t time) {
  pressPrimary(state.history, ownerships.count, time);
}

void notePrimaryReleaseEvent() {
  if (releasePrimary(state.history, ownerships.count)) notePrimaryRelease();
}

// New maps: a button held that now acts as the primary one, or no longer
// does, is pressed or released as such from now on.
void reinterpretHeldButtons() {
  for (HeldButton& held : state.heldButtons) {
    const bool primary = logicalButton(held.device, held.button) == 1;
    if (primary == held.primary) continue;
    held.primary = primary;
    if (primary) {
      notePrimaryPress(XCB_CURRENT_TIME);
    } else {
      notePrimaryReleaseEvent();
    }
  }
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
  bool newMaps = takeArrivedMapping();
#ifndef X11_POINTER_QUERY_ONLY
  if (state.devices.stale) {
    readPointerDevices(monotonicSeconds() + pointerReplyWait);
    if (!connectionUsable()) return {};
    newMaps = newMaps || !state.devices.stale;
  }
#endif
  if (newMaps) reinterpretHeldButtons();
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
  if (buttons && *buttons == 0) {
    // Nothing held, the server says: a button whose release never came (a
    // device gone) is forgotten.
    state.heldButtons.clear();
    if (!primaryHeldOrQueued(state.history)) believePressed(false);
  }
  return reportState(reported, state.lastButtons);
}

std::int64_t changeCountOfReportedState() {
  return countOfReportedState(state.history, ownerships.count);
}

void countForReportedState() {
  countForReportedState(state.history, ownerships.count);
}

xcb_timestamp_t pressTimeOfReportedState() {
  return pressTimeOfReportedState(state.history);
}

bool primaryHeldOrQueued() { return primaryHeldOrQueued(state.history); }

bool primaryReleaseQueued() { return primaryReleaseQueued(state.history); }

void noteRawInput(const xcb_generic_event_t* event) {
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (!state.rawButtonEvents || generic->extension != state.inputOpcode) return;
  // Raw presses, touch begins and motions share one layout.
  const auto* raw =
      reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
  if (generic->event_type == XCB_INPUT_HIERARCHY ||
      (generic->event_type == XCB_INPUT_DEVICE_CHANGED &&
       reinterpret_cast<const xcb_input_device_changed_event_t*>(event)
               ->reason == XCB_INPUT_CHANGE_REASON_DEVICE_CHANGE)) {
    noteDevicesChanged();
    return;
  }
  if (!ofClientPointer(raw)) return;
  switch (generic->event_type) {
    case XCB_INPUT_RAW_BUTTON_PRESS: {
      noteInputTime(raw->time);
      const std::uint32_t button = logicalButton(raw->sourceid, raw->detail);
      noteHeldButton(raw->sourceid, raw->detail, button == 1);
      if (button == 1) notePrimaryPress(raw->time);
      if (button >= 1 && button <= 3) believePressed(true);
      break;
    }
    case XCB_INPUT_RAW_BUTTON_RELEASE:
      if (releasesPrimary(raw->sourceid, raw->detail))
        notePrimaryReleaseEvent();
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

void noteDeviceMapping(const xcb_generic_event_t* event) {
  if (!state.rawButtonEvents ||
      (event->response_type & 0x7f) != state.devices.mappingNotifyType ||
      reinterpret_cast<const xcb_input_device_mapping_notify_event_t*>(event)
              ->request != XCB_MAPPING_POINTER) {
    return;
  }
  noteDevicesChanged();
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

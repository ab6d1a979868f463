// The mouse buttons. With XInput 2.1 or later the server pushes raw button
// presses of all master devices (delivered whatever grabs are active); a
// press of a physical button whose logical button (through the pointer
// mapping) is 1, 2 or 3, or a touch begin, makes the binding believe a button
// may be held. While nothing is believed held the answer is 0 with no round
// trip: the idle poll costs one non-blocking read, which also serves the
// change count. While something is believed held, every call queries the
// pointer, and a query that shows no button ends the belief, so a release is
// seen exactly as a query per poll would see it. The difference from a query
// per poll: a press is known when its event is read, that is by the first
// call after the server sent it; the mask is "as far as the server has told
// us". The state reported is always the core pointer's, so presses that the
// server emulates from touches count as the core pointer counts them (raw
// events flagged as pointer-emulated are not filtered out). One query seeds
// the belief on every connection. Without XInput 2.1 (or in a build with
// X11_POINTER_QUERY_ONLY defined) every call queries the pointer.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

bool rawButtonEvents = false;
std::uint8_t inputOpcode = 0;
std::vector<std::uint8_t> pointerMapping;
bool believedPressed = false;
bool socketReadThisPoll = false;

namespace {

void fetchPointerMapping() {
  pointerMapping.clear();
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_pointer_mapping_reply_t> reply(xcb_get_pointer_mapping_reply(
      connection, xcb_get_pointer_mapping(connection), &error));
  std::free(error);
  if (!reply) return;
  const std::uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
  pointerMapping.assign(map,
                        map + xcb_get_pointer_mapping_map_length(reply.get()));
}

#ifndef X11_POINTER_QUERY_ONLY
bool selectRawInput(bool withTouches) {
  // The XInput event mask is a little-endian bit array of event types.
  struct {
    xcb_input_event_mask_t header;
    std::uint8_t bits[4];
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, {}};
  auto select = [&](unsigned eventType) {
    mask.bits[eventType / 8] |=
        static_cast<std::uint8_t>(1u << (eventType % 8));
  };
  select(XCB_INPUT_RAW_BUTTON_PRESS);
  if (withTouches) select(XCB_INPUT_RAW_TOUCH_BEGIN);
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_input_xi_select_events_checked(connection, rootWindow, 1,
                                                     &mask.header));
  std::free(error);
  return error == nullptr;
}
#endif

void listenForRawButtons() {
#ifndef X11_POINTER_QUERY_ONLY
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection, &xcb_input_id);
  if (extension == nullptr || extension->present == 0) return;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(
          connection, xcb_input_xi_query_version(connection, 2, 2), &error));
  std::free(error);
  if (!version) return;
  const unsigned major = version->major_version;
  const unsigned minor = version->minor_version;
  // Before 2.1 raw events stop while another client holds a grab.
  if (major < 2 || (major == 2 && minor < 1)) return;
  const bool touches = major > 2 || minor >= 2;
  if (!(touches && selectRawInput(true)) && !selectRawInput(false)) return;
  inputOpcode = extension->major_opcode;
  rawButtonEvents = true;
  fetchPointerMapping();
#endif
}

std::uint64_t queryButtons() {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
      connection, xcb_query_pointer(connection, rootWindow), &error));
  std::free(error);
  if (!reply) return 0;
  std::uint64_t buttons = 0;
  if ((reply->mask & XCB_BUTTON_MASK_1) != 0) buttons |= 1;
  if ((reply->mask & XCB_BUTTON_MASK_3) != 0) buttons |= 2;
  if ((reply->mask & XCB_BUTTON_MASK_2) != 0) buttons |= 4;
  return buttons;
}

bool reportedButton(std::uint32_t physicalButton) {
  if (physicalButton == 0) return false;
  std::uint32_t logicalButton = physicalButton;
  if (physicalButton <= pointerMapping.size()) {
    logicalButton = pointerMapping[physicalButton - 1];
  }
  return logicalButton >= 1 && logicalButton <= 3;
}

}  // namespace

void setUpButtons() {
  listenForRawButtons();
  // Raw events are selected first, so a press is either seen by this query
  // or reported by an event after it.
  if (rawButtonEvents) believedPressed = queryButtons() != 0;
}

void forgetButtons() {
  rawButtonEvents = false;
  pointerMapping.clear();
  believedPressed = false;
  socketReadThisPoll = false;
}

std::uint64_t pollButtons() {
  socketReadThisPoll = true;
  if (rawButtonEvents && !believedPressed) {
    handleQueuedEvents(true);
    if (!connectionUsable() || !believedPressed) return 0;
  }
  const std::uint64_t buttons = queryButtons();
  if (!connectionUsable()) return 0;
  if (buttons == 0) believedPressed = false;
  return buttons;
}

bool takeSocketReadThisPoll() {
  const bool read = socketReadThisPoll;
  socketReadThisPoll = false;
  return read;
}

void noteRawInput(const xcb_generic_event_t* event) {
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (!rawButtonEvents || generic->extension != inputOpcode) return;
  if (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
    const auto* press =
        reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
    if (reportedButton(press->detail)) believedPressed = true;
  } else if (generic->event_type == XCB_INPUT_RAW_TOUCH_BEGIN) {
    believedPressed = true;
  }
}

void noteMapping(const xcb_mapping_notify_event_t* event) {
  if (rawButtonEvents && event->request == XCB_MAPPING_POINTER) {
    fetchPointerMapping();
    believedPressed = true;  // what is held may mean another button now
  }
}

}  // namespace x11

// The event dispatch: each event goes to the file whose state it changes.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

void noteProperty(const xcb_property_notify_event_t* event) {
  if (event->window == requestorWindow) {
    noteReplyProperty(event);
    return;
  }
  noteTypeListProperty(event);
}

}  // namespace

void handleEvent(const xcb_generic_event_t* event) {
  const bool sent = (event->response_type & 0x80) != 0;
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) return;  // the error of a request sent without a reply
  if (watchingSelection && type == selectionNotifyType) {
    if (!sent)
      noteOwnership(
          reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event));
    return;
  }
  switch (type) {
    case XCB_SELECTION_NOTIFY:
      noteSelectionAnswer(
          reinterpret_cast<const xcb_selection_notify_event_t*>(event));
      break;
    case XCB_PROPERTY_NOTIFY:
      if (!sent)
        noteProperty(
            reinterpret_cast<const xcb_property_notify_event_t*>(event));
      break;
    case XCB_DESTROY_NOTIFY:
      if (!sent)
        forgetWindow(
            reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
      break;
    case XCB_MAPPING_NOTIFY:
      noteMapping(reinterpret_cast<const xcb_mapping_notify_event_t*>(event));
      break;
    case XCB_GE_GENERIC:
      noteRawInput(event);
      break;
    default:
      break;
  }
}

void handleQueuedEvents(bool readSocket) {
  xcb_generic_event_t* event = readSocket
                                   ? xcb_poll_for_event(connection)
                                   : xcb_poll_for_queued_event(connection);
  while (event != nullptr) {
    handleEvent(event);
    std::free(event);
    event = xcb_poll_for_queued_event(connection);
  }
}

}  // namespace x11

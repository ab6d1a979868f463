// The event intake and dispatch: each event goes to the file whose state
// it changes. The sleep between polls takes events as they arrive until its
// interval is over, bounded in time, never in bytes; then a poll reads the
// socket at most once more, and not at all after a sleep that found it
// empty (see doc/linux-x11.md, "Events").
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "platform/x11/x11.h"

namespace x11 {

namespace {

void noteProperty(const xcb_property_notify_event_t* event) {
  if (event->window == display.requestorWindow) {
    noteReplyProperty(event);
    return;
  }
  noteTypeListProperty(event);
}

}  // namespace

void handleEvent(const xcb_generic_event_t* event) {
  const bool sent = (event->response_type & 0x80) != 0;
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) {  // the error of a request sent without a reply
    // A window destroyed before its subscription took effect sends no
    // DestroyNotify: its BadWindow tells instead.
    const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
    if (error->error_code == XCB_WINDOW &&
        error->major_code == XCB_CHANGE_WINDOW_ATTRIBUTES) {
      forgetWindow(error->resource_id);
    }
    return;
  }
  if (selection.watching && type == selection.notifyType) {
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
      noteDeviceMapping(event);
      break;
  }
}

bool handleNextEvent(bool readSocket) {
  xcb_generic_event_t* event =
      readSocket ? xcb_poll_for_event(display.connection)
                 : xcb_poll_for_queued_event(display.connection);
  if (event == nullptr) return false;
  handleEvent(event);
  std::free(event);
  return true;
}

bool takeEvents(double until, bool readSocket) {
  while (handleNextEvent(readSocket)) {
    if (monotonicSeconds() >= until) return false;
  }
  return true;
}

// What keeps coming is the sleep's to take: a poll reads at most once, and
// what it has queued is finite.
void takeEventsOfThisPoll() {
  if (handleNextEvent(!thisPoll.socketRead)) {
    while (handleNextEvent(false)) {
    }
  }
  thisPoll.socketRead = true;
}

void noteSocketRead() { thisPoll.socketRead = true; }

void readSocketAgain() { thisPoll.socketRead = false; }

}  // namespace x11

// The contract's sleep: handles the events that arrive until the interval
// is over, and resumes after a signal with what is left of it. It ends the
// poll: every poll makes it once, at its end.
void sleepForTimeInterval(double seconds) {
  using namespace x11;
  const double end = monotonicSeconds() + seconds;
  bool readSocket = false;  // what the poll read is handled first
  dropUntakenEarlyRead();
  for (;;) {
    const bool connected = connectionUsable();
    if (connected) takeEvents(end, readSocket);
    // The source has taken the drag: its conversions start now, and the
    // poll that reads them comes at once.
    if (connected && earlyReadDue()) {
      startEarlyRead();
      break;
    }
    const double remaining = end - monotonicSeconds();
    if (remaining <= 0) break;
    const double whole = std::floor(remaining);
    const timespec timeout{static_cast<time_t>(whole),
                           static_cast<long>((remaining - whole) * 1e9)};
    pollfd readable{
        connected ? xcb_get_file_descriptor(display.connection) : -1, POLLIN,
        0};
    const int ready = ::ppoll(&readable, connected ? 1 : 0, &timeout, nullptr);
    if (ready == 0 && connected) {
      // Nothing came until the end: the next poll need not read.
      endPoll(true);
      return;
    }
    readSocket = ready > 0;
  }
  endPoll(false);
}

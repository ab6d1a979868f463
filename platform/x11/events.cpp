// The event intake and dispatch: each event goes to the file whose state
// it changes.
//
// Events are taken as they come, also while the monitor sleeps between
// polls: the sleep waits on the connection and handles what arrives until
// its interval is over, so no client can make a queue of unread events grow
// ahead of an ownership change, however fast it makes the server send them.
// The sleep's intake is bounded in time, never in bytes: it ends when no
// event is left, or at the end of the interval even while events keep
// coming; a poll reads at most once more. With no traffic
// an idle poll costs one system call, the sleep's wait: the poll after a
// sleep that found the socket empty reads only what is already queued.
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

// What the intake has read of the socket.
struct SocketReads {
  // This poll has read the socket, or the sleep before it found it empty.
  bool socketReadThisPoll = false;
  // The last sleep found the socket empty at its end.
  bool sleepEndedEmpty = false;
};
SocketReads reads;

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

bool takeEvents(double until, bool readSocket) {
  for (;;) {
    xcb_generic_event_t* event = readSocket
                                     ? xcb_poll_for_event(connection)
                                     : xcb_poll_for_queued_event(connection);
    if (event == nullptr) return true;
    handleEvent(event);
    std::free(event);
    if (monotonicSeconds() >= until) return false;
  }
}

// What keeps coming is the sleep's to take: a poll reads at most once, and
// what it has queued is finite.
void takeEventsOfThisPoll() {
  xcb_generic_event_t* event = reads.socketReadThisPoll
                                   ? xcb_poll_for_queued_event(connection)
                                   : xcb_poll_for_event(connection);
  while (event != nullptr) {
    handleEvent(event);
    std::free(event);
    event = xcb_poll_for_queued_event(connection);
  }
  reads.socketReadThisPoll = true;
}

void beginPoll() {
  reads.socketReadThisPoll = reads.sleepEndedEmpty;
  reads.sleepEndedEmpty = false;
}

void noteSocketRead() { reads.socketReadThisPoll = true; }

void endPoll() { reads.socketReadThisPoll = false; }

}  // namespace x11

// The contract's sleep: handles the events that arrive until the interval
// is over, and resumes after a signal with what is left of it.
void sleepForTimeInterval(double seconds) {
  using namespace x11;
  const double end = monotonicSeconds() + seconds;
  bool readSocket = false;  // what the poll read is handled first
  for (;;) {
    const bool connected = connectionUsable();
    if (connected) takeEvents(end, readSocket);
    const double remaining = end - monotonicSeconds();
    if (remaining <= 0) break;
    const double whole = std::floor(remaining);
    const timespec timeout{static_cast<time_t>(whole),
                           static_cast<long>((remaining - whole) * 1e9)};
    pollfd readable{connected ? xcb_get_file_descriptor(connection) : -1,
                    POLLIN, 0};
    const int ready = ::ppoll(&readable, connected ? 1 : 0, &timeout, nullptr);
    if (ready == 0 && connected) {
      // Nothing came until the end: the next poll need not read.
      reads.sleepEndedEmpty = true;
      return;
    }
    readSocket = ready > 0;
  }
  reads.sleepEndedEmpty = false;
}

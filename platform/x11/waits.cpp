// The clock and the bounded waits for the server, which every file may use.
// A wait ends at its deadline (monotonic clock), checked on every pass even
// while events or replies keep arriving, or when the connection breaks; the
// events that come meanwhile are handled as they come.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "platform/x11/x11.h"

namespace x11 {

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

bool waitForInput(double deadline) {
  if (xcb_flush(connection) <= 0) return false;
  const double remaining = deadline - monotonicSeconds();
  if (remaining <= 0) return false;
  pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(std::ceil(remaining * 1000)));
  return true;
}

bool replyArrived(unsigned int sequence, void** reply) {
  xcb_generic_error_t* error = nullptr;
  *reply = nullptr;
  if (xcb_poll_for_reply(connection, sequence, reply, &error) == 0)
    return false;
  std::free(error);
  return true;
}

bool handleEventsUntil(const std::function<bool()>& done, double deadline) {
  for (;;) {
    if (done()) return true;
    if (monotonicSeconds() >= deadline) return false;
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      handleEvent(event);
      std::free(event);
      continue;
    }
    if (!waitForInput(deadline)) return false;
  }
}

bool awaitReply(unsigned int sequence, double deadline, void** reply) {
  auto taken = [&] { return replyArrived(sequence, reply); };
  for (;;) {
    if (monotonicSeconds() >= deadline) {
      xcb_discard_reply(connection, sequence);
      return false;
    }
    if (taken()) return xcb_connection_has_error(connection) == 0;
    // Reads the socket when no event is queued; the reply may come with it.
    if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
      handleEvent(event);
      std::free(event);
      continue;
    }
    if (taken()) return xcb_connection_has_error(connection) == 0;
    if (!waitForInput(deadline)) {
      xcb_discard_reply(connection, sequence);
      return false;
    }
  }
}

}  // namespace x11

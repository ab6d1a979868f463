// The clock and the bounded waits for the server, which every file may use.
// A wait ends at its deadline (monotonic clock), or earlier at the cut-off
// a drag-start's read sets once the primary button is released; both are
// checked on every pass even while events or replies keep arriving. A wait
// also ends when the connection breaks. The events that come meanwhile are
// handled as they come.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

constexpr double never = std::numeric_limits<double>::infinity();

}  // namespace

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

void cutWaitsOnRelease(double grace, bool releasedAlready) {
  thisPoll.cutoff = {true, grace,
                     releasedAlready ? monotonicSeconds() + grace : never};
}

void notePrimaryRelease() {
  Poll::WaitCutoff& cutoff = thisPoll.cutoff;
  if (cutoff.onRelease)
    cutoff.at = std::min(cutoff.at, monotonicSeconds() + cutoff.grace);
}

void stopCuttingWaits() { thisPoll.cutoff = {}; }

bool pastDeadline(double deadline) {
  return monotonicSeconds() >= std::min(deadline, thisPoll.cutoff.at);
}

bool waitForInput(double deadline) {
  if (xcb_flush(display.connection) <= 0) return false;
  const double remaining =
      std::min(deadline, thisPoll.cutoff.at) - monotonicSeconds();
  if (remaining <= 0) return false;
  pollfd readable{xcb_get_file_descriptor(display.connection), POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(std::ceil(remaining * 1000)));
  return true;
}

bool requestSucceeded(xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(display.connection, cookie);
  const bool succeeded = error == nullptr;
  std::free(error);
  return succeeded;
}

bool replyArrived(unsigned int sequence, void** reply) {
  xcb_generic_error_t* error = nullptr;
  *reply = nullptr;
  if (xcb_poll_for_reply(display.connection, sequence, reply, &error) == 0)
    return false;
  std::free(error);
  return true;
}

bool handleEventsUntil(const std::function<bool()>& done, double deadline) {
  for (;;) {
    if (done()) return true;
    if (pastDeadline(deadline)) return false;
    if (handleNextEvent(true)) continue;
    if (!waitForInput(deadline)) return false;
  }
}

bool awaitReply(unsigned int sequence, double deadline, void** reply) {
  auto taken = [&] { return replyArrived(sequence, reply); };
  for (;;) {
    if (pastDeadline(deadline)) {
      xcb_discard_reply(display.connection, sequence);
      return false;
    }
    if (taken()) return xcb_connection_has_error(display.connection) == 0;
    // Reads the socket when no event is queued; the reply may come with it.
    if (handleNextEvent(true)) continue;
    if (taken()) return xcb_connection_has_error(display.connection) == 0;
    if (!waitForInput(deadline)) {
      xcb_discard_reply(display.connection, sequence);
      return false;
    }
  }
}

}  // namespace x11

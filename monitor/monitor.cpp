#include "monitor/monitor.h"

#include <cmath>
#include <csignal>
#include <exception>

#include "platform/poll_intervals.h"

double idleInterval = 0;
double activeInterval = 0;
double heartbeatInterval = 0;
Output* output = nullptr;
Pasteboard* pasteboard = nullptr;
std::int64_t restingChangeCount = 0;
std::int64_t pressChangeCount = 0;
bool wasDown = false;
bool dragging = false;
std::int64_t sinceHeartbeat = 0;

namespace {

EventObject eventNamed(const char* name) {
  return {{"event", std::string(name)}};
}

// Summed in whole milliseconds: twenty 0.1 s or eighty 0.025 s intervals
// are exactly 2 s, which binary64 sums of seconds are not.
std::int64_t milliseconds(double seconds) {
  return std::llround(seconds * 1000);
}

}  // namespace

void startUp() {
  idleInterval = idlePollInterval;
  activeInterval = heldPollInterval;
  heartbeatInterval = 2.0;
  ignoreSignal(SIGPIPE);
  output = standardOutput();
  pasteboard = dragPasteboard();
  restingChangeCount = changeCount(pasteboard);
  pressChangeCount = restingChangeCount;
  wasDown = false;
  dragging = false;
  sinceHeartbeat = 0;
  emit(eventNamed("ready"));
}

void pollOnce() {
  const bool down = (pressedMouseButtons() & 1u) != 0;
  if (down) {
    // The baseline is the count of the last poll before the press was seen,
    // so a change between that poll and this one still counts as a drag.
    if (!wasDown) pressChangeCount = restingChangeCount;
    if (!dragging && changeCount(pasteboard) != pressChangeCount) {
      dragging = true;
      EventObject dragStart = eventNamed("drag-start");
      // A payload too large for the memory left costs this one event, as a
      // failed serialization does; the drag still counts as reported.
      // (emit itself throws nothing.)
      try {
        addDragStartPayload(dragStart);
        emit(dragStart);
      } catch (const std::exception&) {
      }
    }
  } else {
    if (dragging) emit(eventNamed("drag-end"));
    dragging = false;
    restingChangeCount = changeCount(pasteboard);
  }
  const double interval = down ? activeInterval : idleInterval;
  wasDown = down;
  sinceHeartbeat += milliseconds(interval);
  if (sinceHeartbeat >= milliseconds(heartbeatInterval)) {
    sinceHeartbeat = 0;
    emit(eventNamed("tick"));
  }
  sleepForTimeInterval(interval);
}

// The primary button's history (button_history.h): a ring of ended states
// and the open one, changed only through these functions.
#include "platform/x11/button_history.h"

#include <cassert>

namespace x11 {

namespace {

EndedState& endedAt(ButtonHistory& history, std::size_t index) {
  assert(index < history.endedCount);
  return history.ended[(history.oldest + index) % endedStateLimit];
}

const EndedState& endedAt(const ButtonHistory& history, std::size_t index) {
  return endedAt(const_cast<ButtonHistory&>(history), index);
}

// The states alternate: each ended one differs from the next, the newest
// ended one from the open one.
[[maybe_unused]] bool alternates(const ButtonHistory& history) {
  for (std::size_t i = 0; i < history.endedCount; ++i) {
    const bool next = i + 1 < history.endedCount
                          ? endedAt(history, i + 1).pressed
                          : history.openPressed;
    if (endedAt(history, i).pressed == next) return false;
  }
  return true;
}

void dropOldest(ButtonHistory& history, std::size_t states) {
  assert(states <= history.endedCount);
  history.oldest = (history.oldest + states) % endedStateLimit;
  history.endedCount -= states;
}

void dropNewest(ButtonHistory& history, std::size_t states) {
  assert(states <= history.endedCount);
  history.endedCount -= states;
}

// The open state ends at count; the other one opens.
void endOpenState(ButtonHistory& history, std::int64_t count,
                  std::uint32_t time) {
  if (history.endedCount == endedStateLimit) {
    // Full: the oldest state merges with the one after the next, which is
    // pressed alike, and what was reported of it holds for both. The next
    // one, never reported, is lost.
    const std::uint32_t since = endedAt(history, 0).since;
    dropOldest(history, 2);
    endedAt(history, 0).since = since;
  }
  history.ended[(history.oldest + history.endedCount) % endedStateLimit] = {
      history.openPressed, count, history.openSince};
  ++history.endedCount;
  history.openPressed = !history.openPressed;
  history.openSince = time;
  assert(alternates(history));
}

}  // namespace

void startHistory(ButtonHistory& history, std::optional<bool> pressed) {
  const bool dropsClicks = history.dropsClicks;
  history = {};
  history.dropsClicks = dropsClicks;
  history.openPressed = pressed.value_or(false);
  history.openPresses = history.openPressed ? 1 : 0;
  // An open state that is not known counts as reported: an answer that
  // differs from it holds.
  history.oldestReported = !pressed;
}

bool pressPrimary(ButtonHistory& history, std::int64_t count,
                  std::uint32_t time) {
  if (history.openPresses++ > 0) return false;
  endOpenState(history, count, time);
  return true;
}

bool releasePrimary(ButtonHistory& history, std::int64_t count) {
  if (history.openPresses == 0) return false;  // pressed before it was seen
  if (--history.openPresses > 0) return false;
  endOpenState(history, count, 0);
  // A press that no poll has reported, during which the count did not move:
  // dropped with the state before it, which the open one now continues.
  if (history.dropsClicks && history.endedCount >= 2 &&
      endedAt(history, history.endedCount - 2).countAtEnd == count) {
    dropNewest(history, 2);
  }
  assert(alternates(history));
  return true;
}

bool endedStateDue(const ButtonHistory& history) {
  if (history.endedCount == 0) return false;
  return history.endedCount > 1 || !history.oldestReported ||
         endedAt(history, 0).countAtEnd != history.reportedCount;
}

StateReport reportNextState(ButtonHistory& history,
                            std::optional<bool> livePrimary,
                            std::int64_t liveCount) {
  while (history.endedCount > 0) {
    const EndedState& state = endedAt(history, 0);
    if (!history.oldestReported || state.countAtEnd != history.reportedCount) {
      history.oldestReported = true;
      history.reportedCount = state.countAtEnd;
      return {state.pressed, state.countAtEnd, true};
    }
    // Reported already with the count it ended at: the next one is due.
    dropOldest(history, 1);
    history.oldestReported = false;
  }
  if (livePrimary && *livePrimary != history.openPressed &&
      history.oldestReported) {
    // A change the raw events did not show (a press before they were
    // selected, a device gone): the server's answer holds.
    history.openPressed = *livePrimary;
    history.openPresses = *livePrimary ? 1 : 0;
    history.openSince = 0;
  }
  history.oldestReported = true;
  history.reportedCount = liveCount;
  return {history.openPressed, liveCount, false};
}

std::int64_t countOfReportedState(ButtonHistory& history,
                                  std::int64_t liveCount) {
  if (!history.oldestReported) return liveCount;
  history.reportedCount =
      history.endedCount > 0 ? endedAt(history, 0).countAtEnd : liveCount;
  return history.reportedCount;
}

void countForReportedState(ButtonHistory& history, std::int64_t liveCount) {
  // Ended states are those the poll reported and any after it.
  for (std::size_t i = 0; i < history.endedCount; ++i)
    endedAt(history, i).countAtEnd = liveCount;
}

std::uint32_t pressTimeOfReportedState(const ButtonHistory& history) {
  if (history.endedCount > 0) {
    const EndedState& state = endedAt(history, 0);
    return state.pressed ? state.since : 0;
  }
  return history.openPressed ? history.openSince : 0;
}

bool primaryHeldOrQueued(const ButtonHistory& history) {
  if (history.openPressed) return true;
  for (std::size_t i = 0; i < history.endedCount; ++i) {
    const EndedState& state = endedAt(history, i);
    // The oldest, reported with its count at the end, is done.
    const bool done = i == 0 && history.oldestReported &&
                      state.countAtEnd == history.reportedCount;
    if (state.pressed && !done) return true;
  }
  return false;
}

bool primaryReleaseQueued(const ButtonHistory& history) {
  for (std::size_t i = 0; i < history.endedCount; ++i) {
    if (endedAt(history, i).pressed) return true;
  }
  return false;
}

}  // namespace x11

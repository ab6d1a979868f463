// The history of the primary button between two polls, as a pure model: no
// X server inside, so that tables of raw changes, live answers and polls
// prove it (tests/unit/button_history_test.cpp). buttons.cpp feeds it from
// the raw events and the pointer query.
//
// The history is a run of states, each pressed or not, alternating: the
// ended ones, oldest first, each with the change count at its end, and the
// open one. The oldest is the one the last poll reported. A poll reports
// the oldest state again when its count moved after it was reported (so a
// change just before a release still counts for the press), and otherwise
// moves on to the next: every press since the last poll is reported once,
// with the count at its end. A press during which the count did not move (a
// click) is dropped as it ends: clicks leave nothing to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace x11 {

// Ended states kept; beyond them the oldest press that a poll has not
// reported goes, with the state after it.
inline constexpr std::size_t endedStateLimit = 16;

struct EndedState {
  bool pressed = false;
  std::int64_t countAtEnd = 0;
  std::uint32_t since = 0;  // the server time it began at; 0: not known
};

struct ButtonHistory {
  // A ring of the ended states, oldest first.
  EndedState ended[endedStateLimit] = {};
  std::size_t oldest = 0;
  std::size_t endedCount = 0;
  bool openPressed = false;
  std::uint32_t openSince = 0;
  // Presses of buttons that act as the primary one, less their releases.
  unsigned openPresses = 0;
  // The oldest state has been reported, with reportedCount.
  bool oldestReported = false;
  std::int64_t reportedCount = 0;
  // Off where the count is not kept live between polls (no XFixes): a press
  // may then have had new contents that no count shows yet.
  bool dropsClicks = true;
};

// What a poll reports: one state of the history and the count for it.
struct StateReport {
  bool pressed = false;
  std::int64_t count = 0;
  bool ended = false;  // a later change has already ended the state
};

// A new history whose open state is pressed or not; std::nullopt when that
// is not known: the first live answer then holds.
void startHistory(ButtonHistory& history, std::optional<bool> pressed);
// A press and a release of a button that acts as the primary one, with the
// count at that moment (and for a press the server time it came at, 0 when
// not known); a release with no press before it is ignored. True when the
// change ended the state (the first press, the last release).
bool pressPrimary(ButtonHistory& history, std::int64_t count,
                  std::uint32_t time = 0);
bool releasePrimary(ButtonHistory& history, std::int64_t count);
// The next poll reports an ended state, whatever the server answers.
bool endedStateDue(const ButtonHistory& history);
// The poll's state: the oldest ended one not reported with its count at the
// end, else the open one with liveCount. livePrimary is the server's answer
// (std::nullopt when this poll has none): where it differs from an open
// state already reported, the raw events missed a change and the answer
// holds.
StateReport reportNextState(ButtonHistory& history,
                            std::optional<bool> livePrimary,
                            std::int64_t liveCount);
// The count for the state last reported, asked later in the same poll: its
// count at the end if it has ended since, else liveCount.
std::int64_t countOfReportedState(ButtonHistory& history,
                                  std::int64_t liveCount);
// An ownership found after the poll's report (liveCount counts it) counts
// for the state reported: that state, and every later one that has ended,
// ended at liveCount.
void countForReportedState(ButtonHistory& history, std::int64_t liveCount);
// The server time the state reported began at, when it is a press and that
// time is known; else 0.
std::uint32_t pressTimeOfReportedState(const ButtonHistory& history);
// The primary button is held, or a press of it waits to be reported.
bool primaryHeldOrQueued(const ButtonHistory& history);
// A release of the primary button is known that no poll has reported yet.
bool primaryReleaseQueued(const ButtonHistory& history);

}  // namespace x11

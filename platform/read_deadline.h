// The one deadline of a drag-start's two reads, for both bindings:
// pasteboardTypes() arms it and the readFileUrls() after it in the same poll
// takes what is left of it (see operations 7 and 8 in platform/platform.h).
// Time is the binding's clock: seconds as double, or a std::chrono
// time_point.
#pragma once

#include <chrono>
#include <optional>

// How long the two reads of one drag-start may take in all.
inline constexpr std::chrono::milliseconds dragStartReadLimit{1000};
// How long a read goes on after the primary button's release. No source
// answers once it has taken in the release (GTK gives up the selection, Qt
// refuses every request): this covers a busy source's delay in taking it
// in, and a slow source never holds up the next drag.
inline constexpr std::chrono::milliseconds readTimeAfterRelease{100};

template <typename Time>
struct ReadDeadline {
  std::optional<Time> armed;  // for the readFileUrls() of this poll
};

// For pasteboardTypes(): a fresh deadline, limit after now.
template <typename Time, typename Duration>
Time armReadDeadline(ReadDeadline<Time>& deadline, Time now, Duration limit) {
  deadline.armed = now + limit;
  return *deadline.armed;
}

// For readFileUrls(): the armed deadline, or its own, limit after now, when
// none is armed. Either way none is armed afterwards.
template <typename Time, typename Duration>
Time takeReadDeadline(ReadDeadline<Time>& deadline, Time now, Duration limit) {
  const Time at = deadline.armed.value_or(now + limit);
  deadline.armed.reset();
  return at;
}

// Transfers from the selection's owner: conversions (ICCCM 2.4), INCR
// (ICCCM 2.5), and the time stamps a refused request is asked again with.
// Every wait ends at the drag-start's deadline; a conversion given up
// replaces the requestor window. Why the time stamps are tried in this
// order (Qt's rules) and the bounds: doc/linux-x11.md, "Conversions".
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a refused request waits for a new motion time to try.
constexpr double newStampWait = 0.05;

// A conversion in flight and what has arrived for it.
struct PendingConversion {
  bool active = false;
  xcb_atom_t target = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_timestamp_t time = 0;
  bool answered = false;
  xcb_atom_t answerProperty = XCB_NONE;
  bool newValue = false;       // a PropertyNotify NewValue of property arrived
  std::int64_t ownership = 0;  // the change count it was sent for
  std::uint64_t order = 0;     // of sending: owners answer in this order
};

// The early conversions: TARGETS and text/uri-list, sent together.
constexpr std::size_t earlyTargetCount = 2;
static_assert(earlyTargetCount + 3 < propertyPoolSize,
              "a poll's requests never reuse the property of an early one");

// `pending` is cleared as each request returns, and no connection is
// dropped while one is in flight; `early` goes with the connection
// (forgetEarlyConversions); any pool index serves a new connection as well.
struct Transfers {
  PendingConversion pending;
  // Sent by startEarlyConversions(), each taken over by the first request
  // of this ownership for its target and the selection time.
  PendingConversion early[earlyTargetCount];
  // The pool property the next request uses.
  std::size_t nextPoolProperty = 0;
  std::uint64_t sent = 0;  // conversions sent
};
Transfers transfers;

// Whether event may answer conversion: its time, and its property or none
// (a refusal, whatever target it names: Qt names none).
bool answers(const PendingConversion& conversion,
             const xcb_selection_notify_event_t* event) {
  return conversion.active && !conversion.answered &&
         event->time == conversion.time &&
         (event->property == conversion.property ||
          event->property == XCB_NONE);
}

void noteNewValue(PendingConversion& conversion,
                  const xcb_property_notify_event_t* event) {
  if (conversion.active && event->atom == conversion.property &&
      event->state == XCB_PROPERTY_NEW_VALUE) {
    conversion.newValue = true;
  }
}

bool poolPropertyInUse(xcb_atom_t property) {
  return std::any_of(std::begin(transfers.early), std::end(transfers.early),
                     [&](const PendingConversion& early) {
                       return early.active && early.property == property;
                     });
}

// The next pool property that no early conversion holds.
xcb_atom_t takePoolProperty() {
  for (;;) {
    const xcb_atom_t property =
        display.atoms[firstPoolAtom + transfers.nextPoolProperty];
    transfers.nextPoolProperty =
        (transfers.nextPoolProperty + 1) % propertyPoolSize;
    if (!poolPropertyInUse(property)) return property;
  }
}

void sendConversion(PendingConversion& conversion, xcb_atom_t target,
                    xcb_timestamp_t time) {
  const xcb_atom_t property = takePoolProperty();
  xcb_delete_property(display.connection, display.requestorWindow, property);
  xcb_convert_selection(display.connection, display.requestorWindow,
                        display.atoms[xdndSelectionAtom], target, property,
                        time);
  conversion = PendingConversion{
      true,  target,           property,        time, false, XCB_NONE,
      false, ownerships.count, ++transfers.sent};
}

// The early conversion of this ownership for target and time, taken out of
// the early ones; after another ownership, all of them are dropped.
std::optional<PendingConversion> takeEarlyConversion(xcb_atom_t target,
                                                     xcb_timestamp_t time) {
  for (PendingConversion& early : transfers.early) {
    if (!early.active) continue;
    if (early.ownership != ownerships.count) {
      dropEarlyConversions();
      return std::nullopt;
    }
    if (early.target == target && early.time == time) {
      const PendingConversion taken = early;
      early = {};
      return taken;
    }
  }
  return std::nullopt;
}

}  // namespace

// With the early conversions two may be in flight at one time stamp: a
// refusal goes to the one of the target it names, else to the one sent
// first.
void noteSelectionAnswer(const xcb_selection_notify_event_t* event) {
  if (event->requestor != display.requestorWindow ||
      event->selection != display.atoms[xdndSelectionAtom])
    return;
  PendingConversion* answered = nullptr;
  const auto consider = [&](PendingConversion& conversion) {
    if (!answers(conversion, event)) return;
    const auto rank = [&](const PendingConversion& candidate) {
      return std::make_pair(candidate.target != event->target, candidate.order);
    };
    if (answered == nullptr || rank(conversion) < rank(*answered))
      answered = &conversion;
  };
  consider(transfers.pending);
  for (PendingConversion& early : transfers.early) consider(early);
  if (answered == nullptr) return;  // stale, or not ours
  answered->answered = true;
  answered->answerProperty = event->property;
}

// A property change on requestorWindow.
void noteReplyProperty(const xcb_property_notify_event_t* event) {
  noteNewValue(transfers.pending, event);
  for (PendingConversion& early : transfers.early) noteNewValue(early, event);
}

void startEarlyConversions() {
  dropEarlyConversions();
  const xcb_atom_t targets[earlyTargetCount] = {display.atoms[targetsAtom],
                                                display.atoms[uriListAtom]};
  for (std::size_t i = 0; i < earlyTargetCount; ++i)
    sendConversion(transfers.early[i], targets[i], selection.time);
  flushIfWritable();
}

void dropEarlyConversions() {
  bool unanswered = false;
  for (PendingConversion& early : transfers.early) {
    unanswered = unanswered || (early.active && !early.answered);
    early = {};
  }
  // The owner may still answer into the window it was given.
  if (unanswered && connectionUsable()) replaceRequestorWindow();
}

bool earlyConversionsInFlight() {
  return std::any_of(std::begin(transfers.early), std::end(transfers.early),
                     [](const PendingConversion& early) {
                       return early.active &&
                              early.ownership == ownerships.count;
                     });
}

void forgetEarlyConversions() {
  for (PendingConversion& early : transfers.early) early = {};
}

// Reads all of property of window, at most sizeLimit bytes, deleting it from
// requestorWindow's.
Reply<xcb_get_property_reply_t> readProperty(xcb_window_t window,
                                             xcb_atom_t property, bool deleteIt,
                                             std::size_t sizeLimit,
                                             double deadline) {
  if (deleteIt)
    transfers.pending.newValue = false;  // the owner answers the deletion
  const xcb_get_property_cookie_t cookie = xcb_get_property(
      display.connection, deleteIt ? 1 : 0, window, property,
      XCB_GET_PROPERTY_TYPE_ANY, 0, static_cast<std::uint32_t>(sizeLimit / 4));
  Reply<xcb_get_property_reply_t> reply;
  awaitReply(cookie.sequence, deadline, &reply);
  if (reply && reply->bytes_after != 0) reply.reset();  // beyond the limit
  return reply;
}

std::string_view propertyBytes(const xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

namespace {

// The ICCCM INCR transfer: each deletion of the property makes the owner
// write the next chunk; a zero-length chunk ends it.
Conversion receiveIncrementally(const xcb_get_property_reply_t* announcement,
                                std::size_t sizeLimit, double deadline) {
  Conversion result;
  if (announcement->format == 32 && announcement->value_len >= 1) {
    std::uint32_t sizeHint = 0;
    std::memcpy(&sizeHint, xcb_get_property_value(announcement),
                sizeof sizeHint);
    // Only a hint, from the owner: a generous bound.
    result.data.reserve(std::min<std::size_t>(sizeHint, sizeLimit / 16));
  }
  bool firstChunk = true;
  for (;;) {
    if (!handleEventsUntil([] { return transfers.pending.newValue; }, deadline))
      return {};
    auto chunk =
        readProperty(display.requestorWindow, transfers.pending.property, true,
                     sizeLimit, deadline);
    if (!chunk) return {};
    const std::string_view bytes = propertyBytes(chunk.get());
    if (bytes.empty()) break;
    if (firstChunk) result.format = chunk->format;
    firstChunk = false;
    if (bytes.size() > sizeLimit - result.data.size()) return {};
    result.data.append(bytes);
  }
  result.answer = Answer::data;
  return result;
}

Conversion receiveConversion(std::size_t sizeLimit, double deadline) {
  if (!handleEventsUntil([] { return transfers.pending.answered; }, deadline))
    return {};
  if (transfers.pending.answerProperty == XCB_NONE)
    return {Answer::refused, 0, {}};
  auto reply = readProperty(display.requestorWindow, transfers.pending.property,
                            true, sizeLimit, deadline);
  if (!reply) return {};
  if (reply->type == display.atoms[incrAtom])
    return receiveIncrementally(reply.get(), sizeLimit, deadline);
  return {Answer::data, reply->format, std::string(propertyBytes(reply.get()))};
}

// One request for target, stamped with time, and its answer.
Conversion requestConversion(xcb_atom_t target, xcb_timestamp_t time,
                             std::size_t sizeLimit, double deadline) {
  if (pastDeadline(deadline)) return {};
  if (std::optional<PendingConversion> early =
          takeEarlyConversion(target, time)) {
    transfers.pending = *early;
  } else {
    sendConversion(transfers.pending, target, time);
  }
  Conversion result = receiveConversion(sizeLimit, deadline);
  transfers.pending = PendingConversion{};
  if (result.answer == Answer::none &&
      xcb_connection_has_error(display.connection) == 0) {
    replaceRequestorWindow();
  }
  return result;
}

std::size_t triesOf(const std::vector<xcb_timestamp_t>& tried,
                    xcb_timestamp_t stamp) {
  return static_cast<std::size_t>(
      std::count(tried.begin(), tried.end(), stamp));
}

// The input times of this drag, newest first: those at or after the
// selection time. An earlier one is never the current drag's, and Qt
// answers a request stamped with the time of one of its earlier drops with
// that drop's data.
std::vector<xcb_timestamp_t> dragInputTimes() {
  std::vector<xcb_timestamp_t> stamps = recentInputTimes();
  stamps.erase(std::remove_if(stamps.begin(), stamps.end(),
                              [](xcb_timestamp_t stamp) {
                                return selection.time != XCB_CURRENT_TIME &&
                                       !serverTimeAtOrAfter(stamp,
                                                            selection.time);
                              }),
               stamps.end());
  return stamps;
}

// The next time to stamp a refused request with, none when all were tried:
// the newest input time and the one before it, each twice, alternately;
// CurrentTime; then the older ones. The owner handles a request before the
// motions that came with it, so it may refuse the newest time only because
// it has not yet taken in that motion, and serve it when asked again.
std::optional<xcb_timestamp_t> nextStamp(
    const std::vector<xcb_timestamp_t>& tried) {
  const std::vector<xcb_timestamp_t> stamps = dragInputTimes();
  for (std::size_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::min<std::size_t>(stamps.size(), 2); ++i) {
      if (triesOf(tried, stamps[i]) <= round) return stamps[i];
    }
  }
  if (triesOf(tried, XCB_CURRENT_TIME) == 0) return XCB_CURRENT_TIME;
  for (std::size_t i = 2; i < stamps.size(); ++i) {
    if (triesOf(tried, stamps[i]) == 0) return stamps[i];
  }
  return std::nullopt;
}

}  // namespace

Conversion convertSelection(xcb_atom_t target, std::size_t sizeLimit,
                            std::size_t attemptLimit, double deadline) {
  const std::int64_t ownership = ownerships.count;
  std::vector<xcb_timestamp_t> tried{selection.time};
  Conversion result =
      requestConversion(target, selection.time, sizeLimit, deadline);
  while (result.answer == Answer::refused && tried.size() < attemptLimit &&
         connectionUsable()) {
    std::optional<xcb_timestamp_t> stamp;
    const auto found = [&] {
      stamp = nextStamp(tried);
      return stamp.has_value() || ownerships.count != ownership;
    };
    // A new motion time may still come while the pointer moves. Once it
    // rests, the owner has taken in its last motion: that time once more.
    if (!found() &&
        !handleEventsUntil(
            found, std::min(deadline, monotonicSeconds() + newStampWait))) {
      const std::vector<xcb_timestamp_t> stamps = dragInputTimes();
      if (stamps.empty() || triesOf(tried, stamps[0]) > 2) break;
      stamp = stamps[0];
    }
    if (!stamp || ownerships.count != ownership) break;  // another drag now
    tried.push_back(*stamp);
    result = requestConversion(target, *stamp, sizeLimit, deadline);
  }
  return result;
}

}  // namespace x11

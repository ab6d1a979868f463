// Transfers from the selection's owner: conversions, INCR, and the time
// stamps a refused request is asked again with. Every wait, for the owner
// and for the server alike, ends at the deadline of the drag-start (see
// pasteboard.cpp), checked on every pass even while replies keep arriving; a
// conversion not done by then is an absent reply. Conversions are requested
// for a window of their own, not the one that carries the subscription. A
// conversion given up (deadline, broken or oversized transfer) destroys that
// window and a fresh one takes its place: an owner still answering it, or
// waiting to send its next INCR chunk, then fails with BadWindow and gives
// up, as ICCCM intends, and nothing it writes reaches a later request. Each
// request uses the next property of a small pool interned once per
// connection, and only the SelectionNotify that matches the request in
// flight (requestor, selection, property or None, time) is taken, whatever
// target it names: Qt refuses with target None.
//
// Time stamps. A request first carries the selection time from the
// ownership notification, as ICCCM asks. Qt serves the current drag only to
// a request stamped with the time of its latest XdndPosition: the server
// time of the latest event it had taken in when it sent it, usually the
// motion it last took in over an XdndAware window. It refuses every other
// one, except that it answers a request stamped with the time of one of its
// earlier drops with that drop's data; and it refuses TARGETS always. Qt
// answers a request as soon as it reads it, but takes in a motion through
// its queue of window-system events, after the requests it read with it:
// a request stamped with the newest motion time may be refused only because
// Qt has not yet taken that motion in, and be served when asked again. So a
// refused request is asked again, while the same ownership holds, with the
// drag's own raw press and motion times, those from the selection time on
// (see nextStamp()), and with CurrentTime, which other sources may serve;
// once those are used up, each newly seen motion time is tried, and when
// the pointer rests the newest once more. The number of attempts is
// bounded, and all end at the deadline.
//
// Bounds. An answer of more than the sizeLimit its caller gives
// (atomListSizeLimit for an atom list, uriListSizeLimit for a
// text/uri-list), in one property or over INCR chunks, is absent.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a refused request waits for a new motion time to try.
constexpr double newStampWait = 0.05;

// The conversion in flight and what has arrived for it.
struct PendingConversion {
  bool active = false;
  xcb_atom_t target = XCB_NONE;
  xcb_atom_t property = XCB_NONE;
  xcb_timestamp_t time = 0;
  bool answered = false;
  xcb_atom_t answerProperty = XCB_NONE;
  bool newValue = false;  // a PropertyNotify NewValue of property arrived
};

// Belongs to the current connection.
PendingConversion pending;
// The pool property the next request uses.
std::size_t nextPoolProperty = 0;

}  // namespace

void forgetTransfers() { pending = PendingConversion{}; }

void noteSelectionAnswer(const xcb_selection_notify_event_t* event) {
  if (!pending.active || pending.answered ||
      event->requestor != requestorWindow ||
      event->selection != atoms[xdndSelectionAtom] ||
      event->time != pending.time ||
      (event->property != pending.property && event->property != XCB_NONE)) {
    return;  // stale, or not ours
  }
  pending.answered = true;
  pending.answerProperty = event->property;
}

// A property change on requestorWindow.
void noteReplyProperty(const xcb_property_notify_event_t* event) {
  if (pending.active && event->atom == pending.property &&
      event->state == XCB_PROPERTY_NEW_VALUE) {
    pending.newValue = true;
  }
}

// Reads all of property of window, at most sizeLimit bytes, deleting it from
// requestorWindow's.
Reply<xcb_get_property_reply_t> readProperty(xcb_window_t window,
                                             xcb_atom_t property, bool deleteIt,
                                             std::size_t sizeLimit,
                                             double deadline) {
  if (deleteIt) pending.newValue = false;  // the owner answers the deletion
  const xcb_get_property_cookie_t cookie = xcb_get_property(
      connection, deleteIt ? 1 : 0, window, property, XCB_GET_PROPERTY_TYPE_ANY,
      0, static_cast<std::uint32_t>(sizeLimit / 4));
  void* answer = nullptr;
  awaitReply(cookie.sequence, deadline, &answer);
  Reply<xcb_get_property_reply_t> reply(
      static_cast<xcb_get_property_reply_t*>(answer));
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
    if (!handleEventsUntil([] { return pending.newValue; }, deadline))
      return {};
    auto chunk = readProperty(requestorWindow, pending.property, true,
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
  if (!handleEventsUntil([] { return pending.answered; }, deadline)) return {};
  if (pending.answerProperty == XCB_NONE) return {Answer::refused, 0, {}};
  auto reply = readProperty(requestorWindow, pending.property, true, sizeLimit,
                            deadline);
  if (!reply) return {};
  if (reply->type == atoms[incrAtom])
    return receiveIncrementally(reply.get(), sizeLimit, deadline);
  return {Answer::data, reply->format, std::string(propertyBytes(reply.get()))};
}

// One request for target, stamped with time, and its answer.
Conversion requestConversion(xcb_atom_t target, xcb_timestamp_t time,
                             std::size_t sizeLimit, double deadline) {
  if (pastDeadline(deadline)) return {};
  const xcb_atom_t property = atoms[firstPoolAtom + nextPoolProperty];
  nextPoolProperty = (nextPoolProperty + 1) % propertyPoolSize;
  xcb_delete_property(connection, requestorWindow, property);
  xcb_convert_selection(connection, requestorWindow, atoms[xdndSelectionAtom],
                        target, property, time);
  pending = PendingConversion{true, target, property, time};
  Conversion result = receiveConversion(sizeLimit, deadline);
  pending = PendingConversion{};
  if (result.answer == Answer::none &&
      xcb_connection_has_error(connection) == 0) {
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
                                return selectionTime != XCB_CURRENT_TIME &&
                                       static_cast<std::int32_t>(
                                           stamp - selectionTime) < 0;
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
  const std::int64_t ownership = ownershipCount;
  std::vector<xcb_timestamp_t> tried{selectionTime};
  Conversion result =
      requestConversion(target, selectionTime, sizeLimit, deadline);
  while (result.answer == Answer::refused && tried.size() < attemptLimit &&
         connectionUsable()) {
    std::optional<xcb_timestamp_t> stamp;
    const auto found = [&] {
      stamp = nextStamp(tried);
      return stamp.has_value() || ownershipCount != ownership;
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
    if (!stamp || ownershipCount != ownership) break;  // another drag now
    tried.push_back(*stamp);
    result = requestConversion(target, *stamp, sizeLimit, deadline);
  }
  return result;
}

}  // namespace x11

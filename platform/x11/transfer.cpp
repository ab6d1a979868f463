// Transfers from the selection's owner. Both reads of one drag-start share
// one deadline: pasteboardTypes() arms it 1 s ahead and readFileUrls(), which
// follows it, uses what is left (alone, it arms its own 1 s). Every wait, for
// the owner and for the server alike, ends at that deadline, checked on every
// pass even while replies keep arriving; a conversion not done by then is an
// absent reply. Conversions are requested for a window of their own, not the
// one that carries the subscription. A conversion given up (deadline, broken
// or oversized transfer) destroys that window and a fresh one takes its
// place: an owner still answering it, or waiting to send its next INCR chunk,
// then fails with BadWindow and gives up, as ICCCM intends, and nothing it
// writes reaches a later request. Each request uses the next property of a
// small pool interned once per connection, and only the SelectionNotify that
// matches the request in flight (requestor, selection, property or None,
// time) is taken, whatever target it names: Qt refuses with target None.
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
// Bounds. An atom list (TARGETS, XdndTypeList) of more than typeCountLimit
// types (the protocol targets of a TARGETS answer not counted), or whose
// names come to more than typeNameBytesLimit bytes in all as the event's
// line writes them, is absent; a text/uri-list of more than
// uriListSizeLimit bytes or uriListLineLimit lines too. The names of a list's
// distinct atoms not cached are asked for with at most atomNameRequestWindow
// requests outstanding, and the cache is bounded in entries and in bytes, so
// memory and the work done past the deadline stay small whatever the list
// holds.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/utf8.h"
#include "platform/x11/x11.h"

namespace x11 {

PendingConversion pending;
std::size_t nextPoolProperty = 0;
std::unordered_map<xcb_atom_t, std::string> atomNameCache;
std::size_t atomNameCacheBytes = 0;
bool deadlineArmed = false;
double conversionDeadline = 0;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

void forgetTransfers() {
  pending = PendingConversion{};
  atomNameCache.clear();
  atomNameCacheBytes = 0;
}

double armConversionDeadline() {
  const double deadline = monotonicSeconds() + conversionTimeLimit;
  conversionDeadline = deadline;
  deadlineArmed = true;
  return deadline;
}

double takeConversionDeadline() {
  const double deadline = deadlineArmed
                              ? conversionDeadline
                              : monotonicSeconds() + conversionTimeLimit;
  deadlineArmed = false;
  return deadline;
}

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

// ---- bounded waits ---------------------------------------------------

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

namespace {

// Handles events until done() holds. False at the deadline or on a broken
// connection.
template <typename Done>
bool handleEventsUntil(Done done, double deadline) {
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

// Waits for the answer to request sequence, handling the events that come
// meanwhile. True when the server answered: *reply is then the reply, or
// null for an X error. False at the deadline, even when the reply is already
// there (it is discarded), or on a broken connection.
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

template <typename T>
Reply<T> awaitReplyOf(unsigned int sequence, double deadline) {
  void* reply = nullptr;
  awaitReply(sequence, deadline, &reply);
  return Reply<T>(static_cast<T*>(reply));
}

// ---- conversions -----------------------------------------------------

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
  auto reply =
      awaitReplyOf<xcb_get_property_reply_t>(cookie.sequence, deadline);
  if (reply && reply->bytes_after != 0) reply.reset();  // beyond the limit
  return reply;
}

std::string_view propertyBytes(const xcb_get_property_reply_t* reply) {
  return {static_cast<const char*>(xcb_get_property_value(reply)),
          static_cast<std::size_t>(xcb_get_property_value_length(reply))};
}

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

std::vector<xcb_atom_t> atomList(std::string_view bytes) {
  std::vector<xcb_atom_t> list(bytes.size() / sizeof(xcb_atom_t));
  if (!list.empty())
    std::memcpy(list.data(), bytes.data(), list.size() * sizeof(xcb_atom_t));
  return list;
}

// The owner's XdndTypeList: none when the window has none; an empty list
// when the one it has cannot be taken (beyond the bounds, unanswered, not a
// list of atoms), since a list is then named, only not readable.
std::optional<std::vector<xcb_atom_t>> readTypeList(xcb_window_t owner,
                                                    double deadline) {
  auto reply = readProperty(owner, atoms[xdndTypeListAtom], false,
                            atomListSizeLimit, deadline);
  if (reply && (reply->type == XCB_NONE || reply->value_len == 0))
    return std::nullopt;
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32)
    return std::vector<xcb_atom_t>{};
  return atomList(propertyBytes(reply.get()));
}

// The bytes name takes in the event's line, as the JSON writer escapes it:
// a backspace, form feed, line feed, carriage return or tab in two, any
// other control character in six (\u00XX), a quotation mark or backslash
// in two; a well-formed UTF-8 sequence in its own length, and each byte of
// an ill-formed one in three, the most its U+FFFD can take.
std::size_t writtenSize(std::string_view name) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      const std::size_t length = wellFormedLength(name, i);
      size += length != 0 ? length : 3;
      i += length != 0 ? length : 1;
      continue;
    }
    if (byte < 0x20) {
      const bool shortEscape = byte == '\b' || byte == '\f' || byte == '\n' ||
                               byte == '\r' || byte == '\t';
      size += shortEscape ? 2 : 6;
    } else {
      size += byte == '"' || byte == '\\' ? 2 : 1;
    }
    ++i;
  }
  return size;
}

// One request for target, stamped with time, and its answer.
Conversion requestConversion(xcb_atom_t target, xcb_timestamp_t time,
                             std::size_t sizeLimit, double deadline) {
  if (monotonicSeconds() >= deadline) return {};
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
                                return static_cast<std::int32_t>(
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

// The data types of a TARGETS answer, in answer order, without the targets
// of the selection protocol itself.
std::optional<std::vector<xcb_atom_t>> dataTargets(const Conversion& targets) {
  if (targets.format != 32) return std::nullopt;
  std::vector<xcb_atom_t> list = atomList(targets.data);
  const xcb_atom_t protocolTargets[protocolTargetCount] = {
      atoms[targetsAtom],       atoms[timestampAtom],
      atoms[multipleAtom],      atoms[deleteAtom],
      atoms[saveTargetsAtom],   atoms[insertSelectionAtom],
      atoms[insertPropertyAtom]};
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](xcb_atom_t atom) {
                              return std::find(std::begin(protocolTargets),
                                               std::end(protocolTargets),
                                               atom) !=
                                     std::end(protocolTargets);
                            }),
             list.end());
  return list;
}

// The XdndTypeList of an owner that refused TARGETS. The property is never
// deleted by its owner, so one left from an earlier drag of the same window
// must not be taken for this one's: it is trusted only when a PropertyNotify
// at or after the selection time announced it. A window first seen with
// this ownership was not watched before it, so a list it already has is
// taken as set for this drag (the source sets it right after taking the
// selection, before the monitor can start watching). Nothing is waited for:
// the source set its list, if it sets one, before it refused TARGETS, so
// the announcement came before the refusal.
std::optional<std::vector<xcb_atom_t>> ownerTypeList(double deadline) {
  const xcb_window_t owner = ownerWindow;
  if (ownerNewlyWatched) return readTypeList(owner, deadline);
  const WatchedWindow* watched = findWatched(owner);
  const bool announced =
      watched != nullptr && watched->typeListSet &&
      static_cast<std::int32_t>(watched->typeListTime - selectionTime) >= 0;
  if (!announced) return std::nullopt;
  return readTypeList(owner, deadline);
}

// The names of atoms, in order; atoms without a name are left out. Each
// distinct atom not cached is asked for once, the requests pipelined.
std::optional<std::vector<std::string>> atomNamesOf(
    const std::vector<xcb_atom_t>& list, double deadline) {
  if (list.size() > typeCountLimit) return std::nullopt;
  std::vector<xcb_atom_t> wanted;
  for (xcb_atom_t atom : list) {
    if (atomNameCache.count(atom) == 0) wanted.push_back(atom);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::optional<std::string>> fetched(wanted.size());
  // The sequence numbers of the requests in flight, by index modulo window.
  std::vector<unsigned int> sequences(
      std::min(wanted.size(), atomNameRequestWindow));
  std::size_t sent = 0;
  std::size_t fetchedBytes = 0;
  for (std::size_t received = 0; received < wanted.size(); ++received) {
    for (; sent < wanted.size() && sent - received < sequences.size(); ++sent) {
      sequences[sent % sequences.size()] =
          xcb_get_atom_name(connection, wanted[sent]).sequence;
    }
    void* answer = nullptr;
    if (!awaitReply(sequences[received % sequences.size()], deadline,
                    &answer)) {
      for (std::size_t i = received + 1; i < sent; ++i)
        xcb_discard_reply(connection, sequences[i % sequences.size()]);
      return std::nullopt;
    }
    Reply<xcb_get_atom_name_reply_t> reply(
        static_cast<xcb_get_atom_name_reply_t*>(answer));
    if (reply) {
      const auto length =
          static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()));
      fetchedBytes += length;
      if (fetchedBytes > typeNameBytesLimit) {
        for (std::size_t i = received + 1; i < sent; ++i)
          xcb_discard_reply(connection, sequences[i % sequences.size()]);
        return std::nullopt;
      }
      fetched[received].emplace(xcb_get_atom_name_name(reply.get()), length);
    }
  }
  const auto nameOf = [&](xcb_atom_t atom) -> const std::string* {
    if (auto cached = atomNameCache.find(atom); cached != atomNameCache.end())
      return &cached->second;
    const auto found = std::lower_bound(wanted.begin(), wanted.end(), atom);
    const std::optional<std::string>& name = fetched[found - wanted.begin()];
    return name ? &*name : nullptr;
  };
  // Counted before any is copied: a list may name one long atom many times.
  std::size_t totalBytes = 0;
  for (xcb_atom_t atom : list) {
    if (const std::string* name = nameOf(atom))
      totalBytes += writtenSize(*name);
    if (totalBytes > typeNameBytesLimit) return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(list.size());
  for (xcb_atom_t atom : list) {
    if (const std::string* name = nameOf(atom)) names.push_back(*name);
  }
  // An atom keeps its name while the server lives, and the cache goes with
  // the connection.
  if (atomNameCache.size() + wanted.size() > atomNameCacheLimit ||
      atomNameCacheBytes + fetchedBytes > atomNameCacheBytesLimit) {
    atomNameCache.clear();
    atomNameCacheBytes = 0;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!fetched[i] || atomNameCache.size() >= atomNameCacheLimit ||
        atomNameCacheBytes + fetched[i]->size() > atomNameCacheBytesLimit) {
      continue;
    }
    atomNameCacheBytes += fetched[i]->size();
    atomNameCache.emplace(wanted[i], std::move(*fetched[i]));
  }
  return names;
}

}  // namespace x11

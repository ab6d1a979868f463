// The X11 desktop services of the Linux binding: the drag pasteboard (the
// XDND selection "XdndSelection"), its change count, the mouse buttons, and
// the selection conversions that read a drag's types and file URLs.
//
// XCB only: it reports every failure as a value and never prints, so nothing
// here can reach standard error. Every reply and error is freed.
//
// Connection. The display is opened by dragPasteboard(). When it cannot be
// opened, or breaks later (the server exits), the queries answer "no button
// pressed" and "count unchanged" at once, and a new connection is tried at
// most every 2 s (monotonic clock) from pressedMouseButtons(). Each new
// connection makes its own windows, selection subscription and raw-input
// selection, and forgets everything learnt from the old server.
//
// Change count. The number of XFixes SetSelectionOwner notifications for
// XdndSelection with an owner window, seen since start-up over all
// connections. A release, a destroyed owner window or a closed owner client
// brings no new contents and does not move it. Reconnecting does not move
// it either: a new subscription reports only later changes, and the owner
// the new server may already have is not counted, because nothing new was
// put on the selection. The first ownership notified after reconnecting
// counts like any other: a client took the selection.
//
// Buttons. With XInput 2.1 or later the server pushes raw button presses of
// all master devices (delivered whatever grabs are active); a press of a
// physical button whose logical button (through the pointer mapping) is 1,
// 2 or 3, or a touch begin, makes the binding believe a button may be held.
// While nothing is believed held the answer is 0 with no round trip: the
// idle poll costs one non-blocking read, which also serves the change count.
// While something is believed held, every call queries the pointer, and a
// query that shows no button ends the belief, so a release is seen exactly
// as a query per poll would see it. The difference from a query per poll:
// a press is known when its event is read, that is by the first call after
// the server sent it; the mask is "as far as the server has told us". The
// state reported is always the core pointer's, so presses that the server
// emulates from touches count as the core pointer counts them (raw events
// flagged as pointer-emulated are not filtered out). One query seeds the
// belief on every connection. Without XInput 2.1 (or in a build with
// X11_POINTER_QUERY_ONLY defined) every call queries the pointer.
//
// Conversions. Both reads of one drag-start share one deadline:
// pasteboardTypes() arms it 1 s ahead and readFileUrls(), which follows it,
// uses what is left (alone, it arms its own 1 s). Every wait, for the owner
// and for the server alike, ends at that deadline, checked on every pass even
// while replies keep arriving; a conversion not done by then is an absent
// reply. Conversions are requested for a window of their own, not the one
// that carries the subscription. A conversion given up (deadline, broken or
// oversized transfer) destroys that window and a fresh one takes its place:
// an owner still answering it, or waiting to send its next INCR chunk, then
// fails with BadWindow and gives up, as ICCCM intends, and nothing it writes
// reaches a later request. Each request uses the next property of a small
// pool interned once per connection, and only the SelectionNotify that
// matches the request in flight (requestor, selection, target, property or
// None, time) is taken. Every request carries the selection time from the
// ownership notification, never CurrentTime.
//
// Atom lists (TARGETS, XdndTypeList) of more than 1Mi atoms are absent. The
// names of a list's distinct atoms not cached are asked for with at most
// 1024 requests outstanding, so memory and the work done past the deadline
// stay small whatever the list holds.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/uri_list.h"

struct Pasteboard {};

namespace {

constexpr double reconnectInterval = 2.0;
constexpr double conversionTimeLimit = 1.0;
// How long a source that refused TARGETS gets to announce XdndTypeList.
constexpr double typeListWait = 0.3;
// Replies larger than this are not taken (no source sends that much).
constexpr std::size_t replySizeLimit = std::size_t{256} << 20;
// Nor atom lists larger than this (a million types is already absurd).
constexpr std::size_t atomListSizeLimit = std::size_t{4} << 20;
constexpr std::size_t atomNameRequestWindow = 1024;
constexpr std::size_t atomNameCacheLimit = 4096;
constexpr std::size_t watchedWindowLimit = 64;
constexpr std::size_t propertyPoolSize = 8;

enum AtomIndex : std::size_t {
  xdndSelectionAtom,
  targetsAtom,
  timestampAtom,
  multipleAtom,
  deleteAtom,
  saveTargetsAtom,
  insertSelectionAtom,
  insertPropertyAtom,
  xdndTypeListAtom,
  uriListAtom,
  incrAtom,
  firstPoolAtom,
  atomCount = firstPoolAtom + propertyPoolSize,
};

constexpr const char* atomNames[atomCount] = {
    "XdndSelection",
    "TARGETS",
    "TIMESTAMP",
    "MULTIPLE",
    "DELETE",
    "SAVE_TARGETS",
    "INSERT_SELECTION",
    "INSERT_PROPERTY",
    "XdndTypeList",
    "text/uri-list",
    "INCR",
    "_DRAG_MONITOR_REPLY_0",
    "_DRAG_MONITOR_REPLY_1",
    "_DRAG_MONITOR_REPLY_2",
    "_DRAG_MONITOR_REPLY_3",
    "_DRAG_MONITOR_REPLY_4",
    "_DRAG_MONITOR_REPLY_5",
    "_DRAG_MONITOR_REPLY_6",
    "_DRAG_MONITOR_REPLY_7",
};

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// A window that owned the selection, watched for its XdndTypeList.
struct WatchedWindow {
  xcb_window_t window = XCB_NONE;
  bool typeListSet = false;  // the last PropertyNotify was a new value
  xcb_timestamp_t typeListTime = 0;
};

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

enum class Answer { none, refused, data };

struct Conversion {
  Answer answer = Answer::none;
  std::uint8_t format = 0;
  std::string data;
};

// Process-wide state; everything but ownershipCount and the connection
// attempt time belongs to the current connection.
std::int64_t ownershipCount = 0;
double lastConnectAttempt = 0;
xcb_connection_t* connection = nullptr;
xcb_window_t rootWindow = XCB_NONE;
xcb_window_t monitorWindow = XCB_NONE;
xcb_window_t requestorWindow = XCB_NONE;
xcb_atom_t atoms[atomCount] = {};
bool watchingSelection = false;
std::uint8_t selectionNotifyType = 0;
bool rawButtonEvents = false;
std::uint8_t inputOpcode = 0;
std::vector<std::uint8_t> pointerMapping;
bool believedPressed = false;
bool socketReadThisPoll = false;
bool haveOwnership = false;
xcb_window_t ownerWindow = XCB_NONE;
xcb_timestamp_t selectionTime = 0;
bool ownerNewlyWatched = false;
std::vector<WatchedWindow> watchedWindows;
PendingConversion pending;
std::size_t nextPoolProperty = 0;
std::unordered_map<xcb_atom_t, std::string> atomNameCache;
bool deadlineArmed = false;
double conversionDeadline = 0;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- connection ------------------------------------------------------

void dropConnection() {
  xcb_disconnect(connection);
  connection = nullptr;
  watchingSelection = false;
  rawButtonEvents = false;
  pointerMapping.clear();
  believedPressed = false;
  socketReadThisPoll = false;
  haveOwnership = false;
  ownerWindow = XCB_NONE;
  watchedWindows.clear();
  pending = PendingConversion{};
  atomNameCache.clear();
  lastConnectAttempt = monotonicSeconds();
}

// True while the connection works; a broken one is dropped here.
bool connectionUsable() {
  if (connection == nullptr) return false;
  if (xcb_connection_has_error(connection) == 0) return true;
  dropConnection();
  return false;
}

bool internAtoms() {
  xcb_intern_atom_cookie_t cookies[atomCount];
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] = xcb_intern_atom(
        connection, 0, static_cast<std::uint16_t>(std::strlen(atomNames[i])),
        atomNames[i]);
  }
  bool complete = true;
  for (std::size_t i = 0; i < atomCount; ++i) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, cookies[i], &error));
    std::free(error);
    if (reply) {
      atoms[i] = reply->atom;
    } else {
      complete = false;
    }
  }
  return complete;
}

void fetchPointerMapping() {
  pointerMapping.clear();
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_get_pointer_mapping_reply_t> reply(xcb_get_pointer_mapping_reply(
      connection, xcb_get_pointer_mapping(connection), &error));
  std::free(error);
  if (!reply) return;
  const std::uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
  pointerMapping.assign(map,
                        map + xcb_get_pointer_mapping_map_length(reply.get()));
}

void watchSelection() {
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (extension == nullptr || extension->present == 0) return;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_xfixes_query_version_reply_t> version(
      xcb_xfixes_query_version_reply(
          connection,
          xcb_xfixes_query_version(connection, XCB_XFIXES_MAJOR_VERSION,
                                   XCB_XFIXES_MINOR_VERSION),
          &error));
  std::free(error);
  if (!version) return;
  error = xcb_request_check(
      connection, xcb_xfixes_select_selection_input_checked(
                      connection, monitorWindow, atoms[xdndSelectionAtom],
                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER));
  if (error != nullptr) {
    std::free(error);
    return;
  }
  selectionNotifyType = static_cast<std::uint8_t>(extension->first_event +
                                                  XCB_XFIXES_SELECTION_NOTIFY);
  watchingSelection = true;
}

#ifndef X11_POINTER_QUERY_ONLY
bool selectRawInput(bool withTouches) {
  // The XInput event mask is a little-endian bit array of event types.
  struct {
    xcb_input_event_mask_t header;
    std::uint8_t bits[4];
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, {}};
  auto select = [&](unsigned eventType) {
    mask.bits[eventType / 8] |=
        static_cast<std::uint8_t>(1u << (eventType % 8));
  };
  select(XCB_INPUT_RAW_BUTTON_PRESS);
  if (withTouches) select(XCB_INPUT_RAW_TOUCH_BEGIN);
  xcb_generic_error_t* error = xcb_request_check(
      connection, xcb_input_xi_select_events_checked(connection, rootWindow, 1,
                                                     &mask.header));
  std::free(error);
  return error == nullptr;
}
#endif

void listenForRawButtons() {
#ifndef X11_POINTER_QUERY_ONLY
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(connection, &xcb_input_id);
  if (extension == nullptr || extension->present == 0) return;
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_input_xi_query_version_reply_t> version(
      xcb_input_xi_query_version_reply(
          connection, xcb_input_xi_query_version(connection, 2, 2), &error));
  std::free(error);
  if (!version) return;
  const unsigned major = version->major_version;
  const unsigned minor = version->minor_version;
  // Before 2.1 raw events stop while another client holds a grab.
  if (major < 2 || (major == 2 && minor < 1)) return;
  const bool touches = major > 2 || minor >= 2;
  if (!(touches && selectRawInput(true)) && !selectRawInput(false)) return;
  inputOpcode = extension->major_opcode;
  rawButtonEvents = true;
  fetchPointerMapping();
#endif
}

std::uint64_t queryButtons() {
  xcb_generic_error_t* error = nullptr;
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(
      connection, xcb_query_pointer(connection, rootWindow), &error));
  std::free(error);
  if (!reply) return 0;
  std::uint64_t buttons = 0;
  if ((reply->mask & XCB_BUTTON_MASK_1) != 0) buttons |= 1;
  if ((reply->mask & XCB_BUTTON_MASK_3) != 0) buttons |= 2;
  if ((reply->mask & XCB_BUTTON_MASK_2) != 0) buttons |= 4;
  return buttons;
}

// Never mapped, not XdndAware.
xcb_window_t createHiddenWindow(std::uint32_t eventMask) {
  const xcb_window_t window = xcb_generate_id(connection);
  const std::uint32_t values[] = {1, eventMask};
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, rootWindow, -1,
                    -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return window;
}

bool setUpConnection(int screenNumber) {
  xcb_screen_iterator_t screens =
      xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  if (screens.rem <= 0) return false;
  rootWindow = screens.data->root;
  xcb_prefetch_extension_data(connection, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection, &xcb_input_id);
  if (!internAtoms()) return false;

  monitorWindow = createHiddenWindow(0);  // carries the subscriptions
  requestorWindow = createHiddenWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
  watchSelection();
  listenForRawButtons();
  // Raw events are selected first, so a press is either seen by this query
  // or reported by an event after it.
  if (rawButtonEvents) believedPressed = queryButtons() != 0;
  return xcb_connection_has_error(connection) == 0;
}

bool connectToDisplay() {
  lastConnectAttempt = monotonicSeconds();
  int screenNumber = 0;
  connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection) != 0 ||
      !setUpConnection(screenNumber)) {
    dropConnection();
    return false;
  }
  return true;
}

bool reconnectIfDue() {
  if (monotonicSeconds() - lastConnectAttempt < reconnectInterval) return false;
  return connectToDisplay();
}

// ---- events ----------------------------------------------------------

WatchedWindow* findWatched(xcb_window_t window) {
  for (WatchedWindow& watched : watchedWindows) {
    if (watched.window == window) return &watched;
  }
  return nullptr;
}

void setEventMask(xcb_window_t window, std::uint32_t mask) {
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
}

void watchWindow(xcb_window_t window) {
  if (watchedWindows.size() >= watchedWindowLimit) {
    setEventMask(watchedWindows.front().window, 0);
    watchedWindows.erase(watchedWindows.begin());
  }
  watchedWindows.push_back(WatchedWindow{window});
  // Property changes for XdndTypeList; structure events to learn when the
  // window is destroyed (its id may then be reused).
  setEventMask(
      window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  // Sent now: the owner may set XdndTypeList at any moment.
  xcb_flush(connection);
}

void noteOwnership(const xcb_xfixes_selection_notify_event_t* event) {
  if (event->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ||
      event->selection != atoms[xdndSelectionAtom] ||
      event->owner == XCB_NONE) {
    return;
  }
  ++ownershipCount;
  haveOwnership = true;
  ownerWindow = event->owner;
  selectionTime = event->selection_timestamp;
  ownerNewlyWatched = findWatched(event->owner) == nullptr;
  if (ownerNewlyWatched) watchWindow(event->owner);
}

void noteSelectionAnswer(const xcb_selection_notify_event_t* event) {
  if (!pending.active || pending.answered ||
      event->requestor != requestorWindow ||
      event->selection != atoms[xdndSelectionAtom] ||
      event->target != pending.target || event->time != pending.time ||
      (event->property != pending.property && event->property != XCB_NONE)) {
    return;  // stale, or not ours
  }
  pending.answered = true;
  pending.answerProperty = event->property;
}

void noteProperty(const xcb_property_notify_event_t* event) {
  if (event->window == requestorWindow) {
    if (pending.active && event->atom == pending.property &&
        event->state == XCB_PROPERTY_NEW_VALUE) {
      pending.newValue = true;
    }
    return;
  }
  if (event->atom != atoms[xdndTypeListAtom]) return;
  if (WatchedWindow* watched = findWatched(event->window)) {
    watched->typeListSet = event->state == XCB_PROPERTY_NEW_VALUE;
    watched->typeListTime = event->time;
  }
}

void forgetWindow(xcb_window_t window) {
  watchedWindows.erase(
      std::remove_if(watchedWindows.begin(), watchedWindows.end(),
                     [&](const WatchedWindow& watched) {
                       return watched.window == window;
                     }),
      watchedWindows.end());
}

bool reportedButton(std::uint32_t physicalButton) {
  if (physicalButton == 0) return false;
  std::uint32_t logicalButton = physicalButton;
  if (physicalButton <= pointerMapping.size()) {
    logicalButton = pointerMapping[physicalButton - 1];
  }
  return logicalButton >= 1 && logicalButton <= 3;
}

void noteRawInput(const xcb_generic_event_t* event) {
  const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
  if (!rawButtonEvents || generic->extension != inputOpcode) return;
  if (generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
    const auto* press =
        reinterpret_cast<const xcb_input_raw_button_press_event_t*>(event);
    if (reportedButton(press->detail)) believedPressed = true;
  } else if (generic->event_type == XCB_INPUT_RAW_TOUCH_BEGIN) {
    believedPressed = true;
  }
}

void handleEvent(const xcb_generic_event_t* event) {
  const bool sent = (event->response_type & 0x80) != 0;
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) return;  // the error of a request sent without a reply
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
      if (rawButtonEvents &&
          reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request ==
              XCB_MAPPING_POINTER) {
        fetchPointerMapping();
        believedPressed = true;  // what is held may mean another button now
      }
      break;
    case XCB_GE_GENERIC:
      noteRawInput(event);
      break;
    default:
      break;
  }
}

// Handles every event that is queued; readSocket first takes what the
// server has sent (one non-blocking read).
void handleQueuedEvents(bool readSocket) {
  xcb_generic_event_t* event = readSocket
                                   ? xcb_poll_for_event(connection)
                                   : xcb_poll_for_queued_event(connection);
  while (event != nullptr) {
    handleEvent(event);
    std::free(event);
    event = xcb_poll_for_queued_event(connection);
  }
}

// ---- bounded waits ---------------------------------------------------

// Sends what is buffered and waits until the server sends something or the
// deadline passes. False at the deadline or on a broken connection.
bool waitForInput(double deadline) {
  if (xcb_flush(connection) <= 0) return false;
  const double remaining = deadline - monotonicSeconds();
  if (remaining <= 0) return false;
  pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(std::ceil(remaining * 1000)));
  return true;
}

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
  auto taken = [&] {
    xcb_generic_error_t* error = nullptr;
    *reply = nullptr;
    if (xcb_poll_for_reply(connection, sequence, reply, &error) == 0)
      return false;
    std::free(error);
    return true;
  };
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

Conversion convertSelection(xcb_atom_t target, std::size_t sizeLimit,
                            double deadline) {
  if (monotonicSeconds() >= deadline) return {};
  const xcb_atom_t property = atoms[firstPoolAtom + nextPoolProperty];
  nextPoolProperty = (nextPoolProperty + 1) % propertyPoolSize;
  xcb_delete_property(connection, requestorWindow, property);
  xcb_convert_selection(connection, requestorWindow, atoms[xdndSelectionAtom],
                        target, property, selectionTime);
  pending = PendingConversion{true, target, property, selectionTime};
  Conversion result = receiveConversion(sizeLimit, deadline);
  pending = PendingConversion{};
  if (result.answer == Answer::none &&
      xcb_connection_has_error(connection) == 0) {
    // The owner may still write to the window it was given.
    xcb_destroy_window(connection, requestorWindow);
    requestorWindow = createHiddenWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
  }
  return result;
}

std::vector<xcb_atom_t> atomList(std::string_view bytes) {
  std::vector<xcb_atom_t> list(bytes.size() / sizeof(xcb_atom_t));
  if (!list.empty())
    std::memcpy(list.data(), bytes.data(), list.size() * sizeof(xcb_atom_t));
  return list;
}

// The data types of a TARGETS answer, in answer order, without the targets
// of the selection protocol itself.
std::optional<std::vector<xcb_atom_t>> dataTargets(const Conversion& targets) {
  if (targets.format != 32) return std::nullopt;
  std::vector<xcb_atom_t> list = atomList(targets.data);
  const xcb_atom_t protocolTargets[] = {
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

std::optional<std::vector<xcb_atom_t>> readTypeList(xcb_window_t owner,
                                                    double deadline) {
  auto reply = readProperty(owner, atoms[xdndTypeListAtom], false,
                            atomListSizeLimit, deadline);
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32 ||
      reply->value_len == 0) {
    return std::nullopt;
  }
  return atomList(propertyBytes(reply.get()));
}

// The XdndTypeList of an owner that refused TARGETS. The property is never
// deleted by its owner, so one left from an earlier drag of the same window
// must not be taken for this one's: it is trusted only when a PropertyNotify
// at or after the selection time announced it. A window first seen with
// this ownership was not watched before it, so a list it already has is
// taken as set for this drag (the source sets it right after taking the
// selection, before the monitor can start watching).
std::optional<std::vector<xcb_atom_t>> ownerTypeList(double deadline) {
  const xcb_window_t owner = ownerWindow;
  const xcb_timestamp_t since = selectionTime;
  if (ownerNewlyWatched) {
    if (auto list = readTypeList(owner, deadline)) return list;
  }
  auto announced = [&] {
    const WatchedWindow* watched = findWatched(owner);
    return watched != nullptr && watched->typeListSet &&
           static_cast<std::int32_t>(watched->typeListTime - since) >= 0;
  };
  if (!handleEventsUntil(
          announced, std::min(deadline, monotonicSeconds() + typeListWait))) {
    return std::nullopt;
  }
  return readTypeList(owner, deadline);
}

// The names of atoms, in order; atoms without a name are left out. Each
// distinct atom not cached is asked for once, the requests pipelined.
std::optional<std::vector<std::string>> atomNamesOf(
    const std::vector<xcb_atom_t>& list, double deadline) {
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
      fetched[received].emplace(
          xcb_get_atom_name_name(reply.get()),
          static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
    }
  }
  std::vector<std::string> names;
  names.reserve(list.size());
  for (xcb_atom_t atom : list) {
    if (auto cached = atomNameCache.find(atom); cached != atomNameCache.end()) {
      names.push_back(cached->second);
      continue;
    }
    const auto found = std::lower_bound(wanted.begin(), wanted.end(), atom);
    const std::optional<std::string>& name = fetched[found - wanted.begin()];
    if (name) names.push_back(*name);
  }
  // An atom keeps its name while the server lives, and the cache goes with
  // the connection.
  if (atomNameCache.size() + wanted.size() > atomNameCacheLimit)
    atomNameCache.clear();
  for (std::size_t i = 0;
       i < wanted.size() && atomNameCache.size() < atomNameCacheLimit; ++i) {
    if (fetched[i]) atomNameCache.emplace(wanted[i], std::move(*fetched[i]));
  }
  return names;
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

Pasteboard* dragPasteboard() {
  static Pasteboard theDragPasteboard;
  static bool opened = false;
  if (!opened) connectToDisplay();
  opened = true;
  return &theDragPasteboard;
}

std::int64_t changeCount(Pasteboard*) {
  if (connectionUsable()) {
    // After a read of the socket in this poll, what the server sent before
    // it is already queued: no further system call is needed.
    handleQueuedEvents(!socketReadThisPoll);
    socketReadThisPoll = false;
    connectionUsable();
  }
  return ownershipCount;
}

std::uint64_t pressedMouseButtons() {
  if (!connectionUsable() && !reconnectIfDue()) return 0;
  socketReadThisPoll = true;
  if (rawButtonEvents && !believedPressed) {
    handleQueuedEvents(true);
    if (!connectionUsable() || !believedPressed) return 0;
  }
  const std::uint64_t buttons = queryButtons();
  if (!connectionUsable()) return 0;
  if (buttons == 0) believedPressed = false;
  return buttons;
}

std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard*) {
  const double deadline = monotonicSeconds() + conversionTimeLimit;
  conversionDeadline = deadline;
  deadlineArmed = true;
  if (!connectionUsable() || !haveOwnership) return std::nullopt;
  std::optional<std::vector<xcb_atom_t>> typeAtoms;
  const Conversion targets =
      convertSelection(atoms[targetsAtom], atomListSizeLimit, deadline);
  if (targets.answer == Answer::data) {
    typeAtoms = dataTargets(targets);
  } else if (targets.answer == Answer::refused) {
    typeAtoms = ownerTypeList(deadline);
  }
  if (!typeAtoms || !connectionUsable()) return std::nullopt;
  return atomNamesOf(*typeAtoms, deadline);
}

std::optional<std::vector<PasteboardObject>> readFileUrls(Pasteboard*) {
  const double deadline = deadlineArmed
                              ? conversionDeadline
                              : monotonicSeconds() + conversionTimeLimit;
  deadlineArmed = false;
  if (!connectionUsable() || !haveOwnership) return std::nullopt;
  const Conversion uris =
      convertSelection(atoms[uriListAtom], replySizeLimit, deadline);
  if (uris.answer != Answer::data || uris.format != 8) return std::nullopt;
  std::vector<std::string> paths = fileUrlPaths(uris.data, hostName());
  std::vector<PasteboardObject> objects;
  objects.reserve(paths.size());
  for (std::string& path : paths)
    objects.push_back(PasteboardObject{true, std::move(path)});
  return objects;
}

// The X11 desktop services of the Linux binding: the drag pasteboard (the
// XDND selection "XdndSelection"), its change count, the mouse buttons, and
// the selection conversions that read a drag's types and file URLs.
//
// XCB only: it reports every failure as a value and never prints, so nothing
// here can reach standard error. Every reply and error is freed.
//
// The binding's internal header: only what the files share. What no other
// file reads (a file's own state, one struct per concern, and the bounds it
// alone applies) stays in that file, in an anonymous namespace. Each piece
// of state below is written only by the file it is listed under, and any
// file may read it. A file resets its own per-connection state in its
// forget...() function, which dropConnection() calls; state that outlives
// a connection sits in a struct of its own that says why. Each section below
// is headed by the file that defines it (doc/layout.md says what each does).
#pragma once

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/read_deadline.h"

namespace x11 {

// A type list (TARGETS, XdndTypeList) of more atoms is not taken.
inline constexpr std::size_t typeCountLimit = std::size_t{128} << 10;
inline constexpr std::size_t propertyPoolSize = 8;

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

inline constexpr const char* atomNames[] = {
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
static_assert(std::size(atomNames) == atomCount,
              "every AtomIndex names one atom, in order");

// The targets of the selection protocol itself (ICCCM 2.6.2 and 2.6.3, and
// the clipboard manager's SAVE_TARGETS): a TARGETS answer may hold them
// besides the types, and beyond typeCountLimit.
inline constexpr AtomIndex protocolTargets[] = {
    targetsAtom,     timestampAtom,       multipleAtom,      deleteAtom,
    saveTargetsAtom, insertSelectionAtom, insertPropertyAtom};
inline constexpr std::size_t atomListSizeLimit =
    (typeCountLimit + std::size(protocolTargets)) * 4;

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

enum class Answer { none, refused, data };

// What a conversion brought: with data, its format and bytes.
struct Conversion {
  Answer answer = Answer::none;
  std::uint8_t format = 0;
  std::string data;
};

// Server times wrap around every 49.7 days: time is at or after reference
// when it lies less than half the range ahead of it.
inline bool serverTimeAtOrAfter(xcb_timestamp_t time,
                                xcb_timestamp_t reference) {
  return static_cast<std::int32_t>(time - reference) >= 0;
}

// ---- connection.cpp --------------------------------------------------
// The current connection and what it made: written only by connection.cpp,
// reset as a whole when the connection is dropped.
struct DisplayConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t rootWindow = XCB_NONE;
  xcb_window_t monitorWindow = XCB_NONE;    // carries the subscriptions
  xcb_window_t requestorWindow = XCB_NONE;  // receives the conversions
  xcb_atom_t atoms[atomCount] = {};
};
extern DisplayConnection display;

bool connectToDisplay();
// Sends what is buffered when the socket can take it without waiting; what
// it cannot take goes out with the next request that waits.
void flushIfWritable();
bool reconnectIfDue();
void dropConnection();
// True while the connection works.
bool connectionUsable();
// A broken connection is dropped (and a new one tried later): the poll's
// first look at the buttons calls it.
void dropConnectionIfBroken();
// After a conversion given up: a fresh requestorWindow.
void replaceRequestorWindow();

// ---- waits.cpp -------------------------------------------------------
double monotonicSeconds();
// From now on every wait also ends grace seconds after the primary button's
// release (after now, when it was released already), until
// stopCuttingWaits(): a drag-start's read, which a slow source must not make
// outlast the drag.
void cutWaitsOnRelease(double grace, bool releasedAlready);
// Called by buttons.cpp when the primary button is released.
void notePrimaryRelease();
void stopCuttingWaits();
// True once deadline, or the cut-off before it, has passed.
bool pastDeadline(double deadline);
// Sends what is buffered and waits until the server sends something or the
// deadline passes. False at the deadline or on a broken connection.
bool waitForInput(double deadline);
// The reply to a request of the connection's set-up, waited for as long as
// connecting is: null on an X error (which is freed) or a broken connection.
template <typename T, typename Cookie>
Reply<T> replyTo(T* (*reply)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                 Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> answer(reply(display.connection, cookie, &error));
  std::free(error);
  return answer;
}
// Whether a request sent checked succeeded; its error is freed.
bool requestSucceeded(xcb_void_cookie_t cookie);
// True when the answer to request sequence has come, without waiting:
// *reply is then the reply, or null for an X error (which is freed).
bool replyArrived(unsigned int sequence, void** reply);
template <typename T>
bool replyArrived(unsigned int sequence, Reply<T>* reply) {
  void* answer = nullptr;
  const bool arrived = replyArrived(sequence, &answer);
  reply->reset(static_cast<T*>(answer));
  return arrived;
}
// Handles events until done() holds. False at the deadline or on a broken
// connection.
bool handleEventsUntil(const std::function<bool()>& done, double deadline);
// Waits for the answer to request sequence, handling the events that come
// meanwhile. True when the server answered: *reply is then the reply, or
// null for an X error. False at the deadline, even when the reply is already
// there (it is discarded), or on a broken connection.
bool awaitReply(unsigned int sequence, double deadline, void** reply);
template <typename T>
bool awaitReply(unsigned int sequence, double deadline, Reply<T>* reply) {
  void* answer = nullptr;
  const bool answered = awaitReply(sequence, deadline, &answer);
  reply->reset(static_cast<T*>(answer));
  return answered;
}

// ---- buttons.cpp -----------------------------------------------------
// Selects raw presses and seeds the belief, on a new connection.
void setUpButtons();
void forgetButtons();
// What one look at the buttons reports.
struct ButtonReport {
  std::uint64_t buttons = 0;
};
// The state the poll reports, on a usable connection: every press since
// the last poll once (button_history.h), the primary one as its history
// says and the others as last known.
ButtonReport pollButtons();
// The change count for the state pollButtons() reported last: the count at
// its end when a later change has ended it, else the count now.
std::int64_t changeCountOfReportedState();
// An ownership counted after the poll's report counts for the state it
// reported (its end, when it has ended, and every later end).
void countForReportedState();
// The server time of the raw event that began the press pollButtons()
// reported; XCB_CURRENT_TIME when it reported no press or that is not known.
xcb_timestamp_t pressTimeOfReportedState();
// The primary button is believed held, or a press of it waits unreported.
bool primaryHeldOrQueued();
// A release of the primary button is known that no poll has reported yet.
bool primaryReleaseQueued();
void noteRawInput(const xcb_generic_event_t* event);
void noteMapping(const xcb_mapping_notify_event_t* event);
// XInput 1's DeviceMappingNotify, whose event type the server assigns.
void noteDeviceMapping(const xcb_generic_event_t* event);
// The kept input times, newest first.
std::vector<xcb_timestamp_t> recentInputTimes();

// ---- selection.cpp ---------------------------------------------------
// Written only by selection.cpp.
// The selection as the current connection's server reports it; reset as a
// whole on a new connection.
struct SelectionState {
  bool watching = false;  // XFixes notifies each new owner
  std::uint8_t notifyType = 0;
  bool owned = false;
  xcb_window_t ownerWindow = XCB_NONE;
  xcb_timestamp_t time = XCB_CURRENT_TIME;  // of the latest ownership
};
extern SelectionState selection;
// Counted over all connections: a reconnection brings no new contents, so
// neither the change count nor a drag-start's owner may move with it.
struct OwnershipsSinceStartUp {
  std::int64_t count = 0;  // the change count
  // Ownerships by a window other than the one before.
  std::uint64_t ownerChanges = 0;
  // Without XFixes: ownerships found by a held poll that were taken before
  // its press. They count from the next poll that reports the button up.
  std::int64_t forUpState = 0;
};
extern OwnershipsSinceStartUp ownerships;

void watchSelection();
void forgetSelection();
// Without XFixes, on a held poll: asks the server for the owner, and takes
// a new owner window as a new ownership, counted for the state the poll
// reported; or, when the owner's TIMESTAMP is older than the press
// reported, for the next up state (countForUpState()).
void askOwner();
// On a poll that reports the primary button up: the ownerships kept for it.
void countForUpState();
void noteOwnership(const xcb_xfixes_selection_notify_event_t* event);

// ---- type_list.cpp ---------------------------------------------------
// Watches window for its XdndTypeList: the owner found when the selection
// is subscribed to, which thereby counts as seen.
void watchWindow(xcb_window_t window);
// The owner of a new ownership, watched from now on; whether it was watched
// before decides which list ownerTypeList() trusts.
void watchOwner(xcb_window_t owner);
void forgetWatchedWindows();
void noteTypeListProperty(const xcb_property_notify_event_t* event);
// A watched window destroyed: its id may be reused.
void forgetWindow(xcb_window_t window);
// The XdndTypeList set for this drag by an owner that refused TARGETS;
// std::nullopt when it set none, empty when the one it set is unreadable.
std::optional<std::vector<xcb_atom_t>> ownerTypeList(double deadline);

// ---- events.cpp ------------------------------------------------------
void handleEvent(const xcb_generic_event_t* event);
// Handles one event: the next one queued or, with readSocket and none
// queued, one read from the socket without waiting. False when none came.
bool handleNextEvent(bool readSocket);
// Handles the events that are queued and, with readSocket, those the server
// has sent, reading without waiting until none is left. Ends at until even
// while events keep coming; true when none is left.
bool takeEvents(double until, bool readSocket);
// The intake of a poll's queries: what is queued, and what one read of the
// socket brings unless this poll has read it (the sleep before it counts
// when it found the socket empty).
void takeEventsOfThisPoll();
void noteSocketRead();
// A further look at the buttons within one poll (from a caller that polls
// without sleeping) reads the socket again.
void readSocketAgain();

// ---- transfer.cpp ----------------------------------------------------
// Converts the selection to target: at most sizeLimit bytes, and at most
// attemptLimit requests while the owner refuses them.
Conversion convertSelection(xcb_atom_t target, std::size_t sizeLimit,
                            std::size_t attemptLimit, double deadline);
void noteSelectionAnswer(const xcb_selection_notify_event_t* event);
void noteReplyProperty(const xcb_property_notify_event_t* event);
// All of property of window, at most sizeLimit bytes (null beyond them, on
// an X error or at the deadline); with deleteIt it is deleted as it is read.
Reply<xcb_get_property_reply_t> readProperty(xcb_window_t window,
                                             xcb_atom_t property, bool deleteIt,
                                             std::size_t sizeLimit,
                                             double deadline);
std::string_view propertyBytes(const xcb_get_property_reply_t* reply);
// Sends the requests for TARGETS and text/uri-list of the current ownership,
// stamped with its time, without waiting: the first convertSelection() of
// this ownership for each takes over its request and what has arrived.
void startEarlyConversions();
// Gives up the early conversions not taken over; when one is unanswered,
// a fresh requestorWindow.
void dropEarlyConversions();
// Early conversions of the current ownership are in flight.
bool earlyConversionsInFlight();
// On a dropped connection: the early conversions go with it.
void forgetEarlyConversions();

// ---- atom_lists.cpp --------------------------------------------------
void forgetAtomNames();
// The atoms of a property value of format 32.
std::vector<xcb_atom_t> atomList(std::string_view bytes);
std::optional<std::vector<xcb_atom_t>> dataTargets(const Conversion& targets);
std::optional<std::vector<std::string>> atomNamesOf(
    const std::vector<xcb_atom_t>& list, double deadline);

// ---- pasteboard.cpp --------------------------------------------------
// One poll: the calls between two sleeps. All that lasts one poll is here,
// reset as a whole by endPoll(); each member is written only by the file
// named beside it.
struct Poll {
  // pasteboard.cpp: the poll's look at the buttons, taken by its first
  // pressedMouseButtons() or changeCount(), whichever comes first, so that
  // both answer for the same state.
  bool sampled = false;
  bool sampleReported = false;  // pressedMouseButtons() has answered it
  ButtonReport sample;
  // pasteboard.cpp: what pasteboardTypes() hands to the readFileUrls()
  // after it: the one deadline, and the text/uri-list read with the types,
  // so that both come from one owner.
  ReadDeadline<double> readDeadline;
  std::optional<Conversion> readUris;
  // events.cpp: this poll has read the socket, or the sleep before it
  // found it empty.
  bool socketRead = false;
  // waits.cpp: set by cutWaitsOnRelease() for the drag-start's read, which
  // ends it with stopCuttingWaits().
  struct WaitCutoff {
    bool onRelease = false;  // a release brings the cut-off forward
    double grace = 0;
    double at = std::numeric_limits<double>::infinity();
  } cutoff;
};
extern Poll thisPoll;
// Called by the sleep as it ends, the one call each poll makes exactly once,
// at its end: what belonged to the poll goes with it. socketFoundEmpty: the
// sleep ended with nothing left to read, so the next poll need not read.
void endPoll(bool socketFoundEmpty);
// A new ownership notified: while the primary button is held, its read is
// due to start in the sleep.
void noteNotifiedOwnership();
// The sleep is to start the drag-start's conversions and end: a new
// ownership came while the primary button was held, and this press has had
// no drag-start read yet.
bool earlyReadDue();
void startEarlyRead();
// At the start of a sleep: an early read the poll did not take is dropped.
void dropUntakenEarlyRead();

}  // namespace x11

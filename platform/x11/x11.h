// The X11 desktop services of the Linux binding: the drag pasteboard (the
// XDND selection "XdndSelection"), its change count, the mouse buttons, and
// the selection conversions that read a drag's types and file URLs.
//
// XCB only: it reports every failure as a value and never prints, so nothing
// here can reach standard error. Every reply and error is freed.
//
// The binding's internal header. Each file owns a group of the process-wide
// state below: only that file writes it, any file may read it. A file resets
// its own per-connection state in its forget...() function, which
// dropConnection() calls.
//   connection.cpp  connect, set up, drop, reconnect
//   buttons.cpp     raw presses, the pointer mapping and the pointer query
//   selection.cpp   ownership, the change count and watched windows
//   events.cpp      the event intake (also in the sleep) and dispatch
//   transfer.cpp    bounded waits, conversions, INCR, atom lists and names
//   pasteboard.cpp  the contract's entry points
#pragma once

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace x11 {

inline constexpr double reconnectInterval = 2.0;
inline constexpr double conversionTimeLimit = 1.0;
// A text/uri-list larger than this is not taken: some 100,000 files of
// long paths fit, and the memory a source can make the monitor spend on the
// list and its paths stays some tens of MiB.
inline constexpr std::size_t uriListSizeLimit = std::size_t{8} << 20;
inline constexpr std::size_t uriListLineLimit = 200000;
// Nor a type list of more atoms, or of longer names in all.
inline constexpr std::size_t typeCountLimit = std::size_t{128} << 10;
inline constexpr std::size_t typeNameBytesLimit = std::size_t{4} << 20;
// A TARGETS reply may hold the targets of the selection protocol, which are
// not types, beyond typeCountLimit.
inline constexpr std::size_t protocolTargetCount = 7;
inline constexpr std::size_t atomListSizeLimit =
    (typeCountLimit + protocolTargetCount) * 4;
// Atom names asked for at a time: up to 64 KiB each in flight.
inline constexpr std::size_t atomNameRequestWindow = 128;
inline constexpr std::size_t atomNameCacheLimit = 4096;
inline constexpr std::size_t atomNameCacheBytesLimit = std::size_t{256} << 10;
// Requests for one target per drag-start, when the owner refuses them.
inline constexpr std::size_t targetsAttemptLimit = 3;
inline constexpr std::size_t uriListAttemptLimit = 32;
// Reads of a drag-start's owner, when other windows take the selection
// while it is read.
inline constexpr std::size_t ownerReadLimit = 3;
// How long a refused request waits for a new motion time to try.
inline constexpr double newStampWait = 0.05;
inline constexpr std::size_t watchedWindowLimit = 64;
// How long a poll waits for the answer to a pointer query.
inline constexpr double pointerReplyWait = 0.1;
// How many server times of recent presses and motions are kept.
inline constexpr std::size_t inputTimeCount = 32;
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

inline constexpr const char* atomNames[atomCount] = {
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

// ---- connection.cpp --------------------------------------------------
// Written only by connection.cpp. All but lastConnectAttempt belong to the
// current connection.
extern double lastConnectAttempt;
extern xcb_connection_t* connection;
extern xcb_window_t rootWindow;
extern xcb_window_t monitorWindow;    // carries the subscriptions
extern xcb_window_t requestorWindow;  // receives the conversions
extern xcb_atom_t atoms[atomCount];

bool connectToDisplay();
// Sends what is buffered when the socket can take it without waiting; what
// it cannot take goes out with the next request that waits.
void flushIfWritable();
bool reconnectIfDue();
void dropConnection();
// True while the connection works; a broken one is dropped here.
bool connectionUsable();
// After a conversion given up: a fresh requestorWindow.
void replaceRequestorWindow();

// ---- buttons.cpp -----------------------------------------------------
// Written only by buttons.cpp; all belongs to the current connection.
extern bool rawButtonEvents;
extern std::uint8_t inputOpcode;
extern std::vector<std::uint8_t> pointerMapping;
extern bool believedPressed;
extern bool rawTouches;        // raw touch begins are selected
extern bool mappingRequested;  // a pointer mapping request is unanswered
extern unsigned int mappingSequence;
extern bool pointerQueryOutstanding;  // a pointer query is unanswered
extern unsigned int pointerQuerySequence;
extern std::uint64_t lastButtons;  // the mask of the last answered query
// A ring of the server times of the latest raw presses and motions.
extern xcb_timestamp_t inputTimes[inputTimeCount];
extern std::size_t inputTimesKept;
extern std::size_t nextInputTime;

// Selects raw presses and seeds the belief, on a new connection.
void setUpButtons();
void forgetButtons();
// The buttons held, for pressedMouseButtons() on a usable connection.
std::uint64_t pollButtons();
void noteRawInput(const xcb_generic_event_t* event);
void noteMapping(const xcb_mapping_notify_event_t* event);
// The kept input times, newest first.
std::vector<xcb_timestamp_t> recentInputTimes();

// ---- selection.cpp ---------------------------------------------------
// Written only by selection.cpp. All but ownershipCount and ownerChanges
// belongs to the current connection.
extern std::int64_t ownershipCount;
extern bool watchingSelection;
extern std::uint8_t selectionNotifyType;
extern bool haveOwnership;
extern xcb_window_t ownerWindow;
// Ownerships by a window other than the one before, over all connections.
extern std::uint64_t ownerChanges;
extern xcb_timestamp_t selectionTime;
extern bool ownerNewlyWatched;
extern std::vector<WatchedWindow> watchedWindows;

void watchSelection();
void forgetSelection();
void noteOwnership(const xcb_xfixes_selection_notify_event_t* event);
void noteTypeListProperty(const xcb_property_notify_event_t* event);
void forgetWindow(xcb_window_t window);
WatchedWindow* findWatched(xcb_window_t window);

// ---- events.cpp ------------------------------------------------------
// Written only by events.cpp: whether this poll has read the socket, or the
// sleep before it found the socket empty.
extern bool socketReadThisPoll;

void handleEvent(const xcb_generic_event_t* event);
// Handles the events that are queued and, with readSocket, those the server
// has sent, reading without waiting until none is left. Ends at until even
// while events keep coming; true when none is left.
bool takeEvents(double until, bool readSocket);
// Starts a poll's intake: the socket counts as read when the sleep before
// found it empty.
void beginPoll();
// The intake of a poll: what is queued, and what one read of the socket
// brings unless this poll has read it.
void takeEventsOfThisPoll();
void noteSocketRead();
// Whether this poll has read the socket already; clears it.
bool takeSocketReadThisPoll();

// ---- transfer.cpp ----------------------------------------------------
// Written only by transfer.cpp. pending and atomNameCache belong to the
// current connection.
extern PendingConversion pending;
extern std::size_t nextPoolProperty;
extern std::unordered_map<xcb_atom_t, std::string> atomNameCache;
extern std::size_t atomNameCacheBytes;
extern bool deadlineArmed;
extern double conversionDeadline;

double monotonicSeconds();
// Sends what is buffered and waits until the server sends something or the
// deadline passes. False at the deadline or on a broken connection.
bool waitForInput(double deadline);
// True when the answer to request sequence has come, without waiting:
// *reply is then the reply, or null for an X error (which is freed).
bool replyArrived(unsigned int sequence, void** reply);
void forgetTransfers();
// The deadline of a drag-start's reads: armed by the first, taken by the
// second.
double armConversionDeadline();
double takeConversionDeadline();
// Converts the selection to target: at most sizeLimit bytes, and at most
// attemptLimit requests while the owner refuses them.
Conversion convertSelection(xcb_atom_t target, std::size_t sizeLimit,
                            std::size_t attemptLimit, double deadline);
std::optional<std::vector<xcb_atom_t>> dataTargets(const Conversion& targets);
// The XdndTypeList set for this drag by an owner that refused TARGETS;
// std::nullopt when it set none, empty when the one it set is unreadable.
std::optional<std::vector<xcb_atom_t>> ownerTypeList(double deadline);
std::optional<std::vector<std::string>> atomNamesOf(
    const std::vector<xcb_atom_t>& list, double deadline);
void noteSelectionAnswer(const xcb_selection_notify_event_t* event);
void noteReplyProperty(const xcb_property_notify_event_t* event);

}  // namespace x11

// The XdndTypeList of an owner that refuses TARGETS, and when it is
// trusted: the watched owner windows (at most watchedWindowLimit) and the
// rule, in one place. Why the rule is what it is (Qt never deletes the
// list): doc/linux-x11.md, "Type lists".
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

constexpr std::size_t watchedWindowLimit = 64;

// A window that owned the selection, watched for its XdndTypeList.
struct WatchedWindow {
  xcb_window_t window = XCB_NONE;
  bool typeListSet = false;  // the last PropertyNotify was a new value
  xcb_timestamp_t typeListTime = 0;
};

// Belongs to the current connection.
struct TypeListState {
  std::vector<WatchedWindow> watchedWindows;
  // The owner of the latest ownership was not watched before it.
  bool ownerNewlyWatched = false;
};
TypeListState state;

void setEventMask(xcb_window_t window, std::uint32_t mask) {
  xcb_change_window_attributes(display.connection, window, XCB_CW_EVENT_MASK,
                               &mask);
}

// A root window is no drag source (naming it the owner must not subscribe
// the monitor to every property change of the desktop), nor is a window of
// the monitor's own (its event mask is the monitor's to keep).
bool mayBeDragSource(xcb_window_t window) {
  if (window == display.monitorWindow || window == display.requestorWindow)
    return false;
  for (xcb_screen_iterator_t screens =
           xcb_setup_roots_iterator(xcb_get_setup(display.connection));
       screens.rem > 0; xcb_screen_next(&screens)) {
    if (screens.data->root == window) return false;
  }
  return true;
}

WatchedWindow* findWatched(xcb_window_t window) {
  for (WatchedWindow& watched : state.watchedWindows) {
    if (watched.window == window) return &watched;
  }
  return nullptr;
}

// The owner's XdndTypeList: none when the window has none; an empty list
// when the one it has cannot be taken (beyond the bounds, unanswered, not a
// list of atoms), since a list is then named, only not readable.
std::optional<std::vector<xcb_atom_t>> readTypeList(xcb_window_t owner,
                                                    double deadline) {
  auto reply = readProperty(owner, display.atoms[xdndTypeListAtom], false,
                            atomListSizeLimit, deadline);
  if (reply && (reply->type == XCB_NONE || reply->value_len == 0))
    return std::nullopt;
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32)
    return std::vector<xcb_atom_t>{};
  return atomList(propertyBytes(reply.get()));
}

}  // namespace

void watchWindow(xcb_window_t window) {
  if (!mayBeDragSource(window)) return;
  if (state.watchedWindows.size() >= watchedWindowLimit) {
    setEventMask(state.watchedWindows.front().window, 0);
    state.watchedWindows.erase(state.watchedWindows.begin());
  }
  state.watchedWindows.push_back(WatchedWindow{window});
  // Property changes for XdndTypeList; structure events to learn when the
  // window is destroyed (its id may then be reused).
  setEventMask(
      window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
  // Sent now: the owner may set XdndTypeList at any moment.
  flushIfWritable();
}

void watchOwner(xcb_window_t owner) {
  state.ownerNewlyWatched = findWatched(owner) == nullptr;
  if (state.ownerNewlyWatched) watchWindow(owner);
}

void forgetWatchedWindows() { state = {}; }

void noteTypeListProperty(const xcb_property_notify_event_t* event) {
  if (event->atom != display.atoms[xdndTypeListAtom]) return;
  if (WatchedWindow* watched = findWatched(event->window)) {
    watched->typeListSet = event->state == XCB_PROPERTY_NEW_VALUE;
    watched->typeListTime = event->time;
  }
}

void forgetWindow(xcb_window_t window) {
  state.watchedWindows.erase(
      std::remove_if(state.watchedWindows.begin(), state.watchedWindows.end(),
                     [&](const WatchedWindow& watched) {
                       return watched.window == window;
                     }),
      state.watchedWindows.end());
}

// The property is never deleted by its owner, so one left from an earlier
// drag of the same window must not be taken for this one's: it is trusted
// only when a PropertyNotify at or after the selection time announced it. A
// window first seen with this ownership was not watched before it, so a list
// it already has is taken as set for this drag (the source sets it right
// after taking the selection, before the monitor can start watching).
// Nothing is waited for: the source set its list, if it sets one, before it
// refused TARGETS, so the announcement came before the refusal.
std::optional<std::vector<xcb_atom_t>> ownerTypeList(double deadline) {
  const xcb_window_t owner = selection.ownerWindow;
  if (state.ownerNewlyWatched) return readTypeList(owner, deadline);
  const WatchedWindow* watched = findWatched(owner);
  const bool announced =
      watched != nullptr && watched->typeListSet &&
      serverTimeAtOrAfter(watched->typeListTime, selection.time);
  if (!announced) return std::nullopt;
  return readTypeList(owner, deadline);
}

}  // namespace x11

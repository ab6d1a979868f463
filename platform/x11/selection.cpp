// The selection's owner and the change count. The change count is the
// number of XFixes SetSelectionOwner notifications for XdndSelection with an
// owner window, seen since start-up over all connections. A release, a
// destroyed owner window or a closed owner client brings no new contents and
// does not move it. Reconnecting does not move it either: a new subscription
// reports only later changes, and the owner the new server may already have
// is not counted, because nothing new was put on the selection. The first
// ownership notified after reconnecting counts like any other: a client took
// the selection.
//
// Each owner window is watched (a bounded number of them) for its
// XdndTypeList, the types of a source that refuses TARGETS. Qt sets the list
// only for a drag of more than three types and never deletes it, so a list
// is this drag's only when announced after the ownership, or when the window
// was never seen before: it is then taken as set for this drag, because the
// source sets it right after taking the selection, before it can be
// watched. The owner found at connection time counts as seen. What cannot be
// told apart: a window that made a drag before the monitor started (or
// reconnected), and no longer owned the selection then, reports that drag's
// list on its first drag of three types or fewer.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/x11/x11.h"

namespace x11 {

std::int64_t ownershipCount = 0;
bool watchingSelection = false;
std::uint8_t selectionNotifyType = 0;
bool haveOwnership = false;
xcb_window_t ownerWindow = XCB_NONE;
std::uint64_t ownerChanges = 0;
xcb_timestamp_t selectionTime = 0;
bool ownerNewlyWatched = false;
std::vector<WatchedWindow> watchedWindows;

namespace {

void setEventMask(xcb_window_t window, std::uint32_t mask) {
  xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
}

// A root window is no drag source (naming it the owner must not subscribe
// the monitor to every property change of the desktop), nor is a window of
// the monitor's own (its event mask is the monitor's to keep).
bool mayBeDragSource(xcb_window_t window) {
  if (window == monitorWindow || window == requestorWindow) return false;
  for (xcb_screen_iterator_t screens =
           xcb_setup_roots_iterator(xcb_get_setup(connection));
       screens.rem > 0; xcb_screen_next(&screens)) {
    if (screens.data->root == window) return false;
  }
  return true;
}

void watchWindow(xcb_window_t window) {
  if (!mayBeDragSource(window)) return;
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
  flushIfWritable();
}

}  // namespace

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
  // The owner at hand made its last drag before we watched: the type list
  // it already has belongs to that drag, so its next drag must announce its
  // own. (Asked after the subscription, so no later owner is missed.)
  Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atoms[xdndSelectionAtom]),
      &error));
  std::free(error);
  if (owner && owner->owner != XCB_NONE) watchWindow(owner->owner);
}

void forgetSelection() {
  watchingSelection = false;
  haveOwnership = false;
  ownerWindow = XCB_NONE;
  watchedWindows.clear();
}

WatchedWindow* findWatched(xcb_window_t window) {
  for (WatchedWindow& watched : watchedWindows) {
    if (watched.window == window) return &watched;
  }
  return nullptr;
}

void noteOwnership(const xcb_xfixes_selection_notify_event_t* event) {
  if (event->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ||
      event->selection != atoms[xdndSelectionAtom] ||
      event->owner == XCB_NONE) {
    return;
  }
  ++ownershipCount;
  if (!haveOwnership || event->owner != ownerWindow) ++ownerChanges;
  haveOwnership = true;
  ownerWindow = event->owner;
  selectionTime = event->selection_timestamp;
  ownerNewlyWatched = findWatched(event->owner) == nullptr;
  if (ownerNewlyWatched) watchWindow(event->owner);
}

void noteTypeListProperty(const xcb_property_notify_event_t* event) {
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

}  // namespace x11

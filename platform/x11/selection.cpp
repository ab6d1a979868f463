// The selection's owner and the change count. The change count is the
// number of XFixes SetSelectionOwner notifications for XdndSelection with an
// owner window, seen since start-up over all connections. A release, a
// destroyed owner window or a closed owner client brings no new contents and
// does not move it. Reconnecting does not move it either: a new subscription
// reports only later changes, and the owner the new server may already have
// is not counted, because nothing new was put on the selection. The first
// ownership notified after reconnecting counts like any other: a client took
// the selection. Each owner window goes to type_list.cpp, which watches it
// for its XdndTypeList.
//
// A server without XFixes notifies nothing: there every held poll asks for
// the owner, and an owner window other than the one the last answer named
// counts as a new ownership. A source that drags again from the same window
// is then not seen.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a held poll waits for the owner, on a server without XFixes.
constexpr double ownerReplyWait = 0.1;

}  // namespace

std::int64_t ownershipCount = 0;
bool watchingSelection = false;
std::uint8_t selectionNotifyType = 0;
bool haveOwnership = false;
xcb_window_t ownerWindow = XCB_NONE;
std::uint64_t ownerChanges = 0;
xcb_timestamp_t selectionTime = 0;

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
  selectionNotifyType = 0;
  haveOwnership = false;
  ownerWindow = XCB_NONE;
  selectionTime = XCB_CURRENT_TIME;
}

void askOwner() {
  const unsigned int sequence =
      xcb_get_selection_owner(connection, atoms[xdndSelectionAtom]).sequence;
  void* answer = nullptr;
  if (!awaitReply(sequence, monotonicSeconds() + ownerReplyWait, &answer))
    return;
  Reply<xcb_get_selection_owner_reply_t> reply(
      static_cast<xcb_get_selection_owner_reply_t*>(answer));
  if (!reply) return;
  if (reply->owner == XCB_NONE) {
    haveOwnership = false;
    return;
  }
  if (haveOwnership && reply->owner == ownerWindow) return;
  ++ownershipCount;
  ++ownerChanges;
  haveOwnership = true;
  ownerWindow = reply->owner;
  // The time it was taken is not known: requests go out at CurrentTime.
  selectionTime = XCB_CURRENT_TIME;
  watchOwner(reply->owner);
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
  watchOwner(event->owner);
}

}  // namespace x11

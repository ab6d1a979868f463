// The selection's owner and the change count: the XFixes notifications of
// new owners of XdndSelection, or without XFixes the owner each held poll
// asks for. What counts as a new ownership, and what does not: see
// doc/linux-x11.md, "The change count".
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstring>

#include "platform/x11/x11.h"

namespace x11 {

namespace {

// How long a held poll waits for the owner, on a server without XFixes.
constexpr double ownerReplyWait = 0.1;

}  // namespace

SelectionState selection;
OwnershipsSinceStartUp ownerships;

void watchSelection() {
  const xcb_query_extension_reply_t* extension =
      xcb_get_extension_data(display.connection, &xcb_xfixes_id);
  if (extension == nullptr || extension->present == 0) return;
  if (!replyTo(
          xcb_xfixes_query_version_reply,
          xcb_xfixes_query_version(display.connection, XCB_XFIXES_MAJOR_VERSION,
                                   XCB_XFIXES_MINOR_VERSION))) {
    return;
  }
  if (!requestSucceeded(xcb_xfixes_select_selection_input_checked(
          display.connection, display.monitorWindow,
          display.atoms[xdndSelectionAtom],
          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER))) {
    return;
  }
  selection.notifyType = static_cast<std::uint8_t>(extension->first_event +
                                                   XCB_XFIXES_SELECTION_NOTIFY);
  selection.watching = true;
  // The owner at hand made its last drag before we watched: the type list
  // it already has belongs to that drag, so its next drag must announce its
  // own. (Asked after the subscription, so no later owner is missed.)
  const auto owner =
      replyTo(xcb_get_selection_owner_reply,
              xcb_get_selection_owner(display.connection,
                                      display.atoms[xdndSelectionAtom]));
  if (owner && owner->owner != XCB_NONE) watchWindow(owner->owner);
}

void forgetSelection() { selection = {}; }

namespace {

// A window took the selection: new contents, and a new owner unless the
// same window took it again. Counted now, or with counted false only from
// the next up state on.
void takeOwnership(xcb_window_t owner, xcb_timestamp_t time,
                   bool counted = true) {
  if (counted) {
    ++ownerships.count;
  } else {
    ++ownerships.forUpState;
  }
  if (!selection.owned || owner != selection.ownerWindow)
    ++ownerships.ownerChanges;
  selection.owned = true;
  selection.ownerWindow = owner;
  selection.time = time;
  watchOwner(owner);
}

// Whether the owner now took the selection before the press the poll
// reported, by its answer to TIMESTAMP (ICCCM 2.6.2: the time it took it),
// asked once, for at most ownerReplyWait. An owner that does not answer, or
// answers CurrentTime, counts as taking it during the press.
bool takenBeforeReportedPress() {
  const xcb_timestamp_t press = pressTimeOfReportedState();
  if (press == XCB_CURRENT_TIME) return false;
  const Conversion answer =
      convertSelection(display.atoms[timestampAtom], sizeof(std::uint32_t), 1,
                       monotonicSeconds() + ownerReplyWait);
  if (answer.answer != Answer::data || answer.format != 32 ||
      answer.data.size() != sizeof(std::uint32_t)) {
    return false;
  }
  std::uint32_t taken = 0;
  std::memcpy(&taken, answer.data.data(), sizeof taken);
  return taken != XCB_CURRENT_TIME && !serverTimeAtOrAfter(taken, press);
}

}  // namespace

void askOwner() {
  const unsigned int sequence =
      xcb_get_selection_owner(display.connection,
                              display.atoms[xdndSelectionAtom])
          .sequence;
  Reply<xcb_get_selection_owner_reply_t> reply;
  if (!awaitReply(sequence, monotonicSeconds() + ownerReplyWait, &reply))
    return;
  if (!reply) return;
  if (reply->owner == XCB_NONE) {
    selection.owned = false;
    return;
  }
  if (selection.owned && reply->owner == selection.ownerWindow) return;
  // Requests still go out at CurrentTime: the owner's own word on its time
  // decides only which state its contents count for.
  if (takenBeforeReportedPress()) {
    takeOwnership(reply->owner, XCB_CURRENT_TIME, false);
  } else {
    takeOwnership(reply->owner, XCB_CURRENT_TIME);
    countForReportedState();
  }
}

void countForUpState() {
  if (ownerships.forUpState == 0) return;
  ownerships.count += ownerships.forUpState;
  ownerships.forUpState = 0;
  countForReportedState();
}

void noteOwnership(const xcb_xfixes_selection_notify_event_t* event) {
  if (event->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER ||
      event->selection != display.atoms[xdndSelectionAtom] ||
      event->owner == XCB_NONE) {
    return;
  }
  takeOwnership(event->owner, event->selection_timestamp);
  noteNotifiedOwnership();
}

}  // namespace x11

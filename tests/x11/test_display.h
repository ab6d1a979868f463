// A private X server for the binding's tests, pointer presses through
// xdotool, and a selection owner that the test drives from its own thread
// while the binding converts from another.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Starts Xvfb on a free display, or on display when it is not negative, and
// points DISPLAY at it. False when it does not come up. The server does not
// reset when its last client leaves (which would release held buttons), as
// on a desktop, where some client always stays.
bool startXvfb(int display = -1);
// Terminates the server started last and waits for it to end.
void stopXvfb();
// The display number of the server started last.
int xvfbDisplay();
// Sends signalNumber (SIGSTOP, SIGCONT) to the server started last.
void signalXvfb(int signalNumber);

// Runs xdotool with arguments (e.g. "mousedown 1"); true on success.
bool xdotool(const std::string& arguments);

// Calls condition every 10 ms until it holds; false after timeout.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name);

// What a SelectionSource answers.
struct SourceBehaviour {
  // Answer to TARGETS; nothing: refuse it.
  std::optional<std::vector<std::string>> targets;
  // When not empty, the answer to TARGETS instead, atoms as they are.
  std::vector<xcb_atom_t> targetAtoms;
  // Answer to text/uri-list; nothing: refuse it.
  std::optional<std::string> uriList;
  // When set, text/uri-list is served only to requests stamped with this
  // time, as Qt serves a drag only at the time of its latest XdndPosition.
  std::optional<xcb_timestamp_t> uriListOnlyAt;
  // text/uri-list is served only to requests stamped with the time of the
  // latest pointer motion the source has seen, as Qt does while the pointer
  // moves over its own window.
  bool uriListOnlyAtLatestMotion = false;
  // Above 0: text/uri-list goes by INCR in chunks of this many bytes.
  std::size_t incrChunk = 0;
  // INCR: no chunk is sent until resumeIncr(), as by a source that hangs.
  bool stallIncr = false;
  // Keep every request unanswered until the selection is taken away.
  bool holdRequests = false;
  // The same for text/uri-list requests alone.
  bool holdUriList = false;
};

// An X client that owns XdndSelection with a window of its own.
struct SelectionSource {
  explicit SelectionSource(SourceBehaviour behaviour);
  ~SelectionSource();
  SelectionSource(const SelectionSource&) = delete;
  SelectionSource& operator=(const SelectionSource&) = delete;

  // Takes XdndSelection with a server timestamp; returns it.
  xcb_timestamp_t takeSelection();
  // Gives it up (owner None).
  void releaseSelection();
  void destroyWindow();
  // Sets XdndTypeList on the window, as Qt does after taking the selection.
  void setTypeList(const std::vector<std::string>& types);
  void setTypeListAtoms(const std::vector<xcb_atom_t>& atoms);
  // Sends the INCR chunk a deletion asked for while stalled, and each
  // further one as the requestor deletes the property, until an error (the
  // requestor's window is gone) ends the transfer.
  void resumeIncr();
  // Answers requests as the behaviour says until done() holds.
  void serveUntil(const std::function<bool()>& done);
  // Makes sure the server has handled everything sent so far.
  void sync();
  // Handles every event the server sent before a round trip made now.
  void handleArrived();

  SourceBehaviour behaviour;
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_NONE;
  std::vector<xcb_selection_request_event_t> heldRequests;
  // Every request received, answered or held.
  std::vector<xcb_selection_request_event_t> requests;
  bool selectionLost = false;
  xcb_timestamp_t latestMotion = XCB_CURRENT_TIME;

 private:
  xcb_generic_event_t* nextEvent(std::chrono::milliseconds timeout);
  void handle(const xcb_generic_event_t* event);
  void answer(const xcb_selection_request_event_t& request);
  void sendNotify(const xcb_selection_request_event_t& request,
                  xcb_atom_t property);
  void continueIncr(const xcb_property_notify_event_t& event);

  struct Incr {
    bool active = false;
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    std::size_t offset = 0;
    bool stalled = false;
    bool deletionWaiting = false;  // deleted while stalled
  } incr;
  void sendIncrChunk();
};

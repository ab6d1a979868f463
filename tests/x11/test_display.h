// A private X server for the binding's tests, pointer presses through
// xdotool, and a selection owner that the test drives from its own thread
// while the binding converts from another.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Starts Xvfb on a free display, or on display when it is not negative, and
// points DISPLAY at it, with extraArguments after the usual ones. False when
// it does not come up. The server does not reset when its last client
// leaves (which would release held buttons), as on a desktop, where some
// client always stays.
bool startXvfb(int display = -1,
               const std::vector<std::string>& extraArguments = {});
// Terminates the server started last and waits for it to end.
void stopXvfb();
// The display number of the server started last.
int xvfbDisplay();
// Sends signalNumber (SIGSTOP, SIGCONT) to the server started last.
void signalXvfb(int signalNumber);

// Serves display (whose server has stopped) with a fresh Xvfb of its own
// behind a relay that passes everything between them, except that it
// answers a query for the extension named as a server without it would
// (Xvfb cannot leave out XInputExtension). Points DISPLAY at display.
bool startRelay(int display, const std::string& hiddenExtension);
// Ends the relay, its clients' connections and its server.
void stopRelay();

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
  // TARGETS is served only to requests stamped with the time of the latest
  // pointer motion the source has seen, and refused otherwise.
  bool targetsOnlyAtLatestMotion = false;
  // The type and format of the TARGETS answer (format 8 or 16: the same
  // bytes, counted in its units).
  xcb_atom_t targetsType = XCB_ATOM_ATOM;
  std::uint8_t targetsFormat = 32;
  // When set, the values of the INCR announcement instead of the size.
  std::optional<std::vector<std::uint32_t>> incrAnnouncement;
  // Takes the selection again from the same window before each answer, at
  // CurrentTime, as a source that re-takes it while it serves.
  bool retakeBeforeEachAnswer = false;
  // When set: once text/uri-list is answered, the source grabs the server,
  // waits 100 ms (the requestor reads the answer meanwhile, and waits for
  // it), takes the selection with a second window of its own and lets the
  // server go, all at once; from then on it serves this text/uri-list.
  std::optional<std::string> handOverAfterUriList;
  // Once it has answered TARGETS, the source grabs the server (in the same
  // write as the answer), so that no other client's request is handled
  // until the test lets it go.
  bool grabAfterTargets = false;
  // Every request is answered twice, the second time as the first.
  bool answerTwice = false;
  // Every answer follows a refusal that names another requestor.
  bool strayRefusalFirst = false;
};

// An X client that owns XdndSelection with a window of its own. It lives in
// the test's process, unlike the drag-source fixture (tests/fixtures), a
// process the end-to-end tests drive by commands: a binding test steps it
// from its own thread, request by request, while the binding converts on
// another, and asserts on what it was asked.
struct SelectionSource {
  explicit SelectionSource(SourceBehaviour behaviour);
  ~SelectionSource();
  SelectionSource(const SelectionSource&) = delete;
  SelectionSource& operator=(const SelectionSource&) = delete;

  // Takes XdndSelection with a server timestamp; returns it.
  xcb_timestamp_t takeSelection();
  // Takes it stamped with time, which may be the one the last owner took it
  // with (the server takes a time no earlier than that).
  void takeSelectionAt(xcb_timestamp_t time);
  // Gives it up (owner None).
  void releaseSelection();
  void destroyWindow();
  // Sets XdndTypeList on the window, as Qt does after taking the selection.
  void setTypeList(const std::vector<std::string>& types);
  void setTypeListAtoms(const std::vector<xcb_atom_t>& atoms,
                        xcb_atom_t type = XCB_ATOM_ATOM,
                        std::uint8_t format = 32);
  // Stops holding requests: answers those held, and later ones as they come.
  void answerHeld();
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
  // A stalled INCR transfer has a deletion waiting for resumeIncr().
  bool incrWaiting() const { return incr.active && incr.deletionWaiting; }

  SourceBehaviour behaviour;
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = XCB_NONE;
  xcb_window_t secondWindow = XCB_NONE;
  std::vector<xcb_selection_request_event_t> heldRequests;
  // Every request received, answered or held.
  std::vector<xcb_selection_request_event_t> requests;
  bool selectionLost = false;
  // The time it took the selection with, its answer to TIMESTAMP (as GTK's).
  xcb_timestamp_t takenAt = XCB_CURRENT_TIME;
  xcb_timestamp_t latestMotion = XCB_CURRENT_TIME;

 private:
  xcb_generic_event_t* nextEvent(std::chrono::milliseconds timeout);
  void handle(const xcb_generic_event_t* event);
  void answer(const xcb_selection_request_event_t& request);
  void answerAsTold(const xcb_selection_request_event_t& request);
  void sendNotify(const xcb_selection_request_event_t& request,
                  xcb_atom_t property, xcb_window_t namedRequestor = XCB_NONE,
                  bool grabAfter = false);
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

// What a test of the binding shares: the reads of a drag-start, the polls
// of the core, and a client of the test's own.
using Types = std::vector<std::string>;

SourceBehaviour answering(std::optional<Types> targets,
                          std::optional<std::string> uriList);

struct DragReading {
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> paths;
};

// The two reads of a drag-start, in the core's order.
DragReading readDrag();
// Runs steps on another thread while source answers on this one.
void servedBy(SelectionSource& source, const std::function<void()>& steps);
// Reads the drag on another thread while source answers on this one.
DragReading readDragServedBy(SelectionSource& source);
// A poll of the core: buttons first, then the change count.
std::int64_t polledCount();
bool countBecomes(std::int64_t expected);
bool buttonsBecome(std::uint64_t expected);
// Presses the primary button, has source take the selection, and waits
// until the binding has seen both: a drag-start's read then runs with the
// button held.
bool takenDuringPress(SelectionSource& source);
// Makes sure that every event the server has sent the binding is in its
// connection's queue (a round trip on it).
void bindingHasItsEvents();
// Interns names with one round trip in all.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection,
                                    const std::vector<std::string>& names);
// The event masks that all clients together select on window.
std::uint32_t allEventMasks(xcb_connection_t* connection, xcb_window_t window);

// One Xvfb for all the binding's tests of a process, and a client
// connection of the test's own.
class X11Binding : public testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  xcb_connection_t* client = nullptr;
};

// The connection's life. The display is opened by dragPasteboard(). When it
// cannot be opened, or breaks later (the server exits), the queries answer
// "no button pressed" and "count unchanged" at once, and a new connection is
// tried at most every reconnectInterval from pressedMouseButtons(). Each
// new connection makes its own windows, selection subscription and raw-input
// selection, and forgets everything learnt from the old server. A server
// that refuses the monitor before any server has accepted it ends the
// process with EX_NOPERM: waiting will not bring the cookie it lacks.
#include <fcntl.h>
#include <poll.h>
#include <sysexits.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "platform/x11/x11.h"

namespace x11 {

DisplayConnection display;

namespace {

constexpr double reconnectInterval = 2.0;

// Over all connections: a server that keeps going away costs one attempt
// per reconnectInterval, however often the polls find it gone.
struct ConnectAttempts {
  double last = 0;
};
ConnectAttempts connectAttempts;
bool everAccepted = false;  // by any server, on any connection

// libxcb reports a server's refusal and an unreachable server alike
// (XCB_CONN_ERROR), and tells them apart only by writing the server's reason
// to descriptor 2 on a refusal. So the attempt runs with descriptor 2 on a
// pipe of its own (non-blocking: a long reason is cut, never waited on), and
// anything found there means the server refused.
xcb_connection_t* connectTellingRefusal(int& screenNumber, bool& refused) {
  refused = false;
  const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int reason[2] = {-1, -1};
  if (kept < 0 || pipe2(reason, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (kept >= 0) close(kept);
    return xcb_connect(nullptr, &screenNumber);
  }
  dup2(reason[1], STDERR_FILENO);
  close(reason[1]);
  xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
  dup2(kept, STDERR_FILENO);
  close(kept);
  char byte = 0;
  refused = read(reason[0], &byte, 1) == 1;
  close(reason[0]);
  return connection;
}

bool internAtoms() {
  xcb_intern_atom_cookie_t cookies[atomCount];
  for (std::size_t i = 0; i < atomCount; ++i) {
    cookies[i] = xcb_intern_atom(
        display.connection, 0,
        static_cast<std::uint16_t>(std::strlen(atomNames[i])), atomNames[i]);
  }
  bool complete = true;
  for (std::size_t i = 0; i < atomCount; ++i) {
    const auto reply = replyTo(xcb_intern_atom_reply, cookies[i]);
    if (reply) {
      display.atoms[i] = reply->atom;
    } else {
      complete = false;
    }
  }
  return complete;
}

// Never mapped, not XdndAware.
xcb_window_t createHiddenWindow(std::uint32_t eventMask) {
  const xcb_window_t window = xcb_generate_id(display.connection);
  const std::uint32_t values[] = {1, eventMask};
  xcb_create_window(display.connection, XCB_COPY_FROM_PARENT, window,
                    display.rootWindow, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  return window;
}

bool setUpConnection(int screenNumber) {
  xcb_screen_iterator_t screens =
      xcb_setup_roots_iterator(xcb_get_setup(display.connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  if (screens.rem <= 0) return false;
  display.rootWindow = screens.data->root;
  xcb_prefetch_extension_data(display.connection, &xcb_xfixes_id);
  xcb_prefetch_extension_data(display.connection, &xcb_input_id);
  if (!internAtoms()) return false;

  display.monitorWindow = createHiddenWindow(0);  // carries the subscriptions
  display.requestorWindow = createHiddenWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
  watchSelection();
  setUpButtons();
  return xcb_connection_has_error(display.connection) == 0;
}

}  // namespace

void dropConnection() {
  xcb_disconnect(display.connection);
  display = {};
  forgetSelection();
  forgetWatchedWindows();
  forgetButtons();
  forgetAtomNames();
  forgetEarlyConversions();
  connectAttempts.last = monotonicSeconds();
}

bool connectionUsable() {
  return display.connection != nullptr &&
         xcb_connection_has_error(display.connection) == 0;
}

void dropConnectionIfBroken() {
  if (display.connection != nullptr && !connectionUsable()) dropConnection();
}

bool connectToDisplay() {
  connectAttempts.last = monotonicSeconds();
  int screenNumber = 0;
  bool refused = false;
  display.connection = connectTellingRefusal(screenNumber, refused);
  if (xcb_connection_has_error(display.connection) != 0) {
    if (refused && !everAccepted) exitProcess(EX_NOPERM);
    dropConnection();
    return false;
  }
  everAccepted = true;
  if (!setUpConnection(screenNumber)) {
    dropConnection();
    return false;
  }
  return true;
}

bool reconnectIfDue() {
  if (monotonicSeconds() - connectAttempts.last < reconnectInterval)
    return false;
  return connectToDisplay();
}

void flushIfWritable() {
  pollfd writable{xcb_get_file_descriptor(display.connection), POLLOUT, 0};
  if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0)
    xcb_flush(display.connection);
}

// The owner may still write to the window it was given.
void replaceRequestorWindow() {
  xcb_destroy_window(display.connection, display.requestorWindow);
  display.requestorWindow = createHiddenWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
}

}  // namespace x11

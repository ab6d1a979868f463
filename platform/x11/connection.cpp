// The connection's life. The display is opened by dragPasteboard(). When it
// cannot be opened, or breaks later (the server exits), the queries answer
// "no button pressed" and "count unchanged" at once, and a new connection is
// tried at most every 2 s (monotonic clock) from pressedMouseButtons(). Each
// new connection makes its own windows, selection subscription and raw-input
// selection, and forgets everything learnt from the old server.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/x11/x11.h"

namespace x11 {

xcb_connection_t* connection = nullptr;
xcb_window_t rootWindow = XCB_NONE;
xcb_window_t monitorWindow = XCB_NONE;
xcb_window_t requestorWindow = XCB_NONE;
xcb_atom_t atoms[atomCount] = {};

namespace {

constexpr double reconnectInterval = 2.0;

// Over all connections.
double lastConnectAttempt = 0;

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
  setUpButtons();
  return xcb_connection_has_error(connection) == 0;
}

}  // namespace

void dropConnection() {
  xcb_disconnect(connection);
  connection = nullptr;
  forgetSelection();
  forgetWatchedWindows();
  forgetButtons();
  forgetTransfers();
  forgetAtomNames();
  lastConnectAttempt = monotonicSeconds();
}

bool connectionUsable() {
  if (connection == nullptr) return false;
  if (xcb_connection_has_error(connection) == 0) return true;
  dropConnection();
  return false;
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

void flushIfWritable() {
  pollfd writable{xcb_get_file_descriptor(connection), POLLOUT, 0};
  if (::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT) != 0)
    xcb_flush(connection);
}

// The owner may still write to the window it was given.
void replaceRequestorWindow() {
  xcb_destroy_window(connection, requestorWindow);
  requestorWindow = createHiddenWindow(XCB_EVENT_MASK_PROPERTY_CHANGE);
}

}  // namespace x11

#include "test_display.h"

#include "tests/e2e/harness.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The server of these tests, started and restarted through the harness
// that the end-to-end tests use.
e2e::XServer server;
bool serverRunning = false;

}  // namespace

// On a display number of its own, far from the low numbers other servers
// pick, so a restart on the same number is not taken by a server started
// meanwhile; or again on the given one.
bool startXvfb(int display) {
  try {
    if (display >= 0) {
      server.display = display;
      e2e::restartXServer(server);
    } else {
      e2e::startXServerForRestart(server);
    }
  } catch (const e2e::HarnessError&) {
    return false;
  }
  serverRunning = true;
  setenv("DISPLAY", server.name().c_str(), 1);
  return true;
}

void stopXvfb() {
  if (!serverRunning) return;
  e2e::stopXServer(server, SIGTERM);
  serverRunning = false;
}

int xvfbDisplay() { return server.display; }

void signalXvfb(int signalNumber) {
  if (serverRunning) kill(server.child.pid, signalNumber);
}

bool xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

xcb_atom_t internAtom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()),
                      name.c_str()),
      nullptr);
  if (reply == nullptr) return XCB_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

SelectionSource::SelectionSource(SourceBehaviour behaviourToUse)
    : behaviour(std::move(behaviourToUse)) {
  int screenNumber = 0;
  connection = xcb_connect(nullptr, &screenNumber);
  xcb_screen_iterator_t screens =
      xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  if (xcb_connection_has_error(connection) != 0 || screens.rem <= 0) return;
  window = xcb_generate_id(connection);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window,
                    screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &events);
  if (behaviour.uriListOnlyAtLatestMotion) {
    const std::uint32_t motion = XCB_EVENT_MASK_POINTER_MOTION;
    xcb_change_window_attributes(connection, screens.data->root,
                                 XCB_CW_EVENT_MASK, &motion);
  }
  sync();
}

SelectionSource::~SelectionSource() { xcb_disconnect(connection); }

void SelectionSource::sync() {
  std::free(xcb_get_input_focus_reply(
      connection, xcb_get_input_focus(connection), nullptr));
}

void SelectionSource::handleArrived() {
  sync();
  while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection)) {
    handle(event);
    std::free(event);
  }
}

xcb_generic_event_t* SelectionSource::nextEvent(
    std::chrono::milliseconds timeout) {
  xcb_flush(connection);
  if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) return event;
  pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
  ::poll(&readable, 1, static_cast<int>(timeout.count()));
  return xcb_poll_for_event(connection);
}

xcb_timestamp_t SelectionSource::takeSelection() {
  // A zero-length append to a property of our own window: its PropertyNotify
  // carries the server time.
  const xcb_atom_t stamp = internAtom(connection, "SOURCE_TIMESTAMP");
  xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, stamp,
                      XCB_ATOM_STRING, 8, 0, "");
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  eventually([&] {
    while (xcb_generic_event_t* event =
               nextEvent(std::chrono::milliseconds(10))) {
      const auto* property =
          reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
          property->atom == stamp) {
        time = property->time;
      } else {
        handle(event);
      }
      std::free(event);
      if (time != XCB_CURRENT_TIME) return true;
    }
    return false;
  });
  xcb_set_selection_owner(connection, window,
                          internAtom(connection, "XdndSelection"), time);
  selectionLost = false;
  sync();
  return time;
}

void SelectionSource::releaseSelection() {
  xcb_set_selection_owner(connection, XCB_NONE,
                          internAtom(connection, "XdndSelection"),
                          XCB_CURRENT_TIME);
  sync();
}

void SelectionSource::destroyWindow() {
  xcb_destroy_window(connection, window);
  window = XCB_NONE;
  sync();
}

void SelectionSource::setTypeList(const std::vector<std::string>& types) {
  std::vector<xcb_atom_t> atoms;
  for (const std::string& type : types)
    atoms.push_back(internAtom(connection, type));
  setTypeListAtoms(atoms);
}

void SelectionSource::setTypeListAtoms(const std::vector<xcb_atom_t>& atoms) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                      internAtom(connection, "XdndTypeList"), XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(atoms.size()), atoms.data());
  sync();
}

void SelectionSource::serveUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (xcb_generic_event_t* event = nextEvent(std::chrono::milliseconds(10))) {
      handle(event);
      std::free(event);
    }
  }
}

void SelectionSource::handle(const xcb_generic_event_t* event) {
  switch (event->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
      const auto* request =
          reinterpret_cast<const xcb_selection_request_event_t*>(event);
      requests.push_back(*request);
      const bool held =
          behaviour.holdRequests ||
          (behaviour.holdUriList &&
           request->target == internAtom(connection, "text/uri-list"));
      if (held && !selectionLost) {
        heldRequests.push_back(*request);
      } else {
        answer(*request);
      }
      break;
    }
    case XCB_SELECTION_CLEAR:
      selectionLost = true;
      for (const xcb_selection_request_event_t& request : heldRequests)
        answer(request);
      heldRequests.clear();
      sync();
      break;
    case XCB_PROPERTY_NOTIFY:
      continueIncr(
          *reinterpret_cast<const xcb_property_notify_event_t*>(event));
      break;
    case XCB_MOTION_NOTIFY:
      latestMotion =
          reinterpret_cast<const xcb_motion_notify_event_t*>(event)->time;
      break;
    case 0:  // an error: the INCR requestor's window went away
      incr.active = false;
      break;
    default:
      break;
  }
}

void SelectionSource::sendNotify(const xcb_selection_request_event_t& request,
                                 xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  // A refusal names no target, as Qt's do.
  notify.target = property == XCB_NONE ? XCB_NONE : request.target;
  notify.property = property;
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
  xcb_flush(connection);
}

void SelectionSource::answer(const xcb_selection_request_event_t& request) {
  const xcb_atom_t uriList = internAtom(connection, "text/uri-list");
  if (request.target == internAtom(connection, "TARGETS") &&
      (behaviour.targets || !behaviour.targetAtoms.empty())) {
    std::vector<xcb_atom_t> atoms = behaviour.targetAtoms;
    if (atoms.empty()) {
      for (const std::string& name : *behaviour.targets)
        atoms.push_back(internAtom(connection, name));
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    sendNotify(request, request.property);
  } else if (request.target == uriList &&
             ((behaviour.uriListOnlyAt &&
               request.time != *behaviour.uriListOnlyAt) ||
              (behaviour.uriListOnlyAtLatestMotion &&
               request.time != latestMotion))) {
    sendNotify(request, XCB_NONE);
  } else if (request.target == uriList && behaviour.uriList &&
             behaviour.incrChunk > 0) {
    // ICCCM INCR: watch the requestor's property, announce the size, and
    // send a chunk after each deletion.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, request.requestor,
                                 XCB_CW_EVENT_MASK, &events);
    const auto size = static_cast<std::uint32_t>(behaviour.uriList->size());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, internAtom(connection, "INCR"), 32, 1,
                        &size);
    incr = Incr{true, request.requestor, request.property, 0,
                behaviour.stallIncr, false};
    sendNotify(request, request.property);
  } else if (request.target == uriList && behaviour.uriList) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, uriList, 8,
                        static_cast<std::uint32_t>(behaviour.uriList->size()),
                        behaviour.uriList->data());
    sendNotify(request, request.property);
  } else {
    sendNotify(request, XCB_NONE);
  }
}

void SelectionSource::continueIncr(const xcb_property_notify_event_t& event) {
  if (!incr.active || event.window != incr.requestor ||
      event.atom != incr.property || event.state != XCB_PROPERTY_DELETE) {
    return;
  }
  if (incr.stalled) {
    incr.deletionWaiting = true;
  } else {
    sendIncrChunk();
  }
}

void SelectionSource::resumeIncr() {
  incr.stalled = false;
  if (incr.active && incr.deletionWaiting) sendIncrChunk();
  incr.deletionWaiting = false;
  sync();
}

void SelectionSource::sendIncrChunk() {
  const std::string& data = *behaviour.uriList;
  const std::size_t length =
      std::min(behaviour.incrChunk, data.size() - incr.offset);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, incr.requestor,
                      incr.property, internAtom(connection, "text/uri-list"), 8,
                      static_cast<std::uint32_t>(length),
                      data.data() + incr.offset);
  incr.offset += length;
  if (length == 0) incr.active = false;
  xcb_flush(connection);
}

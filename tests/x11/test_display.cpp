#include "test_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "platform/x11/x11.h"
#include "tests/e2e/harness.h"
#include "tests/support/xdotool.h"

namespace {

// The server of these tests, started and restarted through the harness
// that the end-to-end tests use.
e2e::XServer server;
bool serverRunning = false;

}  // namespace

// On a display number of its own, far from the low numbers other servers
// pick, so a restart on the same number is not taken by a server started
// meanwhile; or again on the given one.
bool startXvfb(int display, const std::vector<std::string>& extraArguments) {
  server.extraArguments = extraArguments;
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

namespace {

std::string socketPath(int display) {
  return "/tmp/.X11-unix/X" + std::to_string(display);
}

int connectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::uint32_t littleEndian(const std::string& bytes, std::size_t offset,
                           std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])}
             << (8 * i);
  return value;
}

// One client's connection through the relay, little-endian as this
// machine's clients speak. The requests are counted as the server counts
// them, so the reply to each QueryExtension for the hidden extension is
// known by its sequence number.
struct RelayedConnection {
  int clientFd = -1;
  int serverFd = -1;
  std::mutex mutex;
  std::set<std::uint16_t> hiddenQueries;
  std::thread requests;
  std::thread replies;
};

struct Relay {
  e2e::XServer server;
  int display = -1;
  int listenFd = -1;
  std::string hiddenExtension;
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::unique_ptr<RelayedConnection>> connections;
};
std::unique_ptr<Relay> relay;

// Passes what from sends to to, a whole message at a time, as size tells
// the size of the message at the head of pending (0 while incomplete) and
// edit may change it.
void pass(int from, int to,
          const std::function<std::size_t(const std::string&)>& size,
          const std::function<void(std::string&)>& edit) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(from, buffer, sizeof buffer);
    if (count <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t offset = 0;
    for (;;) {
      const std::size_t length = size(pending.substr(offset, 32));
      if (length == 0 || pending.size() - offset < length) break;
      std::string message = pending.substr(offset, length);
      edit(message);
      if (!writeAll(to, message.data(), message.size())) {
        offset = pending.size();
        break;
      }
      offset += length;
    }
    pending.erase(0, offset);
  }
  shutdown(from, SHUT_RDWR);
  shutdown(to, SHUT_RDWR);
}

void relayConnection(RelayedConnection& relayed, const std::string& hidden) {
  relayed.requests = std::thread([&relayed, hidden] {
    bool setUp = false;
    std::uint16_t sequence = 0;
    pass(
        relayed.clientFd, relayed.serverFd,
        [&](const std::string& head) -> std::size_t {
          if (!setUp) {
            if (head.size() < 12) return 0;
            const auto pad = [](std::size_t n) { return (n + 3) / 4 * 4; };
            return 12 + pad(littleEndian(head, 6, 2)) +
                   pad(littleEndian(head, 8, 2));
          }
          if (head.size() < 4) return 0;
          if (const std::uint32_t units = littleEndian(head, 2, 2))
            return units * 4;
          if (head.size() < 8) return 0;  // BIG-REQUESTS length
          return littleEndian(head, 4, 4) * 4;
        },
        [&](std::string& message) {
          if (!setUp) {
            setUp = true;
            return;
          }
          ++sequence;
          constexpr unsigned char queryExtension = 98;
          if (static_cast<unsigned char>(message[0]) == queryExtension &&
              littleEndian(message, 4, 2) == hidden.size() &&
              message.compare(8, hidden.size(), hidden) == 0) {
            std::lock_guard<std::mutex> lock(relayed.mutex);
            relayed.hiddenQueries.insert(sequence);
          }
        });
  });
  relayed.replies = std::thread([&relayed] {
    bool setUp = false;
    pass(
        relayed.serverFd, relayed.clientFd,
        [&](const std::string& head) -> std::size_t {
          if (!setUp) {
            if (head.size() < 8) return 0;
            return 8 + littleEndian(head, 6, 2) * 4;
          }
          if (head.size() < 32) return 0;
          const auto type = static_cast<unsigned char>(head[0]);
          constexpr unsigned char reply = 1;
          constexpr unsigned char genericEvent = 35;
          if (type == reply || (type & 0x7f) == genericEvent)
            return 32 + littleEndian(head, 4, 4) * 4;
          return 32;
        },
        [&](std::string& message) {
          if (!setUp) {
            setUp = true;
            return;
          }
          if (message[0] != 1) return;
          const auto sequence =
              static_cast<std::uint16_t>(littleEndian(message, 2, 2));
          std::lock_guard<std::mutex> lock(relayed.mutex);
          if (relayed.hiddenQueries.erase(sequence) != 0)
            message[8] = 0;  // present: no
        });
  });
}

}  // namespace

bool startRelay(int display, const std::string& hiddenExtension) {
  auto started = std::make_unique<Relay>();
  started->display = display;
  started->hiddenExtension = hiddenExtension;
  try {
    e2e::startXServer(started->server);
  } catch (const e2e::HarnessError&) {
    return false;
  }
  const std::string path = socketPath(display);
  unlink(path.c_str());
  started->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(started->listenFd, reinterpret_cast<const sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(started->listenFd, 16) != 0) {
    close(started->listenFd);
    e2e::stopXServer(started->server, SIGTERM);
    return false;
  }
  Relay& current = *started;
  started->acceptor = std::thread([&current] {
    for (;;) {
      const int clientFd =
          accept4(current.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (clientFd < 0) return;  // shut down
      const int serverFd = connectTo(socketPath(current.server.display));
      if (serverFd < 0) {
        close(clientFd);
        continue;
      }
      std::lock_guard<std::mutex> lock(current.mutex);
      current.connections.push_back(std::make_unique<RelayedConnection>());
      RelayedConnection& relayed = *current.connections.back();
      relayed.clientFd = clientFd;
      relayed.serverFd = serverFd;
      relayConnection(relayed, current.hiddenExtension);
    }
  });
  relay = std::move(started);
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  return true;
}

void stopRelay() {
  if (!relay) return;
  shutdown(relay->listenFd, SHUT_RDWR);
  relay->acceptor.join();
  close(relay->listenFd);
  unlink(socketPath(relay->display).c_str());
  for (auto& relayed : relay->connections) {
    shutdown(relayed->clientFd, SHUT_RDWR);
    shutdown(relayed->serverFd, SHUT_RDWR);
    relayed->requests.join();
    relayed->replies.join();
    close(relayed->clientFd);
    close(relayed->serverFd);
  }
  e2e::stopXServer(relay->server, SIGTERM);
  relay.reset();
}

bool xdotool(const std::string& arguments) {
  std::istringstream words(arguments);
  const std::vector<std::string> argv{std::istream_iterator<std::string>(words),
                                      std::istream_iterator<std::string>()};
  try {
    support::xdotool("", argv);
  } catch (const support::ProcessError&) {
    return false;
  }
  return true;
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
  secondWindow = xcb_generate_id(connection);
  xcb_create_window(
      connection, XCB_COPY_FROM_PARENT, secondWindow, screens.data->root, 0, 0,
      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  if (behaviour.uriListOnlyAtLatestMotion ||
      behaviour.targetsOnlyAtLatestMotion) {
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
  takeSelectionAt(time);
  return time;
}

void SelectionSource::takeSelectionAt(xcb_timestamp_t time) {
  xcb_set_selection_owner(connection, window,
                          internAtom(connection, "XdndSelection"), time);
  takenAt = time;
  selectionLost = false;
  sync();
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

void SelectionSource::setTypeListAtoms(const std::vector<xcb_atom_t>& atoms,
                                       xcb_atom_t type, std::uint8_t format) {
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window,
                      internAtom(connection, "XdndTypeList"), type, format,
                      static_cast<std::uint32_t>(atoms.size() * 4 * 8 / format),
                      atoms.data());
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
                                 xcb_atom_t property,
                                 xcb_window_t namedRequestor, bool grabAfter) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor =
      namedRequestor != XCB_NONE ? namedRequestor : request.requestor;
  notify.selection = request.selection;
  // A refusal names no target, as Qt's do.
  notify.target = property == XCB_NONE ? XCB_NONE : request.target;
  notify.property = property;
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&notify));
  if (grabAfter) xcb_grab_server(connection);
  xcb_flush(connection);
}

void SelectionSource::answer(const xcb_selection_request_event_t& request) {
  if (behaviour.retakeBeforeEachAnswer) {
    xcb_set_selection_owner(connection, window,
                            internAtom(connection, "XdndSelection"),
                            XCB_CURRENT_TIME);
  }
  for (int time = 0; time < (behaviour.answerTwice ? 2 : 1); ++time) {
    // Sent to the requestor's window, naming our own as the requestor.
    if (behaviour.strayRefusalFirst) sendNotify(request, XCB_NONE, window);
    answerAsTold(request);
  }
}

void SelectionSource::answerAsTold(
    const xcb_selection_request_event_t& request) {
  const xcb_atom_t uriList = internAtom(connection, "text/uri-list");
  const xcb_atom_t targets = internAtom(connection, "TARGETS");
  if (request.target == internAtom(connection, "TIMESTAMP")) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, XCB_ATOM_INTEGER, 32, 1, &takenAt);
    sendNotify(request, request.property);
  } else if (request.target == targets && behaviour.targetsOnlyAtLatestMotion &&
             request.time != latestMotion) {
    sendNotify(request, XCB_NONE);
  } else if (request.target == targets &&
             (behaviour.targets || !behaviour.targetAtoms.empty())) {
    std::vector<xcb_atom_t> atoms = behaviour.targetAtoms;
    if (atoms.empty()) {
      for (const std::string& name : *behaviour.targets)
        atoms.push_back(internAtom(connection, name));
    }
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, behaviour.targetsType,
                        behaviour.targetsFormat,
                        static_cast<std::uint32_t>(atoms.size() * 4 * 8 /
                                                   behaviour.targetsFormat),
                        atoms.data());
    sendNotify(request, request.property, XCB_NONE, behaviour.grabAfterTargets);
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
    const std::vector<std::uint32_t> announcement =
        behaviour.incrAnnouncement.value_or(std::vector<std::uint32_t>{
            static_cast<std::uint32_t>(behaviour.uriList->size())});
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, internAtom(connection, "INCR"), 32,
                        static_cast<std::uint32_t>(announcement.size()),
                        announcement.data());
    incr = Incr{true, request.requestor,   request.property,
                0,    behaviour.stallIncr, false};
    sendNotify(request, request.property);
  } else if (request.target == uriList && behaviour.uriList) {
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request.requestor,
                        request.property, uriList, 8,
                        static_cast<std::uint32_t>(behaviour.uriList->size()),
                        behaviour.uriList->data());
    sendNotify(request, request.property);
    if (behaviour.handOverAfterUriList) {
      xcb_grab_server(connection);
      sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      xcb_set_selection_owner(connection, secondWindow,
                              internAtom(connection, "XdndSelection"),
                              XCB_CURRENT_TIME);
      xcb_ungrab_server(connection);
      behaviour.uriList = std::move(behaviour.handOverAfterUriList);
      behaviour.handOverAfterUriList.reset();
      sync();
    }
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

void SelectionSource::answerHeld() {
  behaviour.holdRequests = false;
  behaviour.holdUriList = false;
  for (const xcb_selection_request_event_t& request : heldRequests)
    answer(request);
  heldRequests.clear();
  sync();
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

SourceBehaviour answering(std::optional<Types> targets,
                          std::optional<std::string> uriList) {
  SourceBehaviour behaviour;
  behaviour.targets = std::move(targets);
  behaviour.uriList = std::move(uriList);
  return behaviour;
}

DragReading readDrag() {
  DragReading reading;
  reading.types = pasteboardTypes(dragPasteboard());
  if (auto objects = readFileUrls(dragPasteboard())) {
    reading.paths.emplace();
    for (const PasteboardObject& object : *objects) {
      EXPECT_TRUE(object.isUrl);
      reading.paths->push_back(object.url);
    }
  }
  return reading;
}

void servedBy(SelectionSource& source, const std::function<void()>& steps) {
  auto done = std::async(std::launch::async, steps);
  source.serveUntil([&] {
    return done.wait_for(std::chrono::milliseconds(0)) ==
           std::future_status::ready;
  });
  done.get();
}

DragReading readDragServedBy(SelectionSource& source) {
  DragReading reading;
  servedBy(source, [&] { reading = readDrag(); });
  return reading;
}

std::int64_t polledCount() {
  pressedMouseButtons();
  return changeCount(dragPasteboard());
}

bool countBecomes(std::int64_t expected) {
  return eventually([&] { return polledCount() == expected; });
}

bool buttonsBecome(std::uint64_t expected) {
  return eventually([&] { return pressedMouseButtons() == expected; });
}

bool takenDuringPress(SelectionSource& source) {
  if (!xdotool("mousedown 1") || !buttonsBecome(1)) return false;
  const std::int64_t start = polledCount();
  source.takeSelection();
  return countBecomes(start + 1);
}

void bindingHasItsEvents() {
  xcb_connection_t* binding = x11::display.connection;
  if (binding == nullptr) {
    ADD_FAILURE() << "the binding has no connection";
    return;
  }
  std::free(xcb_get_input_focus_reply(binding, xcb_get_input_focus(binding),
                                      nullptr));
}

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection,
                                    const std::vector<std::string>& names) {
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const std::string& name : names) {
    cookies.push_back(xcb_intern_atom(
        connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()));
  }
  std::vector<xcb_atom_t> atoms;
  for (xcb_intern_atom_cookie_t cookie : cookies) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, cookie, nullptr);
    atoms.push_back(reply != nullptr ? reply->atom : XCB_NONE);
    std::free(reply);
  }
  return atoms;
}

std::uint32_t allEventMasks(xcb_connection_t* connection, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr);
  const std::uint32_t masks = reply != nullptr ? reply->all_event_masks : ~0u;
  std::free(reply);
  return masks;
}

void X11Binding::SetUpTestSuite() {
  if (xvfbDisplay() < 0) {
    ASSERT_TRUE(startXvfb());
    dragPasteboard();
  }
}

void X11Binding::SetUp() {
  client = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(client), 0);
}

void X11Binding::TearDown() {
  xdotool("mouseup 1 mouseup 2 mouseup 3 mouseup 4 mouseup 8");
  xcb_disconnect(client);
}

// The session bus, through sd-bus, and the calls of the drag-monitor
// extension's interface. sd-bus writes nothing to standard error: its log
// is off unless a program turns it on.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/gnome/gnome.h"

namespace gnome {

namespace {

constexpr auto reconnectInterval = std::chrono::seconds(2);
// A list of types longer than this is not taken (the X11 binding bounds its
// atom lists alike).
constexpr std::size_t typeCountLimit = 4096;
// How long a read's answer may take to come after the time the shell was
// given for it.
constexpr auto answerAllowance = std::chrono::milliseconds(100);

sd_bus* bus = nullptr;
std::optional<Clock::time_point> lastConnectAttempt;

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

sd_bus* connection() {
  if (bus != nullptr && sd_bus_is_open(bus) > 0) return bus;
  closeBus();
  const auto now = Clock::now();
  if (lastConnectAttempt && now - *lastConnectAttempt < reconnectInterval)
    return nullptr;
  lastConnectAttempt = now;
  if (sd_bus_open_user(&bus) < 0) bus = nullptr;
  return bus;
}

// A message and its reply, released at the end of the scope.
struct Call {
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_message_unref(reply);
    sd_bus_message_unref(message);
  }
};

std::uint64_t microsecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - Clock::now());
  // 0 would mean sd-bus's own default of 25 s.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1));
}

bool prepare(Call& call, const char* destination, const char* method) {
  sd_bus* const connected = connection();
  if (connected == nullptr) return false;
  return sd_bus_message_new_method_call(connected, &call.message, destination,
                                        extensionPath, extensionInterface,
                                        method) >= 0;
}

bool send(Call& call, Clock::time_point deadline) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int sent = sd_bus_call(bus, call.message, microsecondsUntil(deadline),
                               &error, &call.reply);
  sd_bus_error_free(&error);
  return sent >= 0;
}

std::string senderOf(sd_bus_message* reply) {
  const char* sender = sd_bus_message_get_sender(reply);
  return sender != nullptr ? sender : "";
}

}  // namespace

bool sessionBusNamed() {
  return named("DBUS_SESSION_BUS_ADDRESS") || named("XDG_RUNTIME_DIR");
}

std::optional<ShellState> shellState(Clock::time_point deadline) {
  Call call;
  if (!prepare(call, shellName, "State") || !send(call, deadline))
    return std::nullopt;
  ShellState state;
  if (sd_bus_message_read(call.reply, "tu", &state.changeCount,
                          &state.buttons) < 0)
    return std::nullopt;
  state.shell = senderOf(call.reply);
  return state;
}

std::optional<ShellTypes> shellTypes(Clock::time_point deadline) {
  Call call;
  if (!prepare(call, shellName, "Types") || !send(call, deadline))
    return std::nullopt;
  ShellTypes answer;
  if (sd_bus_message_read(call.reply, "t", &answer.changeCount) < 0 ||
      sd_bus_message_enter_container(call.reply, 'a', "s") < 0)
    return std::nullopt;
  for (;;) {
    const char* type = nullptr;
    const int read = sd_bus_message_read(call.reply, "s", &type);
    if (read < 0) return std::nullopt;
    if (read == 0) break;
    if (answer.types.size() == typeCountLimit) return std::nullopt;
    answer.types.emplace_back(type);
  }
  answer.shell = senderOf(call.reply);
  return answer;
}

std::optional<std::string> shellUriList(const std::string& shell,
                                        std::uint64_t changeCount,
                                        Clock::time_point deadline,
                                        std::size_t sizeLimit) {
  // The shell bounds the read by the time given; the call waits a little
  // longer for its answer.
  const auto timeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (timeLimit.count() <= 0 || shell.empty()) return std::nullopt;
  Call call;
  // Asked of the shell that counted the drag, by its unique name: a shell
  // started since then knows nothing of it.
  if (!prepare(call, shell.c_str(), "ReadUriList") ||
      sd_bus_message_append(call.message, "tu", changeCount,
                            static_cast<std::uint32_t>(timeLimit.count())) <
          0 ||
      !send(call, deadline + answerAllowance))
    return std::nullopt;
  int answered = 0;
  const void* bytes = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_read(call.reply, "b", &answered) < 0 || !answered ||
      sd_bus_message_read_array(call.reply, 'y', &bytes, &size) < 0 ||
      size > sizeLimit)
    return std::nullopt;
  return std::string(static_cast<const char*>(bytes), size);
}

void closeBus() { bus = sd_bus_flush_close_unref(bus); }

void takeArrivals() {
  if (bus == nullptr) return;
  while (sd_bus_process(bus, nullptr) > 0) {
  }
}

}  // namespace gnome

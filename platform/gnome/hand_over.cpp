#include "platform/gnome/hand_over.h"

#include <dlfcn.h>
#include <limits.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/gnome/gnome.h"

namespace {

constexpr char siblingName[] = "drag-monitor-gnome";
constexpr std::uint64_t answerTimeLimitMicroseconds = 500000;

std::string siblingPath() {
  char path[PATH_MAX + 1] = {};
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return {};
  std::string own(path, static_cast<std::size_t>(length));
  const auto slash = own.rfind('/');
  if (slash == std::string::npos) return {};
  return own.substr(0, slash + 1) + siblingName;
}

// libsystemd is loaded for this one question, only in a Wayland session,
// and unloaded after it: linked in, it and the libraries it needs would
// add more than a MiB to the resident memory of every X11 monitor.
struct SdBus {
  void* library = nullptr;
  decltype(&sd_bus_open_user) openUser = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_call) call = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_unref) unrefMessage = nullptr;
  decltype(&sd_bus_error_free) freeError = nullptr;
  decltype(&sd_bus_flush_close_unref) close = nullptr;
};

template <typename Function>
bool bind(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(library, name));
  return *function != nullptr;
}

bool load(SdBus& sd) {
  sd.library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (sd.library == nullptr) return false;
  void* const library = sd.library;
  return bind(library, "sd_bus_open_user", &sd.openUser) &&
         bind(library, "sd_bus_message_new_method_call", &sd.newMethodCall) &&
         bind(library, "sd_bus_call", &sd.call) &&
         bind(library, "sd_bus_message_read", &sd.read) &&
         bind(library, "sd_bus_message_unref", &sd.unrefMessage) &&
         bind(library, "sd_bus_error_free", &sd.freeError) &&
         bind(library, "sd_bus_flush_close_unref", &sd.close);
}

// Whether the extension answers State, as the GNOME Shell binding asks it.
bool extensionAnswers(const SdBus& sd) {
  sd_bus* bus = nullptr;
  if (sd.openUser(&bus) < 0) return false;
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool answers = false;
  if (sd.newMethodCall(bus, &message, gnome::shellName, gnome::extensionPath,
                       gnome::extensionInterface, "State") >= 0 &&
      sd.call(bus, message, answerTimeLimitMicroseconds, &error, &reply) >= 0) {
    std::uint64_t changeCount = 0;
    std::uint32_t buttons = 0;
    answers = sd.read(reply, "tu", &changeCount, &buttons) >= 0;
  }
  sd.freeError(&error);
  sd.unrefMessage(reply);
  sd.unrefMessage(message);
  sd.close(bus);
  return answers;
}

}  // namespace

void handOverToGnomeShell() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || wayland[0] == '\0') return;
  SdBus sd;
  const bool answers = load(sd) && extensionAnswers(sd);
  if (sd.library != nullptr) dlclose(sd.library);
  if (!answers) return;
  const std::string sibling = siblingPath();
  if (sibling.empty()) return;
  char* const arguments[] = {const_cast<char*>(sibling.c_str()), nullptr};
  execv(sibling.c_str(), arguments);
}

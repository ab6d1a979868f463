#include "platform/gnome/hand_over.h"

#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/gnome/gnome.h"

namespace {

constexpr char siblingName[] = "drag-monitor-gnome";
constexpr auto answerTimeLimit = std::chrono::milliseconds(500);

std::string siblingPath() {
  char path[PATH_MAX + 1] = {};
  const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
  if (length <= 0) return {};
  std::string own(path, static_cast<std::size_t>(length));
  const auto slash = own.rfind('/');
  if (slash == std::string::npos) return {};
  return own.substr(0, slash + 1) + siblingName;
}

}  // namespace

void handOverToGnomeShell() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || wayland[0] == '\0') return;
  const bool answers =
      gnome::shellState(gnome::Clock::now() + answerTimeLimit).has_value();
  gnome::closeBus();
  if (!answers) return;
  const std::string sibling = siblingPath();
  if (sibling.empty()) return;
  char* const arguments[] = {const_cast<char*>(sibling.c_str()), nullptr};
  execv(sibling.c_str(), arguments);
}

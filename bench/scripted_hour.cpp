// An hour of polls (36,000 at the idle rate) through the core and the
// scripted desktop, whose sleep returns at once: one drag a minute, a tick
// every twenty idle polls. Prints the peak resident size after the first
// six minutes and after the hour, as JSON, so growth shows as a difference.
#include <cstdio>
#include <fstream>
#include <string>

#include "monitor/monitor.h"
#include "tests/scripted_platform.h"

namespace {

long statusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// One minute: idle, a press, the source fills the pasteboard, release.
scripted::Script minute() {
  scripted::Script script;
  script.timeline.assign(600, {});
  for (int poll = 540; poll < 580; ++poll) {
    script.timeline[poll] = {1, poll < 545 ? 0 : 1};
  }
  for (int poll = 580; poll < 600; ++poll) script.timeline[poll] = {0, 1};
  script.types = {{"x-special/gnome-icon-list", "text/uri-list", "UTF8_STRING",
                   "text/plain;charset=utf-8", "text/plain"}};
  script.urlObjects = std::vector<PasteboardObject>{};
  for (int i = 0; i < 8; ++i) {
    const std::string url = "/home/user/item" + std::to_string(i);
    script.urlObjects->push_back({true, url});
    script.directories[url] = i % 2 ? DirectoryAnswer::directory : DirectoryAnswer::notDirectory;
  }
  return script;
}

}  // namespace

int main() {
  constexpr int minutes = 60;
  long lines = 0;
  long afterSixMinutes = 0;
  scripted::reset(minute());
  startUp();
  for (int m = 0; m < minutes; ++m) {
    // A fresh script each minute keeps the stand-in's own call log short;
    // the core's state carries on.
    if (m > 0) scripted::reset(minute());
    for (int poll = 0; poll < 600; ++poll) pollOnce();
    lines += static_cast<long>(scripted::writtenLines().size());
    if (m == 5) afterSixMinutes = statusKib("VmHWM");
  }
  std::printf(
      "{\"polls\":%d,\"lines\":%ld,\"hwmKibAfter3600\":%ld,"
      "\"hwmKibAfter36000\":%ld,\"rssKibAfter36000\":%ld}\n",
      minutes * 600, lines, afterSixMinutes, statusKib("VmHWM"), statusKib("VmRSS"));
}

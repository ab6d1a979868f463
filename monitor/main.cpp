#include <cstring>
#include <string>

#include "monitor/monitor.h"

namespace {

const char helpText[] =
    "Usage: drag-monitor [--help | --version]\n"
    "\n"
    "Reports system-wide drag-and-drop on standard output, one JSON object\n"
    "per line: ready, drag-start (with types and folders), drag-end, and a\n"
    "tick about every 2 s. Start it as a child process with standard output\n"
    "on a pipe; stop it with SIGTERM or by closing the pipe. No line for\n"
    "more than 5 s means it is stuck. On X11 it watches the display named\n"
    "by DISPLAY, and exits at once with status 69 when none is named.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Other arguments are ignored. More in drag-monitor(1).\n";

// --help and --version answer and end the process; anything else starts
// the stream, as without arguments.
void answerOption(const char* argument) {
  std::string text;
  if (std::strcmp(argument, "--help") == 0) {
    text = helpText;
  } else if (std::strcmp(argument, "--version") == 0) {
    text = "drag-monitor " DRAG_MONITOR_VERSION "\n";
  } else {
    return;
  }
  exitProcess(writeOutput(standardOutput(), text) ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) answerOption(argv[1]);
  startUp();
  for (;;) pollOnce();
}

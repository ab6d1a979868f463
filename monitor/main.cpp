#include <sysexits.h>

#include <cstring>
#include <string>

#include "monitor/monitor.h"

namespace {

const char usageLine[] = "Usage: drag-monitor [-h | --help | -V | --version]\n";

const char helpText[] =
    "Usage: drag-monitor [-h | --help | -V | --version]\n"
    "\n"
    "Reports system-wide drag-and-drop on standard output, one JSON object\n"
    "per line: ready, drag-start (with types and folders), drag-end, and a\n"
    "tick about every 2 s. Start it as a child process with standard output\n"
    "on a pipe; stop it with SIGTERM or by closing the pipe. No line for\n"
    "more than 5 s means it is stuck. It writes nothing on standard error.\n"
    "\n"
    "On X11 it watches the display named by DISPLAY. Exit status 69: no\n"
    "display is named. Exit status 77: the X server refused the connection\n"
    "(the authorization cookie in XAUTHORITY, or ~/.Xauthority, is missing\n"
    "or wrong). Both come at once, before any line. In a Wayland session it\n"
    "sees only drags between X11 (XWayland) applications.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Any other argument: the usage line, exit status 64. More in\n"
    "drag-monitor(1).\n";

bool is(const char* argument, const char* shortForm, const char* longForm) {
  return std::strcmp(argument, shortForm) == 0 ||
         std::strcmp(argument, longForm) == 0;
}

// Arguments answer and end the process; only none starts the stream. A
// failed write of the answer is a failure too.
[[noreturn]] void answerArguments(int argc, char** argv) {
  std::string text = usageLine;
  int status = EX_USAGE;
  if (argc == 2 && is(argv[1], "-h", "--help")) {
    text = helpText;
    status = 0;
  } else if (argc == 2 && is(argv[1], "-V", "--version")) {
    text = "drag-monitor " DRAG_MONITOR_VERSION "\n";
    status = 0;
  }
  exitProcess(writeOutput(standardOutput(), text) ? status : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) answerArguments(argc, argv);
  startUp();
  for (;;) pollOnce();
}

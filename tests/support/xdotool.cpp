#include "tests/support/xdotool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/child_process.h"

extern char** environ;

namespace support {

const char* const xdotoolPath = XDOTOOL_PATH;

std::string xdotool(const std::string& display,
                    const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  setup.argv = {xdotoolPath};
  setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
  if (!display.empty()) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "DISPLAY=", 8) != 0)
        environment.push_back(*entry);
    }
    environment.push_back("DISPLAY=" + display);
    setup.environment = environment;
  }
  int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) systemFailure("open /dev/null");
  auto [output, outputEnd] = cloexecPipe();
  auto [errors, errorsEnd] = cloexecPipe();
  setup.descriptors = {{input, 0}, {outputEnd, 1}, {errorsEnd, 2}};
  const pid_t pid = spawnProcess(setup);
  closeFd(input);
  closeFd(outputEnd);
  closeFd(errorsEnd);
  // Its messages are short: standard error is read once its output ends.
  const Clock::time_point deadline = Clock::now() + Milliseconds(20000);
  const std::string text = readAll(output, deadline);
  const std::string errorText = readAll(errors, deadline);
  closeFd(output);
  closeFd(errors);
  std::optional<int> status = waitForExit(pid, deadline);
  if (!status) {
    kill(pid, SIGKILL);
    status = waitForExit(pid, Clock::time_point::max());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw ProcessError("xdotool " +
                       (arguments.empty() ? std::string() : arguments.front()) +
                       " failed: " + errorText);
  }
  return text;
}

}  // namespace support

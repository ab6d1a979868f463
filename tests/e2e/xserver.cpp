// The private Xvfb servers of the end-to-end tests, and the pointer
// driven through XTEST with xdotool (tests/support).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_internal.h"
#include "tests/support/child_process.h"
#include "tests/support/xdotool.h"

namespace e2e {

using namespace internal;

namespace {

std::string outputOf(const XServer& server) { return errorText(server.child); }

// Waits for the display number that Xvfb writes on its -displayfd once it
// accepts connections; -1 if it exits first.
int awaitDisplayNumber(int displayFd) {
  std::string pending;
  const std::optional<std::string> line =
      support::readLine(displayFd, pending, Clock::now() + Milliseconds(30000));
  return line ? std::atoi(line->c_str()) : -1;
}

// Starts Xvfb, on display when given; true once it accepts connections.
bool launchXServer(XServer& server, std::optional<int> display) {
  discard(server.child);
  auto [displayRead, displayWrite] = support::cloexecPipe();
  ChildSetup setup;
  setup.argv = {XVFB_PATH};
  if (display) setup.argv.push_back(":" + std::to_string(*display));
  for (const char* argument : {"-displayfd", "3", "-nolisten", "tcp",
                               "-noreset", "-screen", "0", "640x480x24"}) {
    setup.argv.push_back(argument);
  }
  for (const std::string& argument : server.extraArguments)
    setup.argv.push_back(argument);
  setup.output = OutputKind::file;
  setup.inheritedFds = {displayWrite};
  spawn(server.child, setup);
  closeFd(displayWrite);
  const int number = awaitDisplayNumber(displayRead);
  closeFd(displayRead);
  if (number < 0) {
    terminate(server.child);
    return false;
  }
  server.display = number;
  return true;
}

// The lock file tells: a server that ended without removing its socket
// (killed, say) leaves one behind, which the next server replaces.
bool displayLooksFree(int number) {
  struct stat info {};
  return stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), &info) !=
         0;
}

// Display numbers far above those that Xvfb -displayfd picks (it counts
// up from 0), spread by process id so parallel tests rarely collide.
int farDisplayNumber(int attempt, int base) {
  return base + static_cast<int>((getpid() * 7 + attempt * 13) % 3000);
}

}  // namespace

void startXServer(XServer& server) {
  if (!launchXServer(server, std::nullopt)) {
    throw HarnessError("Xvfb did not start: " + outputOf(server));
  }
}

void startXServerForRestart(XServer& server) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int number = farDisplayNumber(attempt, 1000);
    if (displayLooksFree(number) && launchXServer(server, number)) return;
  }
  throw HarnessError("no free display number for Xvfb: " + outputOf(server));
}

void restartXServer(XServer& server) {
  const int number = server.display;
  // The server just stopped may still be letting go of the display.
  const Clock::time_point deadline = Clock::now() + Milliseconds(20000);
  while (!launchXServer(server, number)) {
    if (Clock::now() >= deadline) {
      throw HarnessError("Xvfb did not start again on :" +
                         std::to_string(number) + ": " + outputOf(server));
    }
    sleepFor(Milliseconds(200));
  }
}

void stopXServer(XServer& server, int signalNumber) {
  kill(server.child.pid, signalNumber);
  if (!waitForExit(server.child, Milliseconds(20000))) terminate(server.child);
}

std::string deadDisplayName() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int number = farDisplayNumber(attempt, 5000);
    if (displayLooksFree(number)) return ":" + std::to_string(number);
  }
  throw HarnessError("no unused display number");
}

void pressButton(const XServer& server) { xdotool(server, {"mousedown", "1"}); }
void releaseButton(const XServer& server) { xdotool(server, {"mouseup", "1"}); }

std::string xdotool(const XServer& server,
                    const std::vector<std::string>& arguments) {
  return support::xdotool(server.name(), arguments);
}

}  // namespace e2e

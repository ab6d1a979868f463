// The private Xvfb servers of the end-to-end tests, and the pointer
// driven through XTEST with xdotool.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/harness_internal.h"

namespace e2e {

using namespace internal;

namespace {

std::string outputOf(const XServer& server) { return errorText(server.child); }

// Waits for the display number that Xvfb writes on its -displayfd once it
// accepts connections; -1 if it exits first.
int awaitDisplayNumber(int displayFd) {
  std::string text;
  const Clock::time_point deadline = Clock::now() + Milliseconds(30000);
  while (text.find('\n') == std::string::npos) {
    pollfd readable{displayFd, POLLIN, 0};
    const int ready =
        poll(&readable, 1, static_cast<int>(remaining(deadline).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buffer[32];
    const ssize_t count = read(displayFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return -1;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return std::atoi(text.c_str());
}

// Starts Xvfb, on display when given; true once it accepts connections.
bool launchXServer(XServer& server, std::optional<int> display) {
  discard(server.child);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) systemFailure("pipe2");
  ChildSetup setup;
  setup.argv = {XVFB_PATH};
  if (display) setup.argv.push_back(":" + std::to_string(*display));
  for (const char* argument : {"-displayfd", "3", "-nolisten", "tcp",
                               "-noreset", "-screen", "0", "640x480x24"}) {
    setup.argv.push_back(argument);
  }
  setup.output = OutputKind::file;
  setup.inheritedFds = {fds[1]};
  spawn(server.child, setup);
  close(fds[1]);
  const int number = awaitDisplayNumber(fds[0]);
  close(fds[0]);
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
  return stat(("/tmp/.X" + std::to_string(number) + "-lock").c_str(),
              &info) != 0;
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
  Child tool;
  ChildSetup setup;
  setup.argv = {XDOTOOL_PATH};
  setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
  setup.environment = {{"DISPLAY", server.name()}};
  setup.output = OutputKind::file;
  spawn(tool, setup);
  const std::optional<int> status = waitForExit(tool, Milliseconds(20000));
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    throw HarnessError("xdotool " + arguments.front() +
                       " failed: " + errorText(tool));
  }
  return fileContents(tool.outputPath);
}

}  // namespace e2e

// Harness of the end-to-end tests: child processes with pipes, lines read
// against deadlines, a private X server, pointer presses and the drag-source
// fixture. Every wait is for a condition, with a generous timeout, so the
// tests hold on a loaded machine. Setup failures throw HarnessError, which
// GoogleTest reports as a failure of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/fixture_text.h"
#include "tests/support/child_process.h"

namespace e2e {

using support::Milliseconds;

// Long enough for any line the monitor owes, even on a busy machine.
inline constexpr Milliseconds lineTimeout{15000};

using HarnessError = support::ProcessError;

// A directory under the temporary directory, removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// full: /dev/full, where every write fails with ENOSPC.
enum class OutputKind { pipe, file, terminal, full };

struct ChildSetup {
  std::vector<std::string> argv;
  // Environment changes: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool pipeInput = false;  // otherwise standard input is /dev/null
  OutputKind output = OutputKind::pipe;
  std::size_t pipeSize = 0;       // capacity of the output pipe, if set
  bool readerGoneFirst = false;   // the output pipe's reader is closed
  std::vector<int> inheritedFds;  // our fds passed on as 3, 4, ...
};

// A child process; killed and reaped when it goes out of scope.
struct Child {
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid = -1;
  int input = -1;          // our end of its standard input
  int output = -1;         // our end of its standard output (pipe or pty)
  std::string outputPath;  // its standard output, when a regular file
  std::size_t outputRead = 0;
  std::string errorPath;  // its standard error, always a file
  std::string pending;    // output read but not yet handed out
  std::optional<int> waitStatus;
  TempDir files;
};

void spawn(Child& child, const ChildSetup& setup);
// Kills and reaps the child if it runs, and makes child ready for reuse.
void discard(Child& child);

// The next line of the child's output, with its line feed; nullopt when
// none is complete within timeout or the output ends first.
std::optional<std::string> readLine(Child& child,
                                    Milliseconds timeout = lineTimeout);

// Exactly count bytes of output (fewer if the output ends or time runs out).
std::string readBytes(Child& child, std::size_t count,
                      Milliseconds timeout = lineTimeout);

void writeLine(Child& child, const std::string& line);
void closeOutput(Child& child);

// The wait status once the child has exited, nullopt if still running.
std::optional<int> waitForExit(Child& child, Milliseconds timeout);
// SIGTERM, then SIGKILL if it lingers; returns the wait status.
int terminate(Child& child);

// Everything the child wrote on standard error so far.
std::string errorText(const Child& child);

// A private Xvfb.
struct XServer {
  Child child;
  int display = -1;
  // Given to Xvfb after its usual arguments (e.g. "-extension", "XFIXES").
  std::vector<std::string> extraArguments;
  std::string name() const { return ":" + std::to_string(display); }
};

// Starts Xvfb on a free display number chosen by the server.
void startXServer(XServer& server);
// Starts Xvfb on a display number well away from those the server would
// choose, so that the same number can be taken again after a restart.
void startXServerForRestart(XServer& server);
// Starts Xvfb again on server.display, after stopXServer.
void restartXServer(XServer& server);
void stopXServer(XServer& server, int signalNumber);
// A display name on which no server runs.
std::string deadDisplayName();

// Presses or releases the primary button through XTEST (xdotool).
void pressButton(const XServer& server);
void releaseButton(const XServer& server);
// Runs xdotool on server with arguments (a command chain such as
// "mousemove 10 20 mousedown 1"); returns its standard output.
std::string xdotool(const XServer& server,
                    const std::vector<std::string>& arguments);

// The drag-source fixture on server; options are its command-line options.
struct DragSource {
  Child child;
};
void startDragSource(DragSource& source, const XServer& server,
                     const std::vector<std::string>& options = {});
// Sends one command and waits for the fixture's line that starts with
// reply, skipping its other reports; returns that line.
std::string sendCommand(DragSource& source, const std::string& command,
                        const std::string& reply);
// Waits for a fixture line starting with prefix, skipping others.
std::string awaitSourceLine(DragSource& source, const std::string& prefix,
                            Milliseconds timeout = lineTimeout);

// The property-flood fixture on server (options are its command-line
// options), once it has named its owner window.
struct PropertyFlood {
  Child child;
};
void startPropertyFlood(PropertyFlood& flood, const XServer& server,
                        const std::vector<std::string>& options);

// The event-pump fixture: a display of its own that passes its client
// through to server and, while pumping, adds events to what the server
// sends, as fast as the client takes them in; it can also hide an extension
// of the server.
struct EventPump {
  Child child;
  std::string display;  // for the client, such as ":7012"
};
void startEventPump(EventPump& pump, const XServer& server);
// Starts the added events; waits until the pump has said so.
void startPumping(EventPump& pump);
// Ends them; returns how many events the pump added.
long stopPumping(EventPump& pump);
// Connections made through the pump from now on find extension absent.
void hideExtension(EventPump& pump, const std::string& extension);

// The monitor binary, with DISPLAY as given (nullopt: unset). Unless
// shipped, the build that keeps standard error where the harness put it
// (the shipped binary points it at /dev/null), so that errorText shows
// anything the monitor itself writes there.
struct Monitor {
  Child child;
};
struct MonitorSetup {
  std::optional<std::string> display;
  OutputKind output = OutputKind::pipe;
  std::size_t pipeSize = 0;
  bool readerGoneFirst = false;
  std::vector<std::string> arguments = {};  // the monitor's command line
  bool shipped = false;
  // More environment changes, as in ChildSetup.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment =
      {};
};
void startMonitor(Monitor& monitor, const MonitorSetup& setup);
void startMonitor(Monitor& monitor, const XServer& server);

// One line of the monitor's output, checked for the framing every line
// owes: one compact JSON object, well-formed UTF-8, a known event with
// exactly its members. Problems are reported as test failures.
struct Event {
  std::string line;
  nlohmann::json json;
  std::string name;
};
Event checkedEvent(const std::string& line);

inline const std::string readyLine = "{\"event\":\"ready\"}\n";
inline const std::string tickLine = "{\"event\":\"tick\"}\n";
inline const std::string dragEndLine = "{\"event\":\"drag-end\"}\n";
// A drag-start of a source that gave nothing by the end of the read.
inline const std::string emptyDragStartLine =
    "{\"event\":\"drag-start\",\"types\":[],\"folders\":0}\n";

// The monitor's next line.
std::optional<Event> nextEvent(Monitor& monitor,
                               Milliseconds timeout = lineTimeout);
// The next line that is not a tick.
std::optional<Event> nextDragEvent(Monitor& monitor,
                                   Milliseconds timeout = lineTimeout);
// Reads count lines and fails the test unless each is a tick.
void expectTicks(Monitor& monitor, int count);

// Waits until the monitor has taken in a press (or any input) the server
// sent it before the call: until it has gone to sleep twice since. Every
// wait of the monitor is on its X connection, and it never blocks while
// something it was sent is unread, so each voluntary context switch of its
// process after the call comes once what was sent before is taken. Throws
// if that does not happen within lineTimeout.
void awaitInputTaken(Monitor& monitor);

// One whole drag with the fixture as source: press, let the monitor see the
// press, take ownership, wait for "drag-start", release, wait for
// "drag-end". Returns the drag-start, nullopt (after a test failure) if
// either line does not come.
std::optional<Event> drag(Monitor& monitor, const XServer& server,
                          DragSource& source);

// The types of a drag-start as strings.
std::vector<std::string> typesOf(const Event& dragStart);

// Drags one folder (folderPath) from a fresh, well-behaved source and
// expects its types and folder count exactly, a tick after it, and nothing
// on standard error: what an earlier, misbehaving source left behind must
// not confuse this drag.
void expectNextDragUnconfused(Monitor& monitor, const XServer& server,
                              const std::string& folderPath);

// The local host name, as the monitor compares it.
std::string hostName();

// A file: URI of path, every byte outside the unreserved set and "/"
// percent-encoded.
std::string fileUri(const std::string& path);
// fixtureEncoded, fixtureList and their inverses:
// tests/fixtures/fixture_text.h.

void sleepFor(Milliseconds duration);

// A private X server with a monitor on it that has written its "ready"
// line; the monitor must write nothing on standard error.
struct Desktop : testing::Test {
  void SetUp() override {
    startXServer(server);
    startMonitor(monitor, server);
    ASSERT_EQ(readBytes(monitor.child, readyLine.size()), readyLine);
  }
  void TearDown() override {
    // Unless the test has ended it, the monitor is still running.
    if (!monitor.child.waitStatus) {
      EXPECT_FALSE(waitForExit(monitor.child, Milliseconds(0)))
          << "the monitor has exited";
    }
    EXPECT_EQ(errorText(monitor.child), "");
  }
  XServer server;
  Monitor monitor;
};

}  // namespace e2e

// The fixtures: the drag source (its commands and reports, whole drags with
// it, and the URIs and lists it is given), the property flood and the event
// pump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_internal.h"

namespace e2e {

using namespace internal;

namespace {

// Starts the fixture at path on server, commands on its standard input.
void spawnFixture(Child& child, const char* path, const XServer& server,
                  const std::vector<std::string>& options) {
  ChildSetup setup;
  setup.argv = {path};
  setup.argv.insert(setup.argv.end(), options.begin(), options.end());
  setup.environment = {{"DISPLAY", server.name()}};
  setup.pipeInput = true;
  spawn(child, setup);
}

}  // namespace

void startDragSource(DragSource& source, const XServer& server,
                     const std::vector<std::string>& options) {
  spawnFixture(source.child, DRAG_SOURCE_PATH, server, options);
  awaitSourceLine(source, "ready");
}

void startPropertyFlood(PropertyFlood& flood, const XServer& server,
                        const std::vector<std::string>& options) {
  spawnFixture(flood.child, PROPERTY_FLOOD_PATH, server, options);
  if (readLine(flood.child) != "owned\n") {
    throw HarnessError("property-flood did not start: " +
                       errorText(flood.child));
  }
}

namespace {

// Waits for a line of the fixture (named name) that starts with prefix,
// skipping others; returns it without its line feed.
std::string awaitFixtureLine(Child& child, const char* name,
                             const std::string& prefix, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::optional<std::string> line = readLine(child, remaining(deadline));
    if (!line) {
      throw HarnessError(std::string(name) + " did not report \"" + prefix +
                         "\": " + errorText(child));
    }
    if (line->rfind(prefix, 0) == 0) return line->substr(0, line->size() - 1);
  }
}

}  // namespace

std::string awaitSourceLine(DragSource& source, const std::string& prefix,
                            Milliseconds timeout) {
  return awaitFixtureLine(source.child, "drag-source", prefix, timeout);
}

void startEventPump(EventPump& pump, const XServer& server) {
  spawnFixture(pump.child, EVENT_PUMP_PATH, server, {});
  pump.display =
      awaitFixtureLine(pump.child, "event-pump", "display ", lineTimeout)
          .substr(8);
}

void startPumping(EventPump& pump) {
  writeLine(pump.child, "pump");
  awaitFixtureLine(pump.child, "event-pump", "pumping", lineTimeout);
}

void hideExtension(EventPump& pump, const std::string& extension) {
  writeLine(pump.child, "hide " + extension);
  awaitFixtureLine(pump.child, "event-pump", "hidden", lineTimeout);
}

long stopPumping(EventPump& pump) {
  writeLine(pump.child, "stop");
  return std::stol(
      awaitFixtureLine(pump.child, "event-pump", "stopped ", lineTimeout)
          .substr(8));
}

std::string sendCommand(DragSource& source, const std::string& command,
                        const std::string& reply) {
  writeLine(source.child, command);
  return awaitSourceLine(source, reply);
}

std::optional<Event> drag(Monitor& monitor, const XServer& server,
                          DragSource& source) {
  pressButton(server);
  // The monitor takes in the press before the selection changes.
  awaitInputTaken(monitor);
  sendCommand(source, "own", "owned");
  std::optional<Event> start = nextDragEvent(monitor);
  releaseButton(server);
  if (!start || start->name != "drag-start") {
    ADD_FAILURE() << "no drag-start; got " << (start ? start->line : "nothing")
                  << "; stderr: " << errorText(monitor.child);
    return std::nullopt;
  }
  std::optional<Event> end = nextDragEvent(monitor);
  if (!end || end->line != dragEndLine) {
    ADD_FAILURE() << "no drag-end after release; got "
                  << (end ? end->line : "nothing");
    return std::nullopt;
  }
  return start;
}

void expectNextDragUnconfused(Monitor& monitor, const XServer& server,
                              const std::string& folderPath) {
  DragSource next;
  startDragSource(next, server,
                  {"--types", "text/uri-list,text/x-next", "--uri-list",
                   fixtureEncoded(fileUri(folderPath) + "\r\n")});
  const std::optional<Event> start = drag(monitor, server, next);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start),
            (std::vector<std::string>{"text/uri-list", "text/x-next"}));
  EXPECT_EQ(start->json["folders"], 1);
  expectTicks(monitor, 1);
  EXPECT_EQ(errorText(monitor.child), "");
}

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string fileUri(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char byte : path) {
    if (std::isalnum(byte) || byte == '/' || byte == '-' || byte == '.' ||
        byte == '_' || byte == '~') {
      uri += static_cast<char>(byte);
    } else {
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 15];
    }
  }
  return uri;
}

}  // namespace e2e

// The event stream of the real monitor on a private X server: its first
// line, the heartbeat, the drag events of presses, and its exit when the
// reader goes.
#include <sys/wait.h>

#include <csignal>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST_F(Desktop, TicksFollowReadyAndOtherSignalsKeepTheirDefault) {
  expectTicks(monitor, 2);
  const int status = terminate(monitor.child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "SIGTERM must end the monitor by its default action; wait status "
      << status;
}

TEST_F(Desktop, PressWithNewOwnerGivesOneDragStartAndReleaseOneDragEnd) {
  DragSource source;
  startDragSource(source, server, {"--types", "text/uri-list,text/plain"});
  pressButton(server);
  awaitInputTaken(monitor);
  sendCommand(source, "own", "owned");
  sendCommand(source, "own", "owned");
  const std::optional<Event> start = nextDragEvent(monitor);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->name, "drag-start");
  // Further changes in the same press bring no second drag-start.
  sendCommand(source, "own", "owned");
  awaitInputTaken(monitor);
  releaseButton(server);
  const std::optional<Event> end = nextDragEvent(monitor);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->line, dragEndLine);
  expectTicks(monitor, 2);
}

// Lets the monitor take in a selection change while the button is up: a
// few polls' time, and a tick to show that it is polling.
void letMonitorSeeChange(Monitor& monitor) {
  sleepFor(Milliseconds(500));
  expectTicks(monitor, 1);
}

void pressAndRelease(Monitor& monitor, const XServer& server,
                     DragSource* source, const std::string& command,
                     const std::string& reply) {
  pressButton(server);
  awaitInputTaken(monitor);
  if (source != nullptr) sendCommand(*source, command, reply);
  awaitInputTaken(monitor);
  releaseButton(server);
}

TEST_F(Desktop, PressWithoutNewOwnerIsNoDrag) {
  DragSource source;
  startDragSource(source, server, {"--types", "text/x-never"});
  // Nothing changes at all.
  SCOPED_TRACE("no change");
  pressAndRelease(monitor, server, nullptr, "", "");
  // The selection changed while the button was up.
  SCOPED_TRACE("changed while up");
  sendCommand(source, "own", "owned");
  letMonitorSeeChange(monitor);
  pressAndRelease(monitor, server, nullptr, "", "");
  // The owner lets go, its window is destroyed, its client closes: the
  // selection is emptied, which is no new content.
  SCOPED_TRACE("owner lets go");
  pressAndRelease(monitor, server, &source, "disown", "disowned");
  sendCommand(source, "own", "owned");
  letMonitorSeeChange(monitor);
  SCOPED_TRACE("owner window destroyed");
  pressAndRelease(monitor, server, &source, "new-window", "window");
  sendCommand(source, "own", "owned");
  letMonitorSeeChange(monitor);
  SCOPED_TRACE("owner client closed");
  pressButton(server);
  awaitInputTaken(monitor);
  writeLine(source.child, "quit");
  ASSERT_TRUE(waitForExit(source.child, Milliseconds(10000)));
  awaitInputTaken(monitor);
  releaseButton(server);

  // A real drag afterwards is the first drag event of the stream.
  SCOPED_TRACE("control drag");
  DragSource control;
  startDragSource(control, server, {"--types", "text/x-control"});
  const std::optional<Event> start = drag(monitor, server, control);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start), std::vector<std::string>{"text/x-control"});
}

// Where the reader closes its end of the monitor's standard output.
enum class ReaderCloses { beforeReady, afterReady, afterTick, insideDragStart };

class ClosedReader : public testing::TestWithParam<ReaderCloses> {};

TEST_P(ClosedReader, EndsTheMonitorWithStatusZeroAndNoMessage) {
  XServer server;
  startXServer(server);
  Monitor monitor;
  MonitorSetup setup{server.name()};
  setup.readerGoneFirst = GetParam() == ReaderCloses::beforeReady;
  // A small pipe, so that a long line stops the monitor in the middle of it.
  setup.pipeSize = 4096;
  startMonitor(monitor, setup);
  DragSource source;
  switch (GetParam()) {
    case ReaderCloses::beforeReady:
      break;
    case ReaderCloses::afterReady:
      ASSERT_EQ(readLine(monitor.child), readyLine);
      break;
    case ReaderCloses::afterTick:
      ASSERT_EQ(readLine(monitor.child), readyLine);
      ASSERT_EQ(readLine(monitor.child), tickLine);
      break;
    case ReaderCloses::insideDragStart: {
      ASSERT_EQ(readLine(monitor.child), readyLine);
      std::vector<std::string> types;
      for (int i = 0; i < 300; ++i)
        types.push_back("application/x-long-type-name-for-a-long-line-" +
                        std::to_string(i));
      startDragSource(source, server, {"--types", fixtureList(types)});
      pressButton(server);
      awaitInputTaken(monitor);
      sendCommand(source, "own", "owned");
      // Read into the drag-start line, well short of its end.
      const auto deadline = std::chrono::steady_clock::now() + lineTimeout;
      std::string line;
      while (line.size() < 1000) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "no long drag-start line";
        const std::string byte = readBytes(monitor.child, 1);
        ASSERT_EQ(byte.size(), 1u) << "the drag-start line did not come";
        line = byte == "\n" ? "" : line + byte;
      }
      break;
    }
  }
  closeOutput(monitor.child);
  const std::optional<int> status =
      waitForExit(monitor.child, Milliseconds(10000));
  ASSERT_TRUE(status) << "the monitor did not exit after its reader closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status;
  EXPECT_EQ(errorText(monitor.child), "");
}

INSTANTIATE_TEST_SUITE_P(AtEachPoint, ClosedReader,
                         testing::Values(ReaderCloses::beforeReady,
                                         ReaderCloses::afterReady,
                                         ReaderCloses::afterTick,
                                         ReaderCloses::insideDragStart),
                         [](const testing::TestParamInfo<ReaderCloses>& info) {
                           switch (info.param) {
                             case ReaderCloses::beforeReady:
                               return "beforeReady";
                             case ReaderCloses::afterReady:
                               return "afterReady";
                             case ReaderCloses::afterTick:
                               return "afterTick";
                             case ReaderCloses::insideDragStart:
                               return "insideDragStart";
                           }
                           return "unknown";
                         });

}  // namespace
}  // namespace e2e

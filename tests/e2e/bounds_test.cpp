// The monitor's waits while events never stop coming. No X client can keep
// a client's socket full through a real server (the server takes longer to
// send an event than the monitor takes to read one), so the event pump adds
// events between the server's own, as fast as the monitor takes them in:
// every wait must still end on time, by the clock.
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Fewer events than this in a pumped stretch, and nothing was shown (Xvfb
// flooded by several clients sent a watching client some 300,000 a second).
constexpr long meaningfulEvents = 100000;

// A monitor whose connection goes through the event pump.
struct PumpedDesktop : testing::Test {
  void SetUp() override {
    startXServer(server);
    startEventPump(pump, server);
    startMonitor(monitor, MonitorSetup{pump.display});
    ASSERT_EQ(readBytes(monitor.child, readyLine.size()), readyLine);
  }
  void TearDown() override {
    EXPECT_FALSE(waitForExit(monitor.child, Milliseconds(0)))
        << "the monitor has exited";
    EXPECT_EQ(errorText(monitor.child), "");
  }
  // With the button held and the pump started: source takes the selection,
  // and the read of its drag, which gets no answer, ends at its deadline
  // (1 s) with an empty drag-start; then the release and a well-behaved
  // next drag.
  void expectTheReadToEndOnTime(DragSource& source) {
    sendCommand(source, "own", "owned");
    const Clock::time_point owned = Clock::now();
    const std::optional<Event> start =
        nextDragEvent(monitor, Milliseconds(5000));
    const auto waited = Clock::now() - owned;
    const long pumped = stopPumping(pump);
    releaseButton(server);
    ASSERT_TRUE(start) << "no drag-start within 5 s of the ownership";
    EXPECT_EQ(start->line, emptyDragStartLine);
    EXPECT_LT(waited, Milliseconds(1500)) << "the read outlasted its deadline";
    EXPECT_GT(pumped, meaningfulEvents)
        << "the pump was too slow to mean anything";
    const std::optional<Event> end = nextDragEvent(monitor);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->line, dragEndLine);

    TempDir dir;
    expectNextDragUnconfused(monitor, server, dir.path);
  }

  XServer server;
  EventPump pump;
  Monitor monitor;
};

// The sleep between polls takes in events until its interval is over, not
// until none is left.
TEST_F(PumpedDesktop, TicksKeepTheirPaceAndTheNextDragIsReported) {
  startPumping(pump);
  // A tick is due every 20 polls, 2 s. Taking in events, the monitor never
  // sleeps, so on a loaded machine each of those polls may wait for a CPU:
  // gaps of 2.1-2.9 s were seen there. A sleep that takes in events until
  // none is left gives no tick at all.
  const Milliseconds tickBound{4000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::string> line = readLine(monitor.child, tickBound);
    ASSERT_TRUE(line) << "no tick within 4 s while events keep coming";
    EXPECT_EQ(*line, tickLine);
  }
  EXPECT_GT(stopPumping(pump), meaningfulEvents)
      << "the pump was too slow to mean anything";

  TempDir dir;
  expectNextDragUnconfused(monitor, server, dir.path);
}

// A drag-start's read of a source that never answers ends at its deadline,
// 1 s, even while events keep coming.
TEST_F(PumpedDesktop, SilentSourceGivesItsDragStartOnTime) {
  DragSource silent;
  startDragSource(silent, server,
                  {"--mode", "silent", "--types", "text/uri-list"});
  pressButton(server);
  // Taken in before the pump starts: while it pumps the monitor never
  // sleeps, which is how awaitInputTaken tells.
  awaitInputTaken(monitor);
  startPumping(pump);
  expectTheReadToEndOnTime(silent);
}

// A reply that does not come ends its wait at the read's deadline, even
// while events keep coming: here the source, once it has answered TARGETS,
// grabs the server for 3 s, so that the monitor's read of that answer is
// not answered meanwhile.
TEST_F(PumpedDesktop, AReplyThatDoesNotComeEndsItsWaitOnTime) {
  DragSource source;
  startDragSource(
      source, server,
      {"--types", "text/uri-list", "--grab-after-targets-ms", "3000"});
  pressButton(server);
  awaitInputTaken(monitor);
  startPumping(pump);
  // (The release waits for the server to be let go.)
  expectTheReadToEndOnTime(source);
}

}  // namespace
}  // namespace e2e

// Drags that timing could lose: a source too slow to answer followed at once
// by the next drag, and drags shorter than one poll.
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// A well-behaved source of one folder.
void startFolderSource(DragSource& source, const XServer& server,
                       const TempDir& folder) {
  startDragSource(source, server,
                  {"--types", "text/uri-list,text/x-quick", "--uri-list",
                   fixtureEncoded(fileUri(folder.path) + "\r\n")});
}

void expectFolderDragStart(const std::optional<Event>& start) {
  ASSERT_TRUE(start);
  ASSERT_EQ(start->name, "drag-start") << start->line;
  EXPECT_EQ(typesOf(*start),
            (std::vector<std::string>{"text/uri-list", "text/x-quick"}));
  EXPECT_EQ(start->json["folders"], 1);
}

void expectDragEnd(const std::optional<Event>& end) {
  ASSERT_TRUE(end);
  EXPECT_EQ(end->line, dragEndLine);
}

// The gaps are the scenario, not waits for the monitor: whatever the
// monitor was doing meanwhile, both drags must come out whole.
TEST_F(Desktop, ASourceThatNeverAnswersCostsOnlyItsOwnDrag) {
  const TempDir folder;
  DragSource silent;
  startDragSource(silent, server, {"--mode", "silent"});
  DragSource next;
  startFolderSource(next, server, folder);

  pressButton(server);
  awaitInputTaken(monitor);
  sendCommand(silent, "own", "owned");
  sleepFor(Milliseconds(300));
  releaseButton(server);
  sleepFor(Milliseconds(200));
  pressButton(server);
  sleepFor(Milliseconds(100));
  sendCommand(next, "own", "owned");
  sleepFor(Milliseconds(1500));
  releaseButton(server);

  const std::optional<Event> silentStart = nextDragEvent(monitor);
  ASSERT_TRUE(silentStart);
  EXPECT_EQ(silentStart->line, emptyDragStartLine);
  expectDragEnd(nextDragEvent(monitor));
  expectFolderDragStart(nextDragEvent(monitor));
  expectDragEnd(nextDragEvent(monitor));
  expectTicks(monitor, 1);
}

// The read of a drag-start ends soon after the drop: answers that come later
// are not waited for, however long the read could have gone on.
TEST_F(Desktop, AnswersLaterThanTheDropAreNotWaitedFor) {
  const TempDir folder;
  DragSource late;
  startDragSource(late, server,
                  {"--types", "text/uri-list", "--uri-list",
                   fixtureEncoded(fileUri(folder.path) + "\r\n"),
                   "--reply-delay-ms", "700"});
  pressButton(server);
  awaitInputTaken(monitor);
  sendCommand(late, "own", "owned");
  awaitSourceLine(late, "request");
  releaseButton(server);
  const std::optional<Event> start = nextDragEvent(monitor);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->line, emptyDragStartLine);
  expectDragEnd(nextDragEvent(monitor));
  expectTicks(monitor, 1);
}

// A source that serves only the requests it gets at once after taking the
// selection, as a source that takes in a quick release right after its first
// answers: the drag-start's types and files are both asked for the moment it
// takes the drag, so both come from it. (Waits for each drag-start before
// the release: what is tested is the read, not the button's history.)
TEST_F(Desktop, ASourceThatServesOnlyItsFirstRequestsGivesItsWholePayload) {
  const TempDir folder;
  DragSource source;
  startDragSource(source, server,
                  {"--types", "text/uri-list,text/x-quick", "--uri-list",
                   fixtureEncoded(fileUri(folder.path) + "\r\n"),
                   "--first-batch-only", "1"});
  for (int drag = 0; drag < 3; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    pressButton(server);
    awaitInputTaken(monitor);
    sendCommand(source, "own", "owned");
    expectFolderDragStart(nextDragEvent(monitor));
    releaseButton(server);
    expectDragEnd(nextDragEvent(monitor));
  }
  expectTicks(monitor, 1);
}

// The source itself presses, takes the selection and releases through
// XTEST, gap milliseconds apart: at the server the new contents fall inside
// the press, however short it was.
class QuickDrags : public Desktop, public testing::WithParamInterface<int> {};

TEST_P(QuickDrags, EachGivesADragStartAndADragEnd) {
  const TempDir folder;
  DragSource source;
  startFolderSource(source, server, folder);
  for (int drag = 0; drag < 8; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    sendCommand(source, "click " + std::to_string(GetParam()), "clicked");
    expectFolderDragStart(nextDragEvent(monitor));
    expectDragEnd(nextDragEvent(monitor));
  }
  expectTicks(monitor, 1);
}

INSTANTIATE_TEST_SUITE_P(GapMilliseconds, QuickDrags,
                         testing::Values(0, 10, 20));

// Two quick drags between two polls: both are reported, one after the
// other.
TEST_F(Desktop, TwoDragsWithinOnePollAreBothReported) {
  const TempDir folder;
  DragSource source;
  startFolderSource(source, server, folder);
  writeLine(source.child, "click 0");
  writeLine(source.child, "click 0");
  awaitSourceLine(source, "clicked");
  awaitSourceLine(source, "clicked");
  for (int drag = 0; drag < 2; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    expectFolderDragStart(nextDragEvent(monitor));
    expectDragEnd(nextDragEvent(monitor));
  }
  expectTicks(monitor, 1);
}

}  // namespace
}  // namespace e2e

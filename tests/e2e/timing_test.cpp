// Drags that timing or the input set-up could lose: a source too slow to
// answer followed at once by the next drag, drags shorter than one poll, a
// change just before the release, a drag right after a storm of clicks, and
// the primary button of per-device button maps and a second master pointer.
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

// A press already reported held, then new contents and the release gap
// microseconds later, in this order at the server: the press is a drag,
// however close the release.
class ChangeBeforeTheRelease : public Desktop,
                               public testing::WithParamInterface<int> {};

TEST_P(ChangeBeforeTheRelease, CountsForThePress) {
  const TempDir folder;
  DragSource source;
  startFolderSource(source, server, folder);
  for (int drag = 0; drag < 5; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    sendCommand(source, "press", "pressed");
    // Taken in, and a held poll made after it.
    awaitInputTaken(monitor);
    awaitInputTaken(monitor);
    sendCommand(source, "take-release " + std::to_string(GetParam()),
                "released");
    expectFolderDragStart(nextDragEvent(monitor));
    expectDragEnd(nextDragEvent(monitor));
  }
  expectTicks(monitor, 1);
}

INSTANTIATE_TEST_SUITE_P(GapMicroseconds, ChangeBeforeTheRelease,
                         testing::Values(300, 5000));

// 300 clicks in 10 s, then at once a drag of half a second from a source
// that gives up its contents with the drop: the clicks give no event and
// leave nothing to catch up on, so the drag is read while it is held.
TEST_F(Desktop, AClickStormDelaysNoDrag) {
  const TempDir folder;
  DragSource source;
  startFolderSource(source, server, folder);
  sendCommand(source, "clicks 300 33", "clicks-done");
  sendCommand(source, "drag 500", "dragged");
  expectFolderDragStart(nextDragEvent(monitor));
  expectDragEnd(nextDragEvent(monitor));
  expectTicks(monitor, 1);
}

// The primary button as the user of the core pointer sees it: the button
// map of the device the press comes from, and only the core pointer's
// devices. Each press is a drag quicker than a poll; a press that is no
// primary one is followed by such a drag with the primary, which must then
// be the next event.
struct DeviceCase {
  const char* name;
  const char* deviceMap;  // of the source's XTEST device; "" keeps it
  bool secondMaster;      // the source presses through a master of its own
  int button;             // the physical button pressed
  // The core pointer's physical primary button, for the control drag that
  // follows a press that is no primary one; 0 when the press is one.
  int controlButton;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class PrimaryButton : public Desktop,
                      public testing::WithParamInterface<DeviceCase> {};

TEST_P(PrimaryButton, IsTheOneItsUserSees) {
  const DeviceCase& c = GetParam();
  const TempDir folder;
  DragSource source;
  startFolderSource(source, server, folder);
  if (c.secondMaster) sendCommand(source, "use-master second", "master");
  if (*c.deviceMap != 0)
    sendCommand(source, std::string("device-map ") + c.deviceMap, "mapped");
  // Taken in: the maps are read again at the next poll.
  awaitInputTaken(monitor);
  awaitInputTaken(monitor);
  // The control: the core pointer's own source, its primary button.
  DragSource control;
  startDragSource(control, server,
                  {"--types", "text/uri-list,text/x-control", "--uri-list",
                   fixtureEncoded(fileUri(folder.path) + "\r\n")});
  for (int drag = 0; drag < 3; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    sendCommand(source, "click 0 " + std::to_string(c.button), "clicked");
    if (c.controlButton == 0) {
      expectFolderDragStart(nextDragEvent(monitor));
    } else {
      // Taken in: a drag the press were taken for would have the source's
      // types.
      awaitInputTaken(monitor);
      awaitInputTaken(monitor);
      sendCommand(control, "click 0 " + std::to_string(c.controlButton),
                  "clicked");
      const std::optional<Event> start = nextDragEvent(monitor);
      ASSERT_TRUE(start);
      EXPECT_EQ(typesOf(*start),
                (std::vector<std::string>{"text/uri-list", "text/x-control"}))
          << start->line;
    }
    expectDragEnd(nextDragEvent(monitor));
  }
  expectTicks(monitor, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PrimaryButton,
    testing::Values(DeviceCase{"LeftHandedPrimary", "3,2,1", false, 3, 0},
                    DeviceCase{"LeftHandedSecondary", "3,2,1", false, 1, 3},
                    DeviceCase{"ThumbButtonAsPrimary", "1,2,3,4,5,6,7,8,1",
                               false, 9, 0},
                    DeviceCase{"SecondMaster", "", true, 1, 1}),
    [](const testing::TestParamInfo<DeviceCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace e2e

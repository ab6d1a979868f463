#include <gtest/gtest.h>

#include "tests/unit/core_helpers.h"

using scripted::PollState;
using scripted::Script;

namespace {

constexpr std::uint64_t up = 0, primary = 1, secondary = 2, middle = 4;

TEST(StartUp, SetsUpInOrderWritesReadyAndPollsWithoutSleeping) {
  Script script;
  script.startUpChangeCount = 42;
  scripted::reset(script);
  startUp();
  EXPECT_EQ(restingChangeCount, 42);
  EXPECT_EQ(pressChangeCount, 42);
  EXPECT_FALSE(wasDown);
  EXPECT_FALSE(dragging);
  EXPECT_EQ(sinceHeartbeat, 0);
  EXPECT_EQ(idleInterval, 0.1);
  EXPECT_EQ(activeInterval, 0.025);
  EXPECT_EQ(heartbeatInterval, 2.0);
  pollOnce();
  const scripted::CallLog expected{
      "signal 13",   "standardOutput", "dragPasteboard",
      "changeCount", "serialize",      "write {\"event\":\"ready\"}\n",
      "buttons",     "changeCount",    "sleep 0.1"};
  EXPECT_EQ(scripted::calls(), expected);
}

struct PollCase {
  const char* name;
  std::int64_t startUpChangeCount;
  std::vector<PollState> timeline;
  std::vector<std::string> expectedPolls;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }

class DragStateMachine : public testing::TestWithParam<PollCase> {};

TEST_P(DragStateMachine, WritesTheEventsDueOnEachPoll) {
  const PollCase& c = GetParam();
  Script script;
  script.startUpChangeCount = c.startUpChangeCount;
  script.timeline = c.timeline;
  EXPECT_EQ(core::runScript(script), c.expectedPolls);
  EXPECT_TRUE(!dragging || wasDown);
}

const char* const upPoll = "changeCount sleep 0.1";
const char* const pressedPoll = "changeCount sleep 0.025";
const char* const dragStartPoll = "changeCount drag-start sleep 0.025";
const char* const draggingPoll = "sleep 0.025";
const char* const dragEndPoll = "drag-end changeCount sleep 0.1";

INSTANTIATE_TEST_SUITE_P(
    Cases, DragStateMachine,
    testing::Values(
        PollCase{"PressAndReleaseWithoutChange",
                 5,
                 {{up, 5}, {primary, 5}, {primary, 5}, {up, 5}},
                 {upPoll, pressedPoll, pressedPoll, upPoll}},
        PollCase{"SeveralChangesInOnePressGiveOneDragStart",
                 5,
                 {{up, 5},
                  {primary, 5},
                  {primary, 6},
                  {primary, 7},
                  {primary, 8},
                  {up, 8},
                  {up, 8}},
                 {upPoll, pressedPoll, dragStartPoll, draggingPoll,
                  draggingPoll, dragEndPoll, upPoll}},
        PollCase{"ChangeJustBeforeThePressIsSeenOnItsFirstPoll",
                 5,
                 {{up, 5}, {primary, 6}, {up, 6}},
                 {upPoll, dragStartPoll, dragEndPoll}},
        PollCase{"CountMovingLowerIsAChange",
                 5,
                 {{up, 5}, {primary, 5}, {primary, 2}},
                 {upPoll, pressedPoll, dragStartPoll}},
        PollCase{"ChangesWhileUpOnlyMoveTheRestingCount",
                 5,
                 {{up, 6}, {up, 7}, {primary, 7}, {up, 9}, {primary, 9}},
                 {upPoll, upPoll, pressedPoll, upPoll, pressedPoll}},
        PollCase{"ButtonDownAtStartUpUsesTheStartUpBaseline",
                 5,
                 {{primary, 5}, {primary, 6}},
                 {pressedPoll, dragStartPoll}},
        PollCase{"ButtonDownAtStartUpWithChangedCount",
                 5,
                 {{primary, 7}},
                 {dragStartPoll}},
        PollCase{
            "OnlyOtherButtonsCountAsUp",
            5,
            {{up, 5},
             {primary | secondary, 6},
             {secondary, 6},
             {secondary | middle, 7},
             {primary | middle, 7},
             {middle, 7}},
            {upPoll, dragStartPoll, dragEndPoll, upPoll, pressedPoll, upPoll}},
        PollCase{"ReleaseAndNewPressBetweenPollsAreOnePress",
                 5,
                 {{up, 5}, {primary, 6}, {primary, 6}, {primary, 7}},
                 {upPoll, dragStartPoll, draggingPoll, draggingPoll}},
        PollCase{"PressAndReleaseBetweenPollsAreNotSeen",
                 5,
                 {{up, 5}, {up, 6}, {primary, 6}},
                 {upPoll, upPoll, pressedPoll}}),
    [](const testing::TestParamInfo<PollCase>& info) {
      return info.param.name;
    });

TEST(Heartbeat, TicksOnEveryTwentiethIdlePoll) {
  Script script;
  const auto polls = core::runScript(script, 100);
  EXPECT_EQ(core::tickPolls(polls), (std::vector<int>{20, 40, 60, 80, 100}));
  // The first tick follows 19 sleeps and comes before the 20th.
  EXPECT_EQ(polls[19], "changeCount tick sleep 0.1");
}

struct HeartbeatCase {
  const char* name;
  std::vector<PollState> timeline;  // its last state lasts
  int polls;
  std::vector<int> ticks;
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

std::vector<PollState> repeated(std::vector<PollState> group, int times) {
  std::vector<PollState> timeline;
  for (int i = 0; i < times; ++i)
    timeline.insert(timeline.end(), group.begin(), group.end());
  return timeline;
}

class Heartbeats : public testing::TestWithParam<HeartbeatCase> {};

// The intervals of both states share one sum, and a tick comes on the poll
// whose interval makes it exactly 2 s: 20 idle polls, 80 held ones, or any
// mix summing to 2 s, never a poll later for a rounding of the sum.
TEST_P(Heartbeats, TickOnThePollThatBringsTheSumToTwoSeconds) {
  const HeartbeatCase& c = GetParam();
  Script script;
  script.timeline = c.timeline;
  EXPECT_EQ(core::tickPolls(core::runScript(script, c.polls)), c.ticks);
  EXPECT_EQ(sinceHeartbeat, 0);  // each case ends on a tick
}

const PollState idlePoll{up, 0}, heldPoll{primary, 0};

std::vector<PollState> idleThenHeld(int idlePolls) {
  std::vector<PollState> timeline = repeated({idlePoll}, idlePolls);
  timeline.push_back(heldPoll);
  return timeline;
}

INSTANTIATE_TEST_SUITE_P(
    Sums, Heartbeats,
    testing::Values(
        HeartbeatCase{"HeldThroughout", {heldPoll}, 240, {80, 160, 240}},
        HeartbeatCase{"TenIdleThenHeld", idleThenHeld(10), 130, {50, 130}},
        HeartbeatCase{
            "OneIdleFourHeld",
            repeated({idlePoll, heldPoll, heldPoll, heldPoll, heldPoll}, 20),
            100,
            {50, 100}},
        HeartbeatCase{
            "FourHeldOneIdle",
            repeated({heldPoll, heldPoll, heldPoll, heldPoll, idlePoll}, 20),
            100,
            {50, 100}}),
    [](const testing::TestParamInfo<HeartbeatCase>& info) {
      return info.param.name;
    });

TEST(Heartbeat, DragEventComesBeforeTheTickOfTheSamePoll) {
  Script script;
  // Five idle polls and 59 held ones sum to 1.975 s, so the tick falls on
  // the poll that sees the change.
  script.timeline.assign(5, {up, 0});
  script.timeline.insert(script.timeline.end(), 59, {primary, 0});
  script.timeline.push_back({primary, 1});
  const auto polls = core::runScript(script);
  EXPECT_EQ(core::tickPolls(polls), (std::vector<int>{65}));
  EXPECT_EQ(polls.back(), "changeCount drag-start tick sleep 0.025");
}

TEST(DroppedEvents, DroppedDragStartStillBringsDragEnd) {
  Script script;
  script.timeline = {{up, 0}, {primary, 1}, {up, 1}};
  script.failingSerializations = {1};  // 0 is "ready"
  const auto polls = core::runScript(script);
  EXPECT_EQ(polls, (std::vector<std::string>{upPoll, "changeCount sleep 0.025",
                                             dragEndPoll}));
  EXPECT_EQ(scripted::writtenLines().back(), "{\"event\":\"drag-end\"}\n");
}

// Memory running out while a line is made costs that one event; the drag
// still counts as reported, and the next events are written.
TEST(DroppedEvents, EventsThatCannotBeBuiltAreDropped) {
  const struct {
    const char* operation;
    const char* pressPoll;  // what the drag-start poll got to do
  } cases[] = {
      {"types", "changeCount sleep 0.025"},
      {"urls", "changeCount sleep 0.025"},
      {"directory", "changeCount directory /a sleep 0.025"},
      {"serialize", "changeCount directory /a sleep 0.025"},
  };
  for (const auto& [operation, pressPoll] : cases) {
    SCOPED_TRACE(operation);
    Script script;
    script.timeline = {{up, 0}, {primary, 1}, {up, 1}};
    script.urlObjects = std::vector<PasteboardObject>{{true, "/a"}};
    script.directories = {{"/a", DirectoryAnswer::directory}};
    if (std::string(operation) == "serialize") {
      script.exhaustedSerializations = {1};  // 0 is "ready"
    } else {
      script.exhaustedOperations = {operation};
    }
    std::vector<std::string> polls;
    try {
      polls = core::runScript(script);
    } catch (const std::exception& error) {
      FAIL() << "escaped the poll: " << error.what();
    }
    EXPECT_EQ(polls,
              (std::vector<std::string>{upPoll, pressPoll, dragEndPoll}));
    EXPECT_EQ(scripted::writtenLines(),
              (std::vector<std::string>{"{\"event\":\"ready\"}\n",
                                        "{\"event\":\"drag-end\"}\n"}));
  }
}

TEST(DroppedEvents, DroppedTickStillResetsTheHeartbeat) {
  Script script;
  script.failingSerializations = {1};  // the first tick
  const auto polls = core::runScript(script, 40);
  EXPECT_EQ(core::tickPolls(polls), (std::vector<int>{40}));
  EXPECT_EQ(scripted::writtenLines(),
            (std::vector<std::string>{"{\"event\":\"ready\"}\n",
                                      "{\"event\":\"tick\"}\n"}));
}

TEST(FailedWrite, OnReadyEndsTheProcessBeforeTheFirstPoll) {
  Script script;
  script.failingWrites = {0};
  scripted::reset(script);
  try {
    startUp();
    FAIL() << "start-up returned after a failed write";
  } catch (const scripted::ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(scripted::calls().back(), "exit 0");
  EXPECT_EQ(scripted::pollCount(), 0);
}

TEST(FailedWrite, OnATickEndsThePollBeforeItsSleep) {
  Script script;
  script.failingWrites = {1};
  scripted::reset(script);
  startUp();
  try {
    for (int i = 0; i < 25; ++i) pollOnce();
    FAIL() << "polling went on after a failed write";
  } catch (const scripted::ProcessExit& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  EXPECT_EQ(scripted::pollCount(), 20);
  const auto& calls = scripted::calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "write {\"event\":\"tick\"}\n");
  EXPECT_EQ(calls.back(), "exit 0");
}

}  // namespace

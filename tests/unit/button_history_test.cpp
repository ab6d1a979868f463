// The primary button's history (platform/x11/button_history.h) as a table:
// raw changes, live answers and polls in, the states and counts each poll
// reports out. Built without NDEBUG, so the model's asserts on its
// invariants hold over every case too.
#include "platform/x11/button_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace x11;

// Steps, separated by spaces:
//   press, release     a raw change of the primary button, at the count now
//   press@T            a press at server time T
//   clicks:N           N presses, each released at once
//   take               a client takes the selection: the count moves
//   poll               a poll with no answer from the server
//   poll:up, poll:held a poll whose pointer query answers so
//   count              the count asked later in the same poll
//   found              an ownership found after the poll's report, counted
//                      for the state reported
//   since              the server time of the press reported: "@T"
//   unknown            the history starts with its open state not known
//   nodrop             clicks are kept (no live count)
// A poll gives "held N" or "up N", a count "=N".
struct HistoryCase {
  const char* name;
  const char* steps;
  std::vector<std::string> expected;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> run(const char* steps) {
  ButtonHistory history;
  std::optional<bool> start = false;
  std::int64_t count = 0;
  std::vector<std::string> reports;
  std::istringstream words(steps);
  std::vector<std::string> tokens;
  for (std::string word; words >> word;) tokens.push_back(word);
  for (const std::string& word : tokens) {
    if (word == "unknown") start.reset();
    if (word == "nodrop") history.dropsClicks = false;
  }
  startHistory(history, start);
  auto poll = [&](std::optional<bool> live) {
    const StateReport report = reportNextState(history, live, count);
    reports.push_back(std::string(report.pressed ? "held " : "up ") +
                      std::to_string(report.count));
  };
  for (const std::string& word : tokens) {
    if (word == "press") {
      pressPrimary(history, count);
    } else if (word.rfind("press@", 0) == 0) {
      pressPrimary(history, count,
                   static_cast<std::uint32_t>(std::stoul(word.substr(6))));
    } else if (word == "found") {
      ++count;
      countForReportedState(history, count);
    } else if (word == "since") {
      reports.push_back("@" +
                        std::to_string(pressTimeOfReportedState(history)));
    } else if (word == "release") {
      releasePrimary(history, count);
    } else if (word.rfind("clicks:", 0) == 0) {
      for (int i = std::stoi(word.substr(7)); i > 0; --i) {
        pressPrimary(history, count);
        releasePrimary(history, count);
      }
    } else if (word == "take") {
      ++count;
    } else if (word == "poll") {
      poll(std::nullopt);
    } else if (word == "poll:up") {
      poll(false);
    } else if (word == "poll:held") {
      poll(true);
    } else if (word == "count") {
      reports.push_back("=" +
                        std::to_string(countOfReportedState(history, count)));
    } else if (word != "unknown" && word != "nodrop") {
      ADD_FAILURE() << "unknown step " << word;
    }
  }
  return reports;
}

class History : public testing::TestWithParam<HistoryCase> {};

TEST_P(History, ReportsEachStateWithTheCountAtItsEnd) {
  const HistoryCase& c = GetParam();
  EXPECT_EQ(run(c.steps), c.expected) << c.steps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, History,
    testing::Values(
        HistoryCase{"PressReportedHeldThenChangeAndReleaseBeforeThePoll",
                    "poll:up press poll:held take release poll:up poll:up",
                    {"up 0", "held 0", "held 1", "up 1"}},
        HistoryCase{"PressReportedHeldReleasedWithoutChange",
                    "poll:up press poll:held release poll:up poll:up",
                    {"up 0", "held 0", "up 0", "up 0"}},
        HistoryCase{"DragWithinOnePoll",
                    "poll press take release poll poll poll",
                    {"up 0", "held 1", "up 1", "up 1"}},
        HistoryCase{"ClickWithinOnePollIsDropped",
                    "poll press release poll clicks:3 poll",
                    {"up 0", "up 0", "up 0"}},
        HistoryCase{"ClickStormThenADragReportsTheDragAtOnce",
                    "poll:up clicks:300 press take poll:held clicks:300 "
                    "release poll",
                    {"up 0", "held 1", "up 1"}},
        HistoryCase{"ClicksAroundADragLeaveOnlyTheDrag",
                    "poll clicks:5 press take release clicks:5 poll poll "
                    "poll",
                    {"up 0", "held 1", "up 1", "up 1"}},
        HistoryCase{"ChangeWhileUpIsTheUpStatesNotThePresss",
                    "poll:up take press poll:held poll:held release take "
                    "poll:up",
                    {"up 0", "up 1", "held 1", "up 2"}},
        HistoryCase{"ChangeWhileUpThenAClickIsNoPress",
                    "poll:up take clicks:2 poll:up",
                    {"up 0", "up 1"}},
        HistoryCase{"TwoDragsWithinOnePoll",
                    "poll press take release press take release poll poll "
                    "poll poll poll",
                    {"up 0", "held 1", "up 1", "held 2", "up 2", "up 2"}},
        HistoryCase{"DropFollowedAtOnceByANewDrag",
                    "poll:up press poll:held take poll:held release press "
                    "take poll poll:held",
                    {"up 0", "held 0", "held 1", "up 1", "held 2"}},
        HistoryCase{"CountAskedAfterTheReportedPressEndedIsItsEnd",
                    "poll:up press poll:held take release take count poll:up",
                    {"up 0", "held 0", "=1", "up 2"}},
        HistoryCase{"CountOfAnOpenStateIsLive",
                    "poll:up press poll:held take count poll:held",
                    {"up 0", "held 0", "=1", "held 1"}},
        HistoryCase{"CountOfAnEndedStateReportedIsItsEnd",
                    "poll press take release take poll count poll count",
                    {"up 0", "held 1", "=1", "up 2", "=2"}},
        HistoryCase{"PressTheAnswerNoLongerShowsIsReportedOnce",
                    "poll:up press poll:up poll:up",
                    {"up 0", "held 0", "up 0"}},
        HistoryCase{"PressTheRawEventsMissedFollowsTheAnswer",
                    "poll:up poll:held release poll:up",
                    {"up 0", "held 0", "up 0"}},
        HistoryCase{"AnswerMissingKeepsTheState",
                    "poll:up press poll poll release poll",
                    {"up 0", "held 0", "held 0", "up 0"}},
        HistoryCase{"ReleaseOfAPressBeforeWatchingIsIgnored",
                    "release poll press poll",
                    {"up 0", "held 0"}},
        HistoryCase{"TwoButtonsActingAsPrimaryAreOnePress",
                    "poll press press release poll:held take release "
                    "poll:up poll:up",
                    {"up 0", "held 0", "held 1", "up 1"}},
        HistoryCase{"UnknownStartTakesTheFirstAnswer",
                    "unknown poll:held poll:up",
                    {"held 0", "up 0"}},
        HistoryCase{"OwnerFoundForAPressEndedBeforeThePollCountsForIt",
                    "nodrop poll press release poll found count poll count",
                    {"up 0", "held 0", "=1", "up 1", "=1"}},
        HistoryCase{"OwnerFoundForAHeldPressIsLive",
                    "nodrop poll:up press poll:held found count poll:held",
                    {"up 0", "held 0", "=1", "held 1"}},
        HistoryCase{"OwnerFoundForAnEndedUpStateCountsForTheNextPressToo",
                    "nodrop poll:up press poll:held release press poll:up "
                    "found count poll:held",
                    {"up 0", "held 0", "up 0", "=1", "held 1"}},
        HistoryCase{"PressTimeIsThatOfThePressReported",
                    "nodrop poll press@7 release press@9 poll since poll "
                    "since poll since",
                    {"up 0", "held 0", "@7", "up 0", "@0", "held 0", "@9"}},
        HistoryCase{"WithoutALiveCountClicksAreKept",
                    "nodrop poll press release poll poll",
                    {"up 0", "held 0", "up 0"}},
        // Beyond the bound the oldest drags go; the newest are reported, and
        // the first state left is reported with its own count.
        HistoryCase{"TenDragsWithinOnePollKeepTheNewest",
                    "poll press take release press take release press take "
                    "release press take release press take release press "
                    "take release press take release press take release "
                    "press take release press take release poll poll poll "
                    "poll poll poll poll poll poll poll poll poll poll poll "
                    "poll poll poll",
                    {"up 0", "up 2", "held 3", "up 3", "held 4", "up 4",
                     "held 5", "up 5", "held 6", "up 6", "held 7", "up 7",
                     "held 8", "up 8", "held 9", "up 9", "held 10", "up 10"}}));

// What the binding asks between polls: whether a press is held or waits,
// and whether a release waits to be reported.
TEST(History, TellsOfHeldAndQueuedPresses) {
  ButtonHistory history;
  startHistory(history, false);
  reportNextState(history, false, 0);
  EXPECT_FALSE(primaryHeldOrQueued(history));
  pressPrimary(history, 0);
  EXPECT_TRUE(primaryHeldOrQueued(history));
  EXPECT_FALSE(primaryReleaseQueued(history));
  releasePrimary(history, 1);  // a drag within one poll
  EXPECT_TRUE(primaryHeldOrQueued(history));
  EXPECT_TRUE(primaryReleaseQueued(history));
  EXPECT_TRUE(endedStateDue(history));
  EXPECT_TRUE(reportNextState(history, false, 1).pressed);
  // Reported with the count at its end: its release is still to report.
  EXPECT_FALSE(primaryHeldOrQueued(history));
  EXPECT_TRUE(primaryReleaseQueued(history));
  EXPECT_FALSE(endedStateDue(history));
  EXPECT_FALSE(reportNextState(history, false, 1).pressed);
  EXPECT_FALSE(primaryReleaseQueued(history));
  // A click without change leaves nothing queued.
  pressPrimary(history, 1);
  releasePrimary(history, 1);
  EXPECT_FALSE(primaryHeldOrQueued(history));
  EXPECT_FALSE(endedStateDue(history));
}

}  // namespace

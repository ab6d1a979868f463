// platform/macos/bounded_read.h: a read on a thread of its own, waited for
// until a deadline, with reads that never return held by a latch of the test's.
#include "platform/macos/bounded_read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Far off: a read that is let through returns long before it.
constexpr std::chrono::seconds generous{30};

bool startThread(std::function<void()> body) {
  std::thread(std::move(body)).detach();
  return true;
}

bool noThread(std::function<void()>) { return false; }

// Holds the reads that wait on it until open().
struct Latch {
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [&] { return isOpen; });
  }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      isOpen = true;
    }
    opened.notify_all();
  }
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
};

// Whether the lane's reading thread has finished within generous.
bool finishes(const ReadLane& lane) {
  const Clock::time_point end = Clock::now() + generous;
  while (lane.running && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return !lane.running;
}

TEST(BoundedRead, AReadThatReturnsInTimeGivesItsResult) {
  static ReadLane lane;
  const std::optional<std::string> absent = readBefore<std::string>(
      lane, Clock::now() + generous,
      []() -> std::optional<std::string> { return std::nullopt; }, startThread);
  EXPECT_EQ(absent, std::nullopt);
  const std::optional<std::string> text = readBefore<std::string>(
      lane, Clock::now() + generous,
      []() -> std::optional<std::string> { return "answer"; }, startThread);
  EXPECT_EQ(text, "answer");
  EXPECT_FALSE(lane.running);
}

TEST(BoundedRead, AReadPastTheDeadlineHoldsTheLaneUntilItReturns) {
  static ReadLane lane;
  // Shared with the reading thread, which may outlive a failed test.
  const auto latch = std::make_shared<Latch>();
  const auto lateReadReturned = std::make_shared<std::atomic<bool>>(false);
  const std::optional<int> late = readBefore<int>(
      lane, Clock::now() + std::chrono::milliseconds(50),
      [latch, lateReadReturned]() -> std::optional<int> {
        latch->wait();
        *lateReadReturned = true;
        return 1;
      },
      startThread);
  EXPECT_EQ(late, std::nullopt);
  EXPECT_TRUE(lane.running);

  // While it runs, another read answers nothing at once and is not made.
  bool called = false;
  const std::optional<int> meanwhile = readBefore<int>(
      lane, Clock::now() + generous,
      [&called]() -> std::optional<int> {
        called = true;
        return 2;
      },
      startThread);
  EXPECT_EQ(meanwhile, std::nullopt);
  EXPECT_FALSE(called);

  latch->open();
  ASSERT_TRUE(finishes(lane));
  EXPECT_TRUE(*lateReadReturned);
  EXPECT_EQ(readBefore<int>(
                lane, Clock::now() + generous,
                []() -> std::optional<int> { return 3; }, startThread),
            3);
}

TEST(BoundedRead, NoReadIsMadeAfterTheDeadlineOrWithoutAThread) {
  static ReadLane lane;
  struct Case {
    std::string name;
    Clock::time_point deadline;
    bool (*start)(std::function<void()>);
  };
  const Case cases[] = {
      {"deadline passed", Clock::now() - std::chrono::milliseconds(1),
       startThread},
      {"no thread", Clock::now() + generous, noThread},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    bool called = false;
    EXPECT_EQ(readBefore<int>(
                  lane, one.deadline,
                  [&called]() -> std::optional<int> {
                    called = true;
                    return 1;
                  },
                  one.start),
              std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_FALSE(lane.running);
  }
}

TEST(BoundedRead, AReadThatThrowsGivesNothingAndFreesTheLane) {
  static ReadLane lane;
  EXPECT_EQ(readBefore<int>(
                lane, Clock::now() + generous,
                []() -> std::optional<int> {
                  throw std::runtime_error("the server is gone");
                },
                startThread),
            std::nullopt);
  EXPECT_FALSE(lane.running);
}

TEST(BoundedRead, ACutOffEndsTheWaitBeforeTheDeadline) {
  // The wait asks at once and then every check: an end named at the first
  // ask or only at a later one both end it, long before the deadline.
  for (const int answeredAtAsk : {1, 3}) {
    SCOPED_TRACE("cut off at ask " + std::to_string(answeredAtAsk));
    static ReadLane lane;
    ASSERT_TRUE(finishes(lane));
    const auto latch = std::make_shared<Latch>();
    int asks = 0;
    const Clock::time_point start = Clock::now();
    const std::optional<int> cut = readBefore<int>(
        lane, start + generous,
        [latch]() -> std::optional<int> {
          latch->wait();
          return 1;
        },
        startThread,
        [&asks, answeredAtAsk]() -> std::optional<Clock::time_point> {
          if (++asks < answeredAtAsk) return std::nullopt;
          return Clock::now();
        },
        std::chrono::milliseconds(10));
    const Clock::duration took = Clock::now() - start;
    latch->open();
    EXPECT_EQ(cut, std::nullopt);
    EXPECT_EQ(asks, answeredAtAsk);
    EXPECT_LT(took, generous / 2) << "the wait ran to its deadline";
  }
}

TEST(BoundedRead, AReadThatAnswersBeforeItsCutOffGivesItsResult) {
  static ReadLane lane;
  const auto latch = std::make_shared<Latch>();
  int asks = 0;
  // The end is named at the first ask and lies ahead; the read answers once
  // the third ask has come, before that end.
  const std::optional<std::string> text = readBefore<std::string>(
      lane, Clock::now() + generous,
      [latch]() -> std::optional<std::string> {
        latch->wait();
        return "answer";
      },
      startThread,
      [&asks, latch, end = Clock::now() + generous / 2]()
          -> std::optional<Clock::time_point> {
        if (++asks == 3) latch->open();
        return end;
      },
      std::chrono::milliseconds(10));
  EXPECT_EQ(text, "answer");
  EXPECT_GE(asks, 3);
  EXPECT_TRUE(finishes(lane));
}

}  // namespace

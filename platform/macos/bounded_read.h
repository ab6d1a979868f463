// A read that may block without bound (one that waits for another process,
// which may never answer), made on a thread of its own and waited for until
// a deadline, or until an earlier end that the caller names while it waits.
// A read given up on finishes unwatched; until it has, no other read of the
// same lane starts, so what it reads is never used by two threads at once.
// The macOS binding reads the drag pasteboard this way.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// One lane of reads: whether a reading thread is still running. Set by
// readBefore before it starts one, cleared by that thread once read() has
// returned. A lane must outlive its reads (a process-wide one does).
struct ReadLane {
  std::atomic<bool> running{false};
};

// The result of read(), called on a thread that start(body) begins (start
// returns false when no thread can be had). std::nullopt when read() has not
// returned by deadline (nothing waits for it then), threw (in Objective-C++
// on the 64-bit runtime, an Objective-C exception too), or an earlier read
// of lane still runs (read() is then not called at all). The deadline is of
// std::chrono::steady_clock.
//
// While it waits, the caller's thread asks cutOff() for an earlier end, at
// once and then every checkInterval: cutOff answers a time point, or
// std::nullopt for none (yet). The wait ends at the earlier of deadline and
// the latest answer.
template <typename Result, typename Read, typename Start, typename CutOff>
std::optional<Result> readBefore(
    ReadLane& lane, std::chrono::steady_clock::time_point deadline, Read read,
    Start start, CutOff cutOff,
    std::chrono::steady_clock::duration checkInterval) {
  using Clock = std::chrono::steady_clock;
  if (Clock::now() >= deadline || lane.running.exchange(true)) {
    return std::nullopt;
  }
  // Shared with the thread, so a read given up on leaves it to the thread
  // alone.
  struct Handover {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
  };
  auto handover = std::make_shared<Handover>();
  std::function<void()> body = [handover, &running = lane.running,
                                read = std::move(read)]() mutable {
    std::optional<Result> result;
    try {
      result = read();
    } catch (...) {
      result.reset();
    }
    const std::lock_guard<std::mutex> lock(handover->mutex);
    running = false;
    handover->result = std::move(result);
    handover->done = true;
    handover->finished.notify_one();
  };
  bool started = false;
  try {
    started = start(std::move(body));
  } catch (...) {
    started = false;
  }
  if (!started) {
    lane.running = false;
    return std::nullopt;
  }
  for (;;) {
    // Asked with the lock free, so a slow answer never holds up the thread.
    const std::optional<Clock::time_point> earlier = cutOff();
    const Clock::time_point end =
        earlier ? std::min(deadline, *earlier) : deadline;
    const Clock::time_point now = Clock::now();
    const Clock::time_point wakeAt =
        end - now < checkInterval ? end : now + checkInterval;
    std::unique_lock<std::mutex> lock(handover->mutex);
    if (handover->finished.wait_until(lock, wakeAt,
                                      [&] { return handover->done; })) {
      return std::move(handover->result);
    }
    if (Clock::now() >= end) return std::nullopt;
  }
}

// readBefore with no earlier end than deadline.
template <typename Result, typename Read, typename Start>
std::optional<Result> readBefore(ReadLane& lane,
                                 std::chrono::steady_clock::time_point deadline,
                                 Read read, Start start) {
  return readBefore<Result>(
      lane, deadline, std::move(read), std::move(start),
      [] { return std::optional<std::chrono::steady_clock::time_point>(); },
      std::chrono::steady_clock::duration::max());
}

// The contract's entry points (platform/platform.h) for GNOME Shell on
// Wayland: the drag pasteboard is mutter's drag-and-drop selection, seen
// through the drag-monitor extension's calls on the session bus. A poll is
// the calls between two sleeps; its first State answers both the buttons
// and the change count, as one look at the shell.
#include <sysexits.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gnome/gnome.h"
#include "platform/linux/uri_list.h"
#include "platform/platform.h"
#include "platform/read_deadline.h"

struct Pasteboard {};

using namespace gnome;

namespace {

// How long one look at the shell's state may take: a shell that does not
// answer by then counts as not there for this poll.
constexpr auto stateTimeLimit = std::chrono::milliseconds(250);

// The change count the core sees: the shell's counts, told apart across
// the shell's restarts (a new shell counts from 0 again).
struct Counting {
  bool known = false;
  std::string shell;
  std::uint64_t shellCount = 0;
  std::int64_t count = 0;
};
Counting counting;

void countChanges(const std::string& shell, std::uint64_t shellCount) {
  if (!counting.known) {
    counting = {true, shell, shellCount, 0};
    return;
  }
  // A new shell that has seen no drag yet has changed nothing.
  const bool changed = shell == counting.shell
                           ? shellCount != counting.shellCount
                           : shellCount != 0;
  if (changed) ++counting.count;
  counting.shell = shell;
  counting.shellCount = shellCount;
}

struct Poll {
  bool sampled = false;
  bool sampleReported = false;  // pressedMouseButtons() has answered it
  std::uint32_t buttons = 0;
  ReadDeadline<Clock::time_point> deadline;
  // The drag that pasteboardTypes() read the types of, for the files.
  std::optional<ShellTypes> typesRead;
};
Poll thisPoll;

void takeSample() {
  thisPoll.sampled = true;
  thisPoll.sampleReported = false;
  thisPoll.buttons = 0;
  const auto state = shellState(Clock::now() + stateTimeLimit);
  if (!state) return;
  thisPoll.buttons = state->buttons;
  countChanges(state->shell, state->changeCount);
}

}  // namespace

Pasteboard* dragPasteboard() {
  static Pasteboard theDragPasteboard;
  // No session bus named: nothing this binding could ever watch.
  if (!sessionBusNamed()) exitProcess(EX_UNAVAILABLE);
  return &theDragPasteboard;
}

std::int64_t changeCount(Pasteboard*) {
  if (!thisPoll.sampled) takeSample();
  return counting.count;
}

std::uint64_t pressedMouseButtons() {
  if (!thisPoll.sampled || thisPoll.sampleReported) takeSample();
  thisPoll.sampleReported = true;
  return thisPoll.buttons;
}

void sleepForTimeInterval(double seconds) {
  takeArrivals();
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  const auto nanoseconds = static_cast<long long>(seconds * 1e9);
  end.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
  end.tv_nsec += static_cast<long>(nanoseconds % 1000000000);
  if (end.tv_nsec >= 1000000000) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000;
  }
  // An absolute end: a signal's interruption does not shorten the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) ==
         EINTR) {
  }
  thisPoll = {};
}

std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard*) {
  const auto deadline =
      armReadDeadline(thisPoll.deadline, Clock::now(), dragStartReadLimit);
  thisPoll.typesRead = shellTypes(deadline);
  if (!thisPoll.typesRead) return std::nullopt;
  return thisPoll.typesRead->types;
}

std::optional<std::vector<PasteboardObject>> readFileUrls(Pasteboard*) {
  const auto deadline =
      takeReadDeadline(thisPoll.deadline, Clock::now(), dragStartReadLimit);
  // Alone, without pasteboardTypes() before it, it asks for the drag of now.
  std::optional<ShellTypes> drag = std::move(thisPoll.typesRead);
  thisPoll.typesRead.reset();
  if (!drag) drag = shellTypes(deadline);
  if (!drag) return std::nullopt;
  std::optional<std::string> uris =
      shellUriList(drag->shell, drag->changeCount, deadline, uriListSizeLimit);
  if (!uris || uriListLineCount(*uris) > uriListLineLimit) return std::nullopt;
  return fileUrlObjects(std::move(*uris));
}

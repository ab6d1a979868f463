// A scripted stand-in for the desktop: it plays a timeline of button masks
// and change counts, answers the payload queries from a script, and logs
// every call made to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace scripted {

// What the desktop looks like on one poll.
struct PollState {
  std::uint64_t buttons = 0;
  std::int64_t changeCount = 0;
};

// Thrown by exitProcess so a test can watch the process end.
struct ProcessExit {
  int status;
};

struct Script {
  std::int64_t startUpChangeCount = 0;
  // Entry k is the desktop seen by the k-th poll (counted from 0); the last
  // entry holds for every later poll.
  std::vector<PollState> timeline{PollState{}};
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<PasteboardObject>> urlObjects;
  // Directory answers by URL; a URL not listed fails its query.
  std::map<std::string, DirectoryAnswer> directories;
  // Serializations (counted from 0) that fail.
  std::set<int> failingSerializations;
  // Serializations (counted from 0) answered with these bytes, unchecked.
  std::map<int, std::string> rawSerializations;
  // Writes (counted from 0) that fail.
  std::set<int> failingWrites;
  // Payload operations that throw std::bad_alloc, as when memory runs
  // out: "types", "urls" or "directory".
  std::set<std::string> exhaustedOperations;
  // Serializations (counted from 0) that throw std::bad_alloc.
  std::set<int> exhaustedSerializations;
};

// One call made to the platform, e.g. "buttons", "changeCount",
// "sleep 0.1", "write {...}\n", "directory /a", "exit 0".
using CallLog = std::vector<std::string>;

// Replaces the script and clears the log and the counters.
void reset(Script script);
const CallLog& calls();
// The lines written so far, each with its line feed.
std::vector<std::string> writtenLines();
// The number of polls begun so far (button reads).
int pollCount();

}  // namespace scripted

// Drives the core against the scripted platform and summarises each poll.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "tests/scripted_platform.h"

namespace core {

// The calls of one poll after its button read, with each write shown as
// its event name and serializations left out: "changeCount drag-start
// sleep 0.025".
inline std::vector<std::string> pollSummaries() {
  std::vector<std::string> polls;
  for (const std::string& call : scripted::calls()) {
    if (call == "buttons") {
      polls.emplace_back();
      continue;
    }
    if (polls.empty() || call == "serialize" || call == "types" ||
        call == "urls") {
      continue;
    }
    std::string shown = call;
    if (call.rfind("write ", 0) == 0) {
      shown = nlohmann::json::parse(call.substr(6))["event"];
    }
    if (!polls.back().empty()) polls.back() += ' ';
    polls.back() += shown;
  }
  return polls;
}

// Starts up and runs as many polls as the script's timeline has entries
// (or `polls` when given).
inline std::vector<std::string> runScript(scripted::Script script,
                                          int polls = -1) {
  if (polls < 0) polls = static_cast<int>(script.timeline.size());
  scripted::reset(std::move(script));
  startUp();
  for (int i = 0; i < polls; ++i) pollOnce();
  return pollSummaries();
}

// 1-based numbers of the polls that wrote a "tick".
inline std::vector<int> tickPolls(const std::vector<std::string>& summaries) {
  std::vector<int> ticks;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (summaries[i].find("tick") != std::string::npos) {
      ticks.push_back(static_cast<int>(i) + 1);
    }
  }
  return ticks;
}

}  // namespace core

// The monitor under test and its lines: starting it, and reading its
// events with the checks every line owes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/e2e/harness_internal.h"

namespace e2e {

using namespace internal;

namespace {

// Checks the framing of one JSON text and counts the members of its
// outermost object: no whitespace or raw control byte outside strings.
bool compactObject(const std::string& text, std::size_t& members) {
  bool inString = false;
  bool escaped = false;
  int depth = 0;
  members = 0;
  // Read as unsigned, the bytes of UTF-8 sequences are 0x80 and above; as negative chars they
  // would fail the tests against 0x20.
  for (unsigned char byte : text) {
    if (inString) {
      // The byte after a backslash is passed over whatever it is, so an escaped quote does not end
      // the string, while the quote after an escaped backslash does.
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
      if (byte < 0x20) return false;
      continue;
    }
    switch (byte) {
      case '"':
        inString = true;
        // The first string directly inside the object counts as one member, and each comma at that
        // depth adds another. {"event":"drag-start","types":["a","b"],"folders":0} gives 1 + 2 =
        // 3, as the comma within types is at depth 2. An empty object gives 0.
        if (depth == 1 && members == 0) members = 1;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      case ',':
        if (depth == 1) ++members;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        return false;
      default:
        if (byte < 0x20) return false;
    }
  }
  // Braces and brackets share one depth, so a mismatched pair such as "{]" passes here; the JSON
  // parser in checkedEvent rejects it.
  return depth == 0 && !inString;
}

}  // namespace

void startMonitor(Monitor& monitor, const MonitorSetup& setup) {
  ChildSetup child;
  child.argv = {setup.shipped ? DRAG_MONITOR_PATH
                              : DRAG_MONITOR_STDERR_KEPT_PATH};
  child.argv.insert(child.argv.end(), setup.arguments.begin(),
                    setup.arguments.end());
  // An unset display travels as nullopt, which makes spawn remove the variable, so the monitor
  // does not inherit the DISPLAY of the test run.
  child.environment = {{"DISPLAY", setup.display}};
  child.environment.insert(child.environment.end(), setup.environment.begin(),
                           setup.environment.end());
  child.output = setup.output;
  child.pipeSize = setup.pipeSize;
  child.readerGoneFirst = setup.readerGoneFirst;
  spawn(monitor.child, child);
}

void startMonitor(Monitor& monitor, const XServer& server) {
  startMonitor(monitor, MonitorSetup{server.name()});
}

Event checkedEvent(const std::string& line) {
  // The early returns below hand back a null json or an empty name. Such an event equals no known
  // one, and nextDragEvent returns it instead of skipping it as a tick.
  Event event{line, nullptr, ""};
  if (line.empty() || line.back() != '\n') {
    ADD_FAILURE() << "unterminated output: " << testing::PrintToString(line);
    return event;
  }
  const std::string text = line.substr(0, line.size() - 1);
  std::size_t members = 0;
  EXPECT_TRUE(compactObject(text, members))
      << "not one compact JSON object: " << testing::PrintToString(line);
  try {
    // The parser also rejects ill-formed UTF-8, which compactObject does not look at.
    event.json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    ADD_FAILURE() << "not valid JSON (" << error.what()
                  << "): " << testing::PrintToString(line);
    return event;
  }
  if (!event.json.is_object() || !event.json.contains("event") ||
      !event.json["event"].is_string()) {
    ADD_FAILURE() << "not an event object: " << testing::PrintToString(line);
    return event;
  }
  // The parser keeps one member per name, while compactObject counts them as written:
  // {"event":"tick","event":"tick"} has 2 members in the text and 1 in the json.
  EXPECT_EQ(members, event.json.size())
      << "repeated member: " << testing::PrintToString(line);
  event.name = event.json["event"].get<std::string>();
  if (event.name == "drag-start") {
    // Three members in all, together with the checks for types and folders, leave no room for an
    // unknown one beside event.
    EXPECT_EQ(event.json.size(), 3u) << line;
    EXPECT_TRUE(event.json.contains("types") && event.json["types"].is_array())
        << line;
    EXPECT_TRUE(event.json.contains("folders") &&
                event.json["folders"].is_number_integer() &&
                event.json["folders"].get<std::int64_t>() >= 0)
        << line;
    // Asked again because a failed EXPECT does not stop the function, and the loop needs an array.
    if (event.json.contains("types") && event.json["types"].is_array()) {
      for (const auto& type : event.json["types"])
        EXPECT_TRUE(type.is_string()) << line;
    }
  } else if (event.name == "ready" || event.name == "tick" ||
             event.name == "drag-end") {
    // These events carry nothing else, so the whole line is compared, which also rules out extra
    // members.
    EXPECT_EQ(line, "{\"event\":\"" + event.name + "\"}\n");
  } else {
    ADD_FAILURE() << "unknown event: " << testing::PrintToString(line);
  }
  return event;
}

std::optional<Event> nextEvent(Monitor& monitor, Milliseconds timeout) {
  std::optional<std::string> line = readLine(monitor.child, timeout);
  if (!line) return std::nullopt;
  return checkedEvent(*line);
}

std::optional<Event> nextDragEvent(Monitor& monitor, Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Each line gets what is left of the one deadline; with the full timeout each time, regular
    // ticks could keep this loop going for good.
    std::optional<Event> event = nextEvent(monitor, remaining(deadline));
    if (!event || event->name != "tick") return event;
  }
}

namespace {

// The number of times the process has blocked, from /proc/<pid>/status.
long voluntarySwitches(const Child& child) {
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    // The number follows the key after white space, which atol skips.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  throw HarnessError("no context switch count for process " +
                     std::to_string(child.pid));
}

}  // namespace

void awaitInputTaken(Monitor& monitor) {
  const long before = voluntarySwitches(monitor.child);
  const Clock::time_point deadline = Clock::now() + lineTimeout;
  // Two more than at the call: from a count of 40, the wait is over at 42.
  while (voluntarySwitches(monitor.child) < before + 2) {
    if (Clock::now() >= deadline)
      throw HarnessError("the monitor did not go back to sleep: " +
                         errorText(monitor.child));
    sleepFor(Milliseconds(1));
  }
}

void expectTicks(Monitor& monitor, int count) {
  for (int i = 0; i < count; ++i) {
    std::optional<std::string> line = readLine(monitor.child);
    if (!line) {
      ADD_FAILURE() << "the monitor stopped writing ticks; stderr: "
                    << errorText(monitor.child);
      // Stops at the first missing line, since each further one could cost another full timeout.
      return;
    }
    EXPECT_EQ(*line, tickLine) << "expected nothing but ticks";
  }
}

std::vector<std::string> typesOf(const Event& dragStart) {
  std::vector<std::string> types;
  // An event that failed to parse has a null json; it yields an empty list here, as does one
  // without types.
  if (!dragStart.json.is_object() || !dragStart.json.contains("types"))
    return types;
  for (const auto& type : dragStart.json["types"]) {
    // Entries that are not strings are left out, because get would throw on them; checkedEvent has
    // already reported them.
    if (type.is_string()) types.push_back(type.get<std::string>());
  }
  return types;
}

}  // namespace e2e

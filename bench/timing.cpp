// Drags that timing could lose. A slow source, then the next drag: a
// source that never answers takes the selection during one press, and a
// source that answers takes it during the next press, 0.2 s after the first
// release. Drags shorter than one poll: the source itself presses, takes the
// selection and releases through XTEST. The monitor's lines are timed as
// they arrive, while the case goes on.
#include <algorithm>

#include "bench.h"
#include "platform/poll_intervals.h"

namespace bench {
namespace {

constexpr int slowSourceRepeats = 8;
constexpr int quickDrags = 8;
constexpr int stormRepeats = 2;
constexpr int lateChanges = 10;
// How long a drag-start's read goes on after the primary button's release.
constexpr double releaseGrace = 0.1;

const Json silentStart = {{"event", "drag-start"}, {"types", Json::array()}, {"folders", 0}};
const Json folderStart = {
    {"event", "drag-start"}, {"types", {"text/uri-list", "text/plain"}}, {"folders", 1}};
const Json dragEnd = {{"event", "drag-end"}};

struct TimedLine {
  double at;  // seconds since the case began
  Json line;
};

// Takes the monitor's drag lines (not its ticks) for the given seconds,
// each with the time it arrived.
void collect(Child& monitor, Clock::time_point origin, double seconds,
             std::vector<TimedLine>& lines) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds));
  for (;;) {
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    const std::optional<std::string> line = readLine(monitor, std::max(0.0, left));
    if (!line) return;
    if (eventOf(*line) != "tick") lines.push_back({secondsSince(origin), Json::parse(*line)});
  }
}

// The time the line `index` arrived, from the moment `since`; nothing when
// it is not the line expected.
std::optional<double> arrival(const std::vector<TimedLine>& lines, std::size_t index,
                              const Json& expected, double since) {
  if (index >= lines.size() || lines[index].line != expected) return std::nullopt;
  return lines[index].at - since;
}

int dragPairs(const std::vector<TimedLine>& lines) {
  int pairs = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].line["event"] == "drag-start" && lines[i + 1].line["event"] == "drag-end") {
      ++pairs;
    }
  }
  return pairs;
}

Json describeLines(const std::vector<TimedLine>& lines) {
  Json described = Json::array();
  for (const TimedLine& line : lines) {
    described.push_back({{"atMs", line.at * 1e3}, {"line", line.line}});
  }
  return described;
}

// The times of xdotool's presses and releases are taken when it returns:
// its event has reached the server by then.
void measureSlowSource(Child& monitor, Child& silent, Child& answering, Json& results) {
  int pairs = 0, exactRepeats = 0;
  std::vector<double> firstAfterRelease, secondLatency;
  Json repeats = Json::array();
  for (int repeat = 0; repeat < slowSourceRepeats; ++repeat) {
    std::vector<TimedLine> lines;
    drain(monitor);
    drain(silent);
    drain(answering);
    const Clock::time_point origin = Clock::now();
    xdotool("mousedown");
    collect(monitor, origin, 0.1, lines);
    send(silent, "own");
    awaitPrefix(silent, "owned", 10);
    collect(monitor, origin, 0.3, lines);
    xdotool("mouseup");
    const double releasedAt = secondsSince(origin);
    collect(monitor, origin, 0.2, lines);
    xdotool("mousedown");
    collect(monitor, origin, 0.1, lines);
    const double ownedAt = secondsSince(origin);
    send(answering, "own");
    collect(monitor, origin, 1.5, lines);
    xdotool("mouseup");
    collect(monitor, origin, 0.5, lines);

    pairs += dragPairs(lines);
    const std::optional<double> first = arrival(lines, 0, silentStart, releasedAt);
    const std::optional<double> second = arrival(lines, 2, folderStart, ownedAt);
    const bool exact = lines.size() == 4 && first && lines[1].line == dragEnd && second &&
                       lines[3].line == dragEnd;
    exactRepeats += exact;
    if (first) firstAfterRelease.push_back(*first);
    if (second) secondLatency.push_back(*second);
    repeats.push_back({{"exact", exact},
                       {"releaseMs", releasedAt * 1e3},
                       {"secondOwnershipMs", ownedAt * 1e3},
                       {"lines", describeLines(lines)}});
  }
  const int expectedPairs = 2 * slowSourceRepeats;
  Json figures = {{"repeats", slowSourceRepeats},
                  {"exactRepeats", exactRepeats},
                  {"dragPairs", pairs},
                  {"expectedDragPairs", expectedPairs},
                  {"runs", repeats}};
  // Each figure of the repetitions whose line came, and came where expected.
  const auto summary = [&](const char* key, const std::vector<double>& times) {
    if (times.empty()) return std::string("never as expected");
    figures[key] = {
        {"count", times.size()}, {"median", median(times) * 1e3}, {"max", maximum(times) * 1e3}};
    return "median " + ms(median(times)) + ", max " + ms(maximum(times)) + " (" +
           std::to_string(times.size()) + " of " + std::to_string(slowSourceRepeats) + ")";
  };
  const std::string firstText = summary("firstDragStartAfterReleaseMs", firstAfterRelease);
  const std::string secondText = summary("secondDragStartLatencyMs", secondLatency);
  results["slowSourceThenNextDrag"] = figures;
  const bool allPairs = exactRepeats == slowSourceRepeats && pairs == expectedPairs;
  const bool inTime = firstAfterRelease.size() == slowSourceRepeats &&
                      maximum(firstAfterRelease) <= releaseGrace + heldPollInterval;
  rows.push_back({"Slow source, then the next drag (" + std::to_string(slowSourceRepeats) +
                      " repetitions): drag pairs, exact",
                  std::to_string(pairs) + " of " + std::to_string(expectedPairs) + " pairs; " +
                      std::to_string(exactRepeats) + " of " + std::to_string(slowSourceRepeats) +
                      " repetitions exact",
                  std::string("every one: ") + (allPairs ? "met" : "NOT MET")});
  rows.push_back({"Slow source: first release to its drag-start (types [])", firstText,
                  std::string("≤ 0.1 s + one poll (125 ms): ") + (inTime ? "met" : "NOT MET")});
  rows.push_back({"Slow source: next drag, ownership to its drag-start", secondText,
                  "as any drag: median ≤ 30 ms, max ≤ 45 ms"});
}

// The source clicks gapMs apart, at a random moment of the monitor's idle
// poll; each drag's lines are taken until its drag-end, or for 1 s.
void measureQuickDrags(Child& monitor, Child& source, int gapMs, std::mt19937& random,
                       Json& results) {
  int reported = 0, exact = 0;
  std::vector<double> latencies;
  Json missed = Json::array();
  for (int drag = 0; drag < quickDrags; ++drag) {
    pause(std::uniform_real_distribution<double>(0.1, 0.2)(random));
    drain(monitor);
    drain(source);
    const Clock::time_point origin = Clock::now();
    send(source, "click " + std::to_string(gapMs));
    awaitLine(source, 10, "\"clicked\"", [](const std::string& line) { return line == "clicked"; });
    std::vector<TimedLine> lines;
    while (secondsSince(origin) < 1 &&
           (lines.empty() || lines.back().line["event"] != "drag-end")) {
      collect(monitor, origin, std::min(0.05, std::max(0.0, 1 - secondsSince(origin))), lines);
    }
    reported += dragPairs(lines) > 0;
    if (lines.size() == 2 && lines[0].line == folderStart && lines[1].line == dragEnd) {
      ++exact;
      latencies.push_back(lines[0].at);
    } else {
      missed.push_back(describeLines(lines));
    }
  }
  Json figures = {
      {"drags", quickDrags}, {"reported", reported}, {"exact", exact}, {"notExact", missed}};
  std::string latency;
  if (!latencies.empty()) {
    figures["clickToDragStartMs"] = {{"median", median(latencies) * 1e3},
                                     {"max", maximum(latencies) * 1e3}};
    latency =
        "; click to drag-start median " + ms(median(latencies)) + ", max " + ms(maximum(latencies));
  }
  results["quickDrags"]["gap" + std::to_string(gapMs) + "Ms"] = figures;
  rows.push_back(
      {"Drop within one poll (`click " + std::to_string(gapMs) + "`): drags reported, types exact",
       std::to_string(reported) + " of " + std::to_string(quickDrags) + " reported, " +
           std::to_string(exact) + " exact" + latency,
       std::to_string(quickDrags) + " of " + std::to_string(quickDrags) + ": " +
           (exact == quickDrags ? "met" : "NOT MET")});
}

// 300 clicks in 10 s, then at once a drag of 0.5 s from a source that gives
// up its contents at the drop: the drag's press and ownership to its
// drag-start, which must come before its release, with its folder.
void measureClickStorm(Child& monitor, Child& source, Json& results) {
  std::vector<double> latencies;
  int exact = 0;
  Json runs = Json::array();
  for (int repeat = 0; repeat < stormRepeats; ++repeat) {
    drain(monitor);
    drain(source);
    send(source, "clicks 300 33");
    awaitLine(source, 30, "\"clicks-done\"",
              [](const std::string& line) { return line == "clicks-done"; });
    std::vector<TimedLine> lines;
    collect(monitor, Clock::now(), 0.05, lines);  // what the clicks gave
    const bool clicksQuiet = lines.empty();
    lines.clear();
    const Clock::time_point origin = Clock::now();
    send(source, "drag 500");
    collect(monitor, origin, 1.0, lines);
    const bool whole = clicksQuiet && lines.size() == 2 && lines[0].line == folderStart &&
                       lines[1].line == dragEnd && lines[0].at < 0.5;
    exact += whole;
    if (!lines.empty() && lines[0].line["event"] == "drag-start") latencies.push_back(lines[0].at);
    runs.push_back(
        {{"exact", whole}, {"clicksQuiet", clicksQuiet}, {"lines", describeLines(lines)}});
  }
  Json figures = {{"repeats", stormRepeats}, {"exact", exact}, {"runs", runs}};
  std::string measured = std::to_string(exact) + " of " + std::to_string(stormRepeats) + " exact";
  bool inTime = false;
  if (!latencies.empty()) {
    figures["dragStartMs"] = {{"median", median(latencies) * 1e3},
                              {"max", maximum(latencies) * 1e3}};
    measured += "; drag-start median " + ms(median(latencies)) + ", max " + ms(maximum(latencies));
    inTime = latencies.size() == stormRepeats && maximum(latencies) <= 0.15;
  }
  results["clickStormThenDrag"] = figures;
  rows.push_back({"300 clicks in 10 s, then a 0.5 s drag: its drag-start after its take-over",
                  measured,
                  std::string("≤ 150 ms, before the release, exact: ") +
                      (inTime && exact == stormRepeats ? "met" : "NOT MET")});
}

// A press reported held, then new contents 0.3 ms before its release.
void measureLateChanges(Child& monitor, Child& source, std::mt19937& random, Json& results) {
  int exact = 0;
  Json missed = Json::array();
  for (int drag = 0; drag < lateChanges; ++drag) {
    pause(std::uniform_real_distribution<double>(0.1, 0.2)(random));
    drain(monitor);
    drain(source);
    const Clock::time_point origin = Clock::now();
    send(source, "press");
    awaitLine(source, 10, "\"pressed\"", [](const std::string& line) { return line == "pressed"; });
    pause(0.15);
    send(source, "take-release 300");
    std::vector<TimedLine> lines;
    while (secondsSince(origin) < 1.5 &&
           (lines.empty() || lines.back().line["event"] != "drag-end")) {
      collect(monitor, origin, 0.05, lines);
    }
    if (lines.size() == 2 && lines[0].line == folderStart && lines[1].line == dragEnd) {
      ++exact;
    } else {
      missed.push_back(describeLines(lines));
    }
  }
  results["changeJustBeforeRelease"] = {
      {"drags", lateChanges}, {"exact", exact}, {"notExact", missed}};
  rows.push_back({"Press held 150 ms, new contents 0.3 ms before the release: drags exact",
                  std::to_string(exact) + " of " + std::to_string(lateChanges),
                  std::to_string(lateChanges) + " of " + std::to_string(lateChanges) + ": " +
                      (exact == lateChanges ? "met" : "NOT MET")});
}

}  // namespace

void measureTimingCases(Child& monitor, std::mt19937& random, Json& results) {
  const std::string folder = "file://" + workDir + "%0D%0A";
  Child silent =
      spawn({DRAG_SOURCE_PATH, "--mode", "silent"}, true, true, workDir + "/drag-source.log");
  Child answering =
      spawn({DRAG_SOURCE_PATH, "--types", "text/uri-list,text/plain", "--uri-list", folder}, true,
            true, workDir + "/drag-source.log");
  awaitPrefix(silent, "ready", 10);
  awaitPrefix(answering, "ready", 10);
  measureSlowSource(monitor, silent, answering, results);
  stop(silent);
  for (int gapMs : {0, 10}) measureQuickDrags(monitor, answering, gapMs, random, results);
  measureLateChanges(monitor, answering, random, results);
  measureClickStorm(monitor, answering, results);
  stop(answering);
}

}  // namespace bench

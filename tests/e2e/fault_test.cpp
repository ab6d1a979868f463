// The monitor when its reader or its drag source misbehaves: a reader that
// stops reading, standard output that is a file or a terminal, sources that
// answer late, never, or only halfway.
#include <array>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> longTypes(const std::string& stem, int count) {
  std::vector<std::string> types;
  for (int i = 0; i < count; ++i)
    types.push_back("application/x-" + stem + "-with-a-long-name-" +
                    std::to_string(i));
  return types;
}

TEST(StalledReader, LosesNoLineAndPollingGoesOn) {
  XServer server;
  startXServer(server);
  Monitor monitor;
  MonitorSetup setup{server.name()};
  setup.pipeSize = 4096;
  startMonitor(monitor, setup);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  // A drag-start line longer than the pipe holds: the monitor blocks
  // inside it while nobody reads.
  const std::vector<std::string> types = longTypes("stalled", 150);
  DragSource source;
  startDragSource(source, server, {"--types", fixtureList(types)});
  pressButton(server);
  awaitInputTaken(monitor);
  sendCommand(source, "own", "owned");
  awaitSourceLine(source, "answered TARGETS");
  sleepFor(Milliseconds(3000));
  releaseButton(server);
  sleepFor(Milliseconds(1000));

  // Reading again: the lines come whole and in order, each once.
  std::optional<Event> event = nextDragEvent(monitor);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "drag-start");
  EXPECT_EQ(typesOf(*event), types);
  event = nextDragEvent(monitor);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, dragEndLine);
  expectTicks(monitor, 1);

  DragSource next;
  startDragSource(next, server, {"--types", "text/x-next"});
  event = drag(monitor, server, next);
  ASSERT_TRUE(event);
  EXPECT_EQ(typesOf(*event), std::vector<std::string>{"text/x-next"});
  EXPECT_EQ(errorText(monitor.child), "");
}

TEST(OutputKinds, PipeFileAndTerminalGetTheSameLines) {
  XServer server;
  startXServer(server);
  std::array<Monitor, 3> monitors;
  const std::array<OutputKind, 3> kinds = {OutputKind::pipe, OutputKind::file,
                                           OutputKind::terminal};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    MonitorSetup setup{server.name()};
    setup.output = kinds[i];
    startMonitor(monitors[i], setup);
  }
  const std::vector<std::string> types = {
      "text/uri-list", "application/x-ünï\"cödé\\", "text/x-tab\there"};
  TempDir dir;
  std::filesystem::create_directory(dir.path + "/folder");
  DragSource source;
  startDragSource(source, server,
                  {"--types", fixtureList(types), "--uri-list",
                   fixtureEncoded(fileUri(dir.path + "/folder") + "\r\n")});
  for (Monitor& monitor : monitors)
    ASSERT_EQ(readBytes(monitor.child, readyLine.size()), readyLine);

  pressButton(server);
  for (Monitor& monitor : monitors) awaitInputTaken(monitor);
  sendCommand(source, "own", "owned");
  // Each line is there before the next event happens: nothing is held back
  // in a buffer, whatever standard output is.
  std::vector<std::string> starts;
  for (Monitor& monitor : monitors) {
    const std::optional<Event> start = nextDragEvent(monitor);
    ASSERT_TRUE(start);
    ASSERT_EQ(start->name, "drag-start");
    EXPECT_EQ(typesOf(*start), types);
    EXPECT_EQ(start->json["folders"], 1);
    starts.push_back(start->line);
  }
  releaseButton(server);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(starts[i].size(), starts[0].size());
    const std::optional<Event> end = nextDragEvent(monitors[i]);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->line, dragEndLine);
    expectTicks(monitors[i], 1);
    EXPECT_EQ(errorText(monitors[i].child), "");
  }
}

struct UnhelpfulSource {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> types;  // what the drag-start may still carry
  const char* lastWord;            // the source's report once it is done
};

class UnhelpfulSources : public testing::TestWithParam<UnhelpfulSource> {};

TEST_P(UnhelpfulSources, DragStartComesAnywayAndTheNextDragIsUnconfused) {
  XServer server;
  startXServer(server);
  Monitor monitor;
  startMonitor(monitor, server);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  TempDir dir;
  std::string uriList;
  for (int i = 0; i < 200; ++i) {
    const std::string folder = dir.path + "/folder " + std::to_string(i);
    std::filesystem::create_directory(folder);
    uriList += fileUri(folder) + "\r\n";
  }
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"--uri-list", fixtureEncoded(uriList)});
  DragSource source;
  startDragSource(source, server, options);

  pressButton(server);
  awaitInputTaken(monitor);
  sendCommand(source, "own", "owned");
  const Clock::time_point owned = Clock::now();
  const std::optional<Event> start = nextDragEvent(monitor);
  const auto waited = Clock::now() - owned;
  releaseButton(server);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->name, "drag-start");
  // The read's deadline is 1 s from the ownership; the rest is margin for a
  // loaded machine.
  EXPECT_LT(waited, Milliseconds(1500)) << "the source held up the drag-start";
  EXPECT_EQ(typesOf(*start), GetParam().types);
  EXPECT_EQ(start->json["folders"], 0);
  std::optional<Event> event = nextDragEvent(monitor);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, dragEndLine);

  // Whatever the first source still sends arrives before the next drag.
  if (*GetParam().lastWord != '\0')
    awaitSourceLine(source, GetParam().lastWord);
  expectNextDragUnconfused(monitor, server, dir.path + "/folder 1");
}

INSTANTIATE_TEST_SUITE_P(
    Sources, UnhelpfulSources,
    testing::Values(
        UnhelpfulSource{
            "silent", {"--mode", "silent", "--types", "text/uri-list"}, {}, ""},
        UnhelpfulSource{
            "late",
            {"--types", "text/uri-list", "--reply-delay-ms", "6000"},
            {},
            "answered TARGETS"},
        UnhelpfulSource{"halfIncr",
                        {"--types", "text/uri-list", "--incr-chunk", "1024",
                         "--incr-stop-after", "3"},
                        {"text/uri-list"},
                        "incr-stopped"}),
    [](const testing::TestParamInfo<UnhelpfulSource>& info) {
      return info.param.name;
    });

}  // namespace
}  // namespace e2e

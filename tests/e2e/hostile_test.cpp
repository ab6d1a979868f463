// Drag sources that send what no toolkit would: hostile type names, huge
// replies, replies of the wrong type or format, ownership taken over and
// over. Each drag gives one valid line, and the monitor keeps running.
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

const std::string replacement = "\xEF\xBF\xBD";

// text with every run of U+FFFD shortened to one: how many replace one
// ill-formed stretch is the writer's choice.
std::string oneReplacementPerRun(std::string text) {
  const std::string twice = replacement + replacement;
  for (std::size_t at; (at = text.find(twice)) != std::string::npos;)
    text.erase(at, replacement.size());
  return text;
}

class HostileTypeNames : public testing::TestWithParam<const char*> {};

TEST_P(HostileTypeNames, AreEscapedOrRepairedInOneValidLine) {
  struct Name {
    std::string atom;
    std::string reported;
  };
  const std::vector<Name> names = {
      {"text/with \"quotes\"", "text/with \"quotes\""},
      {"back\\slash\\", "back\\slash\\"},
      {"line\nfeed", "line\nfeed"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {std::string("controls \x01\x07\x1b\x1f and \x7f"),
       std::string("controls \x01\x07\x1b\x1f and \x7f")},
      {"bad \xFF byte", "bad " + replacement + " byte"},
      {"overlong \xC0\x80 nul", "overlong " + replacement + " nul"},
      {"surrogate \xED\xA0\x80", "surrogate " + replacement},
      {"truncated \xE2\x82", "truncated " + replacement},
      {"fine ünï €😀", "fine ünï €😀"},
  };
  std::vector<std::string> atoms;
  for (const Name& name : names) atoms.push_back(name.atom);
  XServer server;
  startXServer(server);
  Monitor monitor;
  startMonitor(monitor, server);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  DragSource source;
  startDragSource(source, server,
                  {"--mode", GetParam(), "--types", fixtureList(atoms)});
  const std::optional<Event> start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  const std::vector<std::string> types = typesOf(*start);
  ASSERT_EQ(types.size(), names.size()) << start->line;
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(oneReplacementPerRun(types[i]), names[i].reported) << start->line;
  expectTicks(monitor, 1);
  EXPECT_EQ(errorText(monitor.child), "");
}

std::string modeName(const testing::TestParamInfo<const char*>& info) {
  return info.param;
}

INSTANTIATE_TEST_SUITE_P(FromTargetsAndFromTypeList, HostileTypeNames,
                         testing::Values("targets", "qt"), modeName);

// A drag-start that the monitor wrote for a huge reply, and the monitor
// still running afterwards.
struct HugeReply : testing::Test {
  void SetUp() override {
    startXServer(server);
    startMonitor(monitor, server);
    ASSERT_EQ(readLine(monitor.child), readyLine);
  }
  std::optional<Event> dragWith(const std::vector<std::string>& options) {
    startDragSource(source, server, options);
    return drag(monitor, server, source);
  }
  void TearDown() override {
    expectTicks(monitor, 1);
    EXPECT_EQ(errorText(monitor.child), "");
  }
  XServer server;
  Monitor monitor;
  DragSource source;
};

class ManyTypes : public HugeReply,
                  public testing::WithParamInterface<const char*> {};

// More distinct names than the monitor caches, yet few enough that their
// transfer stays far from the deadline on a loaded machine (20,000 took
// 0.6 s of its 1 s there; the bench drags 100,000).
TEST_P(ManyTypes, FiveThousandTypesInOneLine) {
  const std::optional<Event> start =
      dragWith({"--mode", GetParam(), "--generate-types", "5000"});
  ASSERT_TRUE(start);
  const std::vector<std::string> types = typesOf(*start);
  // All of them, in order.
  ASSERT_EQ(types.size(), 5000u);
  for (std::size_t i = 0; i < types.size(); i += 97)
    EXPECT_EQ(types[i], "application/x-type-" + std::to_string(i));
  EXPECT_EQ(types.back(), "application/x-type-4999");
}

INSTANTIATE_TEST_SUITE_P(FromTargetsAndFromTypeList, ManyTypes,
                         testing::Values("targets", "qt"), modeName);

// A list of many INCR chunks, small enough that its transfer stays far
// from the deadline on a loaded machine (4 MiB took 0.5 s of its 1 s
// there; the bench drags the 8 MiB limit).
TEST_F(HugeReply, UriListOfAMebibyteInManyIncrChunks) {
  TempDir dir;
  std::vector<std::string> uris;
  for (int i = 0; i < 4; ++i) {
    const std::string stem =
        dir.path + "/" + std::string(60, 'n') + std::to_string(i);
    std::filesystem::create_directory(stem + " folder");
    std::ofstream(stem + " file") << "x";
    uris.push_back(fileUri(stem + " folder") + "\r\n");
    uris.push_back(fileUri(stem + " file") + "\r\n");
  }
  std::string uriList;
  int lines = 0;
  while (uriList.size() < 1024 * 1024) uriList += uris[lines++ % uris.size()];
  const std::string listPath = dir.path + "/list";
  std::ofstream(listPath, std::ios::binary) << uriList;
  const std::optional<Event> start =
      dragWith({"--types", "text/uri-list", "--uri-list-file", listPath,
                "--incr-chunk", "65536"});
  ASSERT_TRUE(start);
  // Every folder line: the list came whole, by INCR.
  EXPECT_EQ(start->json["folders"].get<int>(), (lines + 1) / 2);
}

struct WrongReply {
  const char* name;
  std::vector<std::string> options;
};

class WrongReplies : public testing::TestWithParam<WrongReply> {};

TEST_P(WrongReplies, GiveOneValidLineAndLeaveTheMonitorWorking) {
  XServer server;
  startXServer(server);
  Monitor monitor;
  startMonitor(monitor, server);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  TempDir dir;
  std::filesystem::create_directory(dir.path + "/folder");
  const std::string uriList =
      fixtureEncoded(fileUri(dir.path + "/folder") + "\r\n");
  std::vector<std::string> options = {"--types", "text/uri-list,text/plain",
                                      "--uri-list", uriList};
  options.insert(options.end(), GetParam().options.begin(),
                 GetParam().options.end());
  DragSource source;
  startDragSource(source, server, options);
  // drag() checks that the line is one valid drag-start object.
  ASSERT_TRUE(drag(monitor, server, source));

  expectNextDragUnconfused(monitor, server, dir.path + "/folder");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, WrongReplies,
    testing::Values(
        WrongReply{"targetsAsString",
                   {"--targets-type", "STRING", "--targets-format", "8"}},
        WrongReply{"targetsInFormat16", {"--targets-format", "16"}},
        WrongReply{"targetsAsIntegers", {"--targets-type", "INTEGER"}},
        WrongReply{"targetsNamingNoAtom", {"--bogus-targets", "3"}},
        WrongReply{"uriListAsAtoms",
                   {"--uri-type", "ATOM", "--uri-format", "32"}},
        WrongReply{"uriListInFormat16", {"--uri-format", "16"}},
        WrongReply{"uriListInFormat32ByIncr",
                   {"--uri-format", "32", "--incr-chunk", "8"}}),
    [](const testing::TestParamInfo<WrongReply>& info) {
      return info.param.name;
    });

TEST_F(Desktop, OwnershipTakenManyTimesASecond) {
  DragSource source;
  startDragSource(source, server, {"--types", "text/uri-list,text/x-flood"});
  sendCommand(source, "flood 200", "flooding");
  // With the button up, changes are no drags.
  expectTicks(monitor, 2);
  pressButton(server);
  std::optional<Event> event = nextDragEvent(monitor);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "drag-start");
  EXPECT_EQ(typesOf(*event),
            (std::vector<std::string>{"text/uri-list", "text/x-flood"}));
  // One drag-start per press, however often the owner changes.
  sleepFor(Milliseconds(1000));
  releaseButton(server);
  event = nextDragEvent(monitor);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->line, dragEndLine);
  const std::string stopped = sendCommand(source, "stop", "stopped");
  EXPECT_GT(std::stol(stopped.substr(8)), 100)
      << "the flood was too slow to mean anything";
  expectTicks(monitor, 1);
}

// The event masks all clients select on the root window of server.
std::uint32_t rootEventMasks(const XServer& server) {
  xcb_connection_t* connection = xcb_connect(server.name().c_str(), nullptr);
  const xcb_window_t root =
      xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, root), nullptr);
  const std::uint32_t masks = reply != nullptr ? reply->all_event_masks : ~0u;
  std::free(reply);
  xcb_disconnect(connection);
  return masks;
}

struct Flood {
  const char* name;
  std::vector<std::string> options;
  bool ends;  // the drags follow its end
};

class PropertyFloods : public Desktop,
                       public testing::WithParamInterface<Flood> {};

// A client that names a window the owner and then changes a property on it
// as fast as it can: the monitor still reports the next drags, and the root
// window, when named, gets no selection of the monitor's.
TEST_P(PropertyFloods, DelayNoDrag) {
  const std::uint32_t rootMasks = rootEventMasks(server);
  PropertyFlood flood;
  startPropertyFlood(flood, server, GetParam().options);
  if (GetParam().ends) {
    const std::optional<std::string> done = readLine(flood.child);
    ASSERT_TRUE(done && done->rfind("done ", 0) == 0);
  } else {
    sleepFor(Milliseconds(2000));
  }
  TempDir dir;
  std::filesystem::create_directory(dir.path + "/folder");
  DragSource source;
  startDragSource(source, server,
                  {"--types", "text/uri-list,text/plain", "--uri-list",
                   fixtureEncoded(fileUri(dir.path + "/folder") + "\r\n")});
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    pressButton(server);
    awaitInputTaken(monitor);
    sendCommand(source, "own", "owned");
    // Milliseconds without the flood; the margin is for a loaded machine.
    std::optional<Event> event = nextDragEvent(monitor, Milliseconds(3000));
    releaseButton(server);
    ASSERT_TRUE(event) << "no drag-start within 3 s";
    EXPECT_EQ(event->line,
              "{\"event\":\"drag-start\",\"types\":[\"text/uri-list\","
              "\"text/plain\"],\"folders\":1}\n");
    event = nextDragEvent(monitor);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->line, dragEndLine);
  }
  EXPECT_EQ(rootEventMasks(server), rootMasks);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, PropertyFloods,
    testing::Values(Flood{"ownWindow5000PerSecond", {"--rate", "5000"}, false},
                    Flood{
                        "afterTwoSecondsAtFullSpeed", {"--seconds", "2"}, true},
                    Flood{"rootWindow5000PerSecond",
                          {"--owner", "root", "--rate", "5000"},
                          false}),
    [](const testing::TestParamInfo<Flood>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e

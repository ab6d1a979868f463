// "types" and "folders" of drags from fixture sources that behave like the
// toolkits do: a TARGETS answer, a Qt-like XdndTypeList, INCR transfers.
#include <filesystem>
#include <fstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Folders and files to drag. "removed folder" existed and is gone.
struct Tree {
  Tree() {
    for (const char* name :
         {"folder one", "folder-two", "third", "Ünïcödé ☃ dir"})
      fs::create_directory(path(name));
    for (const char* name : {"file one.txt", "file-two"})
      std::ofstream(path(name)) << "x";
    fs::create_directory(path("removed folder"));
    fs::remove(path("removed folder"));
  }
  std::string path(const std::string& name) const {
    return dir.path + "/" + name;
  }
  std::string uri(const std::string& name) const { return fileUri(path(name)); }
  // The percent-encoded path alone, for URIs with other hosts or schemes.
  std::string encodedPath(const std::string& name) const {
    return uri(name).substr(7);
  }
  TempDir dir;
};

TEST_F(Desktop, TargetsSourceGivesItsTypesInOrderWithoutSelectionTargets) {
  DragSource source;
  startDragSource(
      source, server,
      {"--targets",
       "TARGETS,text/plain;charset=utf-8,TIMESTAMP,UTF8_STRING,MULTIPLE,DELETE,"
       "text/"
       "plain,SAVE_TARGETS,INSERT_SELECTION,INSERT_PROPERTY,UTF8_STRING,"
       "STRING"});
  const std::optional<Event> start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  // A text drag: its types as offered, duplicates kept, and no file.
  EXPECT_EQ(typesOf(*start),
            (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING",
                                      "text/plain", "UTF8_STRING", "STRING"}));
  EXPECT_EQ(start->json["folders"], 0);
}

TEST_F(Desktop, FoldersCountsTheDraggedDirectories) {
  const Tree tree;
  const std::string host = hostName();
  struct Case {
    const char* name;
    std::string uriList;
    int folders;
  };
  const std::vector<Case> cases = {
      {"three folders and two files",
       tree.uri("folder one") + "\r\n" + tree.uri("file one.txt") + "\r\n" +
           tree.uri("folder-two") + "\r\n" + tree.uri("file-two") + "\r\n" +
           tree.uri("third") + "\r\n",
       3},
      {"spaces and non-ASCII names, percent-encoded",
       tree.uri("folder one") + "\r\n" + tree.uri("Ünïcödé ☃ dir") + "\r\n", 2},
      {"this host, localhost, no authority; another host not",
       "file://" + host + tree.encodedPath("third") + "\r\n" +
           "file://localhost" + tree.encodedPath("third") + "\r\n" +
           "file://LocalHost" + tree.encodedPath("third") + "\r\n" +
           "file:" + tree.encodedPath("third") + "\r\n" + "FILE://" +
           tree.encodedPath("third") + "\r\n" + "file://not-this-host.invalid" +
           tree.encodedPath("third") + "\r\n",
       5},
      {"URIs of other schemes are left out",
       "http://example.com" + tree.encodedPath("folder one") +
           "\r\nhttps://example.com/\r\n" + "mailto:someone@example.com\r\n" +
           tree.uri("folder-two") + "\r\n",
       1},
      {"a removed folder is not counted, the rest is",
       tree.uri("removed folder") + "\r\n" + tree.uri("folder one") + "\r\n" +
           tree.uri("third") + "\r\n",
       2},
      {"a plain file", tree.uri("file one.txt") + "\r\n", 0},
      {"the same folder twice",
       tree.uri("third") + "\r\n" + tree.uri("third") + "\r\n", 2},
      {"bare line feeds, comments, no final line end",
       "# dragged items\n" + tree.uri("folder one") + "\n# more\n" +
           tree.uri("third"),
       2},
  };
  DragSource source;
  startDragSource(source, server, {"--types", "text/uri-list,text/plain"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendCommand(source, "uri-list " + fixtureEncoded(c.uriList), "ok");
    const std::optional<Event> start = drag(monitor, server, source);
    ASSERT_TRUE(start);
    EXPECT_EQ(typesOf(*start),
              (std::vector<std::string>{"text/uri-list", "text/plain"}));
    EXPECT_EQ(start->json["folders"], c.folders);
  }
}

// More than three types, so that a Qt-like source sets XdndTypeList.
const std::vector<std::string> qtFiveTypes = {
    "text/uri-list", "text/x-moz-url", "text/plain", "application/x-qt-image",
    "x-special/x-five"};

TEST_F(Desktop, QtSourceTypesComeFromTheTypeListOfThisDrag) {
  const Tree tree;
  DragSource source;
  startDragSource(
      source, server,
      {"--mode", "qt", "--types", fixtureList(qtFiveTypes), "--uri-list",
       fixtureEncoded(tree.uri("folder one") + "\r\n" + tree.uri("third") +
                      "\r\n")});
  std::optional<Event> start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start), qtFiveTypes);
  EXPECT_EQ(start->json["folders"], 2);

  // Three types or fewer: no new type list, and the old one is still on
  // the window. A source that refuses TARGETS names its types nowhere else
  // the monitor can read: the types are the one it served.
  sendCommand(source, "types text/uri-list,text/plain", "ok");
  sendCommand(source,
              "uri-list " + fixtureEncoded(tree.uri("folder-two") + "\r\n"),
              "ok");
  start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start), std::vector<std::string>{"text/uri-list"})
      << "the type list of the earlier drag was reported";
  EXPECT_EQ(start->json["folders"], 1);
}

// A window that made a drag before the monitor started, and still owns the
// selection when it starts: its type list belongs to that earlier drag.
TEST(EarlierDrag, TypeListOfADragBeforeStartUpIsNotReported) {
  const Tree tree;
  XServer server;
  startXServer(server);
  DragSource source;
  startDragSource(
      source, server,
      {"--mode", "qt", "--types", fixtureList(qtFiveTypes), "--uri-list",
       fixtureEncoded(tree.uri("folder one") + "\r\n")});
  sendCommand(source, "own", "owned");
  awaitSourceLine(source, "typelist-set");

  Monitor monitor;
  startMonitor(monitor, server);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  sendCommand(source, "types text/uri-list,text/plain", "ok");
  std::optional<Event> start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start), std::vector<std::string>{"text/uri-list"});
  EXPECT_EQ(start->json["folders"], 1);

  // A later drag of more than three types announces its own list.
  sendCommand(source, "types " + fixtureList(qtFiveTypes), "ok");
  start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  EXPECT_EQ(typesOf(*start), qtFiveTypes);
  expectTicks(monitor, 1);
  EXPECT_EQ(errorText(monitor.child), "");
}

TEST_F(Desktop, IncrUriListIsReadWhole) {
  TempDir dir;
  std::string uriList;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 100; ++i) {
      const std::string folder = dir.path + "/folder " + std::to_string(i);
      const std::string file = dir.path + "/file " + std::to_string(i);
      if (round == 0) {
        fs::create_directory(folder);
        std::ofstream(file) << "x";
      }
      uriList += fileUri(folder) + "\r\n" + fileUri(file) + "\r\n";
    }
  }
  const std::string listPath = dir.path + "/list";
  std::ofstream(listPath, std::ios::binary) << uriList;
  DragSource source;
  startDragSource(source, server,
                  {"--types", "text/uri-list", "--uri-list-file", listPath,
                   "--incr-chunk", "4096"});
  const std::optional<Event> start = drag(monitor, server, source);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->json["folders"], 1000);
  awaitSourceLine(source, "incr-done text/uri-list");
}

}  // namespace
}  // namespace e2e

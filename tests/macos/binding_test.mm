// The macOS binding on the real AppKit and Foundation: the drag pasteboard
// (filled here, as a dragging application fills it), the directory query,
// the JSON text, standard output on pipes, sleeping and exiting. The drag
// pasteboard is the system's own, so CTest never runs two of these at once.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Conversions of the tests' own, through Foundation's UTF-8 methods rather
// than the binding's UTF-16 code.
NSString* nsString(const std::string& text) {
  NSString* string = [NSString stringWithUTF8String:text.c_str()];
  if (!string) throw std::runtime_error("not UTF-8: " + text);
  return string;
}

// A URL that is not a file URL, for items the file-URL reading leaves out.
NSURL* webUrl() {
  NSURL* url = [NSURL URLWithString:nsString("https://example.com/a")];
  if (!url) throw std::runtime_error("no web URL");
  return url;
}

std::string utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes ? std::string(bytes) : std::string();
}

NSPasteboard* systemDragPasteboard() {
  return [NSPasteboard pasteboardWithName:NSPasteboardNameDrag];
}

// Replaces the drag pasteboard's contents, as a dragging application does
// when a drag begins.
void fillDragPasteboard(NSArray<id<NSPasteboardWriting>>* objects) {
  NSPasteboard* board = systemDragPasteboard();
  [board clearContents];
  if (![board writeObjects:objects]) {
    throw std::runtime_error("writeObjects: refused the test's objects");
  }
}

// A fresh directory under the temporary directory, named by its real path
// (TMPDIR is under /var, a link to /private/var), so a URL written and the
// URL read back spell it the same way. Removed with what was made in it.
struct TemporaryTree {
  TemporaryTree() {
    const char* base = getenv("TMPDIR");
    std::string pattern = base && *base ? base : "/tmp";
    if (pattern.back() != '/') pattern += '/';
    pattern += "drag-monitor-test.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    char real[PATH_MAX];
    require(realpath(pattern.c_str(), real) != nullptr, "realpath " + pattern);
    root = real;
  }
  ~TemporaryTree() {
    for (auto path = made.rbegin(); path != made.rend(); ++path) {
      remove(path->c_str());
    }
    rmdir(root.c_str());
  }
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  std::string folder(const std::string& name) {
    const std::string path = root + "/" + name;
    require(mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
    made.push_back(path);
    return path;
  }
  std::string file(const std::string& name) {
    const std::string path = root + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    require(fd >= 0, "open " + path);
    close(fd);
    made.push_back(path);
    return path;
  }
  std::string link(const std::string& name, const std::string& target) {
    const std::string path = root + "/" + name;
    require(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
    made.push_back(path);
    return path;
  }

  std::string root;
  std::vector<std::string> made;
};

// Points descriptor 1, which the standard-output handle writes to, at fd
// until restore(). Nothing is checked meanwhile, so no GoogleTest message
// goes down the pipe.
struct StandardOutputRedirect {
  explicit StandardOutputRedirect(int fd) {
    fflush(stdout);
    saved = dup(1);
    require(saved >= 0 && dup2(fd, 1) == 1, "redirecting descriptor 1");
  }
  ~StandardOutputRedirect() { restore(); }
  StandardOutputRedirect(const StandardOutputRedirect&) = delete;
  StandardOutputRedirect& operator=(const StandardOutputRedirect&) = delete;
  void restore() {
    if (saved < 0) return;
    dup2(saved, 1);
    close(saved);
    saved = -1;
  }
  int saved = -1;
};

// No whitespace between tokens and no raw control character in a string:
// the text is one compact line.
bool isCompactJson(const std::string& json) {
  bool inString = false;
  bool escaped = false;
  for (const char byte : json) {
    const unsigned char code = static_cast<unsigned char>(byte);
    if (inString) {
      if (code < 0x20) return false;
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      }
    } else if (byte == '"') {
      inString = true;
    } else if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
      return false;
    }
  }
  return !inString;
}

nlohmann::json parsedJson(const std::string& json) {
  // The parser also rejects ill-formed UTF-8 inside strings.
  return nlohmann::json::parse(json);
}

EventObject dragStart(std::vector<std::string> types, std::int64_t folders) {
  return {{"event", std::string("drag-start")},
          {"types", std::move(types)},
          {"folders", folders}};
}

TEST(MacosBinding, HandlesAreTakenOnceAndNoButtonIsHeld) {
  @autoreleasepool {
    Output* output = standardOutput();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(standardOutput(), output);
    Pasteboard* pasteboard = dragPasteboard();
    ASSERT_NE(pasteboard, nullptr);
    EXPECT_EQ(dragPasteboard(), pasteboard);
    EXPECT_EQ(changeCount(pasteboard), systemDragPasteboard().changeCount);
    // Nobody touches the mouse of the test machine.
    EXPECT_EQ(pressedMouseButtons(), 0u);
  }
}

TEST(MacosBinding, ChangeCountMovesOnEveryWriteAndHoldsWhileRead) {
  @autoreleasepool {
    Pasteboard* pasteboard = dragPasteboard();
    std::vector<std::int64_t> seen{changeCount(pasteboard)};
    for (int write = 0; write < 3; ++write) {
      SCOPED_TRACE("write " + std::to_string(write));
      fillDragPasteboard(@[ nsString("write " + std::to_string(write)) ]);
      const std::int64_t count = changeCount(pasteboard);
      EXPECT_EQ(std::count(seen.begin(), seen.end(), count), 0)
          << "count " << count << " seen before";
      EXPECT_EQ(count, systemDragPasteboard().changeCount);
      pasteboardTypes(pasteboard);
      readFileUrls(pasteboard);
      EXPECT_EQ(changeCount(pasteboard), count);
      seen.push_back(count);
    }
  }
}

TEST(MacosBinding, TypesAreThePasteboardsOwnInItsOrder) {
  @autoreleasepool {
    TemporaryTree tree;
    const std::string folder = tree.folder("folder");
    // Type identifiers may hold any character above U+007F; these take the
    // two-, three- and four-byte UTF-8 paths (the last a surrogate pair in
    // UTF-16).
    const std::vector<std::string> ownTypes = {
        "com.example.drag-monitor.first",
        "com.example.drag-monitor.\u00fcml\u00e4ut",
        "com.example.drag-monitor.\u65e5\u672c",
        "com.example.drag-monitor.\U0001F4C1",
    };
    NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
    for (const std::string& type : ownTypes) {
      ASSERT_TRUE([item setString:nsString("payload") forType:nsString(type)])
          << type;
    }
    // A second item offering the first type again.
    NSPasteboardItem* again = [[NSPasteboardItem alloc] init];
    ASSERT_TRUE([again setString:nsString("again")
                         forType:nsString(ownTypes[0])]);
    fillDragPasteboard(@[
      item, [NSURL fileURLWithPath:nsString(folder) isDirectory:YES], again
    ]);

    NSArray<NSPasteboardType>* reply = systemDragPasteboard().types;
    ASSERT_TRUE(reply != nil);
    std::vector<std::string> expected;
    for (NSPasteboardType type in reply) expected.push_back(utf8(type));
    EXPECT_EQ(pasteboardTypes(dragPasteboard()), expected);
    for (const std::string& type : ownTypes) {
      EXPECT_NE(std::find(expected.begin(), expected.end(), type),
                expected.end())
          << type << " is not on the pasteboard";
    }
  }
}

TEST(MacosBinding, FileUrlsComeInItemOrderWithTheirDirectoryFlags) {
  enum class Kind { folder, file, linkToFolder, removed };
  struct Entry {
    std::string name;
    Kind kind;
    DirectoryAnswer answer;
  };
  const std::vector<Entry> entries = {
      {"folder", Kind::folder, DirectoryAnswer::directory},
      {"file.txt", Kind::file, DirectoryAnswer::notDirectory},
      // Foundation answers for the link itself, not for its target.
      {"link to folder", Kind::linkToFolder, DirectoryAnswer::notDirectory},
      // Removed after the drag began: the query fails.
      {"removed.txt", Kind::removed, DirectoryAnswer::failed},
      {"Ordner mit Leerzeichen \u00e4\u00f6\u00fc \u65e5\u672c \U0001F4C1",
       Kind::folder, DirectoryAnswer::directory},
      // Percent-escaped in the URL; '#' and '?' must not end its path.
      {"odd #name? 100%.txt", Kind::file, DirectoryAnswer::notDirectory},
  };
  @autoreleasepool {
    TemporaryTree tree;
    const std::string target = tree.folder("link target");
    NSMutableArray* objects = [NSMutableArray arrayWithCapacity:0];
    std::vector<std::string> expectedUrls;
    std::vector<std::string> removedPaths;
    for (const Entry& entry : entries) {
      std::string path;
      switch (entry.kind) {
        case Kind::folder: path = tree.folder(entry.name); break;
        case Kind::file: path = tree.file(entry.name); break;
        case Kind::linkToFolder: path = tree.link(entry.name, target); break;
        case Kind::removed:
          path = tree.file(entry.name);
          removedPaths.push_back(path);
          break;
      }
      NSURL* url = [NSURL fileURLWithPath:nsString(path)
                              isDirectory:entry.kind == Kind::folder];
      [objects addObject:url];
      expectedUrls.push_back(utf8(url.absoluteString));
      // Items without a file URL between them, to be left out.
      if (entry.kind == Kind::file) {
        [objects addObject:webUrl()];
      } else if (entry.kind == Kind::folder) {
        [objects addObject:nsString("a plain text item")];
      }
    }
    fillDragPasteboard(objects);

    const std::optional<std::vector<PasteboardObject>> reply =
        readFileUrls(dragPasteboard());
    ASSERT_TRUE(reply.has_value());
    std::vector<std::string> urls;
    for (const PasteboardObject& object : *reply) {
      EXPECT_TRUE(object.isUrl);
      urls.push_back(object.url);
    }
    ASSERT_EQ(urls, expectedUrls);

    for (const std::string& path : removedPaths) {
      require(unlink(path.c_str()) == 0, "unlink " + path);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(directoryFlag(urls[i]), entries[i].answer)
          << entries[i].name << " (" << urls[i] << ")";
    }
  }
}

TEST(MacosBinding, NoFileUrlsWhenThePasteboardHoldsNone) {
  @autoreleasepool {
    for (const bool cleared : {true, false}) {
      SCOPED_TRACE(cleared ? "cleared" : "only a web URL and text");
      if (cleared) {
        [systemDragPasteboard() clearContents];
      } else {
        fillDragPasteboard(@[ webUrl(), nsString("text") ]);
      }
      const std::optional<std::vector<PasteboardObject>> reply =
          readFileUrls(dragPasteboard());
      EXPECT_TRUE(!reply || reply->empty());
      NSArray<NSPasteboardType>* own = systemDragPasteboard().types;
      std::vector<std::string> expected;
      for (NSPasteboardType type in own) expected.push_back(utf8(type));
      const std::optional<std::vector<std::string>> types =
          pasteboardTypes(dragPasteboard());
      if (own) {
        EXPECT_EQ(types, expected);
      } else {
        EXPECT_FALSE(types.has_value());
      }
    }
  }
}

TEST(MacosJson, OneMemberEventsAreExactBytes) {
  for (const std::string name : {"ready", "tick", "drag-end"}) {
    EXPECT_EQ(serializeJson({{"event", name}}),
              "{\"event\":\"" + name + "\"}");
  }
}

TEST(MacosJson, EmptyDragStartIsCompactInAnyMemberOrder) {
  std::vector<std::string> members = {
      "\"event\":\"drag-start\"", "\"folders\":0", "\"types\":[]"};
  std::set<std::string> orders;
  do {
    orders.insert("{" + members[0] + "," + members[1] + "," + members[2] + "}");
  } while (std::next_permutation(members.begin(), members.end()));
  const std::optional<std::string> json = serializeJson(dragStart({}, 0));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(orders.count(*json), 1u) << *json;
}

TEST(MacosJson, StringsKeepEveryCharacterAndControlsAreEscaped) {
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"quote \" backslash \\ solidus /", "quote \" backslash \\ solidus /"},
      {"line\nfeed\rreturn\ttab", "line\nfeed\rreturn\ttab"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"\x01\x1f\x7f", "\x01\x1f\x7f"},
      {"caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600"},
      // Foundation's own UTF-8 decoding would drop this leading U+FEFF.
      {"\uFEFFbyte-order mark first", "\uFEFFbyte-order mark first"},
      {"\u2028\u2029", "\u2028\u2029"},
      {"lone \xff byte", "lone \uFFFD byte"},
      {"lone \x80 continuation", "lone \uFFFD continuation"},
      {"", ""},
  };
  std::vector<std::string> types;
  std::vector<std::string> decoded;
  for (const Case& one : cases) {
    types.push_back(one.bytes);
    decoded.push_back(one.decoded);
  }
  const std::optional<std::string> json = serializeJson(dragStart(types, 2));
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(isCompactJson(*json)) << *json;
  const nlohmann::json parsed = parsedJson(*json);
  ASSERT_TRUE(parsed.is_object()) << *json;
  EXPECT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed.at("event"), "drag-start");
  EXPECT_EQ(parsed.at("types").get<std::vector<std::string>>(), decoded);
  EXPECT_TRUE(parsed.at("folders").is_number_integer());
  EXPECT_EQ(parsed.at("folders"), 2);
}

TEST(MacosJson, IntegersAreWrittenWithAllTheirDigits) {
  const std::int64_t values[] = {0,
                                 1,
                                 -1,
                                 std::int64_t{1} << 31,
                                 std::int64_t{1} << 32,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (const std::int64_t value : values) {
    const std::optional<std::string> json = serializeJson(dragStart({}, value));
    ASSERT_TRUE(json.has_value()) << value;
    const std::string key = "\"folders\":";
    const std::size_t at = json->find(key);
    ASSERT_NE(at, std::string::npos) << *json;
    const std::string rest = json->substr(at + key.size());
    EXPECT_EQ(rest.substr(0, rest.find_first_of(",}")), std::to_string(value))
        << *json;
  }
}

TEST(MacosJson, ALongTypeListIsOneCompactLine) {
  std::vector<std::string> types;
  for (int i = 0; i < 10000; ++i) {
    types.push_back("com.example.type-" + std::to_string(i));
  }
  const std::optional<std::string> json = serializeJson(dragStart(types, 0));
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(isCompactJson(*json));
  EXPECT_EQ(parsedJson(*json).at("types").get<std::vector<std::string>>(),
            types);
}

TEST(MacosOutput, WritesEveryByteOfALongLine) {
  std::string line(1 << 20, '\0');
  for (std::size_t i = 0; i < line.size(); ++i) {
    line[i] = static_cast<char>('a' + i % 26);
  }
  line.back() = '\n';
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&received, readEnd = fds[0]] {
    char buffer[65536];
    ssize_t count;
    while ((count = read(readEnd, buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  bool written = false;
  {
    StandardOutputRedirect redirect(fds[1]);
    close(fds[1]);  // fd 1 holds the pipe now; the reader ends at restore
    written = writeOutput(standardOutput(), line);
  }
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), line.size());
  EXPECT_TRUE(received == line);
}

TEST(MacosOutput, FailsWithoutASignalOnceTheReaderHasClosed) {
  ignoreSignal(SIGPIPE);
  struct sigaction disposition = {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &disposition), 0);
  EXPECT_TRUE(disposition.sa_handler == SIG_IGN);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  bool first = true;
  bool second = true;
  {
    StandardOutputRedirect redirect(fds[1]);
    close(fds[1]);
    first = writeOutput(standardOutput(), "{\"event\":\"tick\"}\n");
    second = writeOutput(standardOutput(), std::string(100000, 'x'));
  }
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
}

std::atomic<int> alarmsCaught{0};

void countAlarm(int) { alarmsCaught += 1; }

TEST(MacosSleep, SleepsTheWholeIntervalThroughSignals) {
  struct sigaction action = {};
  action.sa_handler = countAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: each alarm cuts a sleep short
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  itimerval every20ms = {};
  every20ms.it_interval.tv_usec = 20000;
  every20ms.it_value.tv_usec = 20000;
  alarmsCaught = 0;
  ASSERT_EQ(setitimer(ITIMER_REAL, &every20ms, nullptr), 0);

  const auto start = std::chrono::steady_clock::now();
  sleepForTimeInterval(0.3);
  const std::chrono::duration<double> slept =
      std::chrono::steady_clock::now() - start;

  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GT(alarmsCaught.load(), 0);
  EXPECT_GE(slept.count(), 0.3);
}

TEST(MacosExit, EndsTheProcessWithTheStatusGiven) {
  // A fresh process for each death, not a fork of one that has used AppKit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitProcess(0), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(exitProcess(3), testing::ExitedWithCode(3), "");
}

}  // namespace

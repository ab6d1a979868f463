// The macOS binding on the real AppKit and Foundation: the drag pasteboard
// as filled by another process (the pasteboard writer, a drag source of the
// tests' own), the directory query, the JSON text, standard output on pipes,
// sleeping and exiting. The drag pasteboard is the system's own, so CTest
// never runs two of these at once.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc/malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor.h"
#include "platform/platform.h"
#include "tests/macos/processes.h"

namespace {

using namespace macos_tests;

const std::string fileUrlType = "public.file-url";

// The pasteboard as this process sees it, through AppKit directly.
std::vector<std::string> ownTypes() {
  std::vector<std::string> types;
  @autoreleasepool {
    NSArray<NSPasteboardType>* reply =
        [NSPasteboard pasteboardWithName:NSPasteboardNameDrag].types;
    for (NSPasteboardType type in reply) {
      const char* bytes = type.UTF8String;
      types.push_back(bytes ? bytes : "");
    }
  }
  return types;
}

// Whether wanted stands in list in the same order, other entries between.
bool inOrder(const std::vector<std::string>& wanted,
             const std::vector<std::string>& list) {
  auto next = list.begin();
  for (const std::string& entry : wanted) {
    next = std::find(next, list.end(), entry);
    if (next == list.end()) return false;
    ++next;
  }
  return true;
}

std::vector<std::string> urlsOf(
    const std::optional<std::vector<PasteboardObject>>& objects) {
  std::vector<std::string> urls;
  if (!objects) return urls;
  for (const PasteboardObject& object : *objects) {
    EXPECT_TRUE(object.isUrl);
    urls.push_back(object.url);
  }
  return urls;
}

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
    EXPECT_EQ(
        changeCount(pasteboard),
        [NSPasteboard pasteboardWithName:NSPasteboardNameDrag].changeCount);
    // Nobody touches the mouse of the test machine.
    EXPECT_EQ(pressedMouseButtons(), 0u);
  }
}

TEST(MacosBinding, ChangeCountIsTheWritersOnEveryWriteAndHoldsWhileRead) {
  PasteboardWriter writer;
  Pasteboard* pasteboard = dragPasteboard();
  std::vector<std::int64_t> seen{changeCount(pasteboard)};
  for (int write = 0; write < 3; ++write) {
    SCOPED_TRACE("write " + std::to_string(write));
    const Written written =
        writer.write({textItem("write " + std::to_string(write))});
    const std::int64_t count = changeCount(pasteboard);
    EXPECT_EQ(count, written.changeCount);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), count), 0)
        << "count " << count << " seen before";
    pasteboardTypes(pasteboard);
    readFileUrls(pasteboard);
    EXPECT_EQ(changeCount(pasteboard), count);
    seen.push_back(count);
  }
  const std::int64_t cleared = writer.clear();
  EXPECT_EQ(changeCount(pasteboard), cleared);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), cleared), 0);
}

TEST(MacosBinding, TypesAreTheWritersInItsOrder) {
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  // Type identifiers may hold any character above U+007F; these take the
  // two-, three- and four-byte UTF-8 paths (the last a surrogate pair in
  // UTF-16).
  const Representations own = {
      {"com.example.drag-monitor.first", "payload"},
      {"com.example.drag-monitor.\u00fcml\u00e4ut", "payload"},
      {"com.example.drag-monitor.\u65e5\u672c", "payload"},
      {"com.example.drag-monitor.\U0001F4C1", "payload"},
  };
  const Representations promised = {
      {"com.example.drag-monitor.lazy-\u00e9", "lazy payload"},
      {"com.example.drag-monitor.lazy-plain", "lazy payload"},
  };
  PasteboardWriter writer;
  // A second item offering the first type again.
  const Written written =
      writer.write({typedItem(own), fileUrlItem(folder, true),
                    lazyItem(promised, true), typedItem({own[0]})});
  ASSERT_FALSE(written.types.empty());

  EXPECT_EQ(pasteboardTypes(dragPasteboard()), written.types);
  EXPECT_EQ(ownTypes(), written.types);
  std::vector<std::string> declared;
  for (const auto& [type, payload] : own) declared.push_back(type);
  for (const auto& [type, payload] : promised) declared.push_back(type);
  EXPECT_TRUE(inOrder(declared, written.types))
      << "the declared types are not all on the pasteboard in their order";
  // The types come from the pasteboard server; nothing was asked of the
  // provider.
  EXPECT_EQ(writer.askedFor(), std::vector<std::string>{});
}

TEST(MacosBinding, FileUrlsComeInItemOrderWithTheirDirectoryFlags) {
  enum class Kind { folder, file, linkToFolder, removed };
  enum class Form { path, reference, lazy };
  struct Entry {
    std::string name;
    Kind kind;
    Form form;
    DirectoryAnswer answer;
  };
  const std::vector<Entry> entries = {
      {"folder", Kind::folder, Form::path, DirectoryAnswer::directory},
      {"file.txt", Kind::file, Form::path, DirectoryAnswer::notDirectory},
      // Foundation answers for the link itself, not for its target.
      {"link to folder", Kind::linkToFolder, Form::path,
       DirectoryAnswer::notDirectory},
      // Removed after the drag began: the query fails.
      {"removed.txt", Kind::removed, Form::path, DirectoryAnswer::failed},
      {"Ordner mit Leerzeichen \u00e4\u00f6\u00fc \u65e5\u672c \U0001F4C1",
       Kind::folder, Form::path, DirectoryAnswer::directory},
      // Percent-escaped in the URL; '#' and '?' must not end its path.
      {"odd #name? 100%.txt", Kind::file, Form::path,
       DirectoryAnswer::notDirectory},
      // As Finder writes them: file:///.file/id=...
      {"referenced folder \u00e4", Kind::folder, Form::reference,
       DirectoryAnswer::directory},
      {"referenced file.txt", Kind::file, Form::reference,
       DirectoryAnswer::notDirectory},
      {"referenced removed.txt", Kind::removed, Form::reference,
       DirectoryAnswer::failed},
      // Provided by the writer only when asked.
      {"lazily given folder", Kind::folder, Form::lazy,
       DirectoryAnswer::directory},
  };
  TemporaryTree tree;
  const std::string target = tree.folder("link target");
  std::vector<nlohmann::json> items;
  std::vector<std::string> removedPaths;
  for (const Entry& entry : entries) {
    std::string path;
    switch (entry.kind) {
      case Kind::folder:
        path = tree.folder(entry.name);
        break;
      case Kind::file:
        path = tree.file(entry.name);
        break;
      case Kind::linkToFolder:
        path = tree.link(entry.name, target);
        break;
      case Kind::removed:
        path = tree.file(entry.name);
        removedPaths.push_back(path);
        break;
    }
    switch (entry.form) {
      case Form::path:
        items.push_back(fileUrlItem(path, entry.kind == Kind::folder));
        break;
      case Form::reference:
        items.push_back(referenceUrlItem(path));
        break;
      case Form::lazy:
        items.push_back(lazyItem({{fileUrlType, fileUrl(path, true)}}, true));
        break;
    }
    // Items without a file URL between them, to be left out.
    if (entry.kind == Kind::file) {
      items.push_back(webUrlItem("https://example.com/a"));
    } else if (entry.kind == Kind::folder) {
      items.push_back(textItem("a plain text item"));
    }
  }
  PasteboardWriter writer;
  const Written written = writer.write(items);
  ASSERT_EQ(written.urls.size(), entries.size());

  const std::vector<std::string> urls = urlsOf(readFileUrls(dragPasteboard()));
  ASSERT_EQ(urls, written.urls);
  EXPECT_EQ(writer.askedFor(1), std::vector<std::string>{fileUrlType})
      << "the lazy item's URL did not come from its provider";

  for (const std::string& path : removedPaths) {
    require(unlink(path.c_str()) == 0, "unlink " + path);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(directoryFlag(urls[i]), entries[i].answer)
        << entries[i].name << " (" << urls[i] << ")";
  }
}

TEST(MacosBinding, NoFileUrlsWhenThePasteboardHoldsNone) {
  PasteboardWriter writer;
  for (const bool cleared : {true, false}) {
    SCOPED_TRACE(cleared ? "cleared" : "only a web URL and text");
    std::vector<std::string> types;
    if (cleared) {
      writer.clear();
    } else {
      types =
          writer.write({webUrlItem("https://example.com/a"), textItem("text")})
              .types;
    }
    const std::optional<std::vector<PasteboardObject>> reply =
        readFileUrls(dragPasteboard());
    EXPECT_TRUE(!reply || reply->empty());
    const std::optional<std::vector<std::string>> read =
        pasteboardTypes(dragPasteboard());
    EXPECT_EQ(read.value_or(std::vector<std::string>{}), types);
  }
}

// A source that never provides its data: the reads of the drag-start end by
// their deadline, 1 s after the first began. Until the read given up on is
// done, the binding leaves the pasteboard alone: the change count stands and
// a further read answers nothing at once. Once that source is gone, the next
// drag's contents are read in full.
TEST(MacosBinding, AProviderThatNeverAnswersCostsAtMostTheDeadline) {
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  const Representations own = {{"com.example.drag-monitor.hung", "payload"}};
  auto hung = std::make_unique<PasteboardWriter>();
  const Written written =
      hung->write({typedItem(own),
                   lazyItem({{fileUrlType, fileUrl(folder, true)}}, false)});

  Pasteboard* pasteboard = dragPasteboard();
  ASSERT_EQ(changeCount(pasteboard), written.changeCount);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(pasteboardTypes(pasteboard), written.types);
  const std::optional<std::vector<PasteboardObject>> objects =
      readFileUrls(pasteboard);
  const std::chrono::duration<double> took = Clock::now() - start;
  std::cout << "the reads of a drag whose provider never answers took "
            << took.count() << " s" << std::endl;
  RecordProperty("unansweredReadSeconds", std::to_string(took.count()));
  EXPECT_FALSE(objects.has_value())
      << "read " << urlsOf(objects).size() << " URLs";
  EXPECT_EQ(hung->askedFor(1), std::vector<std::string>{fileUrlType})
      << "the provider was never asked, so nothing waited for it";
  // The promise is 1 s; far more would mean the read was not bounded.
  EXPECT_LT(took.count(), 5.0);

  // Another source writes while the request for the first one's data is
  // still unanswered.
  PasteboardWriter next;
  const Written nextWritten = next.write({fileUrlItem(folder, true)});
  const Clock::time_point wroteAt = Clock::now();
  bool seen = false;
  while (!seen && Clock::now() - wroteAt < std::chrono::seconds(2)) {
    seen = changeCount(pasteboard) == nextWritten.changeCount;
    if (!seen) {
      EXPECT_EQ(changeCount(pasteboard), written.changeCount);
      EXPECT_FALSE(pasteboardTypes(pasteboard).has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::cout << (seen ? "the unanswered request ended once another source "
                       "wrote"
                     : "the unanswered request outlived another source's "
                       "write by 2 s")
            << std::endl;
  // The first source goes away; then its request ends at the latest.
  hung.reset();
  const Clock::time_point ended = Clock::now();
  while (changeCount(pasteboard) != nextWritten.changeCount &&
         Clock::now() - ended < lineTimeout) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(changeCount(pasteboard), nextWritten.changeCount)
      << "the read given up on was still running " << lineTimeout.count()
      << " s after its source had gone";
  EXPECT_EQ(pasteboardTypes(pasteboard), nextWritten.types);
  EXPECT_EQ(urlsOf(readFileUrls(pasteboard)), nextWritten.urls);
  EXPECT_EQ(directoryFlag(nextWritten.urls.at(0)), DirectoryAnswer::directory);
}

// What the pasteboard server itself bounds: an unbounded read of a lazy item
// whose provider never answers, timed until the server gives up, or until
// the writer is ended after two minutes. Run by CI to print the figure
// (--gtest_also_run_disabled_tests); it takes as long as the server waits.
TEST(MacosBinding, DISABLED_ThePasteboardServersOwnWaitForAProvider) {
  constexpr std::chrono::seconds patience{120};
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  PasteboardWriter writer;
  writer.write({lazyItem({{fileUrlType, fileUrl(folder, true)}}, false)});

  std::atomic<bool> readDone{false};
  std::atomic<bool> writerEnded{false};
  std::thread watchdog([&] {
    const Clock::time_point end = Clock::now() + patience;
    while (!readDone && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!readDone) {
      writerEnded = true;
      writer.child.closeInput();
    }
  });
  const Clock::time_point start = Clock::now();
  NSUInteger count = 0;
  @autoreleasepool {
    NSArray* reply = [[NSPasteboard pasteboardWithName:NSPasteboardNameDrag]
        readObjectsForClasses:@[ [NSURL class] ]
                      options:@{
                        NSPasteboardURLReadingFileURLsOnlyKey : @YES
                      }];
    count = reply.count;
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  readDone = true;
  watchdog.join();
  std::cout << (writerEnded ? "the server still waited after "
                            : "the server gave up on the provider after ")
            << took.count() << " s; " << count << " URLs read" << std::endl;
  RecordProperty("serverWaitSeconds", std::to_string(took.count()));
  EXPECT_EQ(count, 0u);
}

// Whether descriptor fd is open on /dev/null.
bool isDevNull(int fd) {
  struct stat opened = {};
  struct stat null = {};
  return fstat(fd, &opened) == 0 && stat("/dev/null", &null) == 0 &&
         opened.st_dev == null.st_dev && opened.st_ino == null.st_ino;
}

// Standard error is on /dev/null once the output handle is taken, so no
// framework's warning reaches the parent. With descriptor 2 then on a pipe
// of the test's, the operations of a drag-start and its events (a read
// given up on among them) write nothing there themselves.
TEST(MacosBinding, StandardErrorIsSilencedAndNoOperationWritesThere) {
  standardOutput();
  EXPECT_TRUE(isDevNull(2)) << "standard error is not on /dev/null";

  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  PasteboardWriter writer;
  auto hung = std::make_unique<PasteboardWriter>();
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  ASSERT_EQ(fcntl(errors[0], F_SETFL, O_NONBLOCK), 0);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(errors[1], 2), 2);
  close(errors[1]);
  Pasteboard* pasteboard = dragPasteboard();
  pressedMouseButtons();
  const Written written = writer.write({fileUrlItem(folder, true)});
  changeCount(pasteboard);
  pasteboardTypes(pasteboard);
  for (const PasteboardObject& object :
       readFileUrls(pasteboard).value_or(std::vector<PasteboardObject>{})) {
    directoryFlag(object.url);
  }
  directoryFlag(fileUrl(tree.root + "/no such item", false));
  serializeJson(dragStart(written.types, 1));
  serializeJson({{"event", std::string("\xff ill-formed")}});
  hung->write({lazyItem({{fileUrlType, fileUrl(folder, true)}}, false)});
  pasteboardTypes(pasteboard);
  readFileUrls(pasteboard);
  changeCount(pasteboard);
  sleepForTimeInterval(0.025);
  hung.reset();  // the read given up on ends
  const Clock::time_point end = Clock::now() + lineTimeout;
  while (changeCount(pasteboard) == written.changeCount && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  dup2(saved, 2);
  close(saved);
  std::string onStandardError;
  char buffer[4096];
  ssize_t count;
  while ((count = read(errors[0], buffer, sizeof buffer)) > 0) {
    onStandardError.append(buffer, static_cast<std::size_t>(count));
  }
  close(errors[0]);
  EXPECT_EQ(onStandardError, "");
}

// Bytes in use by malloc in all zones, and the process's peak resident size
// (bytes on macOS).
std::size_t mallocBytesInUse() {
  malloc_statistics_t statistics = {};
  malloc_zone_statistics(nullptr, &statistics);
  return statistics.size_in_use;
}

std::int64_t peakResidentBytes() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 200 drag-starts as the monitor makes them (the press polled, the change
// count, the payload, the line), each of a source's fresh write with many
// types: what their calls autorelease is drained, on the reading threads and
// on this one, which runs no run loop and holds no pool of its own here.
TEST(MacosBinding, TwoHundredDragStartsLeaveMemoryWhereItWas) {
  TemporaryTree tree;
  const std::string folder = tree.folder("folder");
  Representations own;
  for (int i = 0; i < 40; ++i) {
    own.emplace_back("com.example.drag-monitor.type-" + std::to_string(i),
                     "payload");
  }
  PasteboardWriter writer;
  output = standardOutput();
  pasteboard = dragPasteboard();
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  StandardOutputRedirect redirect(null);
  close(null);
  std::size_t mallocAfterTen = 0;
  std::int64_t residentAfterTen = 0;
  std::vector<std::string> types;
  for (int drag = 1; drag <= 200; ++drag) {
    writer.write({typedItem(own), fileUrlItem(folder, true),
                  textItem("drag " + std::to_string(drag))});
    pressedMouseButtons();
    changeCount(pasteboard);
    EventObject event = {{"event", std::string("drag-start")}};
    addDragStartPayload(event);
    emit(event);
    if (drag == 1) types = std::get<std::vector<std::string>>(event[1].second);
    if (drag == 10) {
      mallocAfterTen = mallocBytesInUse();
      residentAfterTen = peakResidentBytes();
    }
  }
  const std::size_t mallocAfter = mallocBytesInUse();
  const std::int64_t residentAfter = peakResidentBytes();
  redirect.restore();
  constexpr std::int64_t allowance = 64 * 1024;
  EXPECT_GE(types.size(), own.size());
  std::cout << "after 10 and 200 drag-starts: malloc " << mallocAfterTen
            << " and " << mallocAfter << " bytes in use, peak resident "
            << residentAfterTen << " and " << residentAfter << " bytes"
            << std::endl;
  EXPECT_LE(static_cast<std::int64_t>(mallocAfter) -
                static_cast<std::int64_t>(mallocAfterTen),
            allowance);
  EXPECT_LE(residentAfter - residentAfterTen, allowance);
}

// macOS 15.4's pasteboard privacy asks for the general pasteboard only;
// Apple documents that every other pasteboard always allows access. A drag
// pasteboard that could ask, or deny, would cost the monitor its payloads.
TEST(MacosBinding, TheDragPasteboardNeitherAsksNorDenies) {
  if (@available(macOS 15.4, *)) {
    @autoreleasepool {
      const NSPasteboardAccessBehavior behavior =
          [NSPasteboard pasteboardWithName:NSPasteboardNameDrag].accessBehavior;
      std::cout << "the drag pasteboard's access behavior: "
                << static_cast<long>(behavior) << std::endl;
      EXPECT_NE(behavior, NSPasteboardAccessBehaviorAsk);
      EXPECT_NE(behavior, NSPasteboardAccessBehaviorAlwaysDeny);
    }
  } else {
    GTEST_SKIP() << "pasteboard privacy came with macOS 15.4";
  }
}

TEST(MacosJson, OneMemberEventsAreExactBytes) {
  for (const std::string name : {"ready", "tick", "drag-end"}) {
    EXPECT_EQ(serializeJson({{"event", name}}), "{\"event\":\"" + name + "\"}");
  }
}

TEST(MacosJson, ASolidusIsWrittenEscaped) {
  // Options 0 leave out NSJSONWritingWithoutEscapingSlashes.
  EXPECT_EQ(serializeJson({{"event", std::string("text/uri-list")}}),
            "{\"event\":\"text\\/uri-list\"}");
}

TEST(MacosJson, EmptyDragStartIsCompactInAnyMemberOrder) {
  std::vector<std::string> members = {"\"event\":\"drag-start\"",
                                      "\"folders\":0", "\"types\":[]"};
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
      {"caf\u00e9 \u65e5\u672c \U0001F600",
       "caf\u00e9 \u65e5\u672c \U0001F600"},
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

// Ends the process with status, an exit handler in place (which would end
// it with status 99 instead); with readGivenUpOn, while a read of the drag
// pasteboard given up on is still blocked inside AppKit on another thread.
[[noreturn]] void exitWith(int status, bool readGivenUpOn) {
  std::atexit([] { _exit(99); });
  // A source whose provider never answers, kept until the exit so that the
  // read stays blocked; it ends at the end of its input, once this process
  // has gone.
  std::optional<PasteboardWriter> hung;
  if (readGivenUpOn) {
    hung.emplace();
    hung->write({lazyItem({{fileUrlType, fileUrl("/", true)}}, false)});
    pasteboardTypes(dragPasteboard());
    readFileUrls(dragPasteboard());
    hung->askedFor(1);
  }
  exitProcess(status);
}

// The status given, and no exit handler or static destructor run: they
// could crash or hang the way out while a read given up on is blocked
// inside AppKit, and nothing is left to flush.
TEST(MacosExit, EndsTheProcessWithTheStatusGivenAndNothingElse) {
  // A fresh process for each death, not a fork of one that has used AppKit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int status;
    bool readGivenUpOn;
  };
  for (const Case& one : {Case{0, false}, Case{3, false}, Case{0, true}}) {
    SCOPED_TRACE(
        std::to_string(one.status) +
        (one.readGivenUpOn ? " while a read given up on is blocked" : ""));
    EXPECT_EXIT(exitWith(one.status, one.readGivenUpOn),
                testing::ExitedWithCode(one.status), "");
  }
}

}  // namespace

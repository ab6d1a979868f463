// A drag source for the macOS tests, in a process of its own: it fills the
// system's drag pasteboard as a dragging application does, on commands read
// from standard input, one JSON object a line, and answers each with one
// JSON line on standard output:
//   {"write":[item, ...]}  replaces the contents with one pasteboard item
//                          per entry (see processes.h) and answers
//                          {"reply":"write","changeCount":N,"types":[...],
//                          "urls":[...]}: the pasteboard as it sees it and
//                          the file URLs it wrote, in item order
//   {"clear":true}         empties it: {"reply":"clear","changeCount":N}
// A command it cannot carry out is answered {"reply":"error","error":"..."}.
// Between commands it runs its run loop, so the providers of lazy items are
// asked for their data from here; each says {"asked":"type"} before it
// answers (after the delay its item names, if any), or, when it never
// answers, before it blocks until the end of the input. The process exits at
// the end of its input.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

void say(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t count = write(1, line.data() + done, line.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) _exit(1);
    done += static_cast<std::size_t>(count);
  }
}

// Blocks until the end of the input, then ends the process: a source that
// hangs while it is asked for data.
[[noreturn]] void holdUntilInputEnds() {
  char buffer[256];
  for (;;) {
    const ssize_t count = read(0, buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EINTR)) _exit(0);
  }
}

NSString* nsString(const std::string& text) {
  NSString* string = [NSString stringWithUTF8String:text.c_str()];
  if (!string) throw std::runtime_error("not UTF-8: " + text);
  return string;
}

std::string utf8(NSString* text) {
  const char* bytes = text.UTF8String;
  return bytes ? std::string(bytes) : std::string();
}

using Representations = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The provider of one lazy item.
@interface LazyProvider : NSObject <NSPasteboardItemDataProvider>
- (instancetype)initWithRepresentations:(Representations)representations
                                answers:(bool)answers
                                  delay:(double)seconds;
@end

@implementation LazyProvider {
  std::map<std::string, std::string> _payloads;
  bool _answers;
  double _delay;
}

- (instancetype)initWithRepresentations:(Representations)representations
                                answers:(bool)answers
                                  delay:(double)seconds {
  self = [super init];
  if (self) {
    _payloads.insert(representations.begin(), representations.end());
    _answers = answers;
    _delay = seconds;
  }
  return self;
}

- (void)pasteboard:(NSPasteboard*)pasteboard
                  item:(NSPasteboardItem*)item
    provideDataForType:(NSPasteboardType)type {
  (void)pasteboard;
  const std::string name = utf8(type);
  say({{"asked", name}});
  if (!_answers) holdUntilInputEnds();
  // A busy source: it answers, late.
  if (_delay > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(_delay));
  }
  const auto payload = _payloads.find(name);
  if (payload != _payloads.end()) {
    [item setString:nsString(payload->second) forType:type];
  }
}

@end

namespace {

NSPasteboard* dragPasteboard() {
  return [NSPasteboard pasteboardWithName:NSPasteboardNameDrag];
}

// The providers of the items written last; the pasteboard may ask them
// until the next write.
NSMutableArray<LazyProvider*>* providers = nil;

// One pasteboard item for entry; the file URL it carries, if any, goes to
// urls.
id<NSPasteboardWriting> makeItem(const nlohmann::json& entry,
                                 std::vector<std::string>& urls) {
  if (entry.contains("fileUrl")) {
    NSURL* url =
        [NSURL fileURLWithPath:nsString(entry.at("fileUrl").get<std::string>())
                   isDirectory:entry.value("directory", false)];
    urls.push_back(utf8(url.absoluteString));
    return url;
  }
  if (entry.contains("referenceUrl")) {
    const std::string path = entry.at("referenceUrl").get<std::string>();
    NSURL* reference = [[NSURL fileURLWithPath:nsString(path)
                                   isDirectory:NO] fileReferenceURL];
    NSString* text = reference.absoluteString;
    if (!text) throw std::runtime_error("no file reference URL: " + path);
    NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
    if (![item setString:text forType:NSPasteboardTypeFileURL]) {
      throw std::runtime_error("setString:forType: refused " + path);
    }
    urls.push_back(utf8(text));
    return item;
  }
  if (entry.contains("webUrl")) {
    const std::string text = entry.at("webUrl").get<std::string>();
    NSURL* url = [NSURL URLWithString:nsString(text)];
    if (!url) throw std::runtime_error("not a URL: " + text);
    return url;
  }
  if (entry.contains("text")) {
    return nsString(entry.at("text").get<std::string>());
  }
  if (entry.contains("strings")) {
    NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
    for (const auto& [type, payload] :
         entry.at("strings").get<Representations>()) {
      if (![item setString:nsString(payload) forType:nsString(type)]) {
        throw std::runtime_error("setString:forType: refused " + type);
      }
    }
    return item;
  }
  if (entry.contains("lazy")) {
    const Representations representations =
        entry.at("lazy").get<Representations>();
    NSMutableArray<NSPasteboardType>* types =
        [NSMutableArray arrayWithCapacity:representations.size()];
    for (const auto& [type, payload] : representations) {
      [types addObject:nsString(type)];
      if (type == utf8(NSPasteboardTypeFileURL)) urls.push_back(payload);
    }
    LazyProvider* provider = [[LazyProvider alloc]
        initWithRepresentations:representations
                        answers:entry.value("answers", true)
                          delay:entry.value("delay", 0.0)];
    NSPasteboardItem* item = [[NSPasteboardItem alloc] init];
    if (![item setDataProvider:provider forTypes:types]) {
      throw std::runtime_error("setDataProvider:forTypes: refused");
    }
    [providers addObject:provider];
    return item;
  }
  throw std::runtime_error("unknown item " + entry.dump());
}

nlohmann::json carryOut(const nlohmann::json& command) {
  NSPasteboard* board = dragPasteboard();
  if (command.contains("clear")) {
    [board clearContents];
    return {{"reply", "clear"}, {"changeCount", board.changeCount}};
  }
  if (!command.contains("write")) {
    throw std::runtime_error("unknown command " + command.dump());
  }
  providers = [NSMutableArray arrayWithCapacity:0];
  NSMutableArray* items = [NSMutableArray arrayWithCapacity:0];
  std::vector<std::string> urls;
  for (const nlohmann::json& entry : command.at("write")) {
    [items addObject:makeItem(entry, urls)];
  }
  [board clearContents];
  if (![board writeObjects:items]) {
    throw std::runtime_error("writeObjects: refused the items");
  }
  std::vector<std::string> types;
  for (NSPasteboardType type in board.types) types.push_back(utf8(type));
  return {{"reply", "write"},
          {"changeCount", board.changeCount},
          {"types", types},
          {"urls", urls}};
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::string pending;
  for (;;) {
    @autoreleasepool {
      // Serves the pasteboard's requests for lazy data meanwhile.
      [NSRunLoop.currentRunLoop
             runMode:NSDefaultRunLoopMode
          beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
    }
    pollfd input = {0, POLLIN, 0};
    if (poll(&input, 1, 10) <= 0) continue;
    char buffer[4096];
    const ssize_t count = read(0, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      @autoreleasepool {
        try {
          say(carryOut(nlohmann::json::parse(line)));
        } catch (const std::exception& failure) {
          say({{"reply", "error"}, {"error", failure.what()}});
        }
      }
    }
  }
}

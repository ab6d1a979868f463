// The desktop services on macOS: AppKit for the mouse buttons and the drag
// pasteboard, CoreGraphics for the button's event counts, Foundation for
// sleeping, standard output, JSON and the file system. Each operation that
// touches Objective-C objects drains its own @autoreleasepool (no run loop
// runs). Why each drag-start read runs on a thread of its own, how a press
// shorter than one poll is seen, and why standard error goes to /dev/null:
// doc/macos.md.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/macos/bounded_read.h"
#include "platform/platform.h"
#include "platform/read_deadline.h"
#include "platform/utf8.h"

// Both handles keep a strong reference for the life of the process.
struct Output {
  NSFileHandle* fileHandle;
};

struct Pasteboard {
  NSPasteboard* pasteboard;
};

namespace {

void appendUtf8(std::string& bytes, char32_t code) {
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// text as UTF-8, converted one UTF-16 unit at a time: a surrogate pair
// becomes one four-byte sequence and an unpaired surrogate U+FFFD, so every
// string has a well-formed UTF-8 form and no other character is altered.
// Empty for nil.
std::string utf8String(NSString* text) {
  std::vector<unichar> units(text.length);
  if (units.empty()) return {};
  [text getCharacters:units.data() range:NSMakeRange(0, units.size())];
  std::string bytes;
  bytes.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t code = units[i];
    if (isHighSurrogate(code) && i + 1 < units.size() &&
        isLowSurrogate(units[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (isHighSurrogate(code) || isLowSurrogate(code)) {
      code = 0xFFFD;
    }
    appendUtf8(bytes, code);
  }
  return bytes;
}

// The UTF-16 units of UTF-8 bytes, each ill-formed stretch first replaced
// by U+FFFD. Decoded here rather than by Foundation, whose UTF-8 decoding
// drops a leading U+FEFF.
std::vector<unichar> utf16Units(std::string_view bytes) {
  const std::string text = repairUtf8(bytes);
  std::vector<unichar> units;
  units.reserve(text.size() + 1);  // so data() is never null, even for ""
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (int k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    if (code < 0x10000) {
      units.push_back(static_cast<unichar>(code));
    } else {
      units.push_back(static_cast<unichar>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(
          static_cast<unichar>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    }
  }
  return units;
}

NSString* makeString(std::string_view bytes) {
  const std::vector<unichar> units = utf16Units(bytes);
  return [[NSString alloc] initWithCharacters:units.data() length:units.size()];
}

// The JSON-ready Foundation form of value: NSString, NSArray of NSString or
// NSNumber.
id makeValue(const EventValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return makeString(*text);
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return [NSNumber numberWithLongLong:*number];
  }
  const auto& texts = std::get<std::vector<std::string>>(value);
  NSMutableArray<NSString*>* list =
      [NSMutableArray arrayWithCapacity:texts.size()];
  for (const std::string& text : texts) [list addObject:makeString(text)];
  return list;
}

using Clock = std::chrono::steady_clock;

// How often a read's wait looks at the primary button.
constexpr std::chrono::milliseconds releaseCheckInterval{10};

// The contract's handles: made once, held for the life of the process.
struct Handles {
  Output* output = nullptr;
  Pasteboard* pasteboard = nullptr;
};
Handles handles;

// Who may touch the pasteboard. For the life of the process: a read given
// up on may run past its drag-start and any number of polls after it, and
// until it ends nothing else touches the pasteboard.
struct PasteboardAccess {
  ReadLane reads;
  // The change count read last; it stands while a read given up on runs.
  std::int64_t lastChangeCount = 0;
};
PasteboardAccess pasteboardAccess;

// The drag-start's one deadline: lives for one poll.
ReadDeadline<Clock::time_point> readDeadline;

// The primary button as the polls have reported it; each poll compares
// with the one before, for the life of the process.
struct PrimaryButtonReports {
  bool countsTaken = false;     // the counts below are those of a poll
  std::uint32_t downCount = 0;  // left-button presses counted at the last poll
  std::uint32_t upCount = 0;    // left-button releases counted then
  bool reportedDown = false;    // what the last poll reported
  // A press seen only by its count, after a release that this poll reports:
  // the next poll reports it held.
  bool pressOwed = false;
  // The change count at the last poll that reported the button down.
  std::int64_t changeCountAtLastPoll = 0;
  // This poll reports a release that a new press has followed: changeCount
  // answers changeCountAtLastPoll, so what the new press's source wrote
  // still counts for the new press.
  bool holdChangeCount = false;
  // The change count this poll read, when it reports the button held:
  // changeCount answers it until the poll's sleep. A second read in the
  // same poll would cost another round trip to the pasteboard server and
  // could find only a write that the next poll finds anyway, as the press
  // counters keep the press seen until then.
  std::optional<std::int64_t> changeCountThisPoll;
};
PrimaryButtonReports primaryButton;

// The count of left-button events of type in the login session's state.
std::uint32_t leftButtonCount(CGEventType type) {
  return CGEventSourceCounterForEventType(
      kCGEventSourceStateCombinedSessionState, type);
}

// The pasteboard's change count now, or the last one read while a read given
// up on may still be inside the pasteboard.
std::int64_t currentChangeCount(Pasteboard* pasteboard) {
  if (pasteboardAccess.reads.running) return pasteboardAccess.lastChangeCount;
  @autoreleasepool {
    pasteboardAccess.lastChangeCount = pasteboard->pasteboard.changeCount;
  }
  return pasteboardAccess.lastChangeCount;
}

// When a drag-start's read must end because the press is over: 0.1 s after
// the first look that finds the primary button up, or released since the
// last poll. Nothing while a poll has not reported it held (a read outside
// a press has its deadline alone). Asked at once and then about every 10 ms.
auto endOnRelease() {
  return [releasedAt = std::optional<Clock::time_point>()]() mutable
         -> std::optional<Clock::time_point> {
    if (!primaryButton.reportedDown) return std::nullopt;
    if (!releasedAt &&
        (!CGEventSourceButtonState(kCGEventSourceStateCombinedSessionState,
                                   kCGMouseButtonLeft) ||
         leftButtonCount(kCGEventLeftMouseUp) != primaryButton.upCount)) {
      releasedAt = Clock::now();
    }
    if (!releasedAt) return std::nullopt;
    return *releasedAt + readTimeAfterRelease;
  };
}

// body on a new thread of Foundation's (which keeps Cocoa in its
// multithreaded mode); false when none could be made.
bool startThread(std::function<void()> body) {
  try {
    @autoreleasepool {
      [NSThread detachNewThreadWithBlock:^{
        @autoreleasepool {
          body();
        }
      }];
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The result of read(), made inside its own autorelease pool on a thread of
// its own, waited for until deadline or until the press is over (see
// platform/macos/bounded_read.h).
template <typename Result, typename Read>
std::optional<Result> readPasteboardBefore(Clock::time_point deadline,
                                           Read read) {
  return readBefore<Result>(
      pasteboardAccess.reads, deadline,
      [read]() -> std::optional<Result> {
        @autoreleasepool {
          return read();
        }
      },
      startThread, endOnRelease(), releaseCheckInterval);
}

// Points descriptor 2 at /dev/null (left as it is if that cannot be opened).
void silenceStandardError() {
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
}

}  // namespace

void ignoreSignal(int signalNumber) { std::signal(signalNumber, SIG_IGN); }

// The handles are made once and never freed: they live as long as the
// process.
Output* standardOutput() {
  if (!handles.output) {
    silenceStandardError();
    @autoreleasepool {
      handles.output = new Output{[NSFileHandle fileHandleWithStandardOutput]};
    }
  }
  return handles.output;
}

Pasteboard* dragPasteboard() {
  if (!handles.pasteboard) {
    @autoreleasepool {
      handles.pasteboard = new Pasteboard{
          [NSPasteboard pasteboardWithName:NSPasteboardNameDrag]};
    }
  }
  return handles.pasteboard;
}

std::int64_t changeCount(Pasteboard* pasteboard) {
  if (primaryButton.holdChangeCount) return primaryButton.changeCountAtLastPoll;
  if (primaryButton.changeCountThisPoll) {
    return *primaryButton.changeCountThisPoll;
  }
  return currentChangeCount(pasteboard);
}

// The live mask, with bit 0 as the left-button counts say it must be seen:
// - up at the last poll, pressed since (and perhaps released already): held;
// - held at the last poll, released since: up, even when a new press holds
//   it now; that press is reported at the next poll, held.
// So the core sees every press that began between two polls, and a release
// and new press between two polls as two presses.
std::uint64_t pressedMouseButtons() {
  std::uint64_t live = 0;
  @autoreleasepool {
    live = NSEvent.pressedMouseButtons;
  }
  const bool liveDown = (live & 1u) != 0;
  const std::uint32_t downs = leftButtonCount(kCGEventLeftMouseDown);
  const std::uint32_t ups = leftButtonCount(kCGEventLeftMouseUp);
  PrimaryButtonReports& button = primaryButton;
  const bool pressedSince = button.countsTaken && downs != button.downCount;
  const bool releasedSince = button.countsTaken && ups != button.upCount;
  button.countsTaken = true;
  button.downCount = downs;
  button.upCount = ups;
  button.holdChangeCount = false;
  button.changeCountThisPoll.reset();
  bool down = liveDown;
  if (button.pressOwed) {
    down = true;
    button.pressOwed = false;
  } else if (!button.reportedDown) {
    down = liveDown || pressedSince;
  } else if (releasedSince) {
    down = false;
    if (liveDown || pressedSince) {
      button.holdChangeCount = true;
      button.pressOwed = !liveDown;
    }
  }
  // Taken only on polls that report the button held, for the rest of this
  // poll and for the next one.
  if (down) {
    button.changeCountAtLastPoll = currentChangeCount(dragPasteboard());
    button.changeCountThisPoll = button.changeCountAtLastPoll;
  }
  button.reportedDown = down;
  return (live & ~std::uint64_t{1}) | (down ? 1u : 0u);
}

void sleepForTimeInterval(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  @autoreleasepool {
    // A signal may cut the sleep short; then sleep for what is left.
    for (double left = seconds; left > 0;
         left = std::chrono::duration<double>(end - Clock::now()).count()) {
      [NSThread sleepForTimeInterval:left];
    }
  }
  // The poll ends here: a deadline that no readFileUrls took goes with it,
  // and so does the change count it read.
  readDeadline.armed.reset();
  primaryButton.changeCountThisPoll.reset();
}

std::optional<std::vector<std::string>> pasteboardTypes(
    Pasteboard* pasteboard) {
  const Clock::time_point deadline =
      armReadDeadline(readDeadline, Clock::now(), dragStartReadLimit);
  NSPasteboard* board = pasteboard->pasteboard;
  return readPasteboardBefore<std::vector<std::string>>(
      deadline, [board]() -> std::optional<std::vector<std::string>> {
        NSArray<NSPasteboardType>* reply = board.types;
        if (!reply) return std::nullopt;
        std::vector<std::string> types;
        types.reserve(reply.count);
        for (NSPasteboardType type in reply) types.push_back(utf8String(type));
        return types;
      });
}

std::optional<std::vector<PasteboardObject>> readFileUrls(
    Pasteboard* pasteboard) {
  const Clock::time_point deadline =
      takeReadDeadline(readDeadline, Clock::now(), dragStartReadLimit);
  NSPasteboard* board = pasteboard->pasteboard;
  return readPasteboardBefore<std::vector<PasteboardObject>>(
      deadline, [board]() -> std::optional<std::vector<PasteboardObject>> {
        NSArray* reply =
            [board readObjectsForClasses:@[ [NSURL class] ]
                                 options:@{
                                   NSPasteboardURLReadingFileURLsOnlyKey : @YES
                                 }];
        if (!reply) return std::nullopt;
        std::vector<PasteboardObject> objects;
        objects.reserve(reply.count);
        for (id object in reply) {
          PasteboardObject entry;
          if ([object isKindOfClass:[NSURL class]]) {
            NSURL* url = object;
            entry.isUrl = true;
            entry.url = utf8String(url.absoluteString);
          }
          objects.push_back(std::move(entry));
        }
        return objects;
      });
}

DirectoryAnswer directoryFlag(const std::string& url) {
  @autoreleasepool {
    // A fresh NSURL each time, so no resource value cached by an earlier
    // query is reused.
    NSURL* item = [NSURL URLWithString:makeString(url)];
    if (!item) return DirectoryAnswer::failed;
    NSError* error = nil;
    NSDictionary<NSURLResourceKey, id>* values =
        [item resourceValuesForKeys:@[ NSURLIsDirectoryKey ] error:&error];
    if (!values) return DirectoryAnswer::failed;
    id flag = [values objectForKey:NSURLIsDirectoryKey];
    if (![flag isKindOfClass:[NSNumber class]])
      return DirectoryAnswer::flagAbsent;
    return [flag boolValue] ? DirectoryAnswer::directory
                            : DirectoryAnswer::notDirectory;
  }
}

std::optional<std::string> serializeJson(const EventObject& event) {
  std::optional<std::string> json;
  @autoreleasepool {
    NSMutableDictionary<NSString*, id>* object =
        [NSMutableDictionary dictionaryWithCapacity:event.size()];
    for (const auto& [key, value] : event) {
      [object setObject:makeValue(value) forKey:makeString(key)];
    }
    // The serializer raises an exception, rather than failing, on an object
    // it cannot write; ask first so that case is a failure too.
    if (![NSJSONSerialization isValidJSONObject:object]) return std::nullopt;
    NSError* error = nil;
    NSData* data = [NSJSONSerialization dataWithJSONObject:object
                                                   options:0
                                                     error:&error];
    if (data) json.emplace(static_cast<const char*>(data.bytes), data.length);
  }
  return json;
}

bool writeOutput(Output* output, const std::string& bytes) {
  @autoreleasepool {
    NSData* data = [NSData dataWithBytes:bytes.data() length:bytes.size()];
    NSError* error = nil;
    return [output->fileHandle writeData:data error:&error];
  }
}

// Every line is written straight to descriptor 1 (writeOutput buffers
// nothing), so nothing is lost without exit handlers; and running them,
// with the static destructors of the frameworks, while a read given up on
// is still blocked inside AppKit on another thread could crash or hang on
// the way out.
void exitProcess(int status) { _exit(status); }

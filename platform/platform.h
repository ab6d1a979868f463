// The desktop services the monitor core calls, as free functions.
//
// Exactly one binding defines all of them; the build picks it at link time:
// platform/x11/*.cpp + platform/linux/posix.cpp on Linux,
// platform/macos/macos.mm on macOS, tests/scripted_platform.cpp in the core's
// tests. Every call comes from the process's one thread. The operations are
// listed in order of first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// One value of an event: a string, a list of strings or a signed integer.
using EventValue =
    std::variant<std::string, std::vector<std::string>, std::int64_t>;

// An event as (key, value) entries in insertion order; keys are unique.
// Every event holds the key "event".
using EventObject = std::vector<std::pair<std::string, EventValue>>;

// Opaque handles, defined by each binding. Taken once at start-up and held
// until the process ends; never released.
struct Output;      // standard output
struct Pasteboard;  // the system-wide drag pasteboard

// One object of the file-URL reading of the drag pasteboard.
struct PasteboardObject {
  // False when the object is not a URL at all.
  bool isUrl = false;
  // The URL in the form the binding's directoryFlag takes (X11: the decoded
  // local path; macOS: the URL's absolute string). Empty when !isUrl.
  std::string url;
};

// The answer of a directory query.
enum class DirectoryAnswer {
  failed,        // the query itself failed (no such item, no access, ...)
  flagAbsent,    // the query succeeded but did not report the flag
  notDirectory,  // the flag is false
  directory,     // the flag is true
};

// 1. Sets the disposition of signalNumber (the core passes SIGPIPE) to
// "ignore". Afterwards a write to a pipe whose reader has gone fails with an
// error instead of ending the process. Nothing is reported.
void ignoreSignal(int signalNumber);

// 2. Returns the handle that writes to the process's standard output. Never
// null. Points standard error at /dev/null, so that nothing a library writes
// there reaches the parent.
Output* standardOutput();

// 3. Returns the system-wide drag pasteboard, the one a dragging application
// fills when a drag begins. Never null, even when the desktop is not (yet)
// reachable: the binding then answers the queries below as "nothing there".
// When no desktop is named at all (X11: DISPLAY unset, empty or not a
// display name), it ends the process with status 69 (EX_UNAVAILABLE) instead,
// having written nothing. When the desktop refuses the monitor before it has
// ever accepted it (X11: the server refuses the connection, as for a missing
// or wrong authorization cookie), the binding ends the process with status 77
// (EX_NOPERM), here or at the first attempt that reaches the server; a
// refusal after an accepted connection is retried like a server that is gone.
Pasteboard* dragPasteboard();

// 4. Returns the pasteboard's change count. It stays the same while the
// contents are untouched and changes each time they are replaced, as when a
// drag begins. Only compared for equality. Never fails. It answers for the
// state of the primary button that this poll's pressedMouseButtons reports
// (called before it, it takes the poll's look at the buttons, and both
// answer for that one state): when that state had already ended before the
// poll (a press released, or a release followed by a new press), the count
// as it was at its end, or at least one that tells the contents written in
// it from those of the state after it; else the count now.
std::int64_t changeCount(Pasteboard* pasteboard);

// 5. Returns the mask of the mouse buttons, system-wide: bit 0 primary, bit
// 1 secondary, bit 2 middle. 0 when the desktop cannot be reached. Never
// fails. Bit 0 is the primary button's next state since the last poll, one
// state a poll, in order: every press since the last poll is reported held
// once, even when it was released before this call (and its release then
// reported at the next poll), and a release followed by a new press between
// two polls is reported up, then held. A binding that knows the count at a
// press's end reports a press already reported held once more, held, when
// the count moved before its release (X11), and may leave out a press during
// which the count did not move (a click that changed nothing). The primary
// button is the one the user of the system's pointer sees: after the
// device's own button map and the system's. Bits 1 and 2 are the buttons
// held at the call, or as last known. (The GNOME Shell binding reports the
// state the shell shows at the call: a press between two polls may be
// missed there.)
std::uint64_t pressedMouseButtons();

// 6. Blocks the calling thread for the given number of seconds (one of the
// core's intervals, platform/poll_intervals.h), the whole interval even when
// a signal interrupts the sleep. The binding may take in what the desktop
// sends meanwhile (X11 handles its events as they arrive), so that the
// queries of the next poll find them. Every poll makes this call exactly
// once, at its end, while it may skip the others: the bindings end a poll's
// state here. X11 ends it early at most once per press: when a drag source
// takes the selection while the primary button is held, it starts that
// drag's reads and returns, so that the next poll reports the drag at once.
void sleepForTimeInterval(double seconds);

// 7. Returns the pasteboard's type identifiers, in the pasteboard's order,
// duplicates kept. std::nullopt when there is no answer at all. Arms the
// drag-start's one read deadline (platform/read_deadline.h) for the
// readFileUrls that follows it in the same poll.
std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard* pasteboard);

// 8. Reads the pasteboard's objects of the URL class with the file-URLs-only
// reading option set: the file URLs in item order, items without a file URL
// left out. std::nullopt when there is no answer at all. After
// pasteboardTypes in the same poll it ends by the deadline that one armed,
// with what is left of it; called alone, by a deadline of its own.
std::optional<std::vector<PasteboardObject>> readFileUrls(
    Pasteboard* pasteboard);

// 9. Queries the file-system item that url (from readFileUrls) names for its
// directory flag. Synchronous; may be slow on a slow volume.
DirectoryAnswer directoryFlag(const std::string& url);

// 10. Returns the UTF-8 bytes of the compact JSON text of event: no
// whitespace between tokens and no line feed anywhere. std::nullopt when the
// event cannot be serialized; there is no further error report.
std::optional<std::string> serializeJson(const EventObject& event);

// 11. Writes all of bytes to output in one call of this operation, without
// buffering them in the process. Returns true when every byte was written,
// false on a failure (some bytes may have been written before it).
bool writeOutput(Output* output, const std::string& bytes);

// 12. Ends the process with status; does not return.
[[noreturn]] void exitProcess(int status);

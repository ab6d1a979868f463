// The contract's entry points (platform/platform.h) for X11: the drag
// pasteboard is the XDND selection, read through the files of this folder.
// A poll is the calls between two sleeps; a drag-start's read, its one
// deadline and its one owner are described in doc/linux-x11.md.
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gnome/hand_over.h"
#include "platform/linux/uri_list.h"
#include "platform/platform.h"
#include "platform/read_deadline.h"
#include "platform/x11/x11.h"

struct Pasteboard {};

using namespace x11;

namespace {

constexpr double conversionTimeLimit =
    std::chrono::duration<double>(dragStartReadLimit).count();
constexpr double releaseGrace =
    std::chrono::duration<double>(readTimeAfterRelease).count();
// Requests for one target per drag-start, when the owner refuses them.
constexpr std::size_t targetsAttemptLimit = 3;
constexpr std::size_t uriListAttemptLimit = 32;
// Reads of a drag-start's owner, when other windows take the selection
// while it is read.
constexpr std::size_t ownerReadLimit = 3;

// The drag-start's conversions started by the sleep the moment the source
// takes the drag, for the poll after it: they begin in one poll's sleep and
// are taken by the next poll's read, so they are not the poll's.
struct EarlyRead {
  // No drag-start read since a poll last reported the primary button up:
  // one early read per press, however often the selection changes hands.
  bool allowed = true;
  bool wanted = false;   // a new ownership came while the button was held
  bool started = false;  // its conversions are in flight for the next poll
};
EarlyRead earlyRead;

void takeSample() {
  // A caller that polls without sleeping looks again.
  if (thisPoll.sampled) readSocketAgain();
  thisPoll.sampled = true;
  thisPoll.sampleReported = false;
  thisPoll.sample = {};
  dropConnectionIfBroken();
  if (!connectionUsable() && !reconnectIfDue()) return;
  thisPoll.sample = pollButtons();
}

double armConversionDeadline() {
  const double deadline = armReadDeadline(
      thisPoll.readDeadline, monotonicSeconds(), conversionTimeLimit);
  cutWaitsOnRelease(releaseGrace, primaryReleaseQueued());
  return deadline;
}

double takeConversionDeadline() {
  if (!thisPoll.readDeadline.armed)
    cutWaitsOnRelease(releaseGrace, primaryReleaseQueued());
  return takeReadDeadline(thisPoll.readDeadline, monotonicSeconds(),
                          conversionTimeLimit);
}

// The list of file URLs, as readFileUrls() takes it: 8-bit text of at most
// uriListLineLimit lines, a last line without a line feed included (its
// bytes were bounded as it came).
bool usableUriList(const Conversion& uris) {
  return uris.answer == Answer::data && uris.format == 8 &&
         uriListLineCount(uris.data) <= uriListLineLimit;
}

// A refused text/uri-list is asked for again only when the types may hold
// it.
Conversion convertUriList(bool mayBeOffered, double deadline) {
  return convertSelection(display.atoms[uriListAtom], uriListSizeLimit,
                          mayBeOffered ? uriListAttemptLimit : 1, deadline);
}

// What one read of the owner gave: its types, and its text/uri-list.
struct DragReading {
  std::optional<std::vector<std::string>> types;
  Conversion uris;
};

// Ends early, with nothing read of the files, when another window takes the
// selection after the types were read.
DragReading readOwner(double deadline) {
  const std::uint64_t owner = ownerships.ownerChanges;
  DragReading reading;
  std::optional<std::vector<xcb_atom_t>> typeAtoms;
  const Conversion targets =
      convertSelection(display.atoms[targetsAtom], atomListSizeLimit,
                       targetsAttemptLimit, deadline);
  if (targets.answer == Answer::data) {
    typeAtoms = dataTargets(targets);
  } else if (targets.answer == Answer::refused) {
    typeAtoms = ownerTypeList(deadline);
    if (!typeAtoms && connectionUsable()) {
      // A source that names its types nowhere readable: text/uri-list when
      // it served a usable list, else none. A lower bound of what it
      // offers, never its full list.
      reading.uris = convertUriList(true, deadline);
      reading.types.emplace();
      if (usableUriList(reading.uris))
        reading.types->push_back(atomNames[uriListAtom]);
      return reading;
    }
    // A list named for this drag but not readable: no answer.
    if (typeAtoms && typeAtoms->empty()) typeAtoms.reset();
  }
  if (!connectionUsable()) return reading;
  bool uriListMayBeOffered = true;
  if (typeAtoms) {
    if (!typeAtoms->empty()) {
      uriListMayBeOffered =
          std::find(typeAtoms->begin(), typeAtoms->end(),
                    display.atoms[uriListAtom]) != typeAtoms->end();
    }
    reading.types = atomNamesOf(*typeAtoms, deadline);
  }
  if (!connectionUsable() || ownerships.ownerChanges != owner) return reading;
  reading.uris = convertUriList(uriListMayBeOffered, deadline);
  return reading;
}

// Memory ran out in the middle of a transfer: what the connection holds of
// it (replies still to come, the owner writing to the requestor window) is
// dropped with the connection, and a new one is made in 2 s.
void giveUpConnection() {
  if (display.connection != nullptr) dropConnection();
}

}  // namespace

Pasteboard* dragPasteboard() {
  static Pasteboard theDragPasteboard;
  static bool opened = false;
  if (!opened) {
    // In GNOME's Wayland session, the shell's binding when its extension
    // answers; otherwise (and when it is missing) this one, as anywhere.
    handOverToGnomeShell();
    // DISPLAY unset, empty or not an X display name: there is nothing this
    // monitor could ever watch, so it ends at once, before "ready", with the
    // status its parent tells apart from every other end. A display that is
    // named but not reachable yet is connected to later instead.
    char* host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, nullptr) == 0)
      exitProcess(EX_UNAVAILABLE);
    std::free(host);
    connectToDisplay();
  }
  opened = true;
  return &theDragPasteboard;
}

std::int64_t changeCount(Pasteboard*) {
  if (!thisPoll.sampled) takeSample();
  if (connectionUsable()) {
    // After a read of the socket in this poll, or a sleep that found it
    // empty, what the server sent before is already queued: no further
    // system call is needed.
    takeEventsOfThisPoll();
  }
  // A state of the button that a later change has already ended counts the
  // ownerships up to that change only.
  return changeCountOfReportedState();
}

std::uint64_t pressedMouseButtons() {
  if (!thisPoll.sampled || thisPoll.sampleReported) takeSample();
  thisPoll.sampleReported = true;
  const std::uint64_t buttons = thisPoll.sample.buttons;
  if ((buttons & 1) == 0) {
    earlyRead.allowed = true;
    countForUpState();
  }
  // Without XFixes nothing tells of a new owner: each held poll asks.
  if ((buttons & 1) != 0 && connectionUsable() && !selection.watching)
    askOwner();
  return buttons;
}

std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard*) {
  earlyRead.allowed = false;
  earlyRead.wanted = false;
  const double deadline = armConversionDeadline();
  std::optional<Conversion>& readUris = thisPoll.readUris;
  readUris.reset();
  if (!connectionUsable() || !selection.owned) return std::nullopt;
  try {
    // The owner may change while it is read: then the one that owns the
    // selection at the end is read again, within the same deadline.
    for (std::size_t reads = 1;; ++reads) {
      const std::uint64_t owner = ownerships.ownerChanges;
      // Both asked for together, unless the sleep already has.
      if (!earlyConversionsInFlight()) startEarlyConversions();
      DragReading reading = readOwner(deadline);
      if (!connectionUsable()) return std::nullopt;
      // The ownership changes the server made before its last answer.
      takeEvents(deadline, false);
      if (ownerships.ownerChanges == owner) {
        readUris = std::move(reading.uris);
        return std::move(reading.types);
      }
      if (reads == ownerReadLimit) {
        readUris = Conversion{};  // nor files from yet another owner
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    giveUpConnection();
    return std::nullopt;
  }
}

namespace {

std::optional<std::vector<PasteboardObject>> readFileUrlsBefore(
    double deadline, std::optional<Conversion> taken) {
  if (!connectionUsable() || !selection.owned) return std::nullopt;
  try {
    // Alone, without pasteboardTypes() before it, it asks the owner itself.
    Conversion uris =
        taken ? std::move(*taken) : convertUriList(true, deadline);
    taken.reset();
    // Each line may cost a path and a directory query: bounded in number
    // as well as in bytes.
    if (!usableUriList(uris)) return std::nullopt;
    return fileUrlObjects(std::move(uris.data));
  } catch (const std::exception&) {
    giveUpConnection();
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<PasteboardObject>> readFileUrls(Pasteboard*) {
  const double deadline = takeConversionDeadline();
  std::optional<Conversion> taken = std::move(thisPoll.readUris);
  thisPoll.readUris.reset();
  auto objects = readFileUrlsBefore(deadline, std::move(taken));
  // The drag-start's read is over: later waits are not cut short.
  stopCuttingWaits();
  return objects;
}

namespace x11 {

Poll thisPoll;

void endPoll(bool socketFoundEmpty) {
  thisPoll = {};
  thisPoll.socketRead = socketFoundEmpty;
}

void noteNotifiedOwnership() {
  if (earlyRead.allowed && primaryHeldOrQueued()) earlyRead.wanted = true;
}

bool earlyReadDue() { return earlyRead.wanted && selection.owned; }

void startEarlyRead() {
  earlyRead = {false, false, true};
  startEarlyConversions();
}

void dropUntakenEarlyRead() {
  if (!earlyRead.started) return;
  earlyRead.started = false;
  dropEarlyConversions();
}

}  // namespace x11

// The contract's entry points (platform/platform.h) for X11: the drag
// pasteboard is the XDND selection, read through the files of this folder.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/uri_list.h"
#include "platform/x11/x11.h"

struct Pasteboard {};

using namespace x11;

namespace {

// Whether the type list of this drag-start may hold text/uri-list: a
// refused text/uri-list is asked for again only then.
bool uriListMayBeOffered = true;

// The text/uri-list conversion that pasteboardTypes() made for a source
// that names its types nowhere readable, kept for readFileUrls() of the
// same drag-start (the same ownership), so the list is asked for once.
std::optional<Conversion> heldUriList;
std::int64_t heldUriListOwnership = 0;

// The list of file URLs, as readFileUrls() takes it: 8-bit text of at most
// uriListLineLimit lines (its bytes were bounded as it came).
bool usableUriList(const Conversion& uris) {
  return uris.answer == Answer::data && uris.format == 8 &&
         std::count(uris.data.begin(), uris.data.end(), '\n') <=
             static_cast<std::ptrdiff_t>(uriListLineLimit);
}

Conversion convertUriList(double deadline) {
  return convertSelection(atoms[uriListAtom], uriListSizeLimit,
                          uriListMayBeOffered ? uriListAttemptLimit : 1,
                          deadline);
}

// The types a source that refuses TARGETS and sets no XdndTypeList has
// proved it serves: text/uri-list when it served a usable list, else none.
// A lower bound of what it offers, never its full list.
std::vector<std::string> servedTypes(double deadline) {
  heldUriList = convertUriList(deadline);
  heldUriListOwnership = ownershipCount;
  if (!usableUriList(*heldUriList)) return {};
  return {atomNames[uriListAtom]};
}

// Memory ran out in the middle of a transfer: what the connection holds of
// it (replies still to come, the owner writing to the requestor window) is
// dropped with the connection, and a new one is made in 2 s.
void giveUpConnection() {
  if (connection != nullptr) dropConnection();
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

Pasteboard* dragPasteboard() {
  static Pasteboard theDragPasteboard;
  static bool opened = false;
  if (!opened) connectToDisplay();
  opened = true;
  return &theDragPasteboard;
}

std::int64_t changeCount(Pasteboard*) {
  if (connectionUsable()) {
    // After a read of the socket in this poll, what the server sent before
    // it is already queued: no further system call is needed.
    handleQueuedEvents(!takeSocketReadThisPoll());
    connectionUsable();
  }
  return ownershipCount;
}

std::uint64_t pressedMouseButtons() {
  if (!connectionUsable() && !reconnectIfDue()) return 0;
  return pollButtons();
}

std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard*) {
  const double deadline = armConversionDeadline();
  uriListMayBeOffered = true;
  heldUriList.reset();
  if (!connectionUsable() || !haveOwnership) return std::nullopt;
  try {
    std::optional<std::vector<xcb_atom_t>> typeAtoms;
    const Conversion targets = convertSelection(
        atoms[targetsAtom], atomListSizeLimit, targetsAttemptLimit, deadline);
    if (targets.answer == Answer::data) {
      typeAtoms = dataTargets(targets);
    } else if (targets.answer == Answer::refused) {
      typeAtoms = ownerTypeList(deadline);
      if (!typeAtoms && connectionUsable()) return servedTypes(deadline);
      // A list named for this drag but not readable: no answer.
      if (typeAtoms && typeAtoms->empty()) return std::nullopt;
    }
    if (!typeAtoms || !connectionUsable()) return std::nullopt;
    if (!typeAtoms->empty()) {
      uriListMayBeOffered = std::find(typeAtoms->begin(), typeAtoms->end(),
                                      atoms[uriListAtom]) != typeAtoms->end();
    }
    return atomNamesOf(*typeAtoms, deadline);
  } catch (const std::exception&) {
    giveUpConnection();
    return std::nullopt;
  }
}

std::optional<std::vector<PasteboardObject>> readFileUrls(Pasteboard*) {
  const double deadline = takeConversionDeadline();
  std::optional<Conversion> held = std::move(heldUriList);
  heldUriList.reset();
  if (!connectionUsable() || !haveOwnership) return std::nullopt;
  try {
    Conversion uris = held && heldUriListOwnership == ownershipCount
                          ? std::move(*held)
                          : convertUriList(deadline);
    held.reset();
    // Each line may cost a path and a directory query: bounded in number
    // as well as in bytes.
    if (!usableUriList(uris)) return std::nullopt;
    std::vector<std::string> paths = fileUrlPaths(uris.data, hostName());
    uris.data = std::string();  // freed before the objects are made
    std::vector<PasteboardObject> objects;
    objects.reserve(paths.size());
    for (std::string& path : paths)
      objects.push_back(PasteboardObject{true, std::move(path)});
    return objects;
  } catch (const std::exception&) {
    giveUpConnection();
    return std::nullopt;
  }
}

// Atom lists: the atoms of a property's value, the data types of a TARGETS
// answer, and the names of a list's atoms as the event's line gives them,
// bounded in count, bytes and requests in flight (doc/linux-x11.md,
// "Bounds").
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/utf8.h"
#include "platform/x11/x11.h"

namespace x11 {

namespace {

// Nor names of more bytes in all, as the event's line writes them.
constexpr std::size_t typeNameBytesLimit = std::size_t{4} << 20;
// Atom names asked for at a time: up to 64 KiB each in flight.
constexpr std::size_t atomNameRequestWindow = 128;
constexpr std::size_t atomNameCacheLimit = 4096;
constexpr std::size_t atomNameCacheBytesLimit = std::size_t{256} << 10;

// The names of the current connection's atoms: an atom keeps its name while
// the server lives.
struct NameCache {
  std::unordered_map<xcb_atom_t, std::string> names;
  std::size_t bytes = 0;
};
NameCache nameCache;

// The bytes name takes in the event's line, as the JSON writer escapes it:
// a backspace, form feed, line feed, carriage return or tab in two, any
// other control character in six (\u00XX), a quotation mark or backslash
// in two; a well-formed UTF-8 sequence in its own length, and each byte of
// an ill-formed one in three, the most its U+FFFD can take.
std::size_t writtenSize(std::string_view name) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      const std::size_t length = wellFormedLength(name, i);
      size += length != 0 ? length : 3;
      i += length != 0 ? length : 1;
      continue;
    }
    if (byte < 0x20) {
      const bool shortEscape = byte == '\b' || byte == '\f' || byte == '\n' ||
                               byte == '\r' || byte == '\t';
      size += shortEscape ? 2 : 6;
    } else {
      size += byte == '"' || byte == '\\' ? 2 : 1;
    }
    ++i;
  }
  return size;
}

}  // namespace

void forgetAtomNames() { nameCache = {}; }

std::vector<xcb_atom_t> atomList(std::string_view bytes) {
  std::vector<xcb_atom_t> list(bytes.size() / sizeof(xcb_atom_t));
  if (!list.empty())
    std::memcpy(list.data(), bytes.data(), list.size() * sizeof(xcb_atom_t));
  return list;
}

// The data types of a TARGETS answer, in answer order, without the targets
// of the selection protocol itself.
std::optional<std::vector<xcb_atom_t>> dataTargets(const Conversion& targets) {
  if (targets.format != 32) return std::nullopt;
  std::vector<xcb_atom_t> list = atomList(targets.data);
  xcb_atom_t protocolAtoms[std::size(protocolTargets)];
  std::transform(std::begin(protocolTargets), std::end(protocolTargets),
                 protocolAtoms,
                 [](AtomIndex target) { return display.atoms[target]; });
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](xcb_atom_t atom) {
                              return std::find(std::begin(protocolAtoms),
                                               std::end(protocolAtoms),
                                               atom) != std::end(protocolAtoms);
                            }),
             list.end());
  return list;
}

// The names of atoms, in order; atoms without a name are left out. Each
// distinct atom not cached is asked for once, the requests pipelined.
std::optional<std::vector<std::string>> atomNamesOf(
    const std::vector<xcb_atom_t>& list, double deadline) {
  if (list.size() > typeCountLimit) return std::nullopt;
  std::vector<xcb_atom_t> wanted;
  for (xcb_atom_t atom : list) {
    if (nameCache.names.count(atom) == 0) wanted.push_back(atom);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::optional<std::string>> fetched(wanted.size());
  // The sequence numbers of the requests in flight, by index modulo window.
  std::vector<unsigned int> sequences(
      std::min(wanted.size(), atomNameRequestWindow));
  std::size_t sent = 0;
  std::size_t fetchedBytes = 0;
  for (std::size_t received = 0; received < wanted.size(); ++received) {
    for (; sent < wanted.size() && sent - received < sequences.size(); ++sent) {
      sequences[sent % sequences.size()] =
          xcb_get_atom_name(display.connection, wanted[sent]).sequence;
    }
    Reply<xcb_get_atom_name_reply_t> reply;
    if (!awaitReply(sequences[received % sequences.size()], deadline, &reply)) {
      for (std::size_t i = received + 1; i < sent; ++i)
        xcb_discard_reply(display.connection, sequences[i % sequences.size()]);
      return std::nullopt;
    }
    if (reply) {
      const auto length =
          static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()));
      fetchedBytes += length;
      if (fetchedBytes > typeNameBytesLimit) {
        for (std::size_t i = received + 1; i < sent; ++i)
          xcb_discard_reply(display.connection,
                            sequences[i % sequences.size()]);
        return std::nullopt;
      }
      fetched[received].emplace(xcb_get_atom_name_name(reply.get()), length);
    }
  }
  const auto nameOf = [&](xcb_atom_t atom) -> const std::string* {
    if (auto cached = nameCache.names.find(atom);
        cached != nameCache.names.end())
      return &cached->second;
    const auto found = std::lower_bound(wanted.begin(), wanted.end(), atom);
    const std::optional<std::string>& name = fetched[found - wanted.begin()];
    return name ? &*name : nullptr;
  };
  // Counted before any is copied: a list may name one long atom many times.
  std::size_t totalBytes = 0;
  for (xcb_atom_t atom : list) {
    if (const std::string* name = nameOf(atom))
      totalBytes += writtenSize(*name);
    if (totalBytes > typeNameBytesLimit) return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(list.size());
  for (xcb_atom_t atom : list) {
    if (const std::string* name = nameOf(atom)) names.push_back(*name);
  }
  // An atom keeps its name while the server lives, and the cache goes with
  // the connection.
  if (nameCache.names.size() + wanted.size() > atomNameCacheLimit ||
      nameCache.bytes + fetchedBytes > atomNameCacheBytesLimit) {
    nameCache = {};
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!fetched[i] || nameCache.names.size() >= atomNameCacheLimit ||
        nameCache.bytes + fetched[i]->size() > atomNameCacheBytesLimit) {
      continue;
    }
    nameCache.bytes += fetched[i]->size();
    nameCache.names.emplace(wanted[i], std::move(*fetched[i]));
  }
  return names;
}

}  // namespace x11

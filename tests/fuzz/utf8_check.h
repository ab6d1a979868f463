// Independent UTF-8 checks for the fuzz targets, written from the code
// point ranges rather than from byte tables: a sequence is well-formed when
// it decodes to a scalar value in its length's range; a prefix is a maximal
// subpart candidate when some completion of it would be well-formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8check {

// Length announced by a lead byte (1 for ASCII), 0 for a byte that cannot
// lead.
inline std::size_t announcedLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// True when the first `count` bytes at text[i] could begin a well-formed
// sequence, i.e. the values they allow meet [smallest, U+10FFFF] outside
// the surrogates.
inline bool possiblePrefix(std::string_view text, std::size_t i,
                           std::size_t count) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = announcedLength(lead);
  if (length < 2 || count > length || i + count > text.size()) return false;
  std::uint32_t bits = lead & (0x7F >> length);
  for (std::size_t k = 1; k < count; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return false;
    bits = (bits << 6) | (next & 0x3F);
  }
  const unsigned freeBits = 6 * static_cast<unsigned>(length - count);
  const std::uint32_t low = bits << freeBits;
  const std::uint32_t high = low + ((1u << freeBits) - 1);
  const std::uint32_t smallest = length == 2   ? 0x80
                                 : length == 3 ? 0x800
                                               : 0x10000;
  const std::uint32_t from = low > smallest ? low : smallest;
  const std::uint32_t to = high < 0x10FFFF ? high : 0x10FFFF;
  if (from > to) return false;
  // Some value in [from, to] must lie outside D800..DFFF.
  return from < 0xD800 || to > 0xDFFF;
}

inline bool wellFormed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length =
        announcedLength(static_cast<unsigned char>(text[i]));
    if (length == 1) {
      ++i;
      continue;
    }
    if (length == 0 || !possiblePrefix(text, i, length)) return false;
    i += length;
  }
  return true;
}

// Replaces each maximal subpart of an ill-formed stretch with U+FFFD.
inline std::string referenceRepair(std::string_view text) {
  std::string repaired;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length =
        announcedLength(static_cast<unsigned char>(text[i]));
    if (length == 1) {
      repaired += text[i++];
      continue;
    }
    std::size_t longest = 0;
    for (std::size_t count = 1; count <= length; ++count) {
      if (possiblePrefix(text, i, count)) longest = count;
    }
    if (longest != 0 && longest == length) {
      repaired.append(text, i, length);
    } else {
      repaired += "\xEF\xBF\xBD";
    }
    i += longest == 0 ? 1 : longest;
  }
  return repaired;
}

}  // namespace utf8check

#include "platform/utf8.h"

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at text[i], or 0 when it is ill-formed;
// then *subpart is the length of its maximal ill-formed subpart (>= 1).
std::size_t sequenceLength(std::string_view text, std::size_t i,
                           std::size_t* subpart) {
  const auto byteAt = [&](std::size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char lead = byteAt(i);
  std::size_t length = 0;
  unsigned char secondLow = 0x80, secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLow = 0xA0;   // overlong
    if (lead == 0xED) secondHigh = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLow = 0x90;   // overlong
    if (lead == 0xF4) secondHigh = 0x8F;  // above U+10FFFF
  } else {
    *subpart = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char low = k == 1 ? secondLow : 0x80;
    const unsigned char high = k == 1 ? secondHigh : 0xBF;
    if (i + k >= text.size() || byteAt(i + k) < low || byteAt(i + k) > high) {
      *subpart = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::size_t wellFormedLength(std::string_view text, std::size_t i) {
  std::size_t subpart = 0;
  return sequenceLength(text, i, &subpart);
}

std::string repairUtf8(std::string_view text) {
  std::string repaired;
  // One byte more, so that the line writer can end the line in place.
  repaired.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t asciiEnd = i;
    while (asciiEnd < text.size() &&
           static_cast<unsigned char>(text[asciiEnd]) < 0x80) {
      ++asciiEnd;
    }
    repaired.append(text, i, asciiEnd - i);
    i = asciiEnd;
    if (i == text.size()) break;
    std::size_t subpart = 0;
    const std::size_t length = sequenceLength(text, i, &subpart);
    if (length != 0) {
      repaired.append(text, i, length);
      i += length;
    } else {
      repaired += replacementCharacter;
      i += subpart;
    }
  }
  return repaired;
}

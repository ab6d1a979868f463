// UTF-8 repair, shared by the line writer and the bindings.
#pragma once

#include <string>
#include <string_view>

// text with every ill-formed UTF-8 sequence replaced by U+FFFD (one for
// each maximal ill-formed subpart).
std::string repairUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[i], or 0
// when the bytes there are ill-formed.
std::size_t wellFormedLength(std::string_view text, std::size_t i);

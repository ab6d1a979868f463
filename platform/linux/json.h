// The one JSON writer of the Linux build (also used by the scripted
// platform of the tests).
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

// The compact JSON text of event, members in insertion order, non-ASCII as
// raw UTF-8, ill-formed UTF-8 in a string replaced by U+FFFD.
// std::nullopt when it cannot be produced.
std::optional<std::string> compactJson(const EventObject& event);

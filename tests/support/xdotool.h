// xdotool, which moves the pointer and presses its buttons through XTEST,
// for the X11 tests and the bench; its path comes from CMake.
#pragma once

#include <string>
#include <vector>

namespace support {

// The xdotool that CMake found.
extern const char* const xdotoolPath;

// Runs xdotool with arguments (a command chain such as "mousemove 10 20
// mousedown 1") on display (empty: on this process's DISPLAY) and returns
// its standard output; throws ProcessError, with what it wrote on standard
// error, unless it succeeds within 20 seconds.
std::string xdotool(const std::string& display,
                    const std::vector<std::string>& arguments);

}  // namespace support

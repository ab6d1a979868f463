// Takes the address of every operation of the desktop contract. Compiled on
// its own, it names each operation exactly as platform/platform.h declares
// it, so scripts/check-macos can require a definition of each one from the
// macOS binding.
#include <tuple>

#include "platform/platform.h"

[[gnu::used]] static const std::tuple contractOperations{
    &ignoreSignal,    &standardOutput,      &dragPasteboard,
    &changeCount,     &pressedMouseButtons, &sleepForTimeInterval,
    &pasteboardTypes, &readFileUrls,        &directoryFlag,
    &serializeJson,   &writeOutput,         &exitProcess,
};

// What the files of the GNOME Shell binding share: the session bus and the
// calls of the drag-monitor extension's interface (doc/gnome-wayland.md).
// shell_bus.cpp holds the connection; pasteboard.cpp the contract's entry
// points over these calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gnome {

using Clock = std::chrono::steady_clock;

// Where the extension answers: on the shell's own name of the session bus.
inline constexpr char shellName[] = "org.gnome.Shell";
inline constexpr char extensionPath[] =
    "/org/gnome/Shell/Extensions/DragMonitor";
inline constexpr char extensionInterface[] =
    "org.gnome.Shell.Extensions.DragMonitor";

// The extension's answer to State: its change count of the drag selection
// (new owners only) and the pointer's buttons (bit 0 primary, bit 1
// secondary, bit 2 middle). shell is the unique bus name of the shell that
// answered: a restarted shell counts from 0 again.
struct ShellState {
  std::string shell;
  std::uint64_t changeCount = 0;
  std::uint32_t buttons = 0;
};

// The offered types, with the change count they belong to.
struct ShellTypes {
  std::string shell;
  std::uint64_t changeCount = 0;
  std::vector<std::string> types;
};

// True when a session bus is named (DBUS_SESSION_BUS_ADDRESS, or
// XDG_RUNTIME_DIR where its socket is).
bool sessionBusNamed();

// Each call blocks until its answer or its deadline; std::nullopt when the
// shell (or the extension) does not answer in time. A lost connection is
// made again at most every 2 s, by the next call after that.
std::optional<ShellState> shellState(Clock::time_point deadline);
std::optional<ShellTypes> shellTypes(Clock::time_point deadline);
// The text/uri-list of the drag whose change count is changeCount, from the
// shell that counted it; std::nullopt when the source does not offer it,
// does not answer by deadline, or sends more than sizeLimit bytes.
std::optional<std::string> shellUriList(const std::string& shell,
                                        std::uint64_t changeCount,
                                        Clock::time_point deadline,
                                        std::size_t sizeLimit);

// Closes the connection, as before an exec.
void closeBus();

// Takes in what came on the connection meanwhile (late answers to calls
// that timed out), so that nothing piles up between polls.
void takeArrivals();

}  // namespace gnome

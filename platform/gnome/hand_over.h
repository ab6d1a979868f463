// The start-up choice of the X11 binary on Linux: in a Wayland session
// whose GNOME Shell answers through the drag-monitor extension, the GNOME
// Shell binding watches the drags instead.
#pragma once

// Execs drag-monitor-gnome, the binary next to this one (found through
// /proc/self/exe, never through PATH), when WAYLAND_DISPLAY names a Wayland
// display and the extension answers on the session bus within 0.5 s.
// Returns, having written nothing, in every other case: no Wayland session,
// no extension, no such binary.
void handOverToGnomeShell();

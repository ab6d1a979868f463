"""A private headless GNOME Shell on Wayland for the tests, with the
drag-monitor extension enabled and the pointer driven through mutter's
RemoteDesktop D-Bus API.

The session has its own session bus, a stand-in system bus (without one the
shell exits at start), its own HOME, runtime directory and settings (the
keyfile backend, written before the shell starts), and a 1024x768 virtual
monitor. Everything it starts is ended by stop(), by process id.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import gi

from children import end_process

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

EXTENSION_UUID = "drag-monitor@drag-monitor"
EXTENSION_PATH = "/org/gnome/Shell/Extensions/DragMonitor"
EXTENSION_INTERFACE = "org.gnome.Shell.Extensions.DragMonitor"
REMOTE_DESKTOP = "org.gnome.Mutter.RemoteDesktop"
REMOTE_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
BTN_LEFT = 0x110
KEY_LEFTMETA = 125
KEY_LEFT = 105
KEY_RIGHT = 106
SCREEN = (1024, 768)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class GnomeSession:
    """extension_dir: copied in as the user's extension; or, with
    extension_dir None, data_dir: a share/ directory put first in
    XDG_DATA_DIRS, where the extension is installed system-wide."""

    def __init__(self, extension_dir, data_dir=None):
        self.extension_dir = extension_dir
        self.root = tempfile.mkdtemp(prefix="gnome-session-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        data = os.path.join(self.home, ".local", "share")
        config = os.path.join(self.home, ".config")
        extensions = os.path.join(data, "gnome-shell", "extensions")
        os.makedirs(extensions)
        if extension_dir:
            shutil.copytree(extension_dir,
                            os.path.join(extensions, EXTENSION_UUID))
        settings = os.path.join(config, "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as keyfile:
            keyfile.write(
                "[org/gnome/shell]\n"
                "enabled-extensions=['%s']\n"
                "disable-user-extensions=false\n"
                "[org/gnome/desktop/interface]\n"
                "toolkit-accessibility=false\n"
                "enable-animations=false\n" % EXTENSION_UUID)
        self.children = []
        self.session_bus, self.session_address = self._bus()
        self.system_bus, self.system_address = self._bus()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": config,
            "XDG_DATA_HOME": data,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "DBUS_SESSION_BUS_ADDRESS": self.session_address,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_address,
            "GSETTINGS_BACKEND": "keyfile",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
            "LANG": "C.UTF-8",
        }
        if data_dir:
            self.env["XDG_DATA_DIRS"] = data_dir + ":/usr/local/share:/usr/share"
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.session_address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.shell = None
        self.remote = None
        self.pointer = None
        self.start_shell()

    def _bus(self):
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        self.children.append(bus)
        return bus, bus.stdout.readline().strip()

    def client_env(self, **extra):
        """The environment of a Wayland client of this session."""
        return dict(self.env, WAYLAND_DISPLAY="wayland-0",
                    GDK_BACKEND="wayland", QT_QPA_PLATFORM="wayland",
                    **extra)

    def start_shell(self):
        with open(os.path.join(self.root, "shell.log"), "a") as log:
            self.shell = subprocess.Popen(
                ["gnome-shell", "--headless", "--wayland", "--no-x11",
                 "--virtual-monitor", "%dx%d" % SCREEN],
                env=self.env, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.children.append(self.shell)
        wait_until(self.extension_answers, 60, "the extension")
        self.remote = None

    def stop_shell(self):
        end_process(self.shell, 20)
        wait_until(lambda: not self.extension_answers(), 10, "the shell's end")

    def call(self, destination, path, interface, method, arguments=None,
             timeout_ms=5000):
        reply = self.connection.call_sync(
            destination, path, interface, method, arguments, None,
            Gio.DBusCallFlags.NONE, timeout_ms, None)
        return reply.unpack()

    def extension(self, method, arguments=None):
        return self.call("org.gnome.Shell", EXTENSION_PATH,
                         EXTENSION_INTERFACE, method, arguments)

    def extension_answers(self):
        try:
            self.extension("State")
            return True
        except GLib.Error:
            return False

    def _remote(self, method, arguments=None):
        """A call on the remote desktop session, made at the first call with
        each shell; the pointer's place is unknown in a new one."""
        if self.remote is None:
            (path,) = self.call(REMOTE_DESKTOP,
                                "/org/gnome/Mutter/RemoteDesktop",
                                REMOTE_DESKTOP, "CreateSession")
            self.call(REMOTE_DESKTOP, path, REMOTE_SESSION, "Start")
            self.remote = path
            self.pointer = None
        return self.call(REMOTE_DESKTOP, self.remote, REMOTE_SESSION, method,
                         arguments)

    def key(self, code):
        for pressed in (True, False):
            self._remote("NotifyKeyboardKeycode",
                         GLib.Variant("(ub)", (code, pressed)))

    def tile(self, side):
        """Tiles the focused window on the left or right half (Super+Left,
        Super+Right)."""
        arrow = KEY_LEFT if side == "left" else KEY_RIGHT
        self._remote("NotifyKeyboardKeycode",
                     GLib.Variant("(ub)", (KEY_LEFTMETA, True)))
        self.key(arrow)
        self._remote("NotifyKeyboardKeycode",
                     GLib.Variant("(ub)", (KEY_LEFTMETA, False)))

    def move_to(self, x, y):
        """Moves the pointer to (x, y) by relative motion, from the top-left
        corner the first time."""
        if self.remote is None or self.pointer is None:
            self._remote("NotifyPointerMotionRelative",
                         GLib.Variant("(dd)", (-4 * SCREEN[0], -4 * SCREEN[1])))
            self.pointer = (0, 0)
        dx, dy = x - self.pointer[0], y - self.pointer[1]
        self._remote("NotifyPointerMotionRelative",
                     GLib.Variant("(dd)", (float(dx), float(dy))))
        self.pointer = (x, y)

    def button(self, pressed, button=BTN_LEFT):
        self._remote("NotifyPointerButton",
                     GLib.Variant("(ib)", (button, pressed)))

    def drag(self, start, end, steps=10, step_seconds=0.03,
             held_seconds=0.3, pressed_seconds=0, release=True):
        """Presses at start, waits pressed_seconds, moves to end in steps
        and releases there after held_seconds (or, release False, holds the
        button)."""
        self.move_to(*start)
        time.sleep(0.1)
        self.button(True)
        time.sleep(pressed_seconds)
        for step in range(1, steps + 1):
            time.sleep(step_seconds)
            self.move_to(start[0] + (end[0] - start[0]) * step // steps,
                         start[1] + (end[1] - start[1]) * step // steps)
        if release:
            time.sleep(held_seconds)
            self.button(False)

    def stop(self):
        for child in reversed(self.children):
            end_process(child)
        # What the buses started for the shell (the accessibility bus among
        # them) ran in the buses' process groups.
        for child in self.children:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if child.stdout:
                child.stdout.close()
        shutil.rmtree(self.root, ignore_errors=True)

"""The GNOME Shell binding end to end: drag-monitor-gnome and the
drag-monitor extension in a private headless GNOME Shell on Wayland, with
native GTK 3, GTK 4 and Qt drag sources and drags injected through mutter's
RemoteDesktop API.

    gnome_shell_test.py BUILD_DIR EXTENSION_DIR [unittest arguments]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from children import Child, Monitor, scratch_tree  # noqa: E402
from gi.repository import GLib  # noqa: E402
from gnome_session import (  # noqa: E402
    EXTENSION_UUID, KEY_LEFTMETA, GnomeSession, wait_until)

BUILD_DIR = None
EXTENSION_DIR = None
SOURCE = os.path.join(HERE, "wayland_source.py")
PYTHON = sys.executable
KITS = os.path.join(HERE, "..", "..", "examples")
# Print the notice and whether the extension watches, at the first ready.
PYTHON_KIT = """
import json, sys
from drag_monitor import DragMonitor
with DragMonitor(sys.argv[1]) as monitor:
    for event in monitor:
        print(json.dumps([monitor.session_notice, monitor.extension_active]))
        break
"""
NODE_KIT = """
const monitor = require(process.argv[1]).startDragMonitor(process.argv[2]);
monitor.once('ready', () => {
  console.log(JSON.stringify([monitor.sessionNotice, monitor.extensionActive]));
  monitor.stop();
});
"""
# Where a drag starts, inside the maximized window, and where it goes.
START = (400, 400)
INSIDE = (600, 500)
# Two tiled windows: a point in each half.
LEFT_HALF = (256, 400)
RIGHT_HALF = (768, 400)
URI_TYPES = ["text/uri-list"]
# GTK 4 offers its file list's serializations and its marker of a drag
# inside the application; the shell lists them in this order.
GTK4_FILE_TYPES = ["text/plain;charset=utf-8", "text/uri-list",
                   "application/x-gtk-local-dnd"]
QT_FILE_TYPES = ["text/uri-list"]
QT_FILE_AND_TEXT_TYPES = ["text/plain", "text/uri-list"]


class SessionTest(unittest.TestCase):
    """One shell for the tests of a class; the windows of each test are
    closed at its end."""

    @classmethod
    def setUpClass(cls):
        cls.session = GnomeSession(EXTENSION_DIR)
        cls.files = tempfile.mkdtemp(prefix="gnome-drags-")

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in reversed(self.children):
            child.stop()

    # The shipped binaries point standard error at /dev/null; the tests run
    # the builds that keep it, to see any write of the monitor's own.
    def start_monitor(self, binary="drag-monitor-gnome-stderr-kept", **env):
        monitor = Monitor([os.path.join(BUILD_DIR, binary)],
                          self.session.client_env(**env))
        self.children.append(monitor)
        self.assertEqual(monitor.event(10), {"event": "ready"})
        return monitor

    def start_window(self, kind, *arguments):
        window = Child([PYTHON, SOURCE, kind, *arguments],
                       self.session.client_env())
        self.children.append(window)
        window.next_line(30, lambda line: line == "ready")
        return window

    def point_into(self, window, point):
        """Moves the pointer into window at point, until the window says
        the pointer entered it: the overview that the shell shows once it
        has started may cover it, and the Super key shows or hides it."""
        for attempt in range(20):
            self.session.move_to(point[0] - 50, point[1] - 50)
            self.session.move_to(*point)
            try:
                window.next_line(1, lambda line: line == "enter")
                return
            except AssertionError:
                self.session.key(KEY_LEFTMETA)
        self.fail("the pointer never entered the window")

    def drag(self, source, start, end, release=True):
        """Drags from start in source to end; returns the source's
        "drag-begin" line. A window that has just been mapped may still be
        taking its maximized size and miss the press: then the drag, which
        never began, is made again. release False: the button stays held
        (release it with self.session.button(False))."""
        for attempt in range(3):
            self.point_into(source, start)
            self.session.drag(start, end, release=release)
            try:
                return source.next_line(
                    2, lambda line: line.startswith("drag-begin"))
            except AssertionError:
                self.session.button(False)
        self.fail("the source never began a drag")

    def assertDragReported(self, monitor, source, folders,
                           types=URI_TYPES, start=START, end=INSIDE):
        """Drags from source; the monitor reports exactly that drag.
        Returns the source's "drag-begin" line."""
        began = self.drag(source, start, end)
        # Both lines taken before either is compared: a wrong one leaves
        # nothing behind for what follows.
        events = [monitor.event(10), monitor.event(10)]
        self.assertEqual(events, [{"event": "drag-start", "types": types,
                                   "folders": folders},
                                  {"event": "drag-end"}])
        return began

    def paths(self, folders, files):
        return scratch_tree(self.files, folders, files)

    def assertQuiet(self, *children):
        for child in children:
            self.assertEqual(child.stderr(), b"")


class NativeDragTest(SessionTest):
    def test_native_drags_give_their_types_folders_and_end(self):
        # (toolkit, extra arguments, the types it offers for files)
        cases = [
            ("gtk3", [], URI_TYPES),
            ("gtk4", [], GTK4_FILE_TYPES),
            ("qt5", [], QT_FILE_TYPES),
            ("qt5", ["--text"], QT_FILE_AND_TEXT_TYPES),
        ]
        paths = self.paths(["one folder", "two folder"], ["a file"])
        monitor = self.start_monitor()
        for kind, extra, types in cases:
            with self.subTest(kind=kind, extra=extra):
                monitor.drain()
                source = self.start_window(kind, *extra, *paths)
                offered = self.assertDragReported(monitor, source, 2, types)
                # What the toolkit says it offers is all there.
                self.assertLessEqual(set(offered.split(" ")[2:]), set(types))
                source.next_line(10, lambda line: line == "drag-end")
                source.stop()
        self.assertQuiet(monitor)

    def test_a_drop_onto_another_window_and_onto_the_desktop(self):
        paths = self.paths(["dropped folder"], ["dropped file"])
        monitor = self.start_monitor(SYSTEMD_LOG_LEVEL="debug")
        # Each window tiled once the pointer has entered it: the shell's
        # overview is gone then, and the window has the focus.
        target = self.start_window("gtk3-target")
        self.point_into(target, RIGHT_HALF)
        self.session.tile("right")
        source = self.start_window("gtk3", *paths)
        self.point_into(source, LEFT_HALF)
        self.session.tile("left")
        self.assertDragReported(monitor, source, 1, start=LEFT_HALF,
                                end=RIGHT_HALF)
        drop = target.next_line(10, lambda line: line.startswith("drop "))
        self.assertEqual(drop.split(" ")[1:],
                         ["file://" + path.replace(" ", "%20")
                          for path in paths])
        # The target closed, the same drag ends on the bare desktop.
        target.stop()
        source.next_line(10, lambda line: line == "drag-end")
        self.assertDragReported(monitor, source, 1, start=LEFT_HALF,
                                end=RIGHT_HALF)
        source.next_line(10, lambda line: line == "drag-end")
        self.assertQuiet(monitor)

    def test_a_source_that_never_answers_costs_only_its_own_files(self):
        stalled_paths = self.paths(["stalled folder"], [])
        paths = self.paths(["next folder", "next other"], [])
        monitor = self.start_monitor()
        stalled = self.start_window("gtk3", "--stall", *stalled_paths)
        # Its types come from the shell; its files never come.
        self.assertDragReported(monitor, stalled, 0)
        # Reported while the source still holds its main loop.
        self.assertNotIn("answered", stalled.drain())
        stalled.stop()
        source = self.start_window("gtk3", *paths)
        self.assertDragReported(monitor, source, 2)
        self.assertQuiet(monitor)


    def test_file_lists_are_bounded_in_bytes_and_lines(self):
        # (other paths, their length, the folders reported): within both
        # bounds the one real folder after them counts; over 8 MiB, or over
        # 200,000 lines, the list is not taken.
        cases = [
            (30000, 250, 1),
            (34000, 250, 0),
            (200000, 10, 0),
        ]
        (folder,) = self.paths(["listed folder"], [])
        monitor = self.start_monitor()
        for count, length, folders in cases:
            with self.subTest(count=count, length=length):
                monitor.drain()
                source = self.start_window(
                    "gtk3", "--many=%d,%d" % (count, length), folder)
                self.assertDragReported(monitor, source, folders)
                source.next_line(10, lambda line: line == "drag-end")
                source.stop()
        self.assertQuiet(monitor)

    def test_the_extension_ends_a_read_that_the_source_never_answers(self):
        # The extension alone: a read asked for 0.3 s of a source that
        # holds its main loop for 5 s answers "no list" while the source
        # still holds it, and holds nothing of the shell afterwards.
        stalled = self.start_window("gtk3", "--stall",
                                    *self.paths(["held folder"], []))
        try:
            self.drag(stalled, START, INSIDE, release=False)
            count, buttons = self.session.extension("State")
            self.assertEqual(buttons, 1)
            self.assertEqual(
                self.session.extension("ReadUriList",
                                       GLib.Variant("(tu)", (count, 300))),
                (False, []))
            self.assertNotIn("answered", stalled.drain())
        finally:
            self.session.button(False)


class StartUpTest(SessionTest):
    """As installed: the binaries and the extension where `make install`
    puts them, the shell finding the extension among the system's."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="gnome-install-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix",
                        cls.prefix], check=True, stdout=subprocess.DEVNULL)
        cls.session = GnomeSession(None, os.path.join(cls.prefix, "share"))
        cls.files = tempfile.mkdtemp(prefix="gnome-drags-")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_drag_monitor_hands_over_to_the_shell_binding(self):
        # No DISPLAY: the X11 binding would end at once with status 69.
        paths = self.paths(["handed folder"], [])
        installed = os.path.join(self.prefix, "bin")
        monitor = self.start_monitor(os.path.join(installed, "drag-monitor"))
        self.assertEqual(os.readlink("/proc/%d/exe" % monitor.process.pid),
                         os.path.join(installed, "drag-monitor-gnome"))
        source = self.start_window("gtk3", *paths)
        self.assertDragReported(monitor, source, 1)
        self.assertQuiet(monitor)

    def test_the_clients_tell_whether_the_extension_watches(self):
        # Each kit at its first "ready": with the shell the installed
        # drag-monitor hands over and there is no notice; with a session bus
        # but no shell it stays the X11 binding (an X display that is not
        # there yet: it still says "ready") and the notice says so.
        sys.path.insert(0, os.path.join(KITS, "python"))
        from drag_monitor import session_notice
        monitor = os.path.join(self.prefix, "bin", "drag-monitor")
        kits = {
            "python": [PYTHON, "-c", PYTHON_KIT, monitor],
            "node": ["node", "--no-warnings", "-e", NODE_KIT,
                     os.path.join(KITS, "node", "drag-monitor.js"),
                     monitor],
        }
        without_shell = {"DBUS_SESSION_BUS_ADDRESS":
                         self.session.system_address, "DISPLAY": ":4093"}
        for kit, command in kits.items():
            for changes, active in (({}, True), (without_shell, False)):
                with self.subTest(kit=kit, active=active):
                    env = self.session.client_env(
                        PYTHONPATH=os.path.join(KITS, "python"), **changes)
                    notice = session_notice(env, "linux", active)
                    result = subprocess.run(
                        command, env=env, capture_output=True, timeout=30,
                        check=False)
                    self.assertEqual(result.stderr, b"")
                    self.assertEqual(json.loads(result.stdout),
                                     [notice, active])
                    if not active:
                        self.assertIn("drag-monitor sees only drags",
                                      notice)

    def test_without_the_shell_or_the_session_the_x11_binding_stays(self):
        # (environment changes, the exit status): a session bus without the
        # shell keeps the X11 binding (no DISPLAY: 69); the shell binding
        # with no session bus named ends with 69 too.
        cases = [
            ("drag-monitor-stderr-kept",
             {"DBUS_SESSION_BUS_ADDRESS": self.session.system_address}),
            ("drag-monitor-gnome-stderr-kept",
             {"DBUS_SESSION_BUS_ADDRESS": "", "XDG_RUNTIME_DIR": ""}),
        ]
        for binary, changes in cases:
            with self.subTest(binary=binary):
                env = self.session.client_env()
                env.update(changes)
                child = Child([os.path.join(BUILD_DIR, binary)], env)
                self.assertEqual(child.process.wait(10), 69)
                self.assertEqual(child.drain(), [])
                self.assertEqual(child.stderr(), b"")
                child.stop()


class ShellRestartTest(SessionTest):
    def test_the_extension_disabled_and_enabled_again(self):
        paths = self.paths(["enabled folder"], [])
        monitor = self.start_monitor()
        # (command, whether the extension answers afterwards)
        for command, answers in (("disable", False), ("enable", True)):
            subprocess.run(["gnome-extensions", command, EXTENSION_UUID],
                           env=self.session.env, check=True)
            wait_until(lambda: self.session.extension_answers() == answers,
                       10, "the extension to " + command)
        source = self.start_window("gtk3", *paths)
        self.assertDragReported(monitor, source, 1)
        self.assertQuiet(monitor)

    def test_the_monitor_recovers_when_the_shell_restarts(self):
        paths = self.paths(["restart folder"], ["restart file"])
        monitor = self.start_monitor()
        source = self.start_window("gtk3", *paths)
        self.assertDragReported(monitor, source, 1)
        source.stop()
        self.session.stop_shell()
        # Ticks go on without the shell.
        monitor.next_line(10, lambda line: line == '{"event":"tick"}')
        self.session.start_shell()
        source = self.start_window("gtk3", *paths)
        # The new shell counts from 0 again: the restart itself is no drag,
        # and its first drag is one.
        self.assertDragReported(monitor, source, 1)
        source.stop()
        # A shell that the monitor has not seen before its count reaches the
        # old shell's (the monitor stopped meanwhile): its drag is still new.
        (old_count, _) = self.session.extension("State")
        monitor.process.send_signal(signal.SIGSTOP)
        try:
            self.session.stop_shell()
            self.session.start_shell()
            source = self.start_window("gtk3", *paths)
            for _ in range(old_count - 1):
                self.drag(source, START, INSIDE)
                source.next_line(10, lambda line: line == "drag-end")
            self.drag(source, START, INSIDE, release=False)
            self.assertEqual(self.session.extension("State"), (old_count, 1))
            monitor.process.send_signal(signal.SIGCONT)
            self.assertEqual(monitor.event(10),
                             {"event": "drag-start", "types": URI_TYPES,
                              "folders": 1})
        finally:
            monitor.process.send_signal(signal.SIGCONT)
            self.session.button(False)
        self.assertEqual(monitor.event(10), {"event": "drag-end"})
        self.assertQuiet(monitor)


def main():
    global BUILD_DIR, EXTENSION_DIR
    BUILD_DIR, EXTENSION_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()

"""The GNOME Shell binding end to end: drag-monitor-gnome and the
drag-monitor extension in a private headless GNOME Shell on Wayland, with
native GTK 3, GTK 4 and Qt drag sources and drags injected through mutter's
RemoteDesktop API.

    gnome_shell_test.py BUILD_DIR EXTENSION_DIR [unittest arguments]
"""
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from children import Child, Monitor, scratch_tree  # noqa: E402
from gnome_session import GnomeSession  # noqa: E402

BUILD_DIR = None
EXTENSION_DIR = None
SOURCE = os.path.join(HERE, "wayland_source.py")
PYTHON = sys.executable
# Where a drag starts, inside the maximized window, and where it goes.
START = (400, 400)
INSIDE = (600, 500)
URI_TYPES = ["text/uri-list"]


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

    def start_monitor(self, binary="drag-monitor-gnome", **env):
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
        the pointer entered it (the overview of the shell's start may still
        cover it, which Escape ends)."""
        for attempt in range(20):
            self.session.move_to(point[0] - 50, point[1] - 50)
            self.session.move_to(*point)
            try:
                window.next_line(0.5, lambda line: line == "enter")
                return
            except AssertionError:
                self.session.key(1)
        self.fail("the pointer never entered the window")

    def paths(self, folders, files):
        return scratch_tree(self.files, folders, files)

    def assertQuiet(self, *children):
        for child in children:
            self.assertEqual(child.stderr(), b"")


class NativeDragTest(SessionTest):
    def test_gtk3_drag_gives_its_types_folders_and_end(self):
        paths = self.paths(["gtk3 folder", "gtk3 other"], ["gtk3 file"])
        monitor = self.start_monitor()
        source = self.start_window("gtk3", *paths)
        self.point_into(source, START)
        self.session.drag(START, INSIDE)
        self.assertEqual(monitor.event(10),
                         {"event": "drag-start", "types": URI_TYPES,
                          "folders": 2})
        self.assertEqual(monitor.event(10), {"event": "drag-end"})
        source.next_line(10, lambda line: line == "drag-end")
        self.assertQuiet(monitor)


def main():
    global BUILD_DIR, EXTENSION_DIR
    BUILD_DIR, EXTENSION_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()

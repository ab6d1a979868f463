"""The standard-library reader with the real monitor on a private X server.

    DRAG_MONITOR=<build>/drag-monitor DRAG_SOURCE=<build>/tests/fixtures/drag-source \\
        python3 -m unittest test_drag_monitor
"""
import contextlib
import os
import pathlib
import select
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from drag_monitor import drag_events

MONITOR = os.environ.get("DRAG_MONITOR")
SOURCE = os.environ.get("DRAG_SOURCE")
TIMEOUT = 20  # seconds for any one expected step


def start_xvfb(test):
    """Starts Xvfb on a free display, stopped at the end of the test."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    test.addCleanup(server.wait)
    test.addCleanup(server.kill)
    with os.fdopen(read_end, "rb") as numbers:
        ready, _, _ = select.select([numbers], [], [], TIMEOUT)
        test.assertTrue(ready, "Xvfb did not report its display")
        return ":" + numbers.readline().decode().strip()


@unittest.skipUnless(MONITOR and SOURCE, "set DRAG_MONITOR and DRAG_SOURCE to run")
class DragEventsTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ, DISPLAY=start_xvfb(self))
        tree = pathlib.Path(tempfile.mkdtemp(prefix="drag-monitor-python-"))
        self.addCleanup(shutil.rmtree, tree)
        items = [tree / "Holiday Photos", tree / "Music", tree / "notes.txt"]
        items[0].mkdir()
        items[1].mkdir()
        items[2].write_text("Remember the milk.\n")
        uri_list = tree / "drop.uri-list"
        uri_list.write_text("".join(
            "file://" + urllib.parse.quote(str(item)) + "\r\n" for item in items), newline="")
        self.source = subprocess.Popen(
            [SOURCE, "--types", "text/uri-list,text/plain", "--uri-list-file", str(uri_list)],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.addCleanup(self.source.wait)
        self.addCleanup(self.source.kill)
        self.assertEqual(self.source.stdout.readline(), "ready\n")

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=TIMEOUT)

    def next_event(self, events, name):
        """The next event called name; ticks and other events before it are
        skipped. The monitor ticks every 2 s, so this never blocks for long."""
        deadline = time.monotonic() + TIMEOUT
        for event in events:
            if event["event"] == name:
                return event
            self.assertLess(time.monotonic(), deadline, f"no {name} event")
        self.fail(f"the monitor ended before a {name} event")

    def test_a_drag_of_two_folders_and_a_file(self):
        with contextlib.closing(drag_events(MONITOR, self.env)) as events:
            self.assertEqual(next(events), {"event": "ready"})
            self.xdotool("mousemove", "200", "200", "mousedown", "1")
            self.source.stdin.write("own\n")
            self.assertTrue(self.source.stdout.readline().startswith("owned "))
            self.assertEqual(self.next_event(events, "drag-start"),
                             {"event": "drag-start", "types": ["text/uri-list", "text/plain"],
                              "folders": 2})
            self.xdotool("mousemove", "500", "400", "mouseup", "1")
            self.next_event(events, "drag-end")
            self.next_event(events, "tick")


if __name__ == "__main__":
    unittest.main()

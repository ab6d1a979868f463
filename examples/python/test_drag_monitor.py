"""The standard-library reader: the end of its stream against a stand-in,
and the real monitor on a private X server. It runs the programs `make`
builds in the repository's build/, or DRAG_MONITOR and DRAG_SOURCE:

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

BUILD = pathlib.Path(__file__).resolve().parents[2] / "build"
MONITOR = os.environ.get("DRAG_MONITOR") or str(BUILD / "drag-monitor")
SOURCE = os.environ.get("DRAG_SOURCE") or str(BUILD / "tests" / "fixtures" / "drag-source")
NOT_BUILT = [program for program in (MONITOR, SOURCE) if not os.access(program, os.X_OK)]
TIMEOUT = 20  # seconds for any one expected step


class EndOfStreamTest(unittest.TestCase):
    def test_a_line_cut_off_by_the_end_of_the_stream_is_dropped(self):
        directory = tempfile.mkdtemp(prefix="drag-monitor-python-")
        self.addCleanup(shutil.rmtree, directory)
        stand_in = pathlib.Path(directory) / "drag-monitor"
        stand_in.write_text('#!/bin/sh\nprintf %s "$OUTPUT"\n')
        stand_in.chmod(0o755)
        lines = '{"event":"ready"}\n{"event":"drag-start","types":["text/plain"],"folders":0}\n'
        for fragment in ['{"event":"drag-', '{"event":"drag-end"}']:
            with self.subTest(fragment=fragment):
                self.assertEqual(
                    list(drag_events(str(stand_in), dict(os.environ, OUTPUT=lines + fragment))),
                    [{"event": "ready"},
                     {"event": "drag-start", "types": ["text/plain"], "folders": 0}])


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


@unittest.skipIf(NOT_BUILT, f"not built: {', '.join(NOT_BUILT)} (make in the repository builds them, "
                           "the drag source when GoogleTest is installed: scripts/install-deps test; "
                           "or set DRAG_MONITOR and DRAG_SOURCE)")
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
        self.addCleanup(self.source.__exit__, None, None, None)  # closes the pipes, waits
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

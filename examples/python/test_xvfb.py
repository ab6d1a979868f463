"""The client with the real monitor on a private X server: a drag made with
xdotool and the fixture drag source, and a monitor killed mid-drag. It runs
the programs `make` builds in the repository's build/, or DRAG_MONITOR and
DRAG_SOURCE:

    DRAG_MONITOR=<build>/drag-monitor DRAG_SOURCE=<build>/tests/fixtures/drag-source \\
        python3 -m unittest test_xvfb
"""
import os
import pathlib
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from drag_monitor import DragMonitor, has_files, has_links, has_text
from support import SYNTHETIC_END, TIMEOUT, authority_file, built_programs, start_xvfb, stop_when_late

MONITOR, SOURCE, NOT_BUILT = built_programs()
FILES = {"event": "drag-start", "types": ["text/uri-list", "text/plain"], "folders": 2}


@unittest.skipIf(NOT_BUILT, NOT_BUILT)
class RealMonitorTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ, DISPLAY=start_xvfb(self))
        directory = tempfile.TemporaryDirectory(prefix="drag-monitor-python-")
        self.addCleanup(directory.cleanup)
        tree = pathlib.Path(directory.name)
        items = [tree / "Holiday Photos", tree / "Music", tree / "notes.txt"]
        items[0].mkdir()
        items[1].mkdir()
        items[2].write_text("Remember the milk.\n")
        uri_list = tree / "drop.uri-list"
        uri_list.write_bytes("".join(
            "file://" + urllib.parse.quote(str(item)) + "\r\n" for item in items).encode())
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
        """The next event called name; ticks before it are skipped. The
        monitor ticks every 2 s, so this never blocks for long."""
        deadline = time.monotonic() + TIMEOUT
        for event in events:
            if event["event"] == name:
                return event
            self.assertEqual(event["event"], "tick")
            self.assertLess(time.monotonic(), deadline, f"no {name} event")
        self.fail(f"the iteration ended before a {name} event")

    def start_drag(self, events):
        self.xdotool("mousemove", "200", "200", "mousedown", "1")
        self.source.stdin.write("own\n")
        # Skipped: the source's reports of the previous drag's conversions.
        for line in iter(self.source.stdout.readline, ""):
            if line.startswith("owned "):
                break
        else:
            self.fail("the drag source ended")
        start = self.next_event(events, "drag-start")
        self.assertEqual(start, FILES)
        self.assertEqual((has_files(start), has_text(start), has_links(start)), (True, True, False))

    def test_a_drag_of_two_folders_and_a_file_and_a_monitor_killed_mid_drag(self):
        restarts = []
        monitor = stop_when_late(self, DragMonitor(MONITOR, env=self.env, initial_backoff=0.1,
                                                   on_restart=restarts.append))
        with monitor:
            events = iter(monitor)
            self.assertEqual(next(events), {"event": "ready"})
            self.start_drag(events)
            self.xdotool("mousemove", "500", "400", "mouseup", "1")
            self.assertEqual(self.next_event(events, "drag-end"), {"event": "drag-end"})
            self.next_event(events, "tick")

            self.start_drag(events)
            os.kill(monitor.pid, signal.SIGKILL)
            self.assertEqual(next(events), SYNTHETIC_END)
            self.xdotool("mouseup", "1")
            self.assertEqual(next(events), {"event": "ready"})
            self.assertEqual([(restart["reason"], restart["returncode"]) for restart in restarts],
                             [("exited", -signal.SIGKILL)])
            self.start_drag(events)
            self.xdotool("mousemove", "500", "400", "mouseup", "1")
            self.assertEqual(self.next_event(events, "drag-end"), {"event": "drag-end"})


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(NOT_BUILT, NOT_BUILT)
class RealMonitorWithoutDisplayTest(unittest.TestCase):
    def test_no_display_raises_naming_it_and_is_not_retried(self):
        from drag_monitor import NoDisplayError
        env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}
        restarts = []
        monitor = stop_when_late(self, DragMonitor(MONITOR, env=env, initial_backoff=0.001,
                                                   on_restart=restarts.append))
        with self.assertRaises(NoDisplayError) as raised:
            list(monitor)
        self.assertEqual(str(raised.exception), "drag-monitor has no display to watch: DISPLAY is unset (exit status 69)")
        self.assertEqual(restarts, [])


@unittest.skipIf(NOT_BUILT, NOT_BUILT)
class RealMonitorRefusedTest(unittest.TestCase):
    def test_a_refusing_x_server_raises_not_authorized_naming_display_and_xauthority_and_is_not_retried(self):
        from drag_monitor import NotAuthorizedError
        display = start_xvfb(self, ["-auth", authority_file(self, 0x5A)])
        xauthority = authority_file(self, 0xA5)
        env = dict(os.environ, DISPLAY=display, XAUTHORITY=xauthority)
        restarts = []
        monitor = stop_when_late(self, DragMonitor(MONITOR, env=env, initial_backoff=0.001,
                                                   on_restart=restarts.append))
        with self.assertRaises(NotAuthorizedError) as raised:
            list(monitor)
        self.assertEqual(str(raised.exception),
                         f"drag-monitor was refused by the X server of DISPLAY={display!r} (exit status 77): "
                         f"XAUTHORITY={xauthority!r} holds no valid cookie for it; start the monitor with the DISPLAY "
                         "and XAUTHORITY of the desktop session")
        self.assertEqual(raised.exception.returncode, 77)
        self.assertEqual(restarts, [])

"""Shared by the client's tests: a scripted stand-in for the monitor, the
programs `make` builds, and process checks that wait for a condition instead
of sleeping a fixed time."""
import json
import os
import pathlib
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build"
TIMEOUT = 20  # seconds for any one expected step

READY = '{"event":"ready"}\n'
TICK = '{"event":"tick"}\n'
DRAG_START = '{"event":"drag-start","types":["text/plain"],"folders":0}\n'
SYNTHETIC_END = {"event": "drag-end", "synthetic": True}


class StandIn:
    """An executable drag-monitor in a fresh folder that plays the given
    scripts (see stand_in.py); removed at the end of the test. With gnome, it
    plays them as drag-monitor execs drag-monitor-gnome in a GNOME Shell
    session: the process's executable is then a file of that name (Python
    itself, linked or copied there)."""

    def __init__(self, test: unittest.TestCase, scripts, gnome=False):
        directory = tempfile.TemporaryDirectory(prefix="drag-monitor-stand-in-")
        test.addCleanup(directory.cleanup)
        self.directory = pathlib.Path(directory.name)
        interpreter = sys.executable
        if gnome:
            interpreter = str(self.directory / "drag-monitor-gnome")
            try:
                os.link(os.path.realpath(sys.executable), interpreter)
            except OSError:
                shutil.copy(sys.executable, interpreter)
        self.path = self.directory / "drag-monitor"
        self.path.write_text(f"#!/bin/sh\nexec {shlex.quote(interpreter)} "
                             f"{shlex.quote(str(HERE / 'stand_in.py'))}\n")
        self.path.chmod(0o755)
        self.env = dict(os.environ, STAND_IN_STATE=str(self.directory), STAND_IN_SCRIPTS=json.dumps(scripts))
        # Whatever session the tests run in, the stand-in's is no Wayland session.
        for name in ("XDG_SESSION_TYPE", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)

    def pids(self):
        pids = self.directory / "pids"
        return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []


def stop_when_late(test: unittest.TestCase, monitor):
    """Stops monitor after TIMEOUT seconds, so that a test waiting for events
    that never come fails with what it saw instead of hanging."""
    timer = threading.Timer(TIMEOUT, monitor.stop)
    timer.daemon = True
    timer.start()
    test.addCleanup(timer.cancel)
    return monitor


def built_programs():
    """The monitor and the fixture drag source: DRAG_MONITOR and DRAG_SOURCE,
    or else what `make` builds in the repository's build/; and the reason the
    tests that need them skip, or None when both are there."""
    monitor = os.environ.get("DRAG_MONITOR") or str(BUILD / "drag-monitor")
    source = os.environ.get("DRAG_SOURCE") or str(BUILD / "tests" / "fixtures" / "drag-source")
    missing = [program for program in (monitor, source) if not os.access(program, os.X_OK)]
    skip = (f"not built: {', '.join(missing)} (make in the repository builds them, the drag source when "
            "GoogleTest is installed: scripts/install-deps test; or set DRAG_MONITOR and DRAG_SOURCE)"
            if missing else None)
    return monitor, source, skip


def process_gone(pid):
    """True once pid has ended (a zombie counts as ended: in a container the
    orphan may never be reaped)."""
    if not os.path.exists("/proc/self"):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def process_reaped(pid):
    """True once pid, a child of this process, has ended and been waited for."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def wait_until(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def start_xvfb(test, extra=()):
    """Starts Xvfb on a free display, with extra arguments (such as -auth),
    stopped at the end of the test; returns its name."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", *extra],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    test.addCleanup(server.wait)
    test.addCleanup(server.kill)
    with os.fdopen(read_end, "rb") as numbers:
        ready, _, _ = select.select([numbers], [], [], TIMEOUT)
        test.assertTrue(ready, "Xvfb did not report its display")
        return ":" + numbers.readline().decode().strip()


def authority_file(test: unittest.TestCase, byte: int) -> str:
    """An Xauthority file of one MIT-MAGIC-COOKIE-1 entry for any display
    (family FamilyWild), as Xvfb -auth and the monitor read it."""
    directory = tempfile.TemporaryDirectory(prefix="drag-monitor-auth-")
    test.addCleanup(directory.cleanup)

    def field(data: bytes) -> bytes:
        return struct.pack(">H", len(data)) + data

    path = pathlib.Path(directory.name) / "Xauthority"
    path.write_bytes(struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1")
                     + field(bytes([byte]) * 16))
    return str(path)

"""DragMonitor: runs drag-monitor as a child process and supervises it."""
from __future__ import annotations

import atexit
import errno
import math
import os
import select
import subprocess
import threading
import time
import weakref
from typing import Callable, Iterator, List, Mapping, Optional, Union

from ._events import DragEnd, Event, LineSplitter, Restart, parse_event

__all__ = ["DragMonitor", "UNUSABLE_BINARY"]

# Failures to start that waiting will not mend: the binary is missing or
# cannot be executed.
UNUSABLE_BINARY = frozenset(
    {errno.ENOENT, errno.EACCES, errno.ENOEXEC, errno.ENOTDIR, errno.ELOOP, errno.ENAMETOOLONG})

_SYNTHETIC_END: DragEnd = {"event": "drag-end", "synthetic": True}
_running: "weakref.WeakSet[DragMonitor]" = weakref.WeakSet()


@atexit.register
def _stop_all() -> None:
    for monitor in list(_running):
        monitor.stop()


class DragMonitor:
    """Runs the monitor and keeps one running until stop(): a monitor that
    exits, cannot be started, or writes no line for stall_timeout seconds (it
    ticks every 2 s) is replaced after a delay that doubles with every
    replacement, from initial_backoff up to max_backoff, and goes back to
    initial_backoff once a replacement has ticked. A binary that is missing
    or not executable is not retried: its OSError is raised.

    Iterating yields the events; a stream that ends after a drag-start
    without its drag-end is followed by {"event": "drag-end", "synthetic":
    True}. One thread iterates at a time; stop() may come from any thread.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None, *,
                 env: Optional[Mapping[str, str]] = None,
                 stall_timeout: float = 5.0, initial_backoff: float = 0.5, max_backoff: float = 30.0,
                 on_restart: Optional[Callable[[Restart], None]] = None) -> None:
        self._executable = os.fspath(path) if path is not None else "drag-monitor"
        self._env = dict(env) if env is not None else None
        self._stall_timeout = stall_timeout
        self._initial_backoff = initial_backoff
        self._max_backoff = max_backoff
        self._on_restart = on_restart
        self._lock = threading.RLock()
        self._stopped = threading.Event()
        self._started = False
        self._iterating = False
        self._child: Optional["subprocess.Popen[bytes]"] = None
        self._lines = LineSplitter()
        self._last_line = 0.0
        self._restart_at = 0.0
        self._replacements = 0
        self._dragging = False
        # Events read but not yet yielded, and restarts not yet told, in order.
        self._pending: List[Union[Event, _Notice]] = []

    @property
    def pid(self) -> Optional[int]:
        """The current monitor process's id, or None."""
        child = self._child
        return child.pid if child is not None else None

    def start(self) -> "DragMonitor":
        """Starts the first monitor process (iterating does so too). Raises
        the OSError of a binary that is missing or not executable."""
        with self._lock:
            if not self._started and not self._stopped.is_set():
                self._started = True
                _running.add(self)
                self._launch()
        return self

    def stop(self) -> None:
        """Ends it for good: kills the monitor process and returns once it
        has gone; the iteration ends. Safe from any thread, any number of
        times."""
        with self._lock:
            self._stopped.set()
            _running.discard(self)
            child = self._child
            if child is not None:
                _kill(child)
                if not self._iterating:
                    self._child = None
                    child.stdout.close()  # type: ignore[union-attr]
        if child is not None:
            child.wait()

    def __enter__(self) -> "DragMonitor":
        return self.start()

    def __exit__(self, *exception: object) -> None:
        self.stop()

    def __iter__(self) -> Iterator[Event]:
        self.start()
        with self._lock:
            if self._iterating:
                raise RuntimeError("another thread is iterating over this DragMonitor")
            self._iterating = True
        try:
            while True:
                if not self._pending:
                    if not self._step():
                        return
                    continue
                item = self._pending.pop(0)
                if isinstance(item, _Notice):
                    if self._on_restart is not None:
                        self._on_restart(item.restart)
                else:
                    yield item
        finally:
            with self._lock:
                self._iterating = False
                if self._stopped.is_set() and self._child is not None:
                    self._child.stdout.close()  # type: ignore[union-attr]
                    self._child = None

    # One step of supervision: reads what the current monitor wrote, or
    # notices that it ended or stalled, or starts a replacement. Queues the
    # events found on _pending; False once the iteration is over.
    def _step(self) -> bool:
        child = self._child
        if self._stopped.is_set():
            if child is not None:
                _kill(child)
                child.wait()
                child.stdout.close()  # type: ignore[union-attr]
                self._child = None
                self._end_stream()
            return bool(self._pending)
        if child is None:
            if self._stopped.wait(max(0.0, self._restart_at - time.monotonic())):
                return True
            with self._lock:
                if not self._stopped.is_set():
                    self._launch()
            return True
        stdout = child.stdout
        assert stdout is not None
        left = self._last_line + self._stall_timeout - time.monotonic()
        # poll rather than select: an app's descriptors may number over 1024.
        waiting = select.poll()
        waiting.register(stdout, select.POLLIN)
        if not waiting.poll(max(0, math.ceil(left * 1000))):
            _kill(child)
            child.wait()
            self._replace("stalled", None, None)
            return True
        data = os.read(stdout.fileno(), 65536)
        if not data:
            returncode = child.wait()
            if self._stopped.is_set():
                return True
            self._replace("exited", returncode, None)
            return True
        lines = self._lines.feed(data)
        if lines:
            self._last_line = time.monotonic()
        for line in lines:
            event = parse_event(line)
            if event is None:
                continue
            if event["event"] == "tick":
                self._replacements = 0
            elif event["event"] == "drag-start":
                self._dragging = True
            elif event["event"] == "drag-end":
                self._dragging = False
            self._pending.append(event)
        return True

    def _launch(self) -> None:
        self._lines.reset()
        try:
            child = subprocess.Popen([self._executable], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=self._env, bufsize=0)
        except OSError as error:
            if error.errno in UNUSABLE_BINARY:
                self._stopped.set()
                _running.discard(self)
                raise
            self._replace("spawn-failed", None, error)
            return
        self._child = child
        self._last_line = time.monotonic()

    def _end_stream(self) -> None:
        if self._dragging:
            self._dragging = False
            self._pending.append(_SYNTHETIC_END)

    # The current monitor is gone (or never came): end its drag, and have a
    # replacement started after the back-off delay.
    def _replace(self, reason: str, returncode: Optional[int], error: Optional[OSError]) -> None:
        if self._child is not None:
            self._child.stdout.close()  # type: ignore[union-attr]
        self._child = None
        self._end_stream()
        delay = min(self._max_backoff, self._initial_backoff * 2 ** self._replacements)
        self._replacements += 1
        self._restart_at = time.monotonic() + delay
        self._pending.append(_Notice({"reason": reason, "delay": delay,  # type: ignore[typeddict-item]
                                      "returncode": returncode, "error": error}))


class _Notice:
    """A restart to tell on_restart about, in its place among the events."""

    def __init__(self, restart: Restart) -> None:
        self.restart = restart


def _kill(child: "subprocess.Popen[bytes]") -> None:
    try:
        child.kill()
    except ProcessLookupError:
        pass

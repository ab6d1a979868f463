"""DragMonitor: runs drag-monitor as a child process and supervises it."""
from __future__ import annotations

import atexit
import collections
import errno
import logging
import math
import os
import select
import subprocess
import sys
import threading
import time
import weakref
from typing import Callable, Deque, Iterator, Mapping, NoReturn, Optional, Union

from ._events import DragEnd, Event, LineSplitter, Restart, parse_event

__all__ = ["DragMonitor", "DragMonitorError", "NoDisplayError", "NotAuthorizedError", "RestartLimitError",
           "UNUSABLE_BINARY", "NO_DISPLAY_STATUS", "NOT_AUTHORIZED_STATUS", "session_notice"]

# Silent until the app configures logging, as for every library.
logger = logging.getLogger("drag_monitor")
logger.addHandler(logging.NullHandler())

# Failures to start that waiting will not mend: the binary is missing or
# cannot be executed.
UNUSABLE_BINARY = frozenset(
    {errno.ENOENT, errno.EACCES, errno.ENOEXEC, errno.ENOTDIR, errno.ELOOP, errno.ENAMETOOLONG})

# The monitor's exit status when no display is named at all (on X11, DISPLAY
# unset, empty or not a display name): starting it again cannot help.
NO_DISPLAY_STATUS = 69

# The monitor's exit status when the X server refused it before ever
# accepting it (its authorization cookie is missing or wrong).
NOT_AUTHORIZED_STATUS = 77

_SYNTHETIC_END: DragEnd = {"event": "drag-end", "synthetic": True}
_running: "weakref.WeakSet[DragMonitor]" = weakref.WeakSet()


@atexit.register
def _stop_all() -> None:
    for monitor in list(_running):
        monitor.stop()


class DragMonitorError(Exception):
    """The client gave up; the monitor has stopped."""


class NoDisplayError(DragMonitorError):
    """The monitor exited with status 69: there is no display to watch."""

    def __init__(self, display: Optional[str]) -> None:
        if display is None:
            named = "DISPLAY is unset"
        elif display == "":
            named = "DISPLAY is empty"
        else:
            named = f"DISPLAY={display!r} is not an X display name"
        super().__init__(f"drag-monitor has no display to watch: {named} (exit status {NO_DISPLAY_STATUS})")
        self.display = display
        self.returncode = NO_DISPLAY_STATUS


class NotAuthorizedError(DragMonitorError):
    """The monitor exited with status 77: the X server refused it; the DISPLAY
    and XAUTHORITY it was given are not those of the desktop session. code is
    "NOT_AUTHORIZED"."""

    code = "NOT_AUTHORIZED"

    def __init__(self, display: Optional[str], xauthority: Optional[str]) -> None:
        cookies = ("XAUTHORITY is unset, so ~/.Xauthority" if xauthority is None
                   else f"XAUTHORITY={xauthority!r}")
        super().__init__(f"drag-monitor was refused by the X server of DISPLAY={display or ''!r} (exit status "
                         f"{NOT_AUTHORIZED_STATUS}): {cookies} holds no valid cookie for it; start the monitor with "
                         "the DISPLAY and XAUTHORITY of the desktop session")
        self.display = display
        self.xauthority = xauthority
        self.returncode = NOT_AUTHORIZED_STATUS


def session_notice(env: Mapping[str, str], platform: str = sys.platform,
                   extension_active: bool = False) -> Optional[str]:
    """What the monitor cannot see in a session with this environment, for the
    app to tell its user, or None: in a Wayland session without the GNOME
    Shell extension active (extension_active) only drags between X11
    (XWayland) applications are seen."""
    if platform == "darwin" or extension_active:
        return None
    wayland = env.get("XDG_SESSION_TYPE") == "wayland"
    display = env.get("WAYLAND_DISPLAY")
    if not wayland and not display:
        return None
    named = ", ".join(part for part in ("XDG_SESSION_TYPE=wayland" if wayland else "",
                                        f"WAYLAND_DISPLAY={display}" if display else "") if part)
    return (f"a Wayland session ({named}): drag-monitor sees only drags between X11 (XWayland) applications, "
            "not those of native Wayland applications; on GNOME its shell extension shows those too once enabled "
            "(gnome-extensions enable drag-monitor@drag-monitor, then log out and in)")


def _watches_through_extension(pid: int) -> Optional[bool]:
    """Whether the monitor process pid watches through the GNOME Shell
    extension, or None when that cannot be told (the process is gone). Read
    once it has written "ready": drag-monitor execs drag-monitor-gnome before
    that when the extension answers. A binary replaced on disk since it
    started reads as "... (deleted)"."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        executable = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None
    return os.path.basename(executable.removesuffix(" (deleted)")) == "drag-monitor-gnome"


class RestartLimitError(DragMonitorError):
    """max_restarts replacements in a row came without a tick."""

    def __init__(self, restarts: int, last: str) -> None:
        super().__init__(f"drag-monitor gave up after {restarts} restarts without a tick; the last one {last}")
        self.restarts = restarts


class DragMonitor:
    """Runs the monitor and keeps one running until stop(): a monitor that
    exits, cannot be started, or writes no line for stall_timeout seconds (it
    ticks every 2 s) is replaced after a delay that doubles with every
    replacement, from initial_backoff up to max_backoff, and goes back to
    initial_backoff once a replacement has ticked; after max_restarts
    replacements in a row without a tick it raises RestartLimitError. A
    binary that is missing or not executable is not retried: its OSError is
    raised; nor is a monitor that exits with status 69 (NoDisplayError) or 77
    (NotAuthorizedError). Restarts and failures are logged to
    logging.getLogger("drag_monitor"), and once, at the first "ready" that
    tells it, what the monitor cannot see in this session (session_notice).

    Iterating yields the events; a stream that ends after a drag-start
    without its drag-end is followed by {"event": "drag-end", "synthetic":
    True}. One thread iterates at a time; stop() may come from any thread.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None, *,
                 env: Optional[Mapping[str, str]] = None,
                 stall_timeout: float = 5.0, initial_backoff: float = 0.5, max_backoff: float = 30.0,
                 max_restarts: Optional[int] = 5,
                 on_restart: Optional[Callable[[Restart], None]] = None) -> None:
        self._executable = os.fspath(path) if path is not None else "drag-monitor"
        self._env = dict(env) if env is not None else None
        self._stall_timeout = stall_timeout
        self._initial_backoff = initial_backoff
        self._max_backoff = max_backoff
        self._max_restarts = max_restarts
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
        self._pending: Deque[Union[Event, _Notice]] = collections.deque()
        # Known once a monitor process has said "ready" (_learn_session).
        self._session_notice: Optional[str] = None
        self._extension_active: Optional[bool] = None
        self._notice_told = False

    @property
    def pid(self) -> Optional[int]:
        """The current monitor process's id, or None."""
        child = self._child
        return child.pid if child is not None else None

    @property
    def session_notice(self) -> Optional[str]:
        """What the monitor cannot see in this session, for the app to tell its
        user, or None. Outside a Wayland session (and on macOS) None from the
        start; in one, None until the first monitor process has said "ready"
        (known before that event is yielded), then None when the monitor
        watches through the GNOME Shell extension (extension_active), or else
        the sentence, logged once as a warning then."""
        return self._session_notice

    @property
    def extension_active(self) -> Optional[bool]:
        """Whether the monitor watches through the GNOME Shell extension (the
        monitor process is drag-monitor-gnome, so native Wayland drags are
        seen): None until the first monitor process has said "ready", then
        that of the latest one that did."""
        return self._extension_active

    def start(self) -> "DragMonitor":
        """Starts the first monitor process (iterating does so too). Raises
        the OSError of a binary that is missing or not executable."""
        with self._lock:
            if not self._started and not self._stopped.is_set():
                self._started = True
                _running.add(self)
                try:
                    self._launch()
                except _GiveUp as give_up:
                    raise give_up.error from None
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

    def run_in_thread(self, on_event: Callable[[Event], object],
                      on_error: Optional[Callable[[BaseException], object]] = None) -> threading.Thread:
        """For apps with an event loop of their own: starts the monitor (raising
        as start() does) and a daemon thread of the kit's that calls
        on_event(event) for every event, in that thread, not the caller's; hand
        them on to your loop's thread from there. Should the iteration raise
        (the client gave up, or on_event raised), on_error gets the exception
        in that thread (without it, it is logged). The thread ends once stop()
        is called; the returned thread can be joined."""
        self.start()

        def deliver() -> None:
            try:
                for event in self:
                    on_event(event)
            except BaseException as error:  # noqa: BLE001 - handed to on_error
                if on_error is not None:
                    on_error(error)
                else:
                    logger.error("drag-monitor events stopped: %s", error, exc_info=error)

        thread = threading.Thread(target=deliver, name="drag-monitor events", daemon=True)
        thread.start()
        return thread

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
        failure: Optional[DragMonitorError] = None
        try:
            while True:
                if not self._pending:
                    if failure is not None:
                        raise failure
                    try:
                        if not self._step():
                            return
                    except _GiveUp as give_up:
                        failure = give_up.error
                    continue
                item = self._pending.popleft()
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
            env = self._env if self._env is not None else os.environ
            if returncode == NO_DISPLAY_STATUS:
                self._give_up(NoDisplayError(env.get("DISPLAY")))
            if returncode == NOT_AUTHORIZED_STATUS:
                self._give_up(NotAuthorizedError(env.get("DISPLAY"), env.get("XAUTHORITY")))
            self._replace("exited", returncode, None)
            return True
        lines = self._lines.feed(data)
        if lines:
            self._last_line = time.monotonic()
        for line in lines:
            event = parse_event(line)
            if event is None:
                continue
            if event["event"] == "ready":
                self._learn_session(child.pid)
            elif event["event"] == "tick":
                self._replacements = 0
            elif event["event"] == "drag-start":
                self._dragging = True
            elif event["event"] == "drag-end":
                self._dragging = False
            self._pending.append(event)
        return True

    # What the monitor process that said "ready" watches through; the notice
    # is logged the first time it is known not to be None.
    def _learn_session(self, pid: int) -> None:
        active = _watches_through_extension(pid)
        if active is None:
            return
        self._extension_active = active
        notice = session_notice(self._env if self._env is not None else os.environ, sys.platform, active)
        if notice is not None and not self._notice_told:
            self._notice_told = True
            logger.warning("%s", notice)
        self._session_notice = notice

    def _launch(self) -> None:
        self._lines.reset()
        try:
            child = subprocess.Popen([self._executable], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=self._env, bufsize=0)
        except OSError as error:
            if error.errno in UNUSABLE_BINARY:
                self._stopped.set()
                _running.discard(self)
                logger.error("drag-monitor cannot be run: %s", error)
                raise
            logger.warning("drag-monitor could not be started: %s", error)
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
        if self._max_restarts is not None and self._replacements >= self._max_restarts:
            last = {"exited": f"exited with status {returncode}", "stalled": "stalled"}.get(
                reason, f"could not be started ({error})")
            self._give_up(RestartLimitError(self._replacements, last))
        delay = min(self._max_backoff, self._initial_backoff * 2 ** self._replacements)
        self._replacements += 1
        self._restart_at = time.monotonic() + delay
        restart: Restart = {"reason": reason, "delay": delay,  # type: ignore[typeddict-item]
                            "returncode": returncode, "error": error}
        logger.warning("drag-monitor %s; starting it again in %.3g s", _described(restart), delay)
        self._pending.append(_Notice(restart))

    # Stops for good and raises error from the iteration, once the events
    # read before it (and a synthetic drag-end) have been yielded.
    def _give_up(self, error: DragMonitorError) -> NoReturn:
        with self._lock:
            self._stopped.set()
            _running.discard(self)
        if self._child is not None:
            self._child.stdout.close()  # type: ignore[union-attr]
            self._child = None
        self._end_stream()
        logger.error("%s", error)
        raise _GiveUp(error)


class _GiveUp(Exception):
    """Carries the error to raise once the pending events are yielded."""

    def __init__(self, error: DragMonitorError) -> None:
        super().__init__(error)
        self.error = error


def _described(restart: Restart) -> str:
    if restart["reason"] == "exited":
        return f"exited with status {restart['returncode']}"
    if restart["reason"] == "stalled":
        return "stalled"
    return f"could not be started ({restart['error']})"


class _Notice:
    """A restart to tell on_restart about, in its place among the events."""

    def __init__(self, restart: Restart) -> None:
        self.restart = restart


def _kill(child: "subprocess.Popen[bytes]") -> None:
    try:
        child.kill()
    except ProcessLookupError:
        pass

"""AsyncDragMonitor: DragMonitor for asyncio."""
from __future__ import annotations

import asyncio
import os
import threading
from typing import Any, Callable, Mapping, Optional, Union

from ._events import Event, Restart
from ._monitor import DragMonitor

__all__ = ["AsyncDragMonitor"]

_END = object()


class _Failure:
    def __init__(self, error: BaseException) -> None:
        self.error = error


class AsyncDragMonitor:
    """DragMonitor for asyncio, with the same arguments: `async with` starts
    it, `async for` yields its events without blocking the event loop, and
    `await stop()` stops it. A thread of its own reads the monitor and hands
    the events to the loop, so a cancelled wait for the next event loses
    none; on_restart is called on the loop."""

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None, *,
                 env: Optional[Mapping[str, str]] = None,
                 stall_timeout: float = 5.0, initial_backoff: float = 0.5, max_backoff: float = 30.0,
                 max_restarts: Optional[int] = 5,
                 on_restart: Optional[Callable[[Restart], None]] = None) -> None:
        self._on_restart = on_restart
        self._monitor = DragMonitor(path, env=env, stall_timeout=stall_timeout, initial_backoff=initial_backoff,
                                    max_backoff=max_backoff, max_restarts=max_restarts,
                                    on_restart=self._restarted)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._queue: "Optional[asyncio.Queue[Any]]" = None
        self._reader: Optional[threading.Thread] = None

    @property
    def session_notice(self) -> Optional[str]:
        """What the monitor cannot see in this session, or None; as
        DragMonitor's, known once the first "ready" is yielded."""
        return self._monitor.session_notice

    @property
    def extension_active(self) -> Optional[bool]:
        """Whether the monitor watches through the GNOME Shell extension; None
        until the first "ready" is yielded."""
        return self._monitor.extension_active

    @property
    def pid(self) -> Optional[int]:
        """The current monitor process's id, or None."""
        return self._monitor.pid

    async def start(self) -> "AsyncDragMonitor":
        """Starts the first monitor process and the reading thread. Raises
        the OSError of a binary that is missing or not executable."""
        if self._queue is None:
            self._loop = asyncio.get_running_loop()
            self._queue = asyncio.Queue()
            try:
                await self._loop.run_in_executor(None, self._monitor.start)
            except BaseException:
                self._queue.put_nowait(_END)
                raise
            self._reader = threading.Thread(target=self._read, name="drag-monitor reader", daemon=True)
            self._reader.start()
        return self

    async def stop(self) -> None:
        """Ends it for good; returns once the monitor process and the reading
        thread have gone."""
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, self._monitor.stop)
        if self._reader is not None:
            await loop.run_in_executor(None, self._reader.join)

    async def __aenter__(self) -> "AsyncDragMonitor":
        return await self.start()

    async def __aexit__(self, *exception: object) -> None:
        await self.stop()

    def __aiter__(self) -> "AsyncDragMonitor":
        return self

    async def __anext__(self) -> Event:
        await self.start()
        assert self._queue is not None
        item = await self._queue.get()
        if item is _END:
            self._queue.put_nowait(_END)  # for any later call
            raise StopAsyncIteration
        if isinstance(item, _Failure):
            self._queue.put_nowait(_END)
            raise item.error
        return item  # type: ignore[no-any-return]

    def _hand_over(self, item: Any) -> None:
        assert self._loop is not None and self._queue is not None
        try:
            self._loop.call_soon_threadsafe(self._queue.put_nowait, item)
        except RuntimeError:  # the loop is closed: nobody is left to read
            self._monitor.stop()

    def _read(self) -> None:
        try:
            for event in self._monitor:
                self._hand_over(event)
        except Exception as error:  # noqa: BLE001 - handed to the reader
            self._hand_over(_Failure(error))
        self._hand_over(_END)

    def _restarted(self, restart: Restart) -> None:
        if self._on_restart is not None and self._loop is not None:
            self._loop.call_soon_threadsafe(self._on_restart, restart)

"""Runs drag-monitor as a child process and hands its drag-and-drop events to
your app: DragMonitor (a context manager and iterator, safe to stop from any
thread) and AsyncDragMonitor (the same for asyncio). Standard library only.
README.md beside this package says more."""
from ._asyncio import AsyncDragMonitor
from ._events import DragEnd, DragStart, Event, LineSplitter, Ready, Restart, Tick, parse_event
from ._monitor import UNUSABLE_BINARY, DragMonitor

__version__ = "0.1.0"
__all__ = ["DragMonitor", "AsyncDragMonitor", "Event", "Ready", "DragStart", "DragEnd", "Tick", "Restart",
           "parse_event", "LineSplitter", "UNUSABLE_BINARY"]

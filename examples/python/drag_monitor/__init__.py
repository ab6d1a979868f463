"""Runs drag-monitor as a child process and hands its drag-and-drop events to
your app: DragMonitor (a context manager and iterator, safe to stop from any
thread, with run_in_thread() for apps with an event loop) and
AsyncDragMonitor (the same for asyncio). Logs to
logging.getLogger("drag_monitor"). Standard library only.
README.md beside this package says more."""
from ._asyncio import AsyncDragMonitor
from ._events import (DragEnd, DragStart, Event, LineSplitter, Ready, Restart, Tick, has_files, has_links, has_text,
                      parse_event)
from ._monitor import (NO_DISPLAY_STATUS, NOT_AUTHORIZED_STATUS, UNUSABLE_BINARY, DragMonitor, DragMonitorError,
                       NoDisplayError, NotAuthorizedError, RestartLimitError, session_notice)

__version__ = "0.1.0"
__all__ = ["DragMonitor", "AsyncDragMonitor", "Event", "Ready", "DragStart", "DragEnd", "Tick", "Restart",
           "DragMonitorError", "NoDisplayError", "NotAuthorizedError", "RestartLimitError", "parse_event",
           "LineSplitter", "session_notice", "has_files", "has_text", "has_links", "UNUSABLE_BINARY", "NO_DISPLAY_STATUS", "NOT_AUTHORIZED_STATUS"]

"""The monitor's events as typed dicts, and the reading of its lines."""
from __future__ import annotations

import json
from typing import Any, List, Literal, Optional, TypedDict, Union

__all__ = ["Ready", "DragStart", "DragEnd", "Tick", "Event", "Restart", "parse_event", "LineSplitter"]


class Ready(TypedDict):
    """Once, first, when a monitor process has started."""
    event: Literal["ready"]


class DragStart(TypedDict):
    """The drag data changed while the primary button is held."""
    event: Literal["drag-start"]
    types: List[str]  # the data types offered, in the source's order; possibly empty
    folders: int  # how many of the dragged file URLs name directories


class _DragEndEvent(TypedDict):
    event: Literal["drag-end"]


class DragEnd(_DragEndEvent, total=False):
    """The primary button was released after a drag-start; with synthetic,
    the monitor's stream ended before it could say so."""
    synthetic: Literal[True]


class Tick(TypedDict):
    """The heartbeat, every 2 s of polling."""
    event: Literal["tick"]


Event = Union[Ready, DragStart, DragEnd, Tick]


class Restart(TypedDict):
    """Why a monitor process is being replaced, and after how long."""
    reason: Literal["exited", "stalled", "spawn-failed"]
    delay: float  # seconds until the replacement starts
    returncode: Optional[int]  # "exited": the status, negative for a signal
    error: Optional[OSError]  # "spawn-failed": why it could not be started


_NAMES = ("ready", "drag-start", "drag-end", "tick")


def parse_event(line: Union[bytes, str]) -> Optional[Event]:
    """One line of the stream as its event, or None for anything that is not
    one of the four events. Members are looked up by key: their order on the
    line is not fixed."""
    try:
        message = json.loads(line)
    except ValueError:
        return None
    if not isinstance(message, dict) or message.get("event") not in _NAMES:
        return None
    if message["event"] == "drag-start":
        types: Any = message.get("types")
        folders: Any = message.get("folders")
        return {"event": "drag-start", "types": types, "folders": folders}
    return {"event": message["event"]}


class LineSplitter:
    """Splits a byte stream into lines at 0x0A, before decoding, so a line or
    a UTF-8 character cut between two reads still comes out whole. The bytes
    after the last line feed wait for the next read; reset() drops them (a
    line cut off by the end of a stream)."""

    def __init__(self) -> None:
        self._pieces: List[bytes] = []

    def feed(self, data: bytes) -> List[bytes]:
        *lines, rest = data.split(b"\n")
        if lines and self._pieces:
            lines[0] = b"".join(self._pieces) + lines[0]
            self._pieces = []
        if rest:
            self._pieces.append(rest)
        return lines

    def reset(self) -> None:
        self._pieces = []

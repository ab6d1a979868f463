"""The monitor's events as typed dicts, and the reading of its lines."""
from __future__ import annotations

import json
from typing import Any, List, Literal, Optional, TypedDict, Union

__all__ = ["Ready", "DragStart", "DragEnd", "Tick", "Event", "Restart", "parse_event", "LineSplitter", "has_files",
           "has_text", "has_links"]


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


# What a drag-start offers, asked the same on X11 and macOS, whose "types"
# differ: X11 has MIME types and X atom names, macOS pasteboard type
# identifiers. On X11 a browser's link drag offers a text/uri-list too, and
# its _NETSCAPE_URL tells it from a drag of files.
_FILE_TYPES = frozenset({"public.file-url", "NSFilenamesPboardType"})
_TEXT_TYPES = frozenset({"text/plain", "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "public.utf8-plain-text",
                         "public.plain-text", "public.utf16-plain-text", "public.utf16-external-plain-text",
                         "NSStringPboardType"})
_LINK_TYPES = frozenset({"_NETSCAPE_URL", "text/x-moz-url", "public.url"})


def _types(event: DragStart) -> List[str]:
    types: Any = event.get("types")
    return [type_ for type_ in types if isinstance(type_, str)] if isinstance(types, list) else []


def has_files(event: DragStart) -> bool:
    """Files (or folders) are dragged: "folders" > 0, or the types hold a file
    list (X11 text/uri-list without a browser's _NETSCAPE_URL; macOS
    public.file-url or NSFilenamesPboardType)."""
    types = _types(event)
    folders: Any = event.get("folders")
    return ((isinstance(folders, int) and not isinstance(folders, bool) and folders > 0)
            or any(type_ in _FILE_TYPES for type_ in types)
            or ("text/uri-list" in types and "_NETSCAPE_URL" not in types))


def has_text(event: DragStart) -> bool:
    """The drag offers plain text (X11 text/plain, text/plain;..., UTF8_STRING,
    STRING, TEXT, COMPOUND_TEXT; macOS public.utf8-plain-text and its kin,
    NSStringPboardType). A drag of files or of a link often offers text too."""
    return any(type_ in _TEXT_TYPES or type_.startswith("text/plain;") for type_ in _types(event))


def has_links(event: DragStart) -> bool:
    """A link, not files, is dragged (X11 _NETSCAPE_URL or text/x-moz-url;
    macOS public.url)."""
    return not has_files(event) and any(type_ in _LINK_TYPES for type_ in _types(event))

"""Reads drag-monitor's event stream with the standard library alone.

    python3 drag_monitor.py /path/to/drag-monitor
"""
import json
import subprocess
import sys


def drag_events(monitor_path, env=None):
    """Runs the monitor and yields each event as a dict, for instance
    {"event": "drag-start", "types": ["text/uri-list"], "folders": 1}.
    Members are looked up by key; their order on the line is not fixed.
    The generator ends with the stream; a last line without its line feed
    (the monitor was killed while writing it) is dropped. Closing the
    generator kills the monitor; contextlib.closing() does that at the end
    of a with block."""
    with subprocess.Popen([monitor_path], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=env) as monitor:
        try:
            for line in monitor.stdout:  # one JSON object per line
                if not line.endswith(b"\n"):
                    break
                yield json.loads(line)
        finally:
            monitor.kill()


if __name__ == "__main__":
    for event in drag_events(sys.argv[1]):
        print(event, flush=True)

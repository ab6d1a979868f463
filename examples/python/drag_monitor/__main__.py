"""python3 -m drag_monitor [path]: prints the events it receives as JSON
lines on standard output, as the monitor writes them (a synthetic drag-end
included); restarts and failures go to standard error."""
import json
import logging
import sys

from . import DragMonitor, DragMonitorError


def main() -> int:
    logging.basicConfig(format="drag_monitor: %(message)s", level=logging.WARNING)
    try:
        with DragMonitor(sys.argv[1] if len(sys.argv) > 1 else None) as monitor:
            for event in monitor:
                print(json.dumps(event, separators=(",", ":")), flush=True)
    except OSError:
        return 1  # logged
    except DragMonitorError:
        return 1  # logged
    except KeyboardInterrupt:
        return 130
    return 0


sys.exit(main())

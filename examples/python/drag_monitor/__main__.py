"""python3 -m drag_monitor [path]: prints the events it receives."""
import sys

from . import DragMonitor, DragMonitorError, Restart


def main() -> int:
    def restarted(restart: Restart) -> None:
        print(f"restart: {restart['reason']}, again in {restart['delay']} s", file=sys.stderr, flush=True)

    try:
        with DragMonitor(sys.argv[1] if len(sys.argv) > 1 else None, on_restart=restarted) as monitor:
            for event in monitor:
                print(event, flush=True)
    except OSError as error:
        print(f"drag-monitor cannot be run: {error}", file=sys.stderr)
        return 1
    except DragMonitorError as error:
        print(error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


sys.exit(main())

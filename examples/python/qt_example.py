"""A Qt app that shows drags as they happen. DragMonitor.run_in_thread()
calls back in a thread of the kit's; a Qt signal carries each event from
there to the GUI thread, where widgets may be touched.

    python3 qt_example.py [--once] [/path/to/drag-monitor]

--once quits after the first drag. Needs PyQt5 (Debian: python3-pyqt5)."""
import sys
import threading

from PyQt5.QtCore import QObject, pyqtSignal, pyqtSlot
from PyQt5.QtWidgets import QApplication, QLabel

from drag_monitor import DragMonitor


class Bridge(QObject):
    """Emitted in the kit's thread; Qt queues the call of a slot of an object
    of the GUI thread, so the slot runs there."""
    event = pyqtSignal(object)
    failed = pyqtSignal(object)


class Window(QLabel):
    def __init__(self, quit_after_drag: bool) -> None:
        super().__init__("Drag something anywhere on the screen")
        self.quit_after_drag = quit_after_drag
        self.resize(480, 80)

    @pyqtSlot(object)
    def show_event(self, event: dict) -> None:
        on_gui_thread = threading.current_thread() is threading.main_thread()
        print(f"{event['event']} on the GUI thread: {on_gui_thread}", flush=True)
        if event["event"] == "drag-start":
            self.setText(f"Dragging {', '.join(event['types']) or 'something'}; {event['folders']} folders")
        elif event["event"] == "drag-end":
            self.setText("Drag over")
            if self.quit_after_drag:
                QApplication.quit()

    @pyqtSlot(object)
    def show_failure(self, error: BaseException) -> None:
        print(f"no drag events: {error}", flush=True)
        self.setText(f"No drag events: {error}")


def main() -> int:
    arguments = sys.argv[1:]
    once = "--once" in arguments
    paths = [argument for argument in arguments if argument != "--once"]
    app = QApplication(sys.argv[:1])
    window = Window(once)
    window.show()
    bridge = Bridge()
    bridge.event.connect(window.show_event)
    bridge.failed.connect(window.show_failure)
    monitor = DragMonitor(paths[0] if paths else None)
    try:
        monitor.run_in_thread(bridge.event.emit, bridge.failed.emit)
    except OSError as error:
        print(f"drag-monitor cannot be run: {error}", file=sys.stderr)
        return 1
    app.aboutToQuit.connect(monitor.stop)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())

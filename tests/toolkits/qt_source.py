"""A Qt 5 or Qt 6 window whose whole area drags the given paths as files.

    qt_source.py 5|6 [--text] PATH...

It starts a QDrag with QMimeData.setUrls once the pointer has moved the
start-drag distance with the left button held, as Qt applications do.
--text also sets the paths as text, so that the drag offers more than
three types. Standard output, one line each: "ready <window id>" once the
window is drawn, "drag-begin <CLOCK_MONOTONIC ns>" as the drag starts,
"drag-shown <CLOCK_MONOTONIC ns>" once Qt's drag loop runs (its drag image
is mapped and the pointer grabbed), "drag-end" when it is over.
"""
import sys
import time


def say(line):
    print(line, flush=True)


def main():
    version = sys.argv[1]
    arguments = sys.argv[2:]
    with_text = "--text" in arguments
    paths = [argument for argument in arguments if argument != "--text"]
    if version == "5":
        from PyQt5.QtCore import QMimeData, Qt, QTimer, QUrl
        from PyQt5.QtGui import QDrag
        from PyQt5.QtWidgets import QApplication, QWidget
    elif version == "6":
        from PyQt6.QtCore import QMimeData, Qt, QTimer, QUrl
        from PyQt6.QtGui import QDrag
        from PyQt6.QtWidgets import QApplication, QWidget
    else:
        sys.exit("usage: qt_source.py 5|6 [--text] PATH...")

    class Source(QWidget):
        def __init__(self):
            super().__init__()
            self.pressed_at = None
            self.drawn = False

        def paintEvent(self, event):
            if not self.drawn:
                self.drawn = True
                say("ready %d" % int(self.winId()))

        def mousePressEvent(self, event):
            if event.button() == Qt.MouseButton.LeftButton:
                self.pressed_at = event.pos()

        def mouseMoveEvent(self, event):
            if self.pressed_at is None:
                return
            moved = (event.pos() - self.pressed_at).manhattanLength()
            if moved < QApplication.startDragDistance():
                return
            self.pressed_at = None
            data = QMimeData()
            data.setUrls([QUrl.fromLocalFile(path) for path in paths])
            if with_text:
                data.setText("\n".join(paths))
            drag = QDrag(self)
            drag.setMimeData(data)
            say("drag-begin %d" % time.monotonic_ns())
            QTimer.singleShot(
                0, lambda: say("drag-shown %d" % time.monotonic_ns()))
            drag.exec(Qt.DropAction.CopyAction)
            say("drag-end")

    application = QApplication(sys.argv[:1])
    window = Source()
    window.setWindowTitle("qt%s source" % version)
    window.setGeometry(0, 0, 200, 160)
    window.show()
    sys.exit(application.exec())


if __name__ == "__main__":
    main()

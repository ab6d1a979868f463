"""A native Wayland drag source and drop target for the GNOME Shell tests.

    wayland_source.py gtk3|gtk4|qt5 [--stall] [--text] [--many=N,LENGTH] PATH...
    wayland_source.py gtk3-target

A source window whose whole area drags the given paths as files, with the
toolkit's ordinary file drag (GTK 3: the URI targets answered by set_uris;
GTK 4: a GdkFileList; Qt: QMimeData.setUrls, --text adding the paths as
text). --many=N,LENGTH: a GTK 3 source that drags, before the paths, N
paths of LENGTH bytes that do not exist. --stall: a GTK 3 source that takes the drag but never answers a read
of its data. gtk3-target: a window that takes file drops. Each window asks
to be maximized, so that the whole work area is its own. Standard output,
one line each: "ready" once the window is drawn, "enter" each time the
pointer enters it (the shell's overview, say, no longer covers it),
"drag-begin <CLOCK_MONOTONIC ns> <offered types>" and "drag-end"
(sources), "answered" (a
stalled source, at the end of its stall), "drop <URI list>" (the target).
"""
import sys
import time


def say(line):
    print(line, flush=True)


def began(types):
    say(" ".join(["drag-begin", str(time.monotonic_ns()), *types]))


def ready_after_first_paint(window, surface):
    """Says "ready" once the mapped GTK window (its GdkWindow or GdkSurface
    from surface()) has been painted."""
    shown = []

    def painted(_clock):
        if not shown:
            shown.append(True)
            say("ready")

    window.connect(
        "map",
        lambda *_: surface().get_frame_clock().connect("after-paint",
                                                       painted))


def gtk3(paths, stall, many=None):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gio, Gtk

    uris = [Gio.File.new_for_path(path).get_uri() for path in paths]
    if many:
        count, length = (int(part) for part in many.split(","))
        uris = ["file:///%0*d" % (length - len("file:///"), number)
                for number in range(count)] + uris
    window = Gtk.Window(title="gtk3 source")
    area = Gtk.EventBox()
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [],
                         Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()
    area.connect("drag-begin", lambda _w, context: began(
        target.name() for target in context.list_targets()))

    def data_get(_widget, _context, data, _info, _time):
        if stall:
            # Holds the main loop, as a hung application does, for longer
            # than any read may take.
            time.sleep(5)
            say("answered")
        data.set_uris(uris)

    area.connect("drag-data-get", data_get)
    area.connect("drag-end", lambda *_: say("drag-end"))
    area.add(Gtk.Label(label="drag me"))
    show_gtk3(window, area)


def gtk3_target():
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, Gtk

    window = Gtk.Window(title="gtk3 target")
    area = Gtk.EventBox()
    area.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
    area.drag_dest_add_uri_targets()
    area.connect("drag-data-received",
                 lambda _w, _c, _x, _y, data, _i, _t:
                 say("drop " + " ".join(data.get_uris())))
    area.add(Gtk.Label(label="drop here"))
    show_gtk3(window, area)


def show_gtk3(window, area):
    from gi.repository import Gdk, Gtk

    area.add_events(Gdk.EventMask.ENTER_NOTIFY_MASK)
    area.connect("enter-notify-event", lambda *_: say("enter"))
    window.add(area)
    window.maximize()
    ready_after_first_paint(window, lambda: window.get_window())
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


def gtk4(paths):
    import gi
    gi.require_version("Gtk", "4.0")
    gi.require_version("Gdk", "4.0")
    from gi.repository import Gdk, Gio, GLib, GObject, Gtk

    files = Gdk.FileList.new_from_list(
        [Gio.File.new_for_path(path) for path in paths])
    window = Gtk.Window(title="gtk4 source")
    area = Gtk.Label(label="drag me", hexpand=True, vexpand=True)
    ready_after_first_paint(window, lambda: window.get_surface())
    source = Gtk.DragSource(actions=Gdk.DragAction.COPY)
    source.connect(
        "prepare",
        lambda *_: Gdk.ContentProvider.new_for_value(
            GObject.Value(Gdk.FileList, files)))
    source.connect("drag-begin", lambda _s, drag: began(
        drag.get_formats().union_serialize_mime_types().get_mime_types()))
    source.connect("drag-end", lambda *_: say("drag-end"))
    area.add_controller(source)
    motion = Gtk.EventControllerMotion()
    motion.connect("enter", lambda *_: say("enter"))
    area.add_controller(motion)
    window.set_child(area)
    window.maximize()
    loop = GLib.MainLoop()
    window.connect("close-request", lambda *_: loop.quit())
    window.present()
    loop.run()


def qt5(paths, with_text):
    from PyQt5.QtCore import QMimeData, Qt, QUrl
    from PyQt5.QtGui import QDrag
    from PyQt5.QtWidgets import QApplication, QWidget

    class Source(QWidget):
        def __init__(self):
            super().__init__()
            self.pressed_at = None
            self.drawn = False

        def paintEvent(self, event):
            if not self.drawn:
                self.drawn = True
                say("ready")

        def enterEvent(self, event):
            say("enter")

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
            began(data.formats())
            drag.exec(Qt.DropAction.CopyAction)
            say("drag-end")

    application = QApplication(sys.argv[:1])
    window = Source()
    window.setWindowTitle("qt5 source")
    window.showMaximized()
    sys.exit(application.exec())


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else ""
    arguments = sys.argv[2:]
    flags = {argument for argument in arguments if argument.startswith("--")}
    paths = [argument for argument in arguments if argument not in flags]
    many = [flag.split("=", 1)[1] for flag in flags
            if flag.startswith("--many=")]
    if kind == "gtk3":
        gtk3(paths, "--stall" in flags, many[0] if many else None)
    elif kind == "gtk3-target":
        gtk3_target()
    elif kind == "gtk4":
        gtk4(paths)
    elif kind == "qt5":
        qt5(paths, "--text" in flags)
    else:
        sys.exit("usage: wayland_source.py gtk3|gtk4|qt5|gtk3-target "
                 "[--stall] [--text] PATH...")


if __name__ == "__main__":
    main()

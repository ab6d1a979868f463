"""A GTK 3 or GTK 4 window whose whole area drags the given paths as files.

    gtk_source.py 3|4 PATH...

It uses the toolkit's ordinary file drag: GTK 3 a drag source with the URI
targets, answered with set_uris; GTK 4 a GtkDragSource with a GdkFileList.
Standard output, one line each: "ready <window id>" once the window is
drawn, "drag-begin <CLOCK_MONOTONIC ns>" when the toolkit starts the drag,
"drag-end" when it is over.
"""
import sys
import time

import gi


def say(line):
    print(line, flush=True)


def main():
    version = sys.argv[1]
    paths = sys.argv[2:]
    if version == "3":
        run_gtk3(paths)
    elif version == "4":
        run_gtk4(paths)
    else:
        sys.exit("usage: gtk_source.py 3|4 PATH...")


def run_gtk3(paths):
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11, Gio, Gtk  # noqa: F401

    uris = [Gio.File.new_for_path(path).get_uri() for path in paths]
    window = Gtk.Window(title="gtk3 source")
    window.set_default_size(200, 160)
    window.move(0, 0)
    area = Gtk.EventBox()
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [],
                         Gdk.DragAction.COPY)
    area.drag_source_add_uri_targets()
    area.connect("drag-begin",
                 lambda *_: say("drag-begin %d" % time.monotonic_ns()))
    area.connect("drag-data-get",
                 lambda _w, _c, data, _i, _t: data.set_uris(uris))
    area.connect("drag-end", lambda *_: say("drag-end"))
    area.add(Gtk.Label(label="drag me"))
    window.add(area)
    window.connect(
        "map-event",
        lambda *_: say("ready %d" % window.get_window().get_xid()))
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


def run_gtk4(paths):
    gi.require_version("Gtk", "4.0")
    gi.require_version("Gdk", "4.0")
    gi.require_version("GdkX11", "4.0")
    from gi.repository import Gdk, GdkX11, Gio, GLib, GObject, Gtk  # noqa: F401

    files = Gdk.FileList.new_from_list(
        [Gio.File.new_for_path(path) for path in paths])
    window = Gtk.Window(title="gtk4 source")
    window.set_default_size(200, 160)
    area = Gtk.Label(label="drag me", hexpand=True, vexpand=True)
    drawn = []

    def painted(_clock):
        if not drawn:
            drawn.append(True)
            say("ready %d" % window.get_surface().get_xid())

    window.connect(
        "map",
        lambda *_: window.get_surface().get_frame_clock().connect(
            "after-paint", painted))
    source = Gtk.DragSource(actions=Gdk.DragAction.COPY)
    source.connect(
        "prepare",
        lambda *_: Gdk.ContentProvider.new_for_value(
            GObject.Value(Gdk.FileList, files)))
    source.connect("drag-begin",
                   lambda *_: say("drag-begin %d" % time.monotonic_ns()))
    source.connect("drag-end", lambda *_: say("drag-end"))
    area.add_controller(source)
    window.set_child(area)
    loop = GLib.MainLoop()
    window.connect("close-request", lambda *_: loop.quit())
    window.present()
    loop.run()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# A file manager's drag, for the GUI tests: a small window at the screen's top-left corner that offers the files
# named on the command line as a text/uri-list drag, as file managers do. Prints "ready" once it is on screen and
# "dropped" when a drag from it ends.
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="kelvo-drag-source")
window.set_default_size(160, 120)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def data_get(_widget, _context, data, _info, _time):
    data.set_uris(uris)


def drag_end(_widget, _context):
    print("dropped", flush=True)


def mapped(_widget, _event):
    print("ready", flush=True)
    return False


box.connect("drag-data-get", data_get)
box.connect("drag-end", drag_end)
window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()

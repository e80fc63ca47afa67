#!/usr/bin/python3
# A GTK window with an entry and a button: "entry" or "button" on stdin gives that one the
# keyboard focus; "ready" once the window is shown, "focused <name>" after each line.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

win = Gtk.Window(title="focus")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
entry = Gtk.Entry()
button = Gtk.Button(label="ok")
box.add(entry)
box.add(button)
win.add(box)


def command(_src, _cond):
    line = sys.stdin.readline().strip()
    if not line:
        Gtk.main_quit()
        return False
    {"entry": entry, "button": button}[line].grab_focus()
    print("focused " + line, flush=True)
    return True


def shown(*_args):
    # No window manager: the window takes the X focus itself.
    win.get_window().focus(0)
    print("ready", flush=True)
    return False


win.connect("map-event", shown)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
win.show_all()
Gtk.main()

#!/usr/bin/python3
# A file manager stand-in on the session bus for GUI tests: the org.freedesktop.FileManager1
# interface, each call printed as one line ("ShowItems <uri> ..."), "ready" once the name is
# owned.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def _say(self, what, uris):
        print(what + " " + " ".join(str(u) for u in uris), flush=True)

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        self._say("ShowItems", uris)

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        self._say("ShowFolders", uris)

    @dbus.service.method(IFACE, in_signature="ass", out_signature="")
    def ShowItemProperties(self, uris, startup_id):
        self._say("ShowItemProperties", uris)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)  # noqa: F841 (held for the run)
    FileManager(bus, "/org/freedesktop/FileManager1")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())

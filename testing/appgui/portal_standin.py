#!/usr/bin/python3
# A desktop portal stand-in on the session bus for GUI tests: org.freedesktop.portal.FileChooser
# whose OpenFile answers at once with the files named on the command line. Each call is printed
# as one line ("OpenFile multiple=true|false"), "ready" once the name is owned.
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
CHOOSER = "org.freedesktop.portal.FileChooser"
REQUEST = "org.freedesktop.portal.Request"
PROPS = "org.freedesktop.DBus.Properties"


class Request(dbus.service.Object):
    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, files):
        super().__init__(bus, PATH)
        self.bus = bus
        self.files = files
        self.requests = []

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if iface == CHOOSER and prop == "version":
            return dbus.UInt32(3)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"version": dbus.UInt32(3)} if iface == CHOOSER else {}

    @dbus.service.method(CHOOSER, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        multiple = bool(options.get("multiple", False))
        print("OpenFile multiple=" + ("true" if multiple else "false"), flush=True)
        token = str(options.get("handle_token", "t%d" % len(self.requests)))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        req = Request(self.bus, path)
        self.requests.append(req)
        uris = ["file://" + f for f in (self.files if multiple else self.files[:1])]

        def answer():
            # As the real portal does, the answer goes to the caller alone: callers listen
            # without a match rule.
            msg = dbus.lowlevel.SignalMessage(path, REQUEST, "Response")
            msg.set_destination(sender)
            msg.append(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array(uris, signature="s")}, signature="sv"),
                       signature="ua{sv}")
            self.bus.send_message(msg)
            return False

        GLib.timeout_add(200, answer)
        return dbus.ObjectPath(path)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (held for the run)
    Portal(bus, sys.argv[1:])
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())

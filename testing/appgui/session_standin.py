#!/usr/bin/python3
# A session manager stand-in on the session bus for GUI tests: the org.gnome.SessionManager
# registration a GTK application with register-session makes, and its client's end-of-session
# signals, one client object per registration. "ready" once the name is owned; "registered
# <app id>" for each client; a line "query-end <app id>" or "stop <app id>" on standard input
# sends that client QueryEndSession or Stop; "response <app id> <ok>" for each
# EndSessionResponse a client sends back.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.gnome.SessionManager"
CLIENT = "org.gnome.SessionManager.ClientPrivate"


class Client(dbus.service.Object):
    def __init__(self, bus, path, app_id):
        super().__init__(bus, path)
        self.app_id = app_id

    @dbus.service.method(CLIENT, in_signature="bs", out_signature="")
    def EndSessionResponse(self, ok, reason):
        print("response " + self.app_id + " " + ("true" if ok else "false"), flush=True)

    @dbus.service.signal(CLIENT, signature="u")
    def QueryEndSession(self, flags):
        pass

    @dbus.service.signal(CLIENT, signature="")
    def Stop(self):
        pass


class Manager(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus
        self.clients = {}

    @dbus.service.method(MANAGER, in_signature="ss", out_signature="o")
    def RegisterClient(self, app_id, startup_id):
        path = "/org/gnome/SessionManager/Client%d" % (len(self.clients) + 1)
        self.clients[str(app_id)] = Client(self.bus, path, str(app_id))
        print("registered " + app_id, flush=True)
        return dbus.ObjectPath(path)

    @dbus.service.method(MANAGER, in_signature="o", out_signature="")
    def UnregisterClient(self, path):
        pass

    @dbus.service.method(MANAGER, in_signature="susu", out_signature="u")
    def Inhibit(self, app_id, xid, reason, flags):
        return 1

    @dbus.service.method(MANAGER, in_signature="u", out_signature="")
    def Uninhibit(self, cookie):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, "/org/gnome/SessionManager")
    name = dbus.service.BusName(MANAGER, bus, do_not_queue=True)  # noqa: F841 (held for the run)

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            return False
        words = line.split()
        if len(words) == 2 and words[1] in manager.clients:
            if words[0] == "query-end":
                manager.clients[words[1]].QueryEndSession(dbus.UInt32(0))
            elif words[0] == "stop":
                manager.clients[words[1]].Stop()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())

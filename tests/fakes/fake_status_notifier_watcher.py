#!/usr/bin/python3
# A stand-in tray host's watcher (org.kde.StatusNotifierWatcher) on the session bus that DBUS_SESSION_BUS_ADDRESS
# names. It accepts every RegisterStatusNotifierItem call and appends the item's service name, one per line, to
# the file given as the first argument; "ready" on standard output says the name is owned. Runs until killed.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    # The reply goes out before the record is written: a test that reads the record next may count on the item
    # having its answer on the way, not still waiting for it.
    @dbus.service.method(INTERFACE, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, fail=None):
        name = service if service.startswith(":") or "." in service else sender
        self.items.append(name)
        reply()
        self.connection.flush()
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(name + "\n")
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(INTERFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(INTERFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, sys.argv[1])
    name = dbus.service.BusName(INTERFACE, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del watcher, name


if __name__ == "__main__":
    main()

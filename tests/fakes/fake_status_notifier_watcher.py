#!/usr/bin/python3
# A stand-in tray host's watcher (org.kde.StatusNotifierWatcher) on the session bus that DBUS_SESSION_BUS_ADDRESS
# names. It accepts every RegisterStatusNotifierItem call and, once the item has answered a read of its status,
# appends the item's service name, one per line, to the file given as the first argument; "ready" on standard
# output says the name is owned. Runs until killed.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

INTERFACE = "org.kde.StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
ITEM_PATH = "/StatusNotifierItem"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    # Like a host, the watcher reads the new item's status before it records the item. The item's program
    # handles that call after the registration's answer, in the order they came, so a test that sees the record
    # knows the program has its answer; the answer being on its way is not enough.
    @dbus.service.method(INTERFACE, in_signature="s", out_signature="", sender_keyword="sender",
                         async_callbacks=("reply", "fail"))
    def RegisterStatusNotifierItem(self, service, sender=None, reply=None, fail=None):
        name = service if service.startswith(":") or "." in service else sender
        self.items.append(name)
        reply()

        def record(*_):
            with open(self.record, "a", encoding="utf-8") as out:
                out.write(name + "\n")
            self.StatusNotifierItemRegistered(name)

        item = self.connection.get_object(name, ITEM_PATH, introspect=False)
        item.Get(ITEM_INTERFACE, "Status", dbus_interface=dbus.PROPERTIES_IFACE, reply_handler=record,
                 error_handler=record, timeout=10)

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

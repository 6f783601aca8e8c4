#!/usr/bin/python3
# A stand-in Secret Service (org.freedesktop.secrets) on the session bus that DBUS_SESSION_BUS_ADDRESS names, whose
# one collection is locked and stays locked: it holds one item (attribute account=ACCOUNT, default "api_key"), and
# every unlock prompt is dismissed. Every call that reaches it is appended to the record file (first argument) as
# one line "Interface.Method path", so a test sees what was asked, and that nothing was written or deleted.
# The file given as the second argument is created once the name is owned. Runs until killed.
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
ROOT = "/org/freedesktop/secrets"
COLLECTION_PATH = ROOT + "/collection/login"
ITEM_PATH = COLLECTION_PATH + "/1"
PROMPT_PATH = ROOT + "/prompt/1"
ACCOUNT = os.environ.get("FAKE_SECRET_ACCOUNT", "api_key")


class LockedError(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class Recorded(dbus.service.Object):
    def __init__(self, bus, path, record, properties):
        super().__init__(bus, path)
        self.path = path
        self.record_path = record
        self.properties = properties

    def note(self, what):
        with open(self.record_path, "a", encoding="utf-8") as out:
            out.write(f"{what} {self.path}\n")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties.get(interface, {})[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties.get(interface, {}), signature="sv")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        self.note(f"Properties.Set.{name}")


class Service(Recorded):
    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        self.note("Service.OpenSession")
        if algorithm != "plain":
            raise dbus.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/1")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        self.note("Service.SearchItems")
        locked = [dbus.ObjectPath(ITEM_PATH)] if attributes.get("account") == ACCOUNT else []
        return dbus.Array([], signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, _objects):
        self.note("Service.Unlock")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, _objects):
        self.note("Service.Lock")
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, _items, _session):
        self.note("Service.GetSecrets")
        return dbus.Dictionary({}, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        self.note("Service.ReadAlias")
        return dbus.ObjectPath(COLLECTION_PATH)

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        self.note("Service.CreateCollection")
        raise LockedError("locked")


class Collection(Recorded):
    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, _properties, _secret, _replace):
        self.note("Collection.CreateItem")
        raise LockedError("the collection is locked")

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, _attributes):
        self.note("Collection.SearchItems")
        return dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o")

    @dbus.service.method(COLLECTION, in_signature="", out_signature="o")
    def Delete(self):
        self.note("Collection.Delete")
        raise LockedError("the collection is locked")


class Item(Recorded):
    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        self.note("Item.GetSecret")
        raise LockedError("the item is locked")

    @dbus.service.method(ITEM, in_signature="(oayays)", out_signature="")
    def SetSecret(self, _secret):
        self.note("Item.SetSecret")
        raise LockedError("the item is locked")

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        self.note("Item.Delete")
        raise LockedError("the item is locked")


class Prompt(Recorded):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window):
        self.note("Prompt.Prompt")
        # The user dismisses it, a moment later as a real dialog would.
        GLib.idle_add(lambda: self.Completed(True, dbus.Array([], signature="o", variant_level=1)) and False)

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        self.note("Prompt.Dismiss")
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    record, ready = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = [
        Service(bus, ROOT, record, {SERVICE: {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}}),
        Collection(bus, COLLECTION_PATH, record, {COLLECTION: {
            "Items": dbus.Array([dbus.ObjectPath(ITEM_PATH)], signature="o"), "Label": "Login",
            "Locked": dbus.Boolean(True), "Created": dbus.UInt64(1), "Modified": dbus.UInt64(1)}}),
        Item(bus, ITEM_PATH, record, {ITEM: {
            "Locked": dbus.Boolean(True),
            "Attributes": dbus.Dictionary({"account": ACCOUNT, "xdg:schema": "app.kelvo.desktop"}, signature="ss"),
            "Label": "app.kelvo.desktop/" + ACCOUNT, "Created": dbus.UInt64(1), "Modified": dbus.UInt64(1)}}),
        Prompt(bus, PROMPT_PATH, record, {}),
    ]
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    open(ready, "w", encoding="utf-8").close()
    GLib.MainLoop().run()
    del objects, name


if __name__ == "__main__":
    main()

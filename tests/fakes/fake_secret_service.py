#!/usr/bin/python3
# A stand-in Secret Service (org.freedesktop.secrets) on the session bus that DBUS_SESSION_BUS_ADDRESS names, with
# one collection ("login", also under the alias "default"). It starts holding one item (attribute account=ACCOUNT, default
# "api_key", secret FAKE_SECRET_VALUE, default "stored-before"), and starts locked unless FAKE_SECRET_LOCKED is "0".
# While it is locked, nothing can be read, written or deleted, and an unlock asks through a prompt that the user
# dismisses a moment later (FAKE_SECRET_PROMPT "dismiss", the default) or that waits (FAKE_SECRET_PROMPT "wait").
# Creating the file RECORD.unlock unlocks it, as a user typing the password would: waiting prompts then complete,
# and from then on items are stored, replaced, read and deleted as a real keyring does.
# Every call that reaches it is appended to the record file (first argument) as one line "Interface.Method path",
# so a test sees what was asked. The file given as the second argument is created once the name is owned. Runs
# until killed.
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
SESSION_PATH = ROOT + "/session/1"
PROMPT_PATH = ROOT + "/prompt/1"
ACCOUNT = os.environ.get("FAKE_SECRET_ACCOUNT", "api_key")
VALUE = os.environ.get("FAKE_SECRET_VALUE", "stored-before")
PROMPT_MODE = os.environ.get("FAKE_SECRET_PROMPT", "dismiss")


class LockedError(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class Keyring:
    """What the service holds: the lock and the items, by path."""

    def __init__(self, bus, record):
        self.bus = bus
        self.record = record
        self.locked = os.environ.get("FAKE_SECRET_LOCKED", "1") != "0"
        self.items = {}
        self.next_item = 1
        self.waiting_prompts = []

    def note(self, what, path):
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(f"{what} {path}\n")

    def add_item(self, attributes, secret, label):
        path = f"{COLLECTION_PATH}/{self.next_item}"
        self.next_item += 1
        self.items[path] = Item(self, path, dict(attributes), bytes(secret), label)
        return path

    def matching(self, attributes):
        return [path for path, item in self.items.items()
                if all(item.attributes.get(key) == value for key, value in attributes.items())]

    def secret_struct(self, item):
        return (dbus.ObjectPath(SESSION_PATH), dbus.ByteArray(b""), dbus.ByteArray(item.secret), "text/plain")

    def unlock(self):
        if not self.locked:
            return
        self.locked = False
        self.note("Keyring.Unlocked", COLLECTION_PATH)
        for prompt in self.waiting_prompts:
            prompt.Completed(False, dbus.Array(self.unlocked_paths(), signature="o", variant_level=1))
        self.waiting_prompts.clear()

    def unlocked_paths(self):
        return [dbus.ObjectPath(COLLECTION_PATH)] + [dbus.ObjectPath(path) for path in self.items]


class Recorded(dbus.service.Object):
    def __init__(self, keyring, path):
        super().__init__(keyring.bus, path)
        self.keyring = keyring
        self.path = path

    def note(self, what):
        self.keyring.note(what, self.path)

    def properties(self):
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties().get(interface, {})[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties().get(interface, {}), signature="sv")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ssv", out_signature="")
    def Set(self, interface, name, value):
        self.note(f"Properties.Set.{name}")


class Service(Recorded):
    def properties(self):
        return {SERVICE: {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION_PATH)], signature="o")}}

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        self.note("Service.OpenSession")
        if algorithm != "plain":
            raise dbus.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SESSION_PATH)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        self.note("Service.SearchItems")
        found = [dbus.ObjectPath(path) for path in self.keyring.matching(attributes)]
        unlocked, locked = ([], found) if self.keyring.locked else (found, [])
        return dbus.Array(unlocked, signature="o"), dbus.Array(locked, signature="o")

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        self.note("Service.Unlock")
        if not self.keyring.locked:
            return dbus.Array(objects, signature="o"), dbus.ObjectPath("/")
        return dbus.Array([], signature="o"), dbus.ObjectPath(PROMPT_PATH)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Lock(self, _objects):
        self.note("Service.Lock")
        return dbus.Array([], signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, _session):
        self.note("Service.GetSecrets")
        secrets = {}
        if not self.keyring.locked:
            for path in items:
                if path in self.keyring.items:
                    secrets[path] = self.keyring.secret_struct(self.keyring.items[path])
        return dbus.Dictionary(secrets, signature="o(oayays)")

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, _name):
        self.note("Service.ReadAlias")
        return dbus.ObjectPath(COLLECTION_PATH)

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, _properties, _alias):
        self.note("Service.CreateCollection")
        if self.keyring.locked:
            raise LockedError("locked")
        return dbus.ObjectPath(COLLECTION_PATH), dbus.ObjectPath("/")


class Collection(Recorded):
    def properties(self):
        return {COLLECTION: {
            "Items": dbus.Array([dbus.ObjectPath(path) for path in self.keyring.items], signature="o"),
            "Label": "Login", "Locked": dbus.Boolean(self.keyring.locked),
            "Created": dbus.UInt64(1), "Modified": dbus.UInt64(1)}}

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        self.note("Collection.CreateItem")
        if self.keyring.locked:
            raise LockedError("the collection is locked")
        attributes = dict(properties.get(ITEM + ".Attributes", {}))
        label = str(properties.get(ITEM + ".Label", ""))
        existing = self.keyring.matching(attributes) if replace else []
        if existing:
            self.keyring.items[existing[0]].secret = bytes(secret[2])
            return dbus.ObjectPath(existing[0]), dbus.ObjectPath("/")
        return dbus.ObjectPath(self.keyring.add_item(attributes, secret[2], label)), dbus.ObjectPath("/")

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        self.note("Collection.SearchItems")
        return dbus.Array([dbus.ObjectPath(path) for path in self.keyring.matching(attributes)], signature="o")

    @dbus.service.method(COLLECTION, in_signature="", out_signature="o")
    def Delete(self):
        self.note("Collection.Delete")
        raise LockedError("the collection is locked")


class Item(Recorded):
    def __init__(self, keyring, path, attributes, secret, label):
        super().__init__(keyring, path)
        self.attributes = attributes
        self.secret = secret
        self.label = label

    def properties(self):
        return {ITEM: {
            "Locked": dbus.Boolean(self.keyring.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": self.label, "Created": dbus.UInt64(1), "Modified": dbus.UInt64(1)}}

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, _session):
        self.note("Item.GetSecret")
        if self.keyring.locked:
            raise LockedError("the item is locked")
        return self.keyring.secret_struct(self)

    @dbus.service.method(ITEM, in_signature="(oayays)", out_signature="")
    def SetSecret(self, secret):
        self.note("Item.SetSecret")
        if self.keyring.locked:
            raise LockedError("the item is locked")
        self.secret = bytes(secret[2])

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        self.note("Item.Delete")
        if self.keyring.locked:
            raise LockedError("the item is locked")
        if self.path not in self.keyring.items:
            raise NoSuchObject("no such item")
        del self.keyring.items[self.path]
        self.remove_from_connection()
        return dbus.ObjectPath("/")


class Prompt(Recorded):
    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, _window):
        self.note("Prompt.Prompt")
        if not self.keyring.locked:
            GLib.idle_add(lambda: self.Completed(False, dbus.Array(self.keyring.unlocked_paths(), signature="o",
                                                                   variant_level=1)) and False)
        elif PROMPT_MODE == "wait":
            self.keyring.waiting_prompts.append(self)
        else:
            # The user dismisses it, a moment later as a real dialog would.
            GLib.idle_add(lambda: self.Completed(True, dbus.Array([], signature="o", variant_level=1)) and False)

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        self.note("Prompt.Dismiss")
        if self in self.keyring.waiting_prompts:
            self.keyring.waiting_prompts.remove(self)
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


def main():
    record, ready = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    keyring = Keyring(dbus.SessionBus(), record)
    # The default collection answers under its alias too, as clients reach it there first.
    objects = [Service(keyring, ROOT), Collection(keyring, COLLECTION_PATH), Collection(keyring, ROOT + "/aliases/default"),
               Prompt(keyring, PROMPT_PATH)]
    keyring.add_item({"account": ACCOUNT, "xdg:schema": "app.kelvo.desktop"}, VALUE.encode(), "app.kelvo.desktop/" + ACCOUNT)
    name = dbus.service.BusName("org.freedesktop.secrets", keyring.bus, do_not_queue=True)

    # The user unlocks the keyring when the test says so.
    def watch_unlock():
        if os.path.exists(record + ".unlock"):
            keyring.unlock()
            return False
        return True

    GLib.timeout_add(10, watch_unlock)
    open(ready, "w", encoding="utf-8").close()
    GLib.MainLoop().run()
    del objects, name


if __name__ == "__main__":
    main()

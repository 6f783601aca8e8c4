#!/usr/bin/python3
# A stand-in for the desktop's system prompter (org.gnome.keyring.SystemPrompter, which gnome-keyring asks to show
# its unlock and "new keyring" password dialogs) on the session bus that DBUS_SESSION_BUS_ADDRESS names: it takes
# every prompt and never answers it, as a dialog nobody types into. Every call is appended to the record file
# (first argument) as one line "Method caller-path"; the file given as the second argument is created once the
# name is owned. Runs until killed.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROMPTER = "org.gnome.keyring.internal.Prompter"


class Prompter(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/org/gnome/keyring/Prompter")
        self.record = record

    def note(self, what, path):
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(f"{what} {path}\n")

    @dbus.service.method(PROMPTER, in_signature="o", out_signature="")
    def BeginPrompting(self, callback):
        # NB: A real prompter calls back PromptReady here; this one never does, so the prompt waits for ever.
        self.note("BeginPrompting", callback)

    @dbus.service.method(PROMPTER, in_signature="osa{sv}s", out_signature="")
    def PerformPrompt(self, callback, kind, _properties, _exchange):
        self.note("PerformPrompt." + kind, callback)

    @dbus.service.method(PROMPTER, in_signature="o", out_signature="")
    def StopPrompting(self, callback):
        self.note("StopPrompting", callback)


def main():
    record, ready = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    prompter = Prompter(bus, record)
    name = dbus.service.BusName("org.gnome.keyring.SystemPrompter", bus, do_not_queue=True)
    open(ready, "w", encoding="utf-8").close()
    GLib.MainLoop().run()
    del prompter, name


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The desktop portal's appearance setting on the bus that DBUS_SESSION_BUS_ADDRESS names.

  fake_portal.py SCHEME     answers Read("org.freedesktop.appearance", "color-scheme") with SCHEME
Prints "ready" once the name is owned; each line "set N" on standard input changes the
scheme and emits SettingChanged.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SETTINGS = "org.freedesktop.portal.Settings"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting", name="org.freedesktop.portal.Error.NotFound")
        # The portal wraps the value in a second variant.
        return dbus.types.UInt32(self.scheme, variant_level=1)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    settings = Settings(bus, int(sys.argv[1]))
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.startswith("set "):
            settings.scheme = int(line.split()[1])
            settings.SettingChanged("org.freedesktop.appearance", "color-scheme",
                                    dbus.types.UInt32(settings.scheme, variant_level=1))
            print("changed", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

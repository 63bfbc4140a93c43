#!/usr/bin/python3
"""A login manager on the bus that DBUS_SYSTEM_BUS_ADDRESS names, for the power tests.

Manager.Inhibit hands out the write end of a new pipe and keeps the read end; when every
copy of the write end is closed, the read end sees the end of the pipe. Reports on stdout,
one line each:
  ready                         the name is owned
  inhibit <n> <what> <mode> <inode>   call n was answered with a pipe of that inode
  refused <n>                   call n was refused (--refuse N refuses the first N calls)
  released <n>                  every copy of call n's descriptor is closed
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


def say(line):
    print(line, flush=True)


class Manager(dbus.service.Object):
    def __init__(self, bus, refuse):
        super().__init__(bus, "/org/freedesktop/login1")
        self.calls = 0
        self.refuse = refuse

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        self.calls += 1
        n = self.calls
        if n <= self.refuse:
            say(f"refused {n}")
            raise dbus.exceptions.DBusException("Refused by the test", name="org.freedesktop.DBus.Error.AccessDenied")
        read_end, write_end = os.pipe()
        inode = os.fstat(write_end).st_ino

        def closed(fd, condition):
            say(f"released {n}")
            os.close(fd)
            return False

        GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, closed)
        handed = dbus.types.UnixFd(write_end)  # holds its own copy until sent
        os.close(write_end)
        say(f"inhibit {n} {what} {mode} {inode}")
        return handed


def main():
    refuse = int(sys.argv[sys.argv.index("--refuse") + 1]) if "--refuse" in sys.argv else 0
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus, refuse)
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    say("ready")
    GLib.MainLoop().run()
    del manager, name


if __name__ == "__main__":
    main()

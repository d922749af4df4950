#!/usr/bin/env python3
"""Tests only: the session manager's part that the power calls use, on the test's private bus.

Owns "org.freedesktop.login1"; object /org/freedesktop/login1:
  org.freedesktop.login1.Manager
    Inhibit(what s, who s, why s, mode s) -> h: the write end of a pipe; the inhibitor is held
      until every copy of that end is closed (seen as the end of the pipe's read end here)
    signals PrepareForSleep(b), PrepareForShutdown(b)
  org.vemto.Test (the test's controls)
    Held() -> as: "what|who|why|mode" of each inhibitor still held, in the order taken
    Taken() -> u: how many inhibitors were ever granted
    EmitSleep(b), EmitShutdown(b): send the signal
Prints "ready" once it owns the name; ends when its standard input closes.
"""
import os
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
TEST = "org.vemto.Test"


class Login(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.held = []  # [read fd, text]
        self.taken = 0

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        entry = [r, "|".join([what, who, why, mode])]
        self.held.append(entry)
        self.taken += 1

        def gone(fd, cond):
            os.close(fd)
            self.held.remove(entry)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_IN | GLib.IO_ERR, gone)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    @dbus.service.method(TEST, in_signature="", out_signature="as")
    def Held(self):
        return [text for _, text in self.held]

    @dbus.service.method(TEST, in_signature="", out_signature="u")
    def Taken(self):
        return self.taken

    @dbus.service.method(TEST, in_signature="b", out_signature="")
    def EmitSleep(self, start):
        GLib.idle_add(lambda: self.PrepareForSleep(start) and False)

    @dbus.service.method(TEST, in_signature="b", out_signature="")
    def EmitShutdown(self, start):
        GLib.idle_add(lambda: self.PrepareForShutdown(start) and False)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    Login(bus, "/org/freedesktop/login1")
    loop = GLib.MainLoop()
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

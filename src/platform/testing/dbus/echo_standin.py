#!/usr/bin/env python3
"""Tests only: a service on the test's private bus for the layer's D-Bus client tests.

Owns "org.vemto.Test"; object /org/vemto/Test, interface org.vemto.Test:
  Echo(i, a(iay), as) -> the same three values
  Fail() -> the error org.vemto.Test.Error.Refused with the text "refused"
  Emit(s) -> nothing; then the signal Said(s) with the same text
  Pipe() -> h: the read end of a pipe whose write end holds "hello"
  Slow() -> s after 3 s
Prints "ready" once it owns the name; ends when its standard input closes.
"""
import os
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.vemto.Test"


class Test(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ia(iay)as", out_signature="ia(iay)as")
    def Echo(self, n, pairs, texts):
        return n, pairs, texts

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def Fail(self):
        raise dbus.exceptions.DBusException("refused", name="org.vemto.Test.Error.Refused")

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def Emit(self, text):
        GLib.idle_add(lambda: self.Said(text) and False)

    @dbus.service.signal(IFACE, signature="s")
    def Said(self, text):
        pass

    @dbus.service.method(IFACE, in_signature="", out_signature="h")
    def Pipe(self):
        r, w = os.pipe()
        os.write(w, b"hello")
        os.close(w)
        fd = dbus.types.UnixFd(r)
        os.close(r)
        return fd

    @dbus.service.method(IFACE, in_signature="", out_signature="s")
    def Slow(self):
        time.sleep(3)
        return "late"


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(IFACE, bus)
    Test(bus, "/org/vemto/Test")
    loop = GLib.MainLoop()
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()

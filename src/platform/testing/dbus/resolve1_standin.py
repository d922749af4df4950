#!/usr/bin/env python3
"""Tests only: systemd-resolved's manager interface on the test's private bus.

Owns "org.freedesktop.resolve1" and answers, on /org/freedesktop/resolve1, the
org.freedesktop.resolve1.Manager calls the DNS client makes. Each call is written to standard
output as one line:
  SetLinkDNS <ifindex> <family>:<address>,...
  SetLinkDomains <ifindex> <domain>:<routing 0/1>,...
  RevertLink <ifindex>
  FlushCaches
A negative or zero index is refused with org.freedesktop.resolve1.NoSuchLink, as resolved does.
Prints "ready" once it owns the name; ends when its standard input closes.
"""
import ipaddress
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.resolve1.Manager"


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def check(index):
    if index <= 0:
        raise dbus.exceptions.DBusException("Link %d not known" % index,
                                            name="org.freedesktop.resolve1.NoSuchLink")


class Manager(dbus.service.Object):
    @dbus.service.method(IFACE, in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, index, addresses):
        check(index)
        texts = []
        for family, raw in addresses:
            packed = bytes(raw)
            texts.append("%d:%s" % (family, ipaddress.ip_address(packed)))
        say("SetLinkDNS", index, ",".join(texts))

    @dbus.service.method(IFACE, in_signature="ia(sb)", out_signature="")
    def SetLinkDomains(self, index, domains):
        check(index)
        say("SetLinkDomains", index, ",".join("%s:%d" % (str(d), int(r)) for d, r in domains))

    @dbus.service.method(IFACE, in_signature="i", out_signature="")
    def RevertLink(self, index):
        check(index)
        say("RevertLink", index)

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def FlushCaches(self):
        say("FlushCaches")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.resolve1", bus)
    Manager(bus, "/org/freedesktop/resolve1")
    loop = GLib.MainLoop()
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    say("ready")
    loop.run()
    del name


if __name__ == "__main__":
    main()

"""The network side of a PPP session: a TUN device in the network namespace the testbed runs in,
addressed as a point-to-point link. The testbed forwards only inside a namespace of its own."""
import fcntl
import os
import shutil
import struct
import subprocess

TUN_PATH = "/dev/net/tun"
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
IP = shutil.which("ip") or "/usr/sbin/ip"


def namespace_refusal():
    """None inside a network namespace other than the host's (that of process 1), otherwise why
    packets may not be forwarded here."""
    try:
        own = os.stat("/proc/self/ns/net")
        host = os.stat("/proc/1/ns/net")
    except OSError as e:
        return "cannot compare network namespaces: %s" % e
    if (own.st_dev, own.st_ino) == (host.st_dev, host.st_ino):
        return "the testbed runs in the host's network namespace"
    return None


def _ip(*args):
    done = subprocess.run([IP] + list(args), capture_output=True, text=True, timeout=5)
    if done.returncode != 0:
        raise OSError("ip %s: %s" % (" ".join(args), done.stderr.strip()))


class Tun:
    """One TUN device, gone with its descriptor: closing it removes the device."""

    def __init__(self, pattern="tbppp%d"):
        self.fd = os.open(TUN_PATH, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            ifr = fcntl.ioctl(self.fd, TUNSETIFF, struct.pack("16sH22x", pattern.encode(), IFF_TUN | IFF_NO_PI))
        except OSError:
            os.close(self.fd)
            raise
        self.name = ifr[:16].rstrip(b"\0").decode()
        self.addresses = []

    def up(self, mtu):
        _ip("link", "set", "dev", self.name, "mtu", str(mtu), "up")

    def add_peer(self, local, peer, prefix):
        # nodad: an address still in duplicate detection could not be used at once
        extra = ["nodad"] if ":" in local else []
        _ip("addr", "add", "%s/%d" % (local, prefix), "peer", "%s/%d" % (peer, prefix), "dev", self.name, *extra)
        self.addresses.append({"local": local, "peer": peer})

    def read(self):
        """One packet, or None when none waits."""
        try:
            return os.read(self.fd, 65535)
        except BlockingIOError:
            return None

    def write(self, packet):
        os.write(self.fd, packet)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

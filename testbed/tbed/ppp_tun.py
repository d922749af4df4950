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


NETNS_DIR = "/run/netns"


def _ns_id(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


def namespace_refusal():
    """None inside a network namespace other than the host's, otherwise why packets may not be
    forwarded here. The host's is that of process 1; where that cannot be read (a sandbox that
    hides its first process), only a namespace made by `ip netns add` counts as another."""
    try:
        own = _ns_id("/proc/self/ns/net")
    except OSError as e:
        return "cannot read the own network namespace: %s" % e
    try:
        host = _ns_id("/proc/1/ns/net")
    except OSError:
        host = None
    if host is not None:
        return "the testbed runs in the host's network namespace" if own == host else None
    try:
        named = [n for n in os.listdir(NETNS_DIR) if _ns_id(os.path.join(NETNS_DIR, n)) == own]
    except OSError:
        named = []
    if not named:
        return "the testbed runs in the host's network namespace (not one made by ip netns add)"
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

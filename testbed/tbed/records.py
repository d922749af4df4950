"""What the testbed saw, kept in order for the control socket, and the address policy."""
import asyncio
import collections
import copy
import ipaddress
import socket
import time


def matches(record, match):
    """True when every key of match has an equal value in record (nested dicts by subset)."""
    for key, want in (match or {}).items():
        have = record.get(key) if isinstance(record, dict) else None
        if isinstance(want, dict) and isinstance(have, dict):
            if not matches(have, want):
                return False
        elif have != want:
            return False
    return True


class Recorder:
    """Records with a sequence number; the oldest are dropped past the limit."""

    def __init__(self, limit=100000):
        self.records = collections.deque(maxlen=limit)
        self.seq = 0
        self.dropped = 0
        self.start = time.monotonic()
        self._changed = None

    def _event(self):
        if self._changed is None:
            self._changed = asyncio.Event()
        return self._changed

    def add(self, kind, **fields):
        self.seq += 1
        if len(self.records) == self.records.maxlen:
            self.dropped += 1
        record = {"seq": self.seq, "t": round(time.monotonic() - self.start, 4), "kind": kind}
        record.update(fields)
        self.records.append(record)
        event = self._event()
        event.set()
        self._changed = asyncio.Event()
        return record

    def query(self, kind=None, since=0, match=None, limit=10000):
        out = []
        for r in self.records:
            if r["seq"] <= since or (kind and r["kind"] != kind) or not matches(r, match):
                continue
            out.append(r)
            if len(out) >= limit:
                break
        return out

    async def wait(self, kind, match, since, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            found = self.query(kind, since, match, limit=1)
            if found:
                return found[0]
            left = deadline - loop.time()
            if left <= 0:
                return None
            event = self._event()
            try:
                await asyncio.wait_for(event.wait(), left)
            except asyncio.TimeoutError:
                return None

    def clear(self):
        self.records.clear()


def merge(base, update):
    """Deep merge of update into base; lists and scalars replace."""
    for key, value in update.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            merge(base[key], value)
        else:
            base[key] = copy.deepcopy(value)
    return base


class PolicyError(Exception):
    pass


class Policy:
    """The testbed listens on and forwards to loopback and the networks a test declared
    (addresses of a network namespace it made), nothing else."""

    LOOPBACK = [ipaddress.ip_network("127.0.0.0/8"), ipaddress.ip_network("::1/128")]

    def __init__(self, allowed=()):
        self.networks = list(self.LOOPBACK)
        for net in allowed:
            self.networks.append(ipaddress.ip_network(net, strict=False))

    def allowed(self, addr):
        ip = ipaddress.ip_address(addr)
        if ip.version == 6 and ip.ipv4_mapped is not None:
            ip = ip.ipv4_mapped
        return any(ip in net for net in self.networks if net.version == ip.version)

    def check_bind(self, host):
        try:
            ip = ipaddress.ip_address(host)
        except ValueError:
            raise PolicyError("listen address %r is not numeric" % host) from None
        if not self.allowed(ip):
            raise PolicyError("listen address %s is neither loopback nor declared" % host)

    async def resolve(self, host, port, timeout=5.0):
        """The first address of host that may be reached; refuses a name with any address
        outside the allowed networks."""
        loop = asyncio.get_running_loop()
        try:
            infos = await asyncio.wait_for(
                loop.getaddrinfo(host, port, type=socket.SOCK_STREAM), timeout)
        except (OSError, asyncio.TimeoutError) as e:
            raise PolicyError("cannot resolve %s: %s" % (host, e)) from None
        addrs = [info[4][0] for info in infos]
        if not addrs:
            raise PolicyError("no address for %s" % host)
        for a in addrs:
            if not self.allowed(a):
                raise PolicyError("target %s (%s) is neither loopback nor declared" % (host, a))
        return addrs[0]

"""The "ppp" mode of the type-2 tunnel: the gateway answers as the client's PPP peer and, once
IPCP or IPv6CP is open, forwards packets between the link and a TUN device of the session."""
import asyncio
import copy
import ipaddress
import struct

from . import ppp, ppp_tun, pppframe, services
from .records import merge
from .streams import StreamClosed

DATA_PROTOCOLS = {"ip": ppp.IPV4, "ipv6": ppp.IPV6}


def _addresses(packet):
    """(source, destination, protocol name) of an IP packet, or None when it is not one."""
    version = packet[0] >> 4 if packet else 0
    if version == 4 and len(packet) >= 20:
        return ipaddress.IPv4Address(packet[12:16]), ipaddress.IPv4Address(packet[16:20]), ppp.IPV4
    if version == 6 and len(packet) >= 40:
        return ipaddress.IPv6Address(packet[8:24]), ipaddress.IPv6Address(packet[24:40]), ppp.IPV6
    return None


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp_echo(src, dst, ident=0x7462, seq=1):
    """An IPv4 ICMP echo request, for data sent where the client should not take it."""
    icmp = struct.pack(">BBHHH", 8, 0, 0, ident, seq) + b"testbed"
    icmp = icmp[:2] + struct.pack(">H", _checksum(icmp)) + icmp[4:]
    head = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 0, 0, 64, 1, 0,
                       ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed)
    head = head[:10] + struct.pack(">H", _checksum(head)) + head[12:]
    return head + icmp


class Session:
    """One PPP session on one tunnel connection."""

    def __init__(self, tb, conn, stream, framing, settings, addresses):
        self.tb = tb
        self.conn = conn
        self.stream = stream
        self.framing = framing
        self.settings = settings
        self.addresses = addresses
        self.link = ppp.Link(self, framing, settings, addresses)
        self.deframer = pppframe.Deframer(framing)
        self.loop = asyncio.get_running_loop()
        self.timers = {}
        self.tasks = set()
        self.outq = []
        self.wake = asyncio.Event()
        self.ended = asyncio.Event()
        self.end_reason = None
        self.frames = {"in": 0, "out": 0}
        self.drop_nth = {"in": set(), "out": set()}
        self.terminate_after = None
        self.forward = {"packets_in": 0, "bytes_in": 0, "packets_out": 0, "bytes_out": 0}
        self.tun = None
        self.network_up = set()
        self.policy = tb.policy

    # ------------------------------------------------------------ running

    async def run(self):
        writer = asyncio.ensure_future(self._write_loop())
        reader = asyncio.ensure_future(self._read_loop())
        try:
            for action in self.settings.get("script") or []:
                await self.act(action)
            if not self.ended.is_set():
                self.link.start()
            await self.ended.wait()
        finally:
            reader.cancel()
            await self._flush(1.0)
            writer.cancel()
            self.shutdown()

    def end(self, reason):
        if self.end_reason is None:
            self.end_reason = reason
        self.ended.set()

    async def _read_loop(self):
        idle = self.tb.timeout("idle")
        while True:
            data, end = await services.read_or_end(self.stream, idle)
            if end:
                self.end(end)
                return
            for what, raw in self.deframer.feed(data):
                if what == "junk":
                    self._junk(raw)
                else:
                    self._frame(raw)
                if self.ended.is_set():
                    return

    def _junk(self, raw):
        overlong = len(raw) > pppframe.HDLC_MAX or (self.framing == "fast" and raw == bytes((pppframe.FAST_MARKER,)))
        if overlong:
            self.drop("in", "length", "over-long frame (%d bytes held)" % len(raw))
        else:
            self.conn.record("ppp_junk", length=len(raw), hex=raw[:64].hex())

    def _frame(self, raw):
        self.frames["in"] += 1
        number = self.frames["in"]
        if number in self.drop_nth["in"]:
            self.drop("in", "scripted", "frame %d dropped by the script" % number)
        else:
            if self.framing == "fast" and raw[1] != 0:
                self.conn.record("ppp_fast_second", value=raw[1], frame=number)
            try:
                self.link.receive(raw)
            except ppp.Drop as d:
                self.drop("in", d.reason, d.detail)
        if self.terminate_after is not None and number >= self.terminate_after:
            self.terminate_after = None
            self.link.close()

    def drop(self, direction, reason, detail, **fields):
        self.conn.record("ppp_drop", dir=direction, reason=reason, detail=detail, **fields)

    async def _write_loop(self):
        while True:
            await self.wake.wait()
            self.wake.clear()
            while self.outq:
                data = b"".join(self.outq)
                self.outq.clear()
                try:
                    await self.stream.write(data)
                except (OSError, StreamClosed, asyncio.TimeoutError):
                    self.end("reset")
                    return

    async def _flush(self, timeout):
        deadline = self.loop.time() + timeout
        while (self.outq or self.wake.is_set()) and not self.stream.closed and self.loop.time() < deadline:
            await asyncio.sleep(0.01)

    def shutdown(self):
        for handle in self.timers.values():
            handle.cancel()
        self.timers.clear()
        for task in self.tasks:
            task.cancel()
        self._close_tun()
        self.conn.record("ppp_forward", **self.forward)
        self.conn.record("ppp_phase", protocol="lcp", phase="Dead", state=self.link.lcp.state_name,
                         end=self.end_reason)

    # ------------------------------------------------------------ the link's effects

    def send(self, data):
        self.frames["out"] += 1
        if self.frames["out"] in self.drop_nth["out"]:
            self.drop("out", "scripted", "frame %d dropped by the script" % self.frames["out"])
            return
        self.outq.append(data)
        self.wake.set()

    def record(self, kind, **fields):
        self.conn.record(kind, **fields)

    def timer_start(self, name, seconds):
        self.timer_stop(name)
        self.timers[name] = self.loop.call_later(seconds, self._expired, name)

    def timer_stop(self, name):
        handle = self.timers.pop(name, None)
        if handle:
            handle.cancel()

    def _expired(self, name):
        self.timers.pop(name, None)
        self.link.timer_expired(self.link.automaton(name))

    def finished(self):
        self.end("terminated")

    def deliver(self, protocol, packet):
        """A packet from the client: to the TUN device when its destination may be reached."""
        parsed = _addresses(packet)
        if parsed is None or parsed[2] != protocol:
            self.drop("in", "length", "not an IP packet of its protocol", length=len(packet))
            return
        src, dst, _ = parsed
        if not self.policy.allowed(dst):
            self.drop("in", "not allowed", "destination outside the allowed networks",
                      src=str(src), dst=str(dst))
            return
        if self.tun is None:
            self.drop("in", "not open", "no TUN device", src=str(src), dst=str(dst))
            return
        try:
            self.tun.write(packet)
        except OSError as e:
            self.drop("in", "tun", str(e), src=str(src), dst=str(dst))
            return
        self.forward["packets_in"] += 1
        self.forward["bytes_in"] += len(packet)

    def network(self, name, up):
        if up:
            self.network_up.add(name)
            try:
                self._open_tun(name)
            except OSError as e:
                self.conn.record("ppp_tun_error", protocol=name, error=str(e))
        else:
            self.network_up.discard(name)
            if not self.network_up:
                self._close_tun()

    # ------------------------------------------------------------ TUN

    def _open_tun(self, name):
        a = self.addresses
        if self.tun is None:
            self.tun = ppp_tun.Tun(self.settings.get("tun_name", "tbppp%d"))
            self.tun.up(self.link.peer_mru())
            self.loop.add_reader(self.tun.fd, self._tun_readable)
            self.conn.record("ppp_tun", name=self.tun.name, open=True)
        if name == "ipcp":
            self.tun.add_peer(a["server_ip"], a["client_ip"], 32)
        elif a.get("server_ipv6") and a.get("client_ipv6"):
            self.tun.add_peer(a["server_ipv6"], a["client_ipv6"], 128)
        else:
            iids = self.link.interface_ids()
            self.tun.add_peer(*("fe80::" + ":".join(i[n:n + 2].hex() for n in range(0, 8, 2))
                                for i in iids), 128)

    def _close_tun(self):
        if self.tun is not None:
            self.loop.remove_reader(self.tun.fd)
            name = self.tun.name
            self.tun.close()
            self.tun = None
            self.conn.record("ppp_tun", name=name, open=False)

    def _tun_readable(self):
        while self.tun is not None:
            packet = self.tun.read()
            if packet is None:
                return
            parsed = _addresses(packet)
            if parsed is None:
                continue
            src, dst, protocol = parsed
            if not self.policy.allowed(src):
                self.drop("out", "not allowed", "source outside the allowed networks",
                          src=str(src), dst=str(dst))
                continue
            if not self.link.send_data(protocol, packet):
                self.drop("out", "not open", "%s not open" % ppp.PROTOCOL_NAMES[protocol],
                          src=str(src), dst=str(dst))
                continue
            self.forward["packets_out"] += 1
            self.forward["bytes_out"] += len(packet)

    # ------------------------------------------------------------ scripted faults

    async def act(self, action):
        """One scripted action (the `ppp.script` setting, or the inject command)."""
        do = action.get("do")
        link = self.link
        if do in ("nak", "reject"):
            proto = link.automaton(action.get("protocol", "lcp")).proto
            value = action.get("value_hex")
            proto.forced[proto.option_number(action["option"])] = (
                do, bytes.fromhex(value) if value is not None else None)
        elif do == "silent":
            link.silent.add(link.automaton(action["protocol"]).proto.number)
        elif do == "terminate_after":
            self.terminate_after = int(action["packets"])
        elif do == "drop":
            self.drop_nth[action.get("dir", "in")].add(int(action["nth"]))
        elif do == "echo":
            task = asyncio.ensure_future(self._echo(float(action.get("interval", 1.0)),
                                                    int(action.get("count", 0))))
            self.tasks.add(task)
        elif do == "terminate":
            link.close()
        elif do == "corrupt_fcs":
            if self.framing != "hdlc":
                raise ValueError("fast framing carries no FCS")
            packet = ppp.build_packet(ppp.ECHO_REQ, 0xEE, struct.pack(">I", link.lcp_options.magic))
            body = b"\xff\x03" + struct.pack(">H", ppp.LCP) + packet
            fcs = (pppframe.fcs16(body) ^ 0xFFFF) ^ 0x0101
            self.send(bytes((pppframe.FLAG,)) + pppframe.stuff(body + struct.pack("<H", fcs))
                      + bytes((pppframe.FLAG,)))
        elif do == "overlong":
            length = int(action.get("length", link.peer_mru() + 100))
            info = ppp.build_packet(ppp.DISCARD_REQ, 0xEF, struct.pack(">I", link.lcp_options.magic)
                                    + b"\x55" * max(0, length - 8))
            if self.framing == "fast":
                body = b"\xff\x03" + struct.pack(">H", ppp.LCP) + info
                self.send(struct.pack(">BBH", pppframe.FAST_MARKER, 0, len(body)) + body)
            else:
                self.send(link.framer.encode(ppp.LCP, info))
        elif do == "unknown_protocol":
            protocol = int(action.get("protocol", 0x2A21))
            self.send(link.framer.encode(protocol, bytes.fromhex(action.get("hex", "0102030405"))))
        elif do == "data":
            protocol = DATA_PROTOCOLS[action.get("protocol", "ip")]
            packet = (bytes.fromhex(action["hex"]) if "hex" in action
                      else icmp_echo(self.addresses["server_ip"], self.addresses["client_ip"]))
            self.send(link.framer.encode(protocol, packet))
        elif do == "raw":
            self.send(bytes.fromhex(action["hex"]))
        elif do == "close":
            self.end("closed by the script")
        else:
            raise ValueError("unknown PPP action %r" % do)
        self.conn.record("ppp_inject", action=action)

    async def _echo(self, interval, count):
        sent = 0
        while count == 0 or sent < count:
            await asyncio.sleep(interval)
            if self.link.send_echo():
                sent += 1

    def status(self):
        return {"conn": self.conn.id, "framing": self.framing,
                "client_ip": self.addresses.get("client_ip"), "server_ip": self.addresses.get("server_ip"),
                "client_ipv6": self.addresses.get("client_ipv6"),
                "server_ipv6": self.addresses.get("server_ipv6"),
                "tun": self.tun.name if self.tun else None, "states": self.link.states()}


async def serve(tb, conn, stream, framing, head, behaviour):
    """The tunnel after its 200 answer, in the "ppp" mode."""
    settings = merge(copy.deepcopy(ppp.DEFAULTS), tb.section("gateway").get("ppp") or {})
    refusal = ppp_tun.namespace_refusal()
    if refusal:
        conn.record("ppp_refused", reason=refusal)
        return
    addresses = {k: behaviour.get(k) for k in ("client_ip", "server_ip", "client_ipv6", "server_ipv6")}
    session = Session(tb, conn, stream, framing, settings, addresses)
    conn.extra["ppp"] = session
    try:
        await stream.write(head)
        await session.run()
    finally:
        conn.extra.pop("ppp", None)

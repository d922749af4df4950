"""The control-channel server (role "lithweave"): answers the client's hello, pings and host-name
requests, pushes a configuration, and sends faults on command. Every frame in both directions
is recorded as "lithweave_msg" (dir, tag, name, members or value).

Configuration (the listener's "config"):
  server_hello     version of the answer to the hello, or null for no answer (1)
  configuration    {"route_infos": [[scope, ...], ...], "network_access": [{"id", "tunnels"}],
                    "application_access": [{"id", "tunnels", "showWarning"}], "fec": {...},
                    "acl": {"dns", "layer4"}, "allow_local_subnets": true}, or null
  send_configuration  true: the configuration goes out right after the server hello
  after_hello      actions after the hello (and the configuration)
  dns              {name: {"code", "addresses", "ttl", "type", "reply": false, "swap_case": true}}
  dns_default      the entry for names not in "dns" ({"code": "genericError"})
  max_frame        the longest frame taken from the client
Actions ("after_hello", or the "lithweave" command): {"do": "config"}, {"do": "ping", "value"},
{"do": "close", "code", "description"}, {"do": "message", "tag", "value"}, {"do": "garbage",
"tag", "size", "seed"}, {"do": "overlong", "length"}, {"do": "deep", "depth"}, {"do": "raw", "hex"},
{"do": "hangup"}.
"""
import asyncio
import random

from . import lithweave as lw
from .streams import StreamClosed

DEFAULTS = {
    "server_hello": 1,
    "configuration": None,
    "send_configuration": True,
    "after_hello": [],
    "dns": {},
    "dns_default": {"code": "genericError"},
    "max_frame": lw.MAX_FRAME,
}


def configuration_frames(conf):
    """ConfBegin, the route infos, network-access, application-access, FEC tunnel, ACL info,
    AllowLocalSubnets and ConfEnd frames of a configuration, in that order."""
    out = [(lw.CONF_BEGIN, None)]
    for scopes in conf.get("route_infos", []):
        out.append((lw.ROUTE_INFO, scopes))
    for msg in conf.get("network_access", []):
        out.append((lw.NETWORK_ACCESS, msg))
    for msg in conf.get("application_access", []):
        out.append((lw.APPLICATION_ACCESS, msg))
    if conf.get("fec") is not None:
        out.append((lw.FEC_TUNNEL, conf["fec"]))
    if conf.get("acl") is not None:
        out.append((lw.ACL_INFO, conf["acl"]))
    if conf.get("allow_local_subnets"):
        out.append((lw.ALLOW_LOCAL_SUBNETS, None))
    out.append((lw.CONF_END, None))
    return out


def dns_reply(request, entry):
    """The reply to a DNSRequestMsg's members from a table entry; None when it gets none."""
    if entry.get("reply", True) is False:
        return None
    name = entry.get("name", request["name"])
    if entry.get("swap_case"):
        name = name.swapcase()
    reply = {"code": entry.get("code", "ok"), "name": name, "type": entry.get("type", request["type"])}
    if "ttl" in entry:
        reply["ttl"] = entry["ttl"]
    if "addresses" in entry:
        reply["addresses"] = list(entry["addresses"])
    return reply


class Peer:
    def __init__(self, tb, conn, stream, cfg):
        self.tb = tb
        self.conn = conn
        self.stream = stream
        self.cfg = dict(DEFAULTS)
        self.cfg.update(cfg)
        self.reader = lw.FrameReader(int(self.cfg["max_frame"]))
        self.write_lock = asyncio.Lock()
        self.closed = False
        conn.extra["lithweave"] = self

    def record(self, kind, **fields):
        return self.conn.record(kind, **fields)

    async def send_raw(self, data):
        async with self.write_lock:
            await self.stream.write(data)

    async def send(self, tag, value=None):
        frame = lw.message(tag, value)
        decoded = lw.decode_message(tag, frame[lw.HEADER_LEN:])
        self.record("lithweave_msg", dir="out", length=len(frame), **decoded)
        await self.send_raw(frame)

    async def run(self):
        idle = self.tb.timeout("idle")
        try:
            while not self.closed:
                data = await self.stream.read(65536, idle)
                if not data:
                    self.record("lithweave_eof", pending=self.reader.pending())
                    return
                for tag, body in self.reader.feed(data):
                    await self.on_frame(tag, body)
        except asyncio.TimeoutError:
            self.record("lithweave_timeout")
        except lw.WireError as e:
            self.record("lithweave_error", error=str(e))
        except (OSError, StreamClosed) as e:
            self.record("lithweave_eof", error=str(e))

    async def on_frame(self, tag, body):
        try:
            msg = lw.decode_message(tag, body)
        except lw.WireError as e:
            # The frame's bounds are known, so the stream goes on after a bad element.
            self.record("lithweave_bad", tag=tag, name=lw.name_of(tag), error=str(e), hex=body[:256].hex())
            return
        if msg is None:
            self.record("lithweave_unknown", tag=tag, length=len(body))
            return
        self.record("lithweave_msg", dir="in", length=lw.HEADER_LEN + len(body), **msg)
        if tag == lw.CLIENT_HELLO:
            await self.on_hello()
        elif tag == lw.PING:
            await self.send(lw.PING_REPLY, msg["value"])
        elif tag == lw.DNS_REQUEST:
            request = msg["members"]
            entry = self.cfg["dns"].get(request["name"], self.cfg["dns_default"])
            reply = dns_reply(request, entry)
            if reply is not None:
                await self.send(lw.DNS_REPLY, reply)

    async def on_hello(self):
        version = self.cfg["server_hello"]
        if version is None:
            return
        await self.send(lw.SERVER_HELLO, {"version": int(version)})
        if self.cfg["send_configuration"] and self.cfg["configuration"] is not None:
            await self.send_configuration(self.cfg["configuration"])
        for action in self.cfg["after_hello"] or []:
            await self.act(action)

    async def send_configuration(self, conf):
        for tag, value in configuration_frames(conf):
            await self.send(tag, value)

    async def act(self, action):
        do = action.get("do")
        self.record("lithweave_inject", action=action)
        if do == "config":
            conf = action.get("configuration", self.cfg["configuration"])
            if conf is None:
                raise ValueError("no configuration to send")
            await self.send_configuration(conf)
        elif do == "ping":
            await self.send(lw.PING, int(action.get("value", 0)))
        elif do == "close":
            members = {"code": action.get("code", "ok")}
            if action.get("description") is not None:
                members["description"] = action["description"]
            await self.send(lw.CLOSE, members)
        elif do == "message":
            await self.send(action["tag"], action.get("value"))
        elif do == "garbage":
            size = int(action.get("size", 64))
            body = random.Random(action.get("seed", 1)).randbytes(size)
            await self.send_raw(lw.header(int(action.get("tag", lw.ROUTE_INFO)), size) + body)
        elif do == "overlong":
            await self.send_raw(lw.header(int(action.get("tag", lw.ROUTE_INFO)),
                                          int(action.get("length", 0x7FFFFFF0))) + bytes(16))
        elif do == "deep":
            await self.send_raw(lw.nested_error(int(action.get("depth", 100))))
        elif do == "raw":
            await self.send_raw(bytes.fromhex(action["hex"]))
        elif do == "hangup":
            self.closed = True
            self.stream.close()
        else:
            raise ValueError("unknown action %r" % do)


async def serve(tb, conn, stream, cfg):
    peer = Peer(tb, conn, stream, cfg)
    await peer.run()
    return peer

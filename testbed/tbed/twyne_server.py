"""The answering side of a session: preamble, handshake reply, SYN (versions 1 and 2), SYN-ACK
for verified accept, data in codec frames both ways, FIN both ways, REUSE when negotiated.

Each tunnelled connection goes to the SYN's destination when the policy allows it, or is echoed.
What the client sent is decoded in full and recorded; faults can be sent on request.
"""
import asyncio
import struct

from . import codecs, twyne
from .records import PolicyError
from .services import Tally, connect, pattern_bytes
from .streams import StreamClosed

DEFAULTS = {
    "version": 3,            # handshake reply version; below 3 drives version 1 SYNs
    "reuse": False,          # True/False, or "offer" to answer what the client offered
    "syn_caps": 3,
    "tunnel_type": 4,
    "codecs": twyne.SET_NULL | twyne.SET_LZO | twyne.SET_BZIP2,
    "reply_codecs": None,    # codec entries of the reply, whatever was negotiated
    "egress_codec": "auto",  # null, lzo, fec, bzip2, bzip2null or auto (from the negotiated set)
    "verified_accept": "auto",   # follow the SYN's flag, or force True/False
    "target": "connect",     # or "echo"
    "targets": {},           # "host:port" of a SYN -> a listener's name or another "host:port"
    "max_frame": 262144,
    "on_open": [],           # actions after each tunnel opens
    "preamble_hex": None,    # a preamble other than the standard one
    "record_frames": 200,    # per-frame records per tunnel; totals are always kept
    "silent": False,         # read and record the offer, never answer it
}


class ProtocolError(Exception):
    pass


class CodecTotals:
    def __init__(self):
        self.by_id = {}

    def add(self, msgid, wire, plain):
        entry = self.by_id.setdefault(twyne.name_of(msgid), [0, 0, 0])
        entry[0] += 1
        entry[1] += wire
        entry[2] += plain

    def summary(self):
        return {k: {"frames": v[0], "wire": v[1], "plain": v[2]} for k, v in self.by_id.items()}


class Session:
    def __init__(self, tb, conn, stream, cfg):
        self.tb = tb
        self.conn = conn
        self.stream = stream
        self.cfg = cfg
        self.idle = tb.timeout("idle")
        self.frames = twyne.FrameReader(int(cfg["max_frame"]))
        self.inner = twyne.FrameReader(int(cfg["max_frame"]))
        self.state = "WAIT_FOR_HANDSHAKE"
        self.negotiated = 0
        self.reuse = False
        self.preamble_sent = False
        self.tunnel_no = 0
        self.target = None
        self.target_task = None
        self.fin_in = False
        self.fin_out = False
        self.write_lock = asyncio.Lock()
        self._reset_tunnel_totals()
        conn.extra["twyne"] = self

    def _reset_tunnel_totals(self):
        self.app_in = Tally()
        self.app_out = Tally()
        self.codec_in = CodecTotals()
        self.codec_out = CodecTotals()
        self.frame_records = 0

    def record(self, kind, **fields):
        return self.conn.record(kind, tunnel=self.tunnel_no, **fields)

    def record_frame(self, direction, msgid, length, **extra):
        if self.frame_records < int(self.cfg["record_frames"]):
            self.frame_records += 1
            self.record("twyne_frame", dir=direction, msgid=msgid, name=twyne.name_of(msgid),
                        length=length, **extra)

    # ------------------------------------------------------------ sending

    async def send(self, *frames):
        data = b"".join(frames)
        if not self.preamble_sent:
            pre = self.cfg.get("preamble_hex")
            data = (bytes.fromhex(pre) if pre else twyne.PREAMBLE) + data
            self.preamble_sent = True
        async with self.write_lock:
            await self.stream.write(data)

    async def send_control(self, msgid, payload=b""):
        self.record_frame("out", msgid, len(payload))
        await self.send(twyne.frame(msgid, payload))

    def egress_codec(self):
        name = self.cfg["egress_codec"]
        if name != "auto":
            return name
        for bit, codec in ((twyne.SET_NULL, "null"), (twyne.SET_LZO, "lzo"),
                           (twyne.SET_BZIP2, "bzip2")):
            if self.negotiated & bit:
                return codec
        return "null"

    async def send_data(self, data, codec=None):
        codec = codec or self.egress_codec()
        out = []
        for pos in range(0, max(len(data), 1), codecs.STREAM_BLOCK):
            block = data[pos:pos + codecs.STREAM_BLOCK]
            for msgid, payload in codecs.encode(codec, block):
                self.codec_out.add(msgid, len(payload), len(block))
                inner = twyne.frame(msgid, payload)
                self.record_frame("out", twyne.DATA, len(inner), codec=twyne.name_of(msgid))
                out.append(twyne.frame(twyne.DATA, inner))
        self.app_out.add(data)
        await self.send(*out)

    # ------------------------------------------------------------ main loop

    async def run(self):
        try:
            pre = await self.stream.readexactly(8, self.tb.timeout("request"))
            self.record("twyne_preamble", hex=pre.hex(), ok=bool(pre[7] & 1) and pre[:7] == bytes(7))
            if not pre[7] & 1:
                raise ProtocolError("preamble %s without the encoding bit" % pre.hex())
            while True:
                data = await self.stream.read(65536, self.idle)
                if not data:
                    self.record("twyne_eof", state=self.state)
                    return
                for msgid, payload in self.frames.feed(data):
                    await self.on_frame(msgid, payload)
                    if self.state == "CLOSED":
                        return
        except asyncio.TimeoutError:
            self.record("twyne_timeout", state=self.state)
        except (twyne.WireError, codecs.CodecError, ProtocolError) as e:
            self.record("twyne_error", state=self.state, error=str(e))
        except (OSError, StreamClosed) as e:
            self.record("twyne_eof", state=self.state, error=str(e))
        finally:
            await self._drop_target()

    async def on_frame(self, msgid, payload):
        if msgid == twyne.DATA:
            await self.on_data(payload)
            return
        self.record_frame("in", msgid, len(payload))
        state = self.state
        if state == "WAIT_FOR_HANDSHAKE":
            if msgid != twyne.HAND_OFFER:
                raise ProtocolError("wrong frame %s while waiting for the offer" % twyne.name_of(msgid))
            await self.on_offer(payload)
        elif state == "SILENT":
            return
        elif state == "CONNECTED":
            if msgid != twyne.MSG_SYN:
                raise ProtocolError("wrong frame %s in CONNECTED" % twyne.name_of(msgid))
            await self.on_syn(payload)
        elif state == "WAIT_FOR_SYN_ACK":
            if msgid == twyne.MSG_SYNACK:
                self.record("twyne_synack", dir="in")
                await self.opened()
            elif msgid == twyne.MSG_FIN:
                # The client gave the tunnel up instead of confirming it.
                self.record("twyne_fin", dir="in", state=state)
                await self.send_control(twyne.MSG_FIN)
                await self._drop_target()
                self.state = "CONNECTED"
            else:
                raise ProtocolError("wrong frame %s while waiting for SYN-ACK" % twyne.name_of(msgid))
        elif state in ("TUNNEL_OPEN", "SHUTDOWN_SEND", "SHUTDOWN_RECEIVE"):
            if msgid != twyne.MSG_FIN or self.fin_in:
                raise ProtocolError("unexpected frame %s in %s" % (twyne.name_of(msgid), state))
            await self.on_fin()
        else:
            raise ProtocolError("frame %s in state %s" % (twyne.name_of(msgid), state))

    async def on_offer(self, payload):
        offer = twyne.parse_handshake(payload)
        self.record("twyne_handshake", dir="in", length=len(payload), **offer)
        if self.cfg["silent"]:
            self.state = "SILENT"
            return
        cfg = self.cfg
        self.negotiated = int(cfg["codecs"]) & offer["codecs"]
        reuse_cfg = cfg["reuse"]
        self.reuse = offer["reuse"] if reuse_cfg == "offer" else bool(reuse_cfg)
        if cfg["reply_codecs"] is not None:
            # A forced set, even an empty one, goes out: it tests the client's negotiation.
            reply_codecs = int(cfg["reply_codecs"])
        elif self.negotiated:
            reply_codecs = self.negotiated
        else:
            raise ProtocolError("no codecs negotiated (offer 0x%02x)" % offer["codecs"])
        reply = twyne.build_handshake(version=int(cfg["version"]), tunnel_type=int(cfg["tunnel_type"]),
                                      reuse=self.reuse, codecs=reply_codecs,
                                      syn_caps=int(cfg["syn_caps"]))
        self.record("twyne_handshake", dir="out", negotiated=self.negotiated, reuse=self.reuse,
                    version=int(cfg["version"]), hex=reply.hex())
        await self.send_control(twyne.HAND_REPLY, reply)
        self.state = "CONNECTED"

    async def on_syn(self, payload):
        self.tunnel_no += 1
        self._reset_tunnel_totals()
        self.fin_in = self.fin_out = False
        self.inner = twyne.FrameReader(int(self.cfg["max_frame"]))
        syn = twyne.parse_syn(payload)
        self.record("twyne_syn", **syn)
        mode = self.cfg["verified_accept"]
        verified = syn["verified_accept"] if mode == "auto" else bool(mode)
        refused = None
        if self.cfg["target"] == "echo":
            self.target = None
        else:
            try:
                dst, port = self.mapped(syn["dst"], syn["port"])
                host = await self.tb.policy.resolve(dst, port)
                self.target = await connect(host, port, self.tb.timeout("connect"))
                self.record("twyne_target", dst=syn["dst"], port=syn["port"], connected=True)
            except PolicyError as e:
                refused = str(e)
            except (OSError, asyncio.TimeoutError) as e:
                refused = "connect failed: %s" % (e or type(e).__name__)
            if refused:
                self.record("twyne_target", dst=syn["dst"], port=syn["port"], connected=False,
                            error=refused)
        if verified:
            if refused:
                # Nothing to confirm: the connection goes, as a refused verified accept must.
                self.state = "CLOSED"
                return
            await self.send_control(twyne.MSG_SYNACK)
            self.state = "WAIT_FOR_SYN_ACK"
            return
        await self.opened(refused=refused)

    def mapped(self, dst, port):
        """Where a SYN's destination goes: the target map's entry, or the destination itself."""
        to = (self.cfg.get("targets") or {}).get("%s:%d" % (dst, port))
        if to is None:
            return dst, port
        listener = self.tb.listeners.get(to)
        if listener is not None:
            return listener.host, listener.port
        host, _, number = to.rpartition(":")
        return host.strip("[]"), int(number)

    async def opened(self, refused=None):
        self.state = "TUNNEL_OPEN"
        self.record("twyne_open", target=self.cfg["target"] if not refused else "refused")
        for action in self.cfg.get("on_open") or []:
            await self.act(action)
        if refused:
            await self.send_fin()
            return
        if self.target is not None:
            self.target_task = asyncio.ensure_future(self._from_target(self.target))

    async def on_data(self, payload):
        if self.state not in ("TUNNEL_OPEN", "SHUTDOWN_SEND") or self.fin_in:
            raise ProtocolError("data frame in %s%s" % (self.state, " after FIN" if self.fin_in else ""))
        self.record_frame("in", twyne.DATA, len(payload))
        plain = bytearray()
        for msgid, inner in self.inner.feed(payload):
            data = codecs.decode(msgid, inner)
            self.codec_in.add(msgid, len(inner), len(data))
            self.record_frame("in", msgid, len(inner), plain=len(data))
            plain += data
        if not plain:
            return
        self.app_in.add(plain)
        if self.cfg["target"] == "echo":
            if not self.fin_out:
                await self.send_data(bytes(plain))
        elif self.target is not None:
            try:
                await self.target.write(bytes(plain))
            except (OSError, StreamClosed, asyncio.TimeoutError) as e:
                # The target is gone; its reader ends the tunnel with a FIN.
                self.record("twyne_target_error", error=str(e) or type(e).__name__)

    async def on_fin(self):
        self.fin_in = True
        self.record("twyne_fin", dir="in", state=self.state)
        if self.inner.pending():
            raise ProtocolError("FIN with %d bytes of a codec frame pending" % self.inner.pending())
        self.state = "SHUTDOWN_RECEIVE" if not self.fin_out else self.state
        if self.cfg["target"] == "echo" or self.target is None:
            if not self.fin_out:
                await self.send_fin()
        else:
            await self.target.write_eof()
        await self._maybe_finish()

    async def send_fin(self):
        if self.fin_out:
            return
        self.fin_out = True
        self.record("twyne_fin", dir="out", state=self.state)
        await self.send_control(twyne.MSG_FIN)
        if not self.fin_in:
            self.state = "SHUTDOWN_SEND"
        await self._maybe_finish()

    async def _maybe_finish(self):
        if not (self.fin_in and self.fin_out) or self.state == "CONNECTED":
            return
        self.state = "CONNECTED"
        self.record("twyne_tunnel_done", app_in=self.app_in.summary(), app_out=self.app_out.summary(),
                    codecs_in=self.codec_in.summary(), codecs_out=self.codec_out.summary())
        await self._drop_target(wait=False)
        if self.reuse:
            await self.send_control(twyne.MSG_REUSE)

    async def _from_target(self, target):
        try:
            while True:
                try:
                    data = await target.read(65535, self.idle)
                except asyncio.TimeoutError:
                    self.record("twyne_target_idle")
                    break
                if not data:
                    break
                if self.fin_out:
                    return
                await self.send_data(data)
            await self.send_fin()
        except (OSError, StreamClosed, asyncio.TimeoutError) as e:
            self.record("twyne_target_error", error=str(e) or type(e).__name__)
            try:
                await self.send_fin()
            except (OSError, StreamClosed, asyncio.TimeoutError):
                pass

    async def _drop_target(self, wait=True):
        task, self.target_task = self.target_task, None
        if task is not None and task is not asyncio.current_task():
            if not wait:
                task.cancel()
            else:
                task.cancel()
                try:
                    await task
                except (asyncio.CancelledError, Exception):
                    pass
        if self.target is not None:
            self.target.close()
            self.target = None

    # ------------------------------------------------------------ injected behaviour

    async def act(self, action):
        do = action.get("do")
        self.record("twyne_inject", action=action)
        if do == "data":
            data = (bytes.fromhex(action["hex"]) if "hex" in action
                    else pattern_bytes(int(action.get("size", 1024)), action.get("pattern", "random"),
                                       action.get("seed", 1)))
            await self.send_data(data, action.get("codec"))
        elif do == "corrupt":
            msgid, payload = codecs.corrupt(action.get("codec", "lzo"))
            await self.send(twyne.frame(twyne.DATA, twyne.frame(msgid, payload)))
        elif do == "overlong":
            await self.send(struct.pack(">II", twyne.DATA, int(action.get("length", 0x7FFFFFF0)))
                            + b"\x00" * 16)
        elif do == "fin":
            await self.send_fin()
        elif do == "data_after_fin":
            await self.send_fin()
            await self.send(twyne.frame(twyne.DATA, twyne.frame(twyne.CODEC_NULL, b"late")))
        elif do == "reuse":
            await self.send_control(twyne.MSG_REUSE)
        elif do == "synack":
            await self.send_control(twyne.MSG_SYNACK)
        elif do == "raw":
            await self.send(bytes.fromhex(action["hex"]))
        elif do == "close":
            self.stream.close()
            self.state = "CLOSED"
        else:
            raise ValueError("unknown action %r" % do)


async def serve(tb, conn, stream, cfg):
    session = Session(tb, conn, stream, cfg)
    await session.run()
    return session


def config(tb):
    merged = dict(DEFAULTS)
    merged.update(tb.section("gateway").get("twyne", {}))
    return merged


"""The session's answering side, driven by a scripted client over the gateway's TLS listener."""
import hashlib
import socket
import ssl
import struct
import unittest

from tests.harness import TestbedCase, connect, recv_exactly, recv_until
from tbed import codecs, twyne

SESSION = "c0ffee"


class Client:
    """The client side of a session, written for these tests from the same wire tables."""

    def __init__(self, tb, listener="tls", query="ipv4=yes&ipv6=yes&apptype=nimbet"):
        sock = connect(tb.port(listener), timeout=5)
        if tb.ready["listeners"][listener]["tls"]:
            ctx = ssl.create_default_context(cafile=tb.pki("root"))
            sock = ctx.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.reader = twyne.FrameReader(1 << 20)
        self.frames = []
        sock.sendall(("GET /twyne?%s&sess=%s HTTP/1.0\r\nUser-Agent: test\r\n\r\n" % (query, SESSION)).encode())
        self.head = recv_until(sock, b"\r\n\r\n").decode()

    def close(self):
        self.sock.close()

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def frame(self):
        while not self.frames:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("session closed")
            self.frames += self.reader.feed(data)
        return self.frames.pop(0)

    def handshake(self, codecs_set=0x1A, reuse=False, version=3):
        self.send(twyne.PREAMBLE, twyne.frame(twyne.HAND_OFFER, twyne.build_handshake(
            version=version, tunnel_type=3, reuse=reuse, codecs=codecs_set)))
        self.preamble = recv_exactly(self.sock, 8)
        msgid, payload = self.frame()
        assert msgid == twyne.HAND_REPLY, hex(msgid)
        return twyne.parse_handshake(payload)

    def syn(self, port, version=2, flags=twyne.F_USE_DEST, dst="127.0.0.1", resource_id=""):
        self.send(twyne.frame(twyne.MSG_SYN, twyne.build_syn(version, dst, port, flags, resource_id)))

    def data(self, data, codec="null"):
        self.send(*[twyne.frame(twyne.DATA, twyne.frame(m, p)) for m, p in codecs.encode(codec, data)])

    def receive(self, until_fin=True, limit=None):
        """Application bytes up to the peer's FIN (or limit bytes); codec ids seen."""
        out, ids = bytearray(), []
        while limit is None or len(out) < limit:
            msgid, payload = self.frame()
            if msgid == twyne.MSG_FIN:
                return bytes(out), ids, True
            assert msgid == twyne.DATA, twyne.name_of(msgid)
            for inner_id, inner in twyne.FrameReader(1 << 20).feed(payload):
                ids.append(inner_id)
                out += codecs.decode(inner_id, inner)
        return bytes(out), ids, False


class SessionTest(TestbedCase):
    config = {"listeners": [{"name": "tls", "role": "gateway", "tls": {}},
                            {"name": "plain", "role": "gateway"},
                            {"name": "echo", "role": "echo"}, {"name": "sink", "role": "sink"},
                            {"name": "source", "role": "source", "config": {"bytes": 300000, "pattern": "text"}}],
              "gateway": {"sessions": [SESSION]}}

    def client(self, tb, **kw):
        c = Client(tb, **kw)
        self.addCleanup(c.close)
        self.assertTrue(c.head.startswith("HTTP/1.0 200"), c.head)
        return c

    def test_reused_session_carries_two_tunnels_in_every_codec(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"reuse": "offer", "egress_codec": "lzo"}})
        c = self.client(tb)
        reply = c.handshake(codecs_set=0x1A | twyne.SET_DEFLATE, reuse=True)
        self.assertEqual(c.preamble, twyne.PREAMBLE)
        self.assertEqual((reply["codecs"], reply["reuse"], reply["version"], reply["syn_caps"]), (0x1A, True, 3, 3))
        c.syn(tb.port("echo"), flags=twyne.F_USE_DEST | twyne.F_REUSE, resource_id="abc")
        sent = b""
        for codec in ("null", "lzo", "fec", "bzip2", "bzip2null"):
            piece = (codec.encode() * 3000)[:5000]
            c.data(piece, codec)
            sent += piece
        got, ids, _ = c.receive(limit=len(sent))
        self.assertEqual(got, sent)
        self.assertEqual(set(ids), {twyne.CODEC_LZO})
        c.send(twyne.frame(twyne.MSG_FIN))
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        self.assertEqual(c.frame(), (twyne.MSG_REUSE, b""))
        syn = tb.wait("twyne_syn", tunnel=1)
        self.assertEqual((syn["version"], syn["resource_id"], syn["reuse"], syn["complete"]), (2, "abc", True, True))
        done = tb.wait("twyne_tunnel_done", tunnel=1)
        self.assertEqual(done["app_in"]["bytes"], len(sent))
        self.assertEqual(set(done["codecs_in"]),
                         {"COMPRESSION_NULL_CODEC", "COMPRESSION_LZO_CODEC", "FEC_LZO_CODEC",
                          "COMPRESSION_BZIP2_CODEC", "COMPRESSION_BZIP2_CODEC_NULL"})
        # The second tunnel on the same connection goes to the sink.
        big = bytes(range(256)) * 400
        c.syn(tb.port("sink"), flags=twyne.F_USE_DEST | twyne.F_REUSE)
        c.data(big, "bzip2")
        c.send(twyne.frame(twyne.MSG_FIN))
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        sink = tb.wait("sink_done")
        self.assertEqual(sink["sha256"], hashlib.sha256(big).hexdigest())
        self.assertEqual(tb.wait("twyne_handshake", dir="in")["codecs"], 0x1E)

    def test_forced_reply_codecs_go_out_even_when_empty(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"reply_codecs": 0}})
        c = self.client(tb)
        reply = c.handshake(codecs_set=0x1A)
        self.assertEqual(reply["codecs"], 0)

    def test_silent_session_records_the_offer_and_never_answers(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"silent": True}})
        c = self.client(tb, listener="plain")
        c.send(twyne.PREAMBLE, twyne.frame(twyne.HAND_OFFER, twyne.build_handshake(
            version=3, tunnel_type=3, reuse=False, codecs=0x1A)))
        tb.wait("twyne_handshake", dir="in")
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.sock.recv(1)
        self.assertEqual(tb.records("twyne_handshake", dir="out"), [])

    def test_version_1_reply_and_syn(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"version": 1}})
        c = self.client(tb, listener="plain")
        self.assertEqual(c.handshake()["version"], 1)
        c.syn(tb.port("echo"), version=1)
        c.data(b"v1 data")
        self.assertEqual(c.receive(limit=7)[0], b"v1 data")
        syn = tb.wait("twyne_syn")
        self.assertEqual((syn["version"], syn["length"], syn["port"]), (1, 45, tb.port("echo")))

    def test_verified_accept_and_its_refusal_by_fin(self):
        tb = self.start()
        c = self.client(tb)
        c.handshake()
        c.syn(tb.port("echo"), flags=twyne.F_USE_DEST | twyne.F_VERIFIED_ACCEPT)
        self.assertEqual(c.frame(), (twyne.MSG_SYNACK, b""))
        c.send(twyne.frame(twyne.MSG_SYNACK))
        c.data(b"confirmed")
        self.assertEqual(c.receive(limit=9)[0], b"confirmed")
        c.send(twyne.frame(twyne.MSG_FIN))
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        c.syn(tb.port("echo"), flags=twyne.F_USE_DEST | twyne.F_VERIFIED_ACCEPT)
        self.assertEqual(c.frame(), (twyne.MSG_SYNACK, b""))
        c.send(twyne.frame(twyne.MSG_FIN))
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        c.syn(tb.port("echo"))          # back in the connected state
        c.data(b"again")
        self.assertEqual(c.receive(limit=5)[0], b"again")

    def test_source_data_in_each_egress_codec(self):
        tb = self.start()
        mark = tb.call("records")["last"]   # the source records the hash of what it sent
        for codec, msgids in (("null", {twyne.CODEC_NULL}), ("lzo", {twyne.CODEC_LZO}),
                              ("fec", {twyne.CODEC_FEC_LZO}),
                              ("bzip2", {twyne.CODEC_BZIP2}), ("bzip2null", {twyne.CODEC_BZIP2_NULL})):
            with self.subTest(codec):
                tb.call("config", section="gateway", set={"twyne": {"egress_codec": codec}})
                c = self.client(tb)
                c.handshake()
                c.syn(tb.port("source"))
                got, ids, fin = c.receive()
                self.assertTrue(fin)
                self.assertEqual(set(ids), msgids)
                source = tb.wait("source_done", since=mark)
                mark = source["seq"]
                self.assertEqual((len(got), hashlib.sha256(got).hexdigest()), (source["bytes"], source["sha256"]))
                c.send(twyne.frame(twyne.MSG_FIN))

    def test_targets_outside_the_policy_are_refused(self):
        tb = self.start()
        c = self.client(tb)
        c.handshake()
        c.syn(443, dst="10.1.2.3")
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        refused = tb.wait("twyne_target")
        self.assertFalse(refused["connected"])
        self.assertIn("neither loopback nor declared", refused["error"])
        c2 = self.client(tb)
        c2.handshake()
        c2.syn(443, dst="192.0.2.7", flags=twyne.F_USE_DEST | twyne.F_VERIFIED_ACCEPT)
        with self.assertRaises((EOFError, ConnectionError)):
            c2.frame()

    def test_injected_faults(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"on_open": [{"do": "data", "hex": "6869"}]}})
        c = self.client(tb)
        c.handshake()
        c.syn(tb.port("echo"))
        self.assertEqual(c.receive(limit=2)[0], b"hi")
        tb.call("inject", actions=[{"do": "corrupt", "codec": "lzo"}])
        msgid, payload = c.frame()
        inner_id, inner = twyne.FrameReader(1 << 20).feed(payload)[0]
        with self.assertRaises(codecs.CodecError):
            codecs.decode(inner_id, inner)
        tb.call("inject", actions=[{"do": "data_after_fin"}])
        self.assertEqual(c.frame(), (twyne.MSG_FIN, b""))
        self.assertEqual(c.frame()[0], twyne.DATA)
        tb.call("inject", actions=[{"do": "overlong"}])
        header = recv_exactly(c.sock, 8)
        self.assertEqual(struct.unpack(">II", header), (twyne.DATA, 0x7FFFFFF0))

    def test_client_faults_end_the_session(self):
        tb = self.start(gateway={"sessions": [SESSION], "twyne": {"max_frame": 4096}})
        cases = [
            ("preamble without the encoding bit", [bytes(8)], "encoding bit"),
            ("no common codec", [twyne.PREAMBLE, twyne.frame(twyne.HAND_OFFER, twyne.build_handshake(codecs=0x04))],
             "no codecs negotiated"),
            ("data before the SYN", "handshake", "data frame in CONNECTED"),
            ("frame above the bound", "handshake-big", "above the bound"),
            ("data after the client's FIN", "fin-data", "after FIN"),
        ]
        for name, script, error in cases:
            with self.subTest(name):
                since = tb.call("records")["last"]
                c = self.client(tb)
                if isinstance(script, list):
                    c.send(*script)
                else:
                    c.handshake()
                    if script == "handshake":
                        c.data(b"early")
                    elif script == "handshake-big":
                        c.send(struct.pack(">II", twyne.MSG_SYN, 4097))
                    else:
                        c.syn(tb.port("sink"))
                        c.send(twyne.frame(twyne.MSG_FIN))
                        c.data(b"late")
                self.assertIn(error, tb.wait("twyne_error", since=since)["error"])
                c.sock.settimeout(5)
                with self.assertRaises((EOFError, ConnectionError, socket.timeout, ssl.SSLError)):
                    while True:
                        c.frame()


if __name__ == "__main__":
    unittest.main()

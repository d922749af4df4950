"""The control-channel wire forms and the "lithweave" role, driven over TCP and through a session
whose SYN the target map sends to it."""
import unittest

from tests.harness import TestbedCase, connect
from tests.test_twyne import SESSION, Client
from tbed import lithweave as lw
from tbed.lithweave_peer import configuration_frames

HELLO = bytes.fromhex("0002 00000010 0001 00000004 00000002 0002 00000000".replace(" ", ""))

SCOPE = {"dnsSplitIncludeFilter": "*.corp.example:53", "tcpSplitIncludeFilter": "10.0.0.0/8:1-65535",
         "codecs": {"nullCodec": None, "lzoCodec": None}}
APP_TUNNEL = {"address": "10.1.2.3", "host": "intranet.example", "port": "80,443",
              "protocol": "https", "codecs": {"nullCodec": None}, "osType": "os_linux",
              "path": "/usr/bin/app", "param": "-x", "addresses": ["10.1.2.3", "10.1.2.4"],
              "localHost": "127.0.0.1", "localPort": "8080"}
FEC = {"sourcePackets": 10, "repairPackets": 2, "decodeQueueSize": 300, "lzoCodec": None,
       "keepAliveInterval": 5, "encodeMaxDelay": 20, "sourceAdaptive": None,
       "decodeIdleTimeout": 70000, "decodeMaxPackets": 1000}
CONFIGURATION = {"route_infos": [[SCOPE], [SCOPE, dict(SCOPE, codecs={})]],
                 "network_access": [{"id": "na1", "tunnels": [SCOPE]}],
                 "application_access": [{"id": "app1", "tunnels": [APP_TUNNEL], "showWarning": True},
                                        {"id": "app2", "tunnels": []}],
                 "fec": FEC, "acl": {"dns": "a.example", "layer4": "10.0.0.1:80"},
                 "allow_local_subnets": True}


class WireTest(unittest.TestCase):
    def test_golden_frames(self):
        self.assertEqual(lw.message("clientHelloMsg", {"version": 2, "ipv6NA": None}), HELLO)
        self.assertEqual(lw.decode_message(2, HELLO[6:]),
                         {"tag": 2, "name": "clientHelloMsg", "members": {"version": 2, "ipv6NA": None}})
        keep_alive = bytes.fromhex("0006000000040001d4c0")
        self.assertEqual(lw.message(lw.PING_REPLY, 120000), keep_alive)
        self.assertEqual(lw.decode_message(6, keep_alive[6:])["value"], 120000)
        # Absent optional members are left out; mandatory ones go out with their defaults.
        self.assertEqual(lw.message(lw.CLOSE, {}), bytes.fromhex("0004 0000000a 0001 00000004 00000000".replace(" ", "")))
        self.assertEqual(lw.message(lw.CLIENT_CODECS, {"nullCodec": None, "bzip2Codec": None}),
                         bytes.fromhex("0102 0000000c 0002 00000000 0005 00000000".replace(" ", "")))

    def test_every_message_the_peer_sends_round_trips(self):
        sent = configuration_frames(CONFIGURATION) + [
            (lw.SERVER_HELLO, {"version": 7}), (lw.PING, 0xFFFFFFFF), (lw.PING_REPLY, 7),
            (lw.CLOSE, {"code": "accessDenied", "description": "bye \u00e9"}),
            (lw.DNS_REPLY, {"code": "ok", "name": "Host.Example", "type": "aaaa", "ttl": 60,
                            "addresses": ["1:2:3:4:5:6:7:8"]}),
            (lw.DNS_REPLY, {"code": "genericError", "name": "x", "type": "a"}),
            (0x0001, {"code": "unknownMsg", "refMsg": {"tag": 5, "name": "PingMsg", "value": 9}})]
        self.assertEqual([t for t, _ in sent[:9]], [0x100, 0x103, 0x103, 0x107, 0x106, 0x106, 0x108, 0x104, 0x105])
        for tag, value in sent:
            with self.subTest(tag=hex(tag)):
                frame = lw.message(tag, value)
                [(got_tag, body)] = lw.FrameReader().feed(frame)
                decoded = lw.decode_message(got_tag, body)
                self.assertEqual(got_tag, tag)
                self.assertEqual(decoded.get("members", decoded.get("value")), value)

    def test_strict_decoder_refuses(self):
        cases = [
            ("u32 of three bytes", 0x0005, "000000"),
            ("bool of two bytes", 0x0106, "0001 00000000 0002 00000000 0003 00000002 0001"),
            ("member out of order", 0x0002, "0002 00000000 0001 00000004 00000002"),
            ("unknown member", 0x0003, "0001 00000004 00000001 0009 00000000"),
            ("mandatory member missing", 0x0002, "0001 00000004 00000002"),
            ("set element mis-tagged", 0x0103, "0002 00000000"),
            ("enum outside its table", 0x0004, "0001 00000004 00000009"),
            ("text not UTF-8", 0x0104, "0001 00000001 ff 0002 00000000"),
            ("child cut short", 0x0003, "0001 00000004 0000"),
            ("NULL with a value", 0x0100, "00"),
        ]
        for what, tag, hexbody in cases:
            with self.subTest(what):
                with self.assertRaises(lw.WireError):
                    lw.decode_message(tag, bytes.fromhex(hexbody.replace(" ", "")))
        with self.assertRaisesRegex(lw.WireError, "nested deeper"):
            frame = lw.nested_error(lw.MAX_DEPTH)
            lw.decode_message(1, frame[6:])
        self.assertIsNone(lw.decode_message(0x0007, b""))

    def test_frame_reader_cuts_and_bounds(self):
        stream = HELLO + lw.message(lw.PING, 5)
        reader = lw.FrameReader()
        frames = []
        for b in stream:
            frames += reader.feed(bytes([b]))
        self.assertEqual([t for t, _ in frames], [2, 5])
        self.assertEqual(reader.pending(), 0)
        with self.assertRaisesRegex(lw.WireError, "above the limit"):
            lw.FrameReader(1024).feed(lw.header(0x103, 1025))


class PeerClient:
    """A client of the role for these tests: whole frames over a TCP socket (or a session)."""

    def __init__(self, send, recv):
        self._send = send
        self._recv = recv
        self.reader = lw.FrameReader()
        self.frames = []

    def send(self, tag, value=None):
        self._send(lw.message(tag, value))

    def next(self):
        while not self.frames:
            data = self._recv()
            if not data:
                raise EOFError("peer closed")
            self.frames += self.reader.feed(data)
        tag, body = self.frames.pop(0)
        try:
            return lw.decode_message(tag, body) or {"tag": tag, "raw": body}
        except lw.WireError as e:
            return {"tag": tag, "raw": body, "error": str(e)}

    def hello(self):
        self._send(HELLO)


def tcp_client(tb, case):
    sock = connect(tb.port("ctrl"))
    case.addCleanup(sock.close)
    return sock, PeerClient(sock.sendall, lambda: sock.recv(65536))


class PeerTest(TestbedCase):
    config = {"listeners": [{"name": "ctrl", "role": "lithweave", "config": {
        "configuration": CONFIGURATION, "after_hello": [{"do": "ping", "value": 42}],
        "dns": {"host.example": {"code": "ok", "addresses": ["10.0.0.5"], "ttl": 30},
                "Mixed.example": {"code": "ok", "addresses": ["10.0.0.6"], "swap_case": True},
                "silent.example": {"reply": False}}}}]}

    def test_hello_configuration_ping_and_dns(self):
        tb = self.start()
        _, c = tcp_client(tb, self)
        c.hello()
        self.assertEqual(c.next(), {"tag": 3, "name": "serverHelloMsg", "members": {"version": 1}})
        got = [c.next() for _ in configuration_frames(CONFIGURATION)]
        self.assertEqual([m["name"] for m in got][:2] + [got[-1]["name"]],
                         ["ConfBeginMsg", "RouteInfoMsg", "ConfEndMsg"])
        self.assertEqual(got[4]["members"]["tunnels"][0], APP_TUNNEL)
        self.assertEqual(c.next()["value"], 42)                          # the ping after the hello
        c.send(lw.CLIENT_CODECS, {"nullCodec": None})
        c.send(lw.PING, 7)
        self.assertEqual(c.next(), {"tag": 6, "name": "PingMsgReply", "value": 7})
        for name, want in (("host.example", {"code": "ok", "name": "host.example", "type": "a", "ttl": 30,
                                             "addresses": ["10.0.0.5"]}),
                           ("Mixed.example", {"code": "ok", "name": "mIXED.EXAMPLE", "type": "a",
                                              "addresses": ["10.0.0.6"]}),
                           ("nobody.example", {"code": "genericError", "name": "nobody.example", "type": "aaaa"})):
            c.send(lw.DNS_REQUEST, {"type": "aaaa" if name == "nobody.example" else "a", "name": name})
            self.assertEqual(c.next()["members"], want)
        c.send(lw.DNS_REQUEST, {"type": "a", "name": "silent.example"})
        c.send(lw.PING, 8)
        self.assertEqual(c.next()["value"], 8)                           # no reply came before it
        codecs = tb.wait("lithweave_msg", dir="in", name="ClientCodecsMsg")
        self.assertEqual(codecs["members"], {"nullCodec": None})
        self.assertEqual(tb.wait("lithweave_msg", dir="in", tag=2)["members"], {"version": 2, "ipv6NA": None})
        self.assertEqual(len(tb.records("lithweave_msg", dir="in", name="DNSRequestMsg")), 4)

    def test_commands_and_faults(self):
        tb = self.start()
        tb.call("config", section="ctrl", set={"server_hello": None, "after_hello": []})
        sock, c = tcp_client(tb, self)
        c.hello()
        tb.wait("lithweave_msg", dir="in", tag=2)
        tb.call("lithweave", actions=[{"do": "close", "code": "ok", "description": "maintenance"},
                                      {"do": "config"}])
        self.assertEqual(c.next()["members"], {"code": "ok", "description": "maintenance"})
        self.assertEqual(c.next()["name"], "ConfBeginMsg")                 # no hello answer came first
        for _ in configuration_frames(CONFIGURATION)[1:]:
            c.next()
        tb.call("lithweave", actions=[{"do": "garbage", "size": 16}, {"do": "deep", "depth": 40}])
        garbage = c.next()
        self.assertEqual((garbage["tag"], len(garbage["raw"])), (lw.ROUTE_INFO, 16))
        deep = c.next()
        self.assertEqual(deep["tag"], 1)
        with self.assertRaisesRegex(RuntimeError, "unknown action"):
            tb.call("lithweave", actions=[{"do": "nothing"}])
        tb.call("lithweave", actions=[{"do": "overlong", "length": 0x7FFFFFF0}])
        head = sock.recv(6)
        self.assertEqual(head, lw.header(lw.ROUTE_INFO, 0x7FFFFFF0))
        # The peer's own faults: a client frame above its limit ends the connection.
        sock.sendall(lw.header(lw.ROUTE_INFO, lw.MAX_FRAME + 1))
        self.assertIn("above the limit", tb.wait("lithweave_error")["error"])


class TargetMapTest(TestbedCase):
    config = {"listeners": [{"name": "tls", "role": "gateway", "tls": {}},
                            {"name": "ctrl", "role": "lithweave"}],
              "gateway": {"sessions": [SESSION], "twyne": {"targets": {"127.0.0.1:3701": "ctrl"}}}}

    def test_syn_to_the_control_port_reaches_the_peer(self):
        tb = self.start()
        s = Client(tb)
        self.addCleanup(s.close)
        self.assertTrue(s.head.startswith("HTTP/1.0 200"), s.head)
        s.handshake()
        s.syn(3701)
        s.data(HELLO)
        c = PeerClient(None, lambda: s.receive(limit=1)[0])
        self.assertEqual(c.next()["members"], {"version": 1})
        self.assertEqual(tb.wait("twyne_target")["connected"], True)
        self.assertEqual(tb.wait("lithweave_msg", dir="in")["name"], "clientHelloMsg")


if __name__ == "__main__":
    unittest.main()

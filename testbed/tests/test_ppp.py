"""The gateway's PPP peer without I/O: framing checked against RFC 1662, packets read and built
by an independent decoder (scapy), and the automaton against the table of RFC 1661."""
import struct
import unittest

from scapy.layers.ppp import (PPP, PPP_IPCP, PPP_IPCP_Option, PPP_IPCP_Option_DNS1, PPP_IPCP_Option_DNS2,
                              PPP_IPCP_Option_IPAddress, PPP_LCP_ACCM_Option, PPP_LCP_Auth_Protocol_Option,
                              PPP_LCP_Configure, PPP_LCP_MRU_Option, PPP_LCP_Magic_Number_Option,
                              PPP_LCP_Option)

from tbed import ppp, pppframe

ADDRESSES = {"client_ip": "10.77.0.2", "server_ip": "10.77.0.1",
             "client_ipv6": "fd00:77::2", "server_ipv6": "fd00:77::1"}


class FakeIo:
    """Collects what the link asks of its caller."""

    def __init__(self):
        self.sent = []
        self.records = []
        self.timers = {}
        self.delivered = []
        self.networks = []
        self.done = False

    def send(self, data):
        self.sent.append(data)

    def deliver(self, protocol, packet):
        self.delivered.append((protocol, packet))

    def record(self, kind, **fields):
        self.records.append(dict(fields, kind=kind))

    def timer_start(self, name, seconds):
        self.timers[name] = seconds

    def timer_stop(self, name):
        self.timers.pop(name, None)

    def network(self, name, up):
        self.networks.append((name, up))

    def finished(self):
        self.done = True


def unframe(framing, raw):
    """The frame's address, control, protocol and information, as scapy's PPP layer reads them."""
    if framing == "fast":
        return raw[4:]
    body = pppframe.unstuff(raw[1:-1])
    assert pppframe.fcs16(body) == pppframe.FCS_GOOD, "bad FCS"
    return body[:-2]


def frame(framing, packet):
    """A client's frame around bytes scapy built (address and control included)."""
    if framing == "fast":
        return struct.pack(">BBH", 0xB7, 0, len(packet)) + packet
    return pppframe.hdlc_encode(packet)


def scapy_out(io, framing="fast"):
    """The link's frames so far as scapy packets, taken from io."""
    out = [PPP(unframe(framing, raw)) for raw in io.sent]
    io.sent.clear()
    return out


def lcp_frame(options, ident=1, code=1):
    return bytes(PPP(b"\xff\x03") / PPP(proto=0xC021) / PPP_LCP_Configure(code=code, id=ident, options=options))


class FramingTest(unittest.TestCase):
    def test_fcs16_check_values_of_rfc1662(self):
        data = b"123456789"
        self.assertEqual(pppframe.fcs16(data) ^ 0xFFFF, 0x906E)      # the CRC-16/X.25 check value
        with_fcs = data + struct.pack("<H", pppframe.fcs16(data) ^ 0xFFFF)
        self.assertEqual(pppframe.fcs16(with_fcs), pppframe.FCS_GOOD)

    def test_every_byte_value_round_trips_through_stuffing(self):
        for accm in (0, pppframe.ACCM_ALL, 0x000A0000):
            for value in range(256):
                packet = b"\xff\x03\x00\x21" + bytes((value, 0x41, value))
                raw = pppframe.hdlc_encode(packet, accm)
                inner = raw[1:-1]
                self.assertNotIn(0x7E, inner, (accm, value))
                for c in range(0x20):
                    if accm >> c & 1:
                        self.assertNotIn(c, inner, (accm, value))
                frames = pppframe.Deframer("hdlc").feed(raw)
                self.assertEqual(frames, [("frame", raw)])
                receiver = ppp.Framer("hdlc")
                receiver.recv_accm = accm
                self.assertEqual(receiver.decode(raw), (0x21, bytes((value, 0x41, value))))
        every = bytes(range(256)) * 2
        raw = pppframe.hdlc_encode(b"\xff\x03\x00\x21" + every, 0)
        receiver = ppp.Framer("hdlc")
        receiver.recv_accm = 0
        self.assertEqual(receiver.decode(raw), (0x21, every))

    def test_received_control_characters_in_the_map_are_removed(self):
        raw = pppframe.hdlc_encode(b"\xff\x03\xc0\x21\x09\x01\x00\x08\x00\x00\x00\x00", pppframe.ACCM_ALL)
        noisy = raw[:3] + b"\x11\x13" + raw[3:]            # XON and XOFF inserted on the way
        self.assertEqual(ppp.Framer("hdlc").decode(noisy)[0], ppp.LCP)

    def test_both_framings_cut_at_every_byte_give_the_same_packets(self):
        packets = [(ppp.LCP, ppp.build_packet(1, 1, ppp.build_options([(1, b"\x05\xdc"), (2, b"\x00\x00\x00\x00")]))),
                   (ppp.IPV4, bytes(range(0x7A, 0x82)) * 3),            # flags and escapes inside
                   (ppp.IPCP, ppp.build_packet(1, 2, ppp.build_options([(3, bytes(4))]))),
                   (ppp.IPV6, b"\x60" + bytes(range(0x20)) + b"\x7e\x7d" * 10)]
        decoded = {}
        for framing in ("hdlc", "fast"):
            framer = ppp.Framer(framing)
            framer.send_accm = framer.recv_accm = 0
            stream = b"".join(framer.encode(p, i) for p, i in packets)
            for cut in range(len(stream) + 1):
                d = pppframe.Deframer(framing)
                got = [framer.decode(raw) for what, raw in d.feed(stream[:cut]) + d.feed(stream[cut:])
                       if what == "frame"]
                self.assertEqual(got, packets, (framing, cut))
            decoded[framing] = got
        self.assertEqual(decoded["hdlc"], decoded["fast"])

    def test_frames_not_taken(self):
        good = pppframe.hdlc_encode(b"\xff\x03\xc0\x21\x09\x01\x00\x08\x00\x00\x00\x00")
        cases = [("bad FCS", "hdlc", good[:-2] + bytes((good[-2] ^ 1,)) + good[-1:], "fcs"),
                 ("too short", "hdlc", b"\x7e\x21\x7e", "length"),
                 ("even protocol byte pair", "fast", frame("fast", b"\xff\x03\x02\x02\x00"), "protocol"),
                 ("no protocol", "fast", frame("fast", b"\xff\x03"), "length")]
        for name, framing, raw, reason in cases:
            with self.subTest(name):
                with self.assertRaises(ppp.Drop) as caught:
                    ppp.Framer(framing).decode(raw)
                self.assertEqual(caught.exception.reason, reason)


def open_lcp(link, io, framing="fast", options=None):
    """Brings LCP to Opened with a client request of the given scapy options."""
    link.start()
    request = [p for p in scapy_out(io, framing) if p.haslayer(PPP_LCP_Configure)][0][PPP_LCP_Configure]
    link.receive(frame(framing, lcp_frame(options or [PPP_LCP_MRU_Option(max_recv_unit=1400)], ident=9)))
    link.receive(frame(framing, lcp_frame(request.options, ident=request.id, code=2)))
    assert link.lcp.state == ppp.OPENED, link.lcp.state_name
    return request


class NegotiationTest(unittest.TestCase):
    def link(self, framing="fast", **settings):
        io = FakeIo()
        return ppp.Link(io, framing, dict({"dns": ["10.77.0.53", "10.77.0.54"]}, **settings), ADDRESSES), io

    def test_own_lcp_request_read_by_scapy(self):
        for framing, want_accm in (("hdlc", True), ("fast", False)):
            with self.subTest(framing):
                link, io = self.link(framing, mru=1400)
                link.start()
                [pkt] = scapy_out(io, framing)
                self.assertEqual(pkt.proto, 0xC021)
                req = pkt[PPP_LCP_Configure]
                self.assertEqual(req.code, 1)
                self.assertEqual(req[PPP_LCP_MRU_Option].max_recv_unit, 1400)
                self.assertEqual(req[PPP_LCP_Magic_Number_Option].magic_number, link.lcp_options.magic)
                self.assertEqual(pkt.haslayer(PPP_LCP_ACCM_Option), want_accm)
                if want_accm:
                    self.assertEqual(req[PPP_LCP_ACCM_Option].accm, 0)

    def test_lcp_requests_built_by_scapy_answered_as_rfc1661_says(self):
        mru, magic = PPP_LCP_MRU_Option, PPP_LCP_Magic_Number_Option
        pap = PPP_LCP_Auth_Protocol_Option(auth_protocol=0xC023)
        cases = [
            ("acceptable options acknowledged whole",
             [mru(max_recv_unit=1400), magic(magic_number=0x1234), PPP_LCP_Option(type=7), PPP_LCP_Option(type=8)],
             2, None),
            ("MRU below the range Naked with the lowest", [mru(max_recv_unit=64), magic(magic_number=7)],
             3, [(1, struct.pack(">H", 128))]),
            ("MRU above the range Naked with the highest", [mru(max_recv_unit=9000)],
             3, [(1, struct.pack(">H", 1500))]),
            ("authentication rejected", [mru(max_recv_unit=1400), pap], 4, [(3, b"\xc0\x23")]),
            ("reject wins over nak", [mru(max_recv_unit=64), PPP_LCP_Option(type=13, data=b"\x00")],
             4, [(13, b"\x00")]),
            ("unknown option rejected", [PPP_LCP_Option(type=99, data=b"ab")], 4, [(99, b"ab")]),
            ("zero magic Naked", [magic(magic_number=0)], 3, None),
        ]
        for name, options, code, want in cases:
            with self.subTest(name):
                link, io = self.link()
                link.start()
                io.sent.clear()
                request = lcp_frame(options, ident=42)
                link.receive(frame("fast", request))
                [answer] = scapy_out(io)
                ans = answer[PPP_LCP_Configure]
                self.assertEqual((ans.code, ans.id), (code, 42))
                got = [(o.type, bytes(o)[2:]) for o in ans.options]
                if code == 2:
                    self.assertEqual(bytes(ans)[4:], bytes(PPP(request[2:]).payload)[4:])
                elif want is not None:
                    self.assertEqual(got, want)
                else:
                    self.assertEqual([t for t, _ in got], [5])
                    self.assertNotEqual(got[0][1], b"\0\0\0\0")

    def test_looped_link_detected_by_magic_number(self):
        link, io = self.link()
        link.start()
        io.sent.clear()
        link.receive(frame("fast", lcp_frame([PPP_LCP_Magic_Number_Option(magic_number=link.lcp_options.magic)])))
        [answer] = scapy_out(io)
        self.assertEqual(answer[PPP_LCP_Configure].code, 3)
        self.assertNotEqual(answer[PPP_LCP_Magic_Number_Option].magic_number, link.lcp_options.magic)
        self.assertTrue([r for r in io.records if r["kind"] == "ppp_loop"])

    def test_ipcp_address_and_dns_read_and_answered_through_scapy(self):
        ip = PPP_IPCP_Option_IPAddress
        cases = [
            ("zero address and DNS Naked with the configured values",
             {"dns": ["10.77.0.53", "10.77.0.54"]},
             [ip(data="0.0.0.0"), PPP_IPCP_Option_DNS1(data="0.0.0.0"), PPP_IPCP_Option_DNS2(data="0.0.0.0")],
             3, [(3, "10.77.0.2"), (129, "10.77.0.53"), (131, "10.77.0.54")]),
            ("another address Naked", {}, [ip(data="10.1.1.1")], 3, [(3, "10.77.0.2")]),
            ("no address asked: told the address", {}, [], 3, [(3, "10.77.0.2")]),
            ("the assigned values acknowledged", {"dns": ["10.77.0.53"]},
             [ip(data="10.77.0.2"), PPP_IPCP_Option_DNS1(data="10.77.0.53")], 2,
             [(3, "10.77.0.2"), (129, "10.77.0.53")]),
            ("DNS without servers rejected", {"dns": []},
             [ip(data="10.77.0.2"), PPP_IPCP_Option_DNS1(data="0.0.0.0"), PPP_IPCP_Option_DNS2(data="0.0.0.0")],
             4, [(129, "0.0.0.0"), (131, "0.0.0.0")]),
            ("header compression rejected", {}, [PPP_IPCP_Option(type=2, data=b"\x00\x2d\x0f\x01")], 4, None),
        ]
        for name, settings, options, code, want in cases:
            with self.subTest(name):
                link, io = self.link(**settings)
                open_lcp(link, io)
                out = scapy_out(io)
                own = [p[PPP_IPCP] for p in out if p.proto == 0x8021]
                self.assertEqual([(o.type, o.data) for o in own[0].options], [(3, "10.77.0.1")])
                link.receive(frame("fast", bytes(PPP(b"\xff\x03") / PPP(proto=0x8021)
                                                 / PPP_IPCP(code=1, id=5, options=options))))
                [answer] = scapy_out(io)
                ans = answer[PPP_IPCP]
                self.assertEqual((ans.code, ans.id), (code, 5))
                if want is not None:
                    self.assertEqual([(o.type, o.data) for o in ans.options], want)

    def test_ipv6cp_interface_identifiers(self):
        # scapy has no IPv6CP layer; IPv6CP packets share the configure-packet layout of IPCP.
        ours = bytes.fromhex("0000000000000001")       # from the server's address fd00:77::1
        cases = [("zero identifier Naked", bytes(8), 3), ("clash with ours Naked", ours, 3),
                 ("a distinct identifier acknowledged", bytes.fromhex("0211223344556677"), 2)]
        for name, iid, code in cases:
            with self.subTest(name):
                link, io = self.link()
                open_lcp(link, io)
                own = [PPP_IPCP(bytes(p[PPP].payload)) for p in scapy_out(io) if p.proto == 0x8057]
                self.assertEqual([(o.type, o.data) for o in own[0].options], [(1, ours)])
                link.receive(frame("fast", b"\xff\x03\x80\x57" + bytes(
                    PPP_IPCP(code=1, id=3, options=[PPP_IPCP_Option(type=1, data=iid)]))))
                [answer] = scapy_out(io)
                ans = PPP_IPCP(bytes(answer[PPP].payload))
                self.assertEqual((ans.code, ans.id), (code, 3))
                [opt] = ans.options
                self.assertEqual(opt.type, 1)
                if code == 3:
                    self.assertNotIn(opt.data, (bytes(8), ours))
                    self.assertEqual(opt.data, bytes.fromhex("0000000000000002"))   # the client's address

    def test_ipv6cp_protocol_rejected_when_ipv6_is_off(self):
        link, io = self.link(ipv6=False)
        open_lcp(link, io)
        io.sent.clear()
        with self.assertRaises(ppp.Drop):
            link.receive(frame("fast", b"\xff\x03\x80\x57" + ppp.build_packet(1, 1, ppp.build_options([(1, b"12345678")]))))
        [answer] = scapy_out(io)
        self.assertEqual((answer.proto, answer.payload.code, answer.payload.rejected_protocol), (0xC021, 8, 0x8057))

    def test_unknown_protocol_rejected_only_when_lcp_is_open(self):
        link, io = self.link()
        link.start()
        io.sent.clear()
        with self.assertRaises(ppp.Drop):
            link.receive(frame("fast", b"\xff\x03\x2a\x21hello"))
        self.assertEqual(io.sent, [])
        open_lcp_after_start(link, io)
        with self.assertRaises(ppp.Drop) as caught:
            link.receive(frame("fast", b"\xff\x03\x2a\x21hello"))
        self.assertEqual(caught.exception.reason, "protocol")
        [answer] = scapy_out(io)
        self.assertEqual((answer.payload.code, answer.payload.rejected_protocol), (8, 0x2A21))
        self.assertEqual(bytes(answer[PPP].payload)[6:], b"hello")

    def test_echo_answered_and_data_taken_only_once_its_protocol_is_open(self):
        link, io = self.link()
        open_lcp(link, io)
        scapy_out(io)
        link.receive(frame("fast", b"\xff\x03\xc0\x21" + ppp.build_packet(9, 77, b"\x01\x02\x03\x04ping")))
        [reply] = scapy_out(io)
        self.assertEqual((reply.payload.code, reply.payload.id, reply.payload.magic_number, reply.payload.data),
                         (10, 77, link.lcp_options.magic, b"ping"))
        with self.assertRaises(ppp.Drop) as caught:
            link.receive(frame("fast", b"\xff\x03\x00\x21" + b"\x45" + bytes(19)))
        self.assertEqual(caught.exception.reason, "not open")
        self.assertFalse(link.send_data(ppp.IPV4, b"\x45" + bytes(19)))

    def test_option_running_past_its_packet_drops_the_packet_unanswered(self):
        link, io = self.link()
        link.start()
        io.sent.clear()
        bad = ppp.build_packet(1, 1, b"\x01\x04\x05\xdc\x05\x09\x00")     # magic claims 9 bytes
        with self.assertRaises(ppp.Drop) as caught:
            link.receive(frame("fast", b"\xff\x03\xc0\x21" + bad))
        self.assertEqual(caught.exception.reason, "length")
        self.assertEqual(io.sent, [])
        with self.assertRaises(ppp.Drop):                                  # length field past the frame
            link.receive(frame("fast", b"\xff\x03\xc0\x21\x01\x01\x00\x40\x01\x04"))

    def test_fields_compressed_only_after_the_client_asked(self):
        for options, compressed in (([], False), ([PPP_LCP_Option(type=7), PPP_LCP_Option(type=8)], True)):
            with self.subTest(compressed=compressed):
                link, io = self.link("hdlc")
                link.start()
                request = [p for p in scapy_out(io, "hdlc")][0][PPP_LCP_Configure]
                link.receive(frame("hdlc", lcp_frame(options or [PPP_LCP_MRU_Option(max_recv_unit=1500)], 9)))
                link.receive(frame("hdlc", lcp_frame(request.options, ident=request.id, code=2)))
                raw = [unframe("hdlc", r) for r in io.sent]
                self.assertTrue(all(r.startswith(b"\xff\x03\xc0\x21") for r in raw if b"\xc0\x21" in r[:4]))
                ipcp = [r for r in raw if b"\x80\x21" in r[:4]]
                self.assertEqual(ipcp[0][:2] == b"\xff\x03", not compressed)
                link.ncps[ppp.IPCP].state = ppp.OPENED
                io.sent.clear()
                link.send_data(ppp.IPV4, b"\x45" + bytes(19))
                self.assertEqual(unframe("hdlc", io.sent[0])[:3],
                                 b"\x21\x45\x00" if compressed else b"\xff\x03\x00")

    def test_restart_timer_resends_then_gives_up(self):
        link, io = self.link(max_configure=3)
        link.start()
        self.assertEqual(io.timers, {"lcp": 3.0})
        for _ in range(2):
            link.timer_expired(link.lcp)
        self.assertEqual(len(scapy_out(io)), 3)
        link.timer_expired(link.lcp)
        self.assertEqual((link.lcp.state, io.done), (ppp.STOPPED, True))
        self.assertEqual(io.timers, {})


def open_lcp_after_start(link, io):
    request = [p for p in scapy_out(io) if p.haslayer(PPP_LCP_Configure)] if io.sent else None
    ident, data = link.lcp.sent_request
    link.receive(frame("fast", lcp_frame([PPP_LCP_MRU_Option(max_recv_unit=1400)], ident=9)))
    link.receive(frame("fast", b"\xff\x03\xc0\x21" + ppp.build_packet(2, ident, data)))
    io.sent.clear()
    return request


# ---------------------------------------------------------------- RFC 1661 section 4.1

# The table of RFC 1661 for the events a client causes, states 2 to 9 (Closed ... Opened):
# "actions/new state"; "-" is a transition that cannot happen there.
TABLE = {
    "TO+":  ["-", "-", "str/4", "str/5", "scr/6", "scr/6", "scr/8", "-"],
    "TO-":  ["-", "-", "tlf/2", "tlf/3", "tlf/3", "tlf/3", "tlf/3", "-"],
    "RCR+": ["sta/2", "irc,scr,sca/8", "/4", "/5", "sca/8", "sca,tlu/9", "sca/8", "tld,scr,sca/8"],
    "RCR-": ["sta/2", "irc,scr,scn/6", "/4", "/5", "scn/6", "scn/7", "scn/6", "tld,scr,scn/6"],
    "RCA":  ["sta/2", "sta/3", "/4", "/5", "irc/7", "scr/6", "irc,tlu/9", "tld,scr/6"],
    "RCN":  ["sta/2", "sta/3", "/4", "/5", "irc,scr/6", "scr/6", "irc,scr/8", "tld,scr/6"],
    "RTR":  ["sta/2", "sta/3", "sta/4", "sta/5", "sta/6", "sta/6", "sta/6", "tld,zrc,sta/5"],
    "RTA":  ["/2", "/3", "tlf/2", "tlf/3", "/6", "/6", "/8", "tld,scr/6"],
    "RUC":  ["scj/2", "scj/3", "scj/4", "scj/5", "scj/6", "scj/7", "scj/8", "scj/9"],
    "RXJ+": ["/2", "/3", "/4", "/5", "/6", "/6", "/8", "/9"],
    "RXJ-": ["tlf/2", "tlf/3", "tlf/2", "tlf/3", "tlf/3", "tlf/3", "tlf/3", "tld,irc,str/5"],
    "RXR":  ["/2", "/3", "/4", "/5", "/6", "/7", "/8", "ser/9"],
}
SENT = {1: "scr", 2: "sca", 3: "scn", 4: "scn", 5: "str", 6: "sta", 7: "scj", 10: "ser"}


class StubProto:
    """Options that the events pick: option 1 is acceptable, anything else is not."""

    number = ppp.LCP
    name = "lcp"
    is_lcp = True

    def __init__(self, log):
        self.log = log
        self.forced = {}

    def request_options(self):
        return [(1, b"\x05\xdc")]

    def check_option(self, kind, value):
        return ("ack", None) if kind == 1 else ("reject", None)

    def hints(self, options):
        return []

    def acknowledged(self, options):
        pass

    def nak_received(self, options):
        pass

    def reject_received(self, options):
        pass

    def up(self):
        self.log.append("tlu")

    def down(self):
        self.log.append("tld")

    def starting(self):
        self.log.append("tls")

    def finished(self):
        self.log.append("tlf")


class StubLink:
    def __init__(self, log):
        self.log = log
        self.timer = False

    def send_control(self, automaton, code, ident, data):
        self.log.append(SENT[code])

    def timer_start(self, automaton, seconds):
        self.timer = True

    def timer_stop(self, automaton):
        self.timer = False

    def state_changed(self, automaton, old, new):
        pass

    def echo(self, automaton, code, ident, data):
        if code == ppp.ECHO_REQ:
            self.log.append("ser")

    def protocol_rejected(self, protocol):
        pass


SETTINGS = {"max_configure": 10, "max_terminate": 2, "max_failure": 5, "restart": 1.0}


class AutomatonTableTest(unittest.TestCase):
    def fire(self, a, event):
        ident, data = a.sent_request
        opts = ppp.build_options
        if event == "TO+":
            a.counter = 5
            a.timeout()
        elif event == "TO-":
            a.counter = 0
            a.timeout()
        else:
            code, pid, body = {
                "RCR+": (1, 50, opts([(1, b"\x05\xdc")])), "RCR-": (1, 50, opts([(9, b"")])),
                "RCA": (2, ident, data), "RCN": (3, ident, opts([(1, b"\x05\x00")])),
                "RTR": (5, 51, b""), "RTA": (6, 51, b""), "RUC": (12, 52, b"??"),
                "RXJ+": (7, 53, b"\x0c\x00\x00\x04"), "RXJ-": (7, 53, b"\x01\x00\x00\x04"),
                "RXR": (9, 54, b"\x00\x00\x00\x01")}[event]
            packet = ppp.build_packet(code, pid, body)
            a.receive(code, pid, body, packet)

    def test_rfc1661_state_table(self):
        for event, row in TABLE.items():
            for state, cell in zip(range(2, 10), row):
                if cell == "-":
                    continue
                with self.subTest(event=event, state=ppp.STATES[state]):
                    log = []
                    link = StubLink(log)
                    a = ppp.Automaton(StubProto(log), link, SETTINGS)
                    a.sent_request = (7, ppp.build_options([(1, b"\x05\xdc")]))
                    a.state = state
                    a.counter = 5
                    self.fire(a, event)
                    actions, new_state = cell.split("/")
                    want = [x for x in actions.split(",") if x and x not in ("irc", "zrc")]
                    self.assertEqual((log, a.state), (want, int(new_state)))
                    if "zrc" in actions:
                        self.assertEqual(a.counter, 0)
                    elif "irc" in actions:
                        full = SETTINGS["max_terminate" if "str" in actions else "max_configure"]
                        self.assertEqual(a.counter, full - ("scr" in actions or "str" in actions))
                    timed = int(new_state) in (ppp.CLOSING, ppp.STOPPING, ppp.REQ_SENT,
                                               ppp.ACK_RCVD, ppp.ACK_SENT)
                    if timed or int(new_state) <= ppp.STOPPED or int(new_state) == ppp.OPENED:
                        if not timed:
                            self.assertFalse(link.timer, "restart timer left running")


if __name__ == "__main__":
    unittest.main()

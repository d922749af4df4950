"""PPP as the gateway's end of the adapter's link, without I/O: control packets, the option
negotiation automaton (RFC 1661) for LCP, IPCP (RFC 1332, 1877) and IPv6CP (RFC 5072), and PPP
frames in the two framings. The caller feeds frames and timer expiries and carries out what the
callbacks ask: bytes to send, packets to deliver, records, the end of the link."""
import ipaddress
import os
import struct

from . import pppframe

LCP, IPCP, IPV6CP, IPV4, IPV6 = 0xC021, 0x8021, 0x8057, 0x0021, 0x0057
PROTOCOL_NAMES = {LCP: "lcp", IPCP: "ipcp", IPV6CP: "ipv6cp", IPV4: "ip", IPV6: "ipv6"}

CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ, PROTO_REJ, \
    ECHO_REQ, ECHO_REP, DISCARD_REQ = range(1, 12)
CODE_NAMES = {1: "Configure-Request", 2: "Configure-Ack", 3: "Configure-Nak", 4: "Configure-Reject",
              5: "Terminate-Request", 6: "Terminate-Ack", 7: "Code-Reject", 8: "Protocol-Reject",
              9: "Echo-Request", 10: "Echo-Reply", 11: "Discard-Request"}

STATES = ("Initial", "Starting", "Closed", "Stopped", "Closing", "Stopping",
          "Req-Sent", "Ack-Rcvd", "Ack-Sent", "Opened")
INITIAL, STARTING, CLOSED, STOPPED, CLOSING, STOPPING, REQ_SENT, ACK_RCVD, ACK_SENT, OPENED = range(10)

DEFAULTS = {
    "restart": 3.0,            # seconds of the restart timer
    "max_configure": 10, "max_terminate": 2, "max_failure": 5,
    "mru": 1500, "mru_min": 128, "mru_max": 1500,
    "dns": [],                 # primary and secondary DNS servers; none: options 129, 131 rejected
    "ipv6": True,              # false: IPv6CP and IPv6 are Protocol-Rejected
    "script": [],              # actions when the link starts, as the inject command takes them
}


class Malformed(ValueError):
    pass


class Drop(Exception):
    """A frame that is not taken: reason ("fcs", "length", "protocol"...) and detail."""

    def __init__(self, reason, detail):
        super().__init__(detail)
        self.reason = reason
        self.detail = detail


# ---------------------------------------------------------------- packets

def build_packet(code, ident, data=b""):
    return struct.pack(">BBH", code, ident & 0xFF, 4 + len(data)) + data


def build_options(options):
    return b"".join(struct.pack("BB", t, 2 + len(v)) + v for t, v in options)


def parse_packet(info):
    """(code, identifier, data); the length field is checked against the frame, and octets
    past it are padding."""
    if len(info) < 4:
        raise Malformed("%d bytes, shorter than a packet header" % len(info))
    code, ident, length = struct.unpack_from(">BBH", info)
    if length < 4 or length > len(info):
        raise Malformed("length field %d in %d bytes" % (length, len(info)))
    return code, ident, bytes(info[4:length])


def parse_options(data):
    options = []
    pos = 0
    while pos < len(data):
        if len(data) - pos < 2:
            raise Malformed("option header cut at byte %d" % pos)
        kind, length = data[pos], data[pos + 1]
        if length < 2 or pos + length > len(data):
            raise Malformed("option %d of length %d runs past its packet" % (kind, length))
        options.append((kind, bytes(data[pos + 2:pos + length])))
        pos += length
    return options


# ---------------------------------------------------------------- framing

class Framer:
    """What the gateway sends and takes in one framing, with what LCP settled: the client's
    ACCM, and the compressed fields it asked to receive (applied once LCP is open)."""

    def __init__(self, framing):
        if framing not in ("hdlc", "fast"):
            raise ValueError(framing)
        self.framing = framing
        self.send_accm = pppframe.ACCM_ALL
        self.recv_accm = pppframe.ACCM_ALL
        self.acfc = False
        self.pfc = False

    def reset(self):
        self.send_accm = self.recv_accm = pppframe.ACCM_ALL
        self.acfc = self.pfc = False

    def encode(self, protocol, info):
        lcp = protocol == LCP
        # LCP goes out whole and, for its negotiation codes, with every control character escaped.
        head = b"" if self.acfc and not lcp else b"\xff\x03"
        head += bytes((protocol,)) if self.pfc and protocol < 0x100 else struct.pack(">H", protocol)
        if self.framing == "fast":
            return struct.pack(">BBH", pppframe.FAST_MARKER, 0, len(head) + len(info)) + head + info
        accm = pppframe.ACCM_ALL if lcp and info[:1] and 1 <= info[0] <= CODE_REJ else self.send_accm
        return pppframe.hdlc_encode(head + info, accm)

    def decode(self, raw):
        """(protocol, information) of one frame as the deframer cut it; raises Drop."""
        if self.framing == "hdlc":
            body = pppframe.unstuff(raw[1:-1], self.recv_accm)
            if len(body) < 3:
                raise Drop("length", "frame of %d bytes" % len(body))
            if pppframe.fcs16(body) != pppframe.FCS_GOOD:
                raise Drop("fcs", "bad FCS")
            frame = body[:-2]
        else:
            frame = raw[4:]
        if frame[:2] == b"\xff\x03":
            frame = frame[2:]
        if not frame:
            raise Drop("length", "no protocol field")
        if frame[0] & 1:
            protocol, info = frame[0], frame[1:]
        elif len(frame) >= 2 and frame[1] & 1:
            protocol, info = frame[0] << 8 | frame[1], frame[2:]
        else:
            raise Drop("protocol", "invalid protocol field %s" % frame[:2].hex())
        return protocol, info


# ---------------------------------------------------------------- the automaton

class Automaton:
    """RFC 1661 section 4 for one control protocol. `proto` supplies the options and the
    This-Layer actions; `link` sends packets and runs the restart timer."""

    def __init__(self, proto, link, settings):
        self.proto = proto
        self.link = link
        self.state = INITIAL
        self.max_configure = int(settings["max_configure"])
        self.max_terminate = int(settings["max_terminate"])
        self.max_failure = int(settings["max_failure"])
        self.restart = float(settings["restart"])
        self.counter = 0
        self.failures = 0
        self.ident = 0
        self.sent_request = None       # (identifier, options data) of the last Configure-Request
        self.reply = None              # the answer to the Configure-Request just received
        self.term_ident = 0

    @property
    def state_name(self):
        return STATES[self.state]

    def _to(self, state):
        old = self.state
        self.state = state
        if state in (INITIAL, STARTING, CLOSED, STOPPED, OPENED):
            self.link.timer_stop(self)
        if old != state:
            self.link.state_changed(self, old, state)

    # actions
    def _irc(self, terminate=False):
        self.counter = self.max_terminate if terminate else self.max_configure

    def _zrc(self):
        self.counter = 0
        self.link.timer_start(self, self.restart)

    def _scr(self):
        self.ident = (self.ident + 1) & 0xFF
        data = build_options(self.proto.request_options())
        self.sent_request = (self.ident, data)
        self.counter -= 1
        self.link.send_control(self, CONF_REQ, self.ident, data)
        self.link.timer_start(self, self.restart)

    def _str(self):
        self.term_ident = (self.term_ident + 1) & 0xFF
        self.counter -= 1
        self.link.send_control(self, TERM_REQ, self.term_ident, b"")
        self.link.timer_start(self, self.restart)

    def _sca_scn(self):
        code, ident, data = self.reply
        self.link.send_control(self, code, ident, data)

    def _tlu(self):
        self.proto.up()

    def _tld(self):
        self.proto.down()

    def _tls(self):
        self.proto.starting()

    def _tlf(self):
        self.proto.finished()

    # administrative and lower-layer events
    def up(self):
        if self.state == INITIAL:
            self._to(CLOSED)
        elif self.state == STARTING:
            self._irc()
            self._scr()
            self._to(REQ_SENT)

    def down(self):
        s = self.state
        if s in (CLOSED, CLOSING):
            self._to(INITIAL)
        elif s == STOPPED:
            self._tls()
            self._to(STARTING)
        elif s in (STOPPING, REQ_SENT, ACK_RCVD, ACK_SENT):
            self._to(STARTING)
        elif s == OPENED:
            self._tld()
            self._to(STARTING)

    def open(self):
        s = self.state
        if s == INITIAL:
            self._tls()
            self._to(STARTING)
        elif s == CLOSED:
            self._irc()
            self._scr()
            self._to(REQ_SENT)
        elif s == CLOSING:
            self._to(STOPPING)

    def close(self):
        s = self.state
        if s == STARTING:
            self._tlf()
            self._to(INITIAL)
        elif s == STOPPED:
            self._to(CLOSED)
        elif s == STOPPING:
            self._to(CLOSING)
        elif s in (REQ_SENT, ACK_RCVD, ACK_SENT, OPENED):
            if s == OPENED:
                self._tld()
            self._irc(terminate=True)
            self._str()
            self._to(CLOSING)

    def timeout(self):
        s = self.state
        if s not in (CLOSING, STOPPING, REQ_SENT, ACK_RCVD, ACK_SENT):
            return
        if self.counter > 0:
            if s in (CLOSING, STOPPING):
                self._str()
            else:
                self._scr()
                self._to(ACK_SENT if s == ACK_SENT else REQ_SENT)
        else:
            self._tlf()
            self._to(CLOSED if s == CLOSING else STOPPED)

    # events from the peer
    def rcr(self, good):
        s = self.state
        if s in (CLOSED, STOPPED) or s in (CLOSING, STOPPING):
            if s == CLOSED:
                self.link.send_control(self, TERM_ACK, self.reply[1], b"")
            elif s == STOPPED:
                self._irc()
                self._scr()
                self._sca_scn()
                self._to(ACK_SENT if good else REQ_SENT)
            return
        if s == OPENED:
            self._tld()
            self._scr()
            self._sca_scn()
            self._to(ACK_SENT if good else REQ_SENT)
        elif s == REQ_SENT:
            self._sca_scn()
            self._to(ACK_SENT if good else REQ_SENT)
        elif s == ACK_RCVD:
            self._sca_scn()
            if good:
                self._to(OPENED)
                self._tlu()
        elif s == ACK_SENT:
            self._sca_scn()
            self._to(ACK_SENT if good else REQ_SENT)

    def rca(self, ident):
        self._rca_rcn(ident, nak=False)

    def rcn(self, ident):
        self._rca_rcn(ident, nak=True)

    def _rca_rcn(self, ident, nak):
        s = self.state
        if s in (CLOSED, STOPPED):
            self.link.send_control(self, TERM_ACK, ident, b"")
        elif s == REQ_SENT:
            self._irc()
            if nak:
                self._scr()
            else:
                self._to(ACK_RCVD)
        elif s == ACK_RCVD:
            self._scr()
            self._to(REQ_SENT)
        elif s == ACK_SENT:
            self._irc()
            if nak:
                self._scr()
            else:
                self._to(OPENED)
                self._tlu()
        elif s == OPENED:
            self._tld()
            self._scr()
            self._to(REQ_SENT)

    def rtr(self, ident):
        s = self.state
        if s in (INITIAL, STARTING):
            return
        if s == OPENED:
            self._tld()
            self._zrc()
            self.link.send_control(self, TERM_ACK, ident, b"")
            self._to(STOPPING)
            return
        self.link.send_control(self, TERM_ACK, ident, b"")
        if s in (ACK_RCVD, ACK_SENT):
            self._to(REQ_SENT)

    def rta(self):
        s = self.state
        if s == CLOSING:
            self._tlf()
            self._to(CLOSED)
        elif s == STOPPING:
            self._tlf()
            self._to(STOPPED)
        elif s == ACK_RCVD:
            self._to(REQ_SENT)
        elif s == OPENED:
            self._tld()
            self._scr()
            self._to(REQ_SENT)

    def ruc(self, packet):
        if self.state not in (INITIAL, STARTING):
            self.link.send_control(self, CODE_REJ, None, packet)

    def rxj(self, acceptable):
        s = self.state
        if s in (INITIAL, STARTING) or acceptable:
            if acceptable and s == ACK_RCVD:
                self._to(REQ_SENT)
            return
        if s in (CLOSED, STOPPED):
            self._tlf()
        elif s in (CLOSING, STOPPING):
            self._tlf()
            self._to(CLOSED if s == CLOSING else STOPPED)
        elif s in (REQ_SENT, ACK_RCVD, ACK_SENT):
            self._tlf()
            self._to(STOPPED)
        elif s == OPENED:
            self._tld()
            self._irc(terminate=True)
            self._str()
            self._to(STOPPING)

    def rxr(self, code, ident, data):
        if self.state == OPENED:
            self.link.echo(self, code, ident, data)

    # receiving
    def receive(self, code, ident, data, packet):
        """One packet of this protocol, its header already checked."""
        if code == CONF_REQ:
            options = parse_options(data)       # Malformed: the packet is dropped
            self.reply = self._answer(ident, options)
            self.rcr(self.reply[0] == CONF_ACK)
        elif code in (CONF_ACK, CONF_NAK, CONF_REJ):
            if self.sent_request is None or ident != self.sent_request[0]:
                return "identifier %d does not match the request" % ident
            if code == CONF_ACK:
                if data != self.sent_request[1]:
                    return "acknowledged options differ from the request"
                self.rca(ident)
            else:
                options = parse_options(data)
                if code == CONF_NAK:
                    self.proto.nak_received(options)
                else:
                    self.proto.reject_received(options)
                self.rcn(ident)
        elif code == TERM_REQ:
            self.rtr(ident)
        elif code == TERM_ACK:
            self.rta()
        elif code == CODE_REJ:
            rejected = data[0] if data else 0
            self.rxj(acceptable=not 1 <= rejected <= TERM_ACK)
        elif self.proto.is_lcp and code == PROTO_REJ:
            self.link.protocol_rejected(struct.unpack(">H", data[:2])[0] if len(data) >= 2 else 0)
        elif self.proto.is_lcp and code in (ECHO_REQ, ECHO_REP, DISCARD_REQ):
            self.rxr(code, ident, data)
        else:
            self.ruc(packet)
        return None

    def _answer(self, ident, options):
        """Reject wins over Nak, Nak over Ack; past Max-Failure Naks become Rejects."""
        rejects, naks = [], []
        for kind, value in options:
            verdict, suggestion = self.proto.check_option(kind, value)
            if verdict == "reject":
                rejects.append((kind, value))
            elif verdict == "nak":
                naks.append((kind, suggestion))
        naks += [h for h in self.proto.hints(options)]
        if rejects:
            return CONF_REJ, ident, build_options(rejects)
        if naks:
            self.failures += 1
            refused = [o for o in options if o[0] in {k for k, _ in naks}]
            if self.failures > self.max_failure and refused:
                return CONF_REJ, ident, build_options(refused)
            return CONF_NAK, ident, build_options(naks)
        self.failures = 0
        self.proto.acknowledged(options)
        return CONF_ACK, ident, build_options(options)


# ---------------------------------------------------------------- the three protocols

def _u32(value):
    return struct.unpack(">I", value)[0]


class Protocol:
    """Options of one control protocol; `link` gets the This-Layer events."""

    number = 0
    name = ""
    is_lcp = False
    option_names = {}

    def __init__(self, link):
        self.link = link
        self.forced = {}          # option number: ("nak", value or None) or ("reject", None)

    def option_number(self, name):
        if isinstance(name, int) or str(name).isdigit():
            return int(name)
        for number, n in self.option_names.items():
            if n == name:
                return number
        raise ValueError("%s has no option %r" % (self.name, name))

    def check_option(self, kind, value):
        forced = self.forced.get(kind)
        if forced:
            return forced[0], forced[1] if forced[1] is not None else self.suggest(kind, value)
        return self.check(kind, value)

    def suggest(self, kind, value):
        return value

    def hints(self, options):
        return []

    def acknowledged(self, options):
        pass

    def describe(self, kind, value):
        name = self.option_names.get(kind, "option-%d" % kind)
        return {"type": kind, "name": name, "value": self.show(kind, value)}

    def show(self, kind, value):
        return value.hex()

    def up(self):
        self.link.layer_up(self)

    def down(self):
        self.link.layer_down(self)

    def starting(self):
        self.link.layer_starting(self)

    def finished(self):
        self.link.layer_finished(self)


class LcpOptions(Protocol):
    number = LCP
    name = "lcp"
    is_lcp = True
    option_names = {1: "mru", 2: "accm", 3: "auth", 4: "quality", 5: "magic", 7: "pfc", 8: "acfc"}

    def __init__(self, link, settings, framing):
        super().__init__(link)
        self.mru = int(settings["mru"])
        self.mru_min = int(settings["mru_min"])
        self.mru_max = int(settings["mru_max"])
        self.magic = self._new_magic()
        self.ours = [1, 5] + ([2] if framing == "hdlc" else [])
        self.accm_ours = 0
        self.peer = {}
        self.looped = 0

    @staticmethod
    def _new_magic():
        while True:
            magic = _u32(os.urandom(4))
            if magic:
                return magic

    def request_options(self):
        values = {1: struct.pack(">H", self.mru), 2: struct.pack(">I", self.accm_ours),
                  5: struct.pack(">I", self.magic)}
        return [(k, values[k]) for k in self.ours]

    def check(self, kind, value):
        if kind == 1:
            if len(value) != 2:
                return "reject", None
            mru = struct.unpack(">H", value)[0]
            if not self.mru_min <= mru <= self.mru_max:
                return "nak", struct.pack(">H", min(max(mru, self.mru_min), self.mru_max))
            return "ack", None
        if kind == 2:
            return ("ack", None) if len(value) == 4 else ("reject", None)
        if kind == 5:
            if len(value) != 4:
                return "reject", None
            magic = _u32(value)
            if magic == self.magic:
                # Our own number back may mean a looped link; a different one tells.
                self.looped += 1
                self.link.loop_suspected(magic)
            if magic == 0 or magic == self.magic:
                return "nak", struct.pack(">I", self._new_magic())
            return "ack", None
        if kind in (7, 8):
            return ("ack", None) if not value else ("reject", None)
        # Authentication-Protocol among them: the client authenticated through its session.
        return "reject", None

    def suggest(self, kind, value):
        if kind == 1:
            return struct.pack(">H", self.mru)
        if kind == 5:
            return struct.pack(">I", self._new_magic())
        return value

    def acknowledged(self, options):
        self.peer = {kind: value for kind, value in options}

    def nak_received(self, options):
        for kind, value in options:
            if kind == 1 and len(value) == 2:
                mru = struct.unpack(">H", value)[0]
                if self.mru_min <= mru <= self.mru_max:
                    self.mru = mru
            elif kind == 2 and len(value) == 4:
                self.accm_ours = _u32(value)
            elif kind == 5:
                self.magic = self._new_magic()

    def reject_received(self, options):
        for kind, _ in options:
            if kind in self.ours:
                self.ours.remove(kind)

    def show(self, kind, value):
        if kind == 1 and len(value) == 2:
            return struct.unpack(">H", value)[0]
        if kind in (2, 5) and len(value) == 4:
            return "%08x" % _u32(value)
        if kind == 3 and len(value) >= 2:
            return "%04x" % struct.unpack(">H", value[:2])[0]
        return value.hex()


class IpcpOptions(Protocol):
    number = IPCP
    name = "ipcp"
    option_names = {1: "ip-addresses", 2: "ip-compression", 3: "ip-address", 129: "dns1",
                    130: "nbns1", 131: "dns2", 132: "nbns2"}

    def __init__(self, link, settings, addresses):
        super().__init__(link)
        self.client = ipaddress.IPv4Address(addresses["client_ip"])
        self.server = ipaddress.IPv4Address(addresses["server_ip"])
        dns = [ipaddress.IPv4Address(a) for a in settings.get("dns") or []]
        self.dns = {129: dns[0] if dns else None, 131: dns[1] if len(dns) > 1 else None}
        self.send_address = True

    def request_options(self):
        return [(3, self.server.packed)] if self.send_address else []

    def check(self, kind, value):
        if kind == 3:
            if len(value) != 4:
                return "reject", None
            return ("ack", None) if value == self.client.packed else ("nak", self.client.packed)
        if kind in self.dns and self.dns[kind] is not None and len(value) == 4:
            return ("ack", None) if value == self.dns[kind].packed else ("nak", self.dns[kind].packed)
        return "reject", None

    def suggest(self, kind, value):
        if kind == 3:
            return self.client.packed
        if kind in self.dns and self.dns[kind] is not None:
            return self.dns[kind].packed
        return value

    def hints(self, options):
        # The client is told its address even when it did not ask for one.
        if 3 not in {k for k, _ in options} and 3 not in self.forced:
            return [(3, self.client.packed)]
        return []

    def nak_received(self, options):
        pass                      # the gateway's own address is not the client's to change

    def reject_received(self, options):
        if 3 in {k for k, _ in options}:
            self.send_address = False

    def show(self, kind, value):
        return str(ipaddress.IPv4Address(value)) if len(value) == 4 else value.hex()


class Ipv6cpOptions(Protocol):
    number = IPV6CP
    name = "ipv6cp"
    option_names = {1: "interface-id", 2: "ipv6-compression"}

    def __init__(self, link, settings, addresses):
        super().__init__(link)
        self.ours = self._iid_of(addresses.get("server_ipv6")) or self._random_iid()
        self.suggested = self._iid_of(addresses.get("client_ipv6"))
        self.peer = None

    @staticmethod
    def _iid_of(address):
        if not address:
            return None
        iid = ipaddress.IPv6Address(address).packed[8:]
        return iid if any(iid) else None

    @staticmethod
    def _random_iid():
        while True:
            iid = os.urandom(8)
            if any(iid):
                return iid

    def request_options(self):
        return [(1, self.ours)]

    def check(self, kind, value):
        if kind != 1 or len(value) != 8:
            return "reject", None
        if not any(value) or value == self.ours:
            return "nak", self.suggest(kind, value)
        return "ack", None

    def suggest(self, kind, value):
        if self.suggested and self.suggested != self.ours:
            return self.suggested
        while True:
            iid = self._random_iid()
            if iid != self.ours:
                return iid

    def acknowledged(self, options):
        for kind, value in options:
            if kind == 1:
                self.peer = value

    def nak_received(self, options):
        for kind, value in options:
            if kind == 1 and len(value) == 8 and any(value) and value != self.peer:
                self.ours = value

    def reject_received(self, options):
        pass

    def show(self, kind, value):
        if kind == 1 and len(value) == 8:
            return ":".join(value[i:i + 2].hex() for i in range(0, 8, 2))
        return value.hex()


# ---------------------------------------------------------------- the link

class Link:
    """One PPP link: LCP, then IPCP and IPv6CP once LCP is open. `io` carries out the effects:
    send(bytes), deliver(protocol, packet), record(kind, **fields), timer_start(key, seconds),
    timer_stop(key), network(protocol name, up), finished()."""

    PHASES = {INITIAL: "Dead", STARTING: "Dead", CLOSED: "Dead", STOPPED: "Dead",
              CLOSING: "Terminate", STOPPING: "Terminate", REQ_SENT: "Establish",
              ACK_RCVD: "Establish", ACK_SENT: "Establish", OPENED: "Network"}

    def __init__(self, io, framing, settings, addresses):
        self.io = io
        self.settings = dict(DEFAULTS)
        self.settings.update(settings or {})
        self.framer = Framer(framing)
        self.lcp_options = LcpOptions(self, self.settings, framing)
        self.lcp = Automaton(self.lcp_options, self, self.settings)
        self.ncps = {IPCP: Automaton(IpcpOptions(self, self.settings, addresses), self, self.settings)}
        self.ipv6 = bool(self.settings.get("ipv6", True))
        if self.ipv6:
            self.ncps[IPV6CP] = Automaton(Ipv6cpOptions(self, self.settings, addresses), self, self.settings)
        self.silent = set()          # protocols the script keeps from answering
        self.phase = {}
        self.echo_ident = 0
        self.ended = False

    def automaton(self, name):
        for a in [self.lcp] + list(self.ncps.values()):
            if a.proto.name == name:
                return a
        raise ValueError("no protocol %r on this link" % name)

    def is_open(self, protocol):
        control = {IPV4: IPCP, IPV6: IPV6CP}[protocol]
        return control in self.ncps and self.ncps[control].state == OPENED

    # from the caller
    def start(self):
        """The tunnel is there: LCP is opened administratively and its lower layer is up."""
        for a in self.ncps.values():
            a.open()
        self.lcp.open()
        if LCP not in self.silent:
            self.lcp.up()

    def close(self):
        """The gateway ends the link: Terminate-Request, then the end once it is acknowledged."""
        self.lcp.close()

    def lower_down(self):
        self.lcp.down()

    def timer_expired(self, automaton):
        automaton.timeout()

    def receive(self, raw):
        """One frame as the deframer cut it; raises Drop for a frame that is not taken."""
        protocol, info = self.framer.decode(raw)
        if protocol == IPV4 or protocol == IPV6 and self.ipv6:
            if not self.is_open(protocol) or self.lcp.state != OPENED:
                raise Drop("not open", "%s before %s is open"
                           % (PROTOCOL_NAMES[protocol], "IPCP" if protocol == IPV4 else "IPv6CP"))
            self.io.deliver(protocol, info)
            return
        if protocol == LCP:
            self._control(self.lcp, info)
            return
        if protocol in self.ncps:
            if self.lcp.state != OPENED:
                raise Drop("not open", "%s before LCP is open" % PROTOCOL_NAMES[protocol])
            self._control(self.ncps[protocol], info)
            return
        if self.lcp.state == OPENED:
            self.echo_ident = (self.echo_ident + 1) & 0xFF
            self._send_lcp(PROTO_REJ, self.echo_ident,
                           struct.pack(">H", protocol) + info[:self.peer_mru() - 6])
        raise Drop("protocol", "protocol %04x rejected" % protocol)

    def send_data(self, protocol, packet):
        """A packet from the network side; False when its control protocol is not open."""
        if not self.is_open(protocol) or self.lcp.state != OPENED:
            return False
        self.io.send(self.framer.encode(protocol, packet))
        return True

    def send_echo(self, data=b""):
        if self.lcp.state != OPENED:
            return False
        self.echo_ident = (self.echo_ident + 1) & 0xFF
        self._send_lcp(ECHO_REQ, self.echo_ident, struct.pack(">I", self.lcp_options.magic) + data)
        return True

    def peer_mru(self):
        value = self.lcp_options.peer.get(1)
        return struct.unpack(">H", value)[0] if value and len(value) == 2 else 1500

    def _control(self, automaton, info):
        proto = automaton.proto
        try:
            code, ident, data = parse_packet(info)
            if proto.number in self.silent:
                self._record(proto, "in", code, ident, data, ignored=True)
                return
            self._record(proto, "in", code, ident, data)
            problem = automaton.receive(code, ident, data, info[:self.peer_mru() - 4])
        except Malformed as e:
            raise Drop("length", "%s packet: %s" % (proto.name, e)) from None
        if problem:
            raise Drop("identifier", "%s packet: %s" % (proto.name, problem))

    def _record(self, proto, direction, code, ident, data, **extra):
        fields = {"dir": direction, "code": CODE_NAMES.get(code, code), "id": ident}
        if code in (CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ):
            try:
                fields["options"] = [proto.describe(k, v) for k, v in parse_options(data)]
            except Malformed as e:
                fields["malformed"] = str(e)
        elif code in (ECHO_REQ, ECHO_REP, DISCARD_REQ) and len(data) >= 4:
            fields["magic"] = "%08x" % _u32(data[:4])
            fields["length"] = len(data) - 4
        elif code == PROTO_REJ and len(data) >= 2:
            fields["protocol"] = "%04x" % struct.unpack(">H", data[:2])[0]
        elif code == CODE_REJ and data:
            fields["rejected_code"] = data[0]
        fields.update(extra)
        self.io.record("ppp_" + proto.name, **fields)

    def _send_lcp(self, code, ident, data):
        self.send_control(self.lcp, code, ident, data)

    # from the automatons
    def send_control(self, automaton, code, ident, data):
        proto = automaton.proto
        if ident is None:
            self.echo_ident = (self.echo_ident + 1) & 0xFF
            ident = self.echo_ident
        self._record(proto, "out", code, ident, data)
        self.io.send(self.framer.encode(proto.number, build_packet(code, ident, data)))

    def timer_start(self, automaton, seconds):
        self.io.timer_start(automaton.proto.name, seconds)

    def timer_stop(self, automaton):
        self.io.timer_stop(automaton.proto.name)

    def state_changed(self, automaton, old, new):
        name = automaton.proto.name
        phase = self.PHASES[new]
        if self.phase.get(name) != phase:
            self.phase[name] = phase
            self.io.record("ppp_phase", protocol=name, phase=phase, state=STATES[new])

    def echo(self, automaton, code, ident, data):
        magic = _u32(data[:4]) if len(data) >= 4 else 0
        if magic and magic == self.lcp_options.magic:
            self.io.record("ppp_loop", code=CODE_NAMES[code], magic="%08x" % magic)
        if code == ECHO_REQ:
            self._send_lcp(ECHO_REP, ident, struct.pack(">I", self.lcp_options.magic) + data[4:])

    def loop_suspected(self, magic):
        self.io.record("ppp_loop", code="Configure-Request", magic="%08x" % magic)

    def protocol_rejected(self, protocol):
        if protocol == LCP:
            self.lcp.rxj(acceptable=False)
        elif protocol in self.ncps:
            self.ncps[protocol].rxj(acceptable=False)
        else:
            self.lcp.rxj(acceptable=True)

    def layer_up(self, proto):
        if proto.is_lcp:
            peer = self.lcp_options.peer
            self.framer.send_accm = _u32(peer[2]) if len(peer.get(2, b"")) == 4 else pppframe.ACCM_ALL
            self.framer.recv_accm = self.lcp_options.accm_ours if 2 in self.lcp_options.ours \
                else pppframe.ACCM_ALL
            self.framer.pfc = 7 in peer
            self.framer.acfc = 8 in peer
            for number, a in self.ncps.items():
                if number not in self.silent:
                    a.up()
        else:
            self.io.network(proto.name, True)

    def layer_down(self, proto):
        if proto.is_lcp:
            self.framer.reset()
            for a in self.ncps.values():
                a.down()
        else:
            self.io.network(proto.name, False)

    def layer_starting(self, proto):
        pass

    def layer_finished(self, proto):
        if proto.is_lcp and not self.ended:
            self.ended = True
            self.io.finished()

    def interface_ids(self):
        """(ours, the client's) IPv6 interface identifiers."""
        proto = self.ncps[IPV6CP].proto
        return proto.ours, proto.peer or proto.suggest(1, b"")

    # what the status shows
    def states(self):
        out = {"lcp": self.lcp.state_name}
        for a in self.ncps.values():
            out[a.proto.name] = a.state_name
        return out

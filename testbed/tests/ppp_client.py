"""A scripted PPP client for the namespace tests, written from RFC 1661, 1662, 1332, 1877 and 5072
apart from the testbed's own PPP code: scapy builds and reads its packets, and its framing and
FCS are its own (bitwise, where the testbed uses a table). It negotiates in a fixed order and then
carries packets between the connection and a TUN device of its own."""
import fcntl
import os
import select
import struct
import time

from scapy.layers.ppp import (PPP, PPP_IPCP, PPP_IPCP_Option, PPP_IPCP_Option_DNS1, PPP_IPCP_Option_DNS2,
                              PPP_IPCP_Option_IPAddress, PPP_LCP, PPP_LCP_ACCM_Option, PPP_LCP_Configure,
                              PPP_LCP_MRU_Option, PPP_LCP_Magic_Number_Option, PPP_LCP_Option)


def fcs16(data):
    fcs = 0xFFFF
    for byte in data:
        fcs ^= byte
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


def hdlc(frame):
    body = frame + struct.pack("<H", fcs16(frame) ^ 0xFFFF)
    out = bytearray(b"\x7e")
    for b in body:
        out += bytes((0x7D, b ^ 0x20)) if b in (0x7D, 0x7E) or b < 0x20 else bytes((b,))
    return bytes(out + b"\x7e")


def open_tun():
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    ifr = fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH22x", b"tbcl%d", 0x1001))
    return fd, ifr[:16].rstrip(b"\0").decode()


class Client:
    def __init__(self, sock, framing, ipv6=False):
        self.sock = sock
        self.framing = framing
        self.ipv6 = ipv6
        self.buf = b""
        self.magic = 0x5EED1234
        self.received = []            # (protocol, scapy packet or bytes) in order
        self.ident = 0
        self.address = None
        self.dns = {}
        self.tun = None

    # framing
    def send(self, protocol, payload):
        frame = b"\xff\x03" + struct.pack(">H", protocol) + bytes(payload)
        if self.framing == "fast":
            self.sock.sendall(struct.pack(">BBH", 0xB7, 0, len(frame)) + frame)
        else:
            self.sock.sendall(hdlc(frame))

    def _frames(self):
        while True:
            if self.framing == "fast":
                if len(self.buf) >= 4:
                    assert self.buf[0] == 0xB7, self.buf[:8].hex()
                    assert self.buf[1] == 0, "the second byte is sent as 0"
                    length = struct.unpack(">H", self.buf[2:4])[0]
                    if len(self.buf) >= 4 + length:
                        frame, self.buf = self.buf[4:4 + length], self.buf[4 + length:]
                        yield frame
                        continue
                return
            start = self.buf.find(b"\x7e")
            end = self.buf.find(b"\x7e", start + 1) if start >= 0 else -1
            if end < 0:
                return
            inner, self.buf = self.buf[start + 1:end], self.buf[end:]
            if not inner:
                continue
            body = bytearray()
            esc = False
            for b in inner:
                if esc:
                    body.append(b ^ 0x20)
                    esc = False
                elif b == 0x7D:
                    esc = True
                else:
                    body.append(b)
            if fcs16(bytes(body)) == 0xF0B8:
                yield bytes(body[:-2])

    def _parse(self, frame):
        if frame[:2] == b"\xff\x03":
            frame = frame[2:]
        if frame[0] & 1:
            return frame[0], frame[1:]
        return struct.unpack(">H", frame[:2])[0], frame[2:]

    def read(self, timeout):
        """The next (protocol, information) from the gateway, answering echo on the way."""
        deadline = time.monotonic() + timeout
        while True:
            for frame in self._frames():
                protocol, info = self._parse(frame)
                self.received.append((protocol, info))
                if protocol == 0xC021 and info[0] == 9:
                    self.send(0xC021, bytes((10, info[1])) + info[2:4] + struct.pack(">I", self.magic) + info[8:])
                    continue
                return protocol, info
            left = deadline - time.monotonic()
            pending = getattr(self.sock, "pending", lambda: 0)()
            if left <= 0:
                raise TimeoutError("no frame from the gateway")
            if not pending and not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("no frame from the gateway")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the gateway closed the tunnel")
            self.buf += chunk

    # negotiation
    def _configure(self, protocol, layer, options):
        self.ident += 1
        self.send(protocol, bytes(layer(code=1, id=self.ident, options=options)))
        return self.ident

    def negotiate(self, timeout=10.0):
        """LCP, IPCP (asking 0.0.0.0 and both DNS servers) and IPv6CP when asked; returns what the
        gateway sent in its Configure-Requests."""
        lcp_opts = [PPP_LCP_MRU_Option(max_recv_unit=1400), PPP_LCP_Magic_Number_Option(magic_number=self.magic),
                    PPP_LCP_Option(type=7), PPP_LCP_Option(type=8)]
        if self.framing == "hdlc":
            lcp_opts.insert(1, PPP_LCP_ACCM_Option(accm=0))
        ipcp_opts = [PPP_IPCP_Option_IPAddress(data="0.0.0.0"), PPP_IPCP_Option_DNS1(data="0.0.0.0"),
                     PPP_IPCP_Option_DNS2(data="0.0.0.0")]
        iid = bytes.fromhex("0000000000000002")
        want = {0xC021: "ack", 0x8021: "ack"}
        if self.ipv6:
            want[0x8057] = "ack"
        mine = {}
        theirs = {}
        mine[0xC021] = self._configure(0xC021, PPP_LCP_Configure, lcp_opts)
        opened = set()
        deadline = time.monotonic() + timeout
        while len(opened) < len(want) * 2:
            protocol, info = self.read(deadline - time.monotonic())
            if protocol not in want:
                continue
            layer = PPP_LCP_Configure if protocol == 0xC021 else PPP_IPCP
            pkt = layer(info)
            if pkt.code == 1:                 # the gateway's request: acknowledged as it came
                theirs[protocol] = pkt
                self.send(protocol, bytes((2,)) + info[1:])
                opened.add((protocol, "theirs"))
            elif pkt.code == 2 and pkt.id == mine.get(protocol):
                opened.add((protocol, "mine"))
                if protocol == 0xC021:        # LCP open: the network protocols start
                    mine[0x8021] = self._configure(0x8021, PPP_IPCP, ipcp_opts)
                    if self.ipv6:
                        mine[0x8057] = self._configure(0x8057, PPP_IPCP, [PPP_IPCP_Option(type=1, data=bytes(8))])
                if protocol == 0x8021:
                    for o in pkt.options:
                        if o.type == 3:
                            self.address = o.data
                        else:
                            self.dns[o.type] = o.data
            elif pkt.code == 3 and pkt.id == mine.get(protocol):
                if protocol == 0x8021:
                    ipcp_opts = [type(self._ipcp_option(o.type))(data=o.data) for o in pkt.options]
                    mine[protocol] = self._configure(protocol, PPP_IPCP, ipcp_opts)
                elif protocol == 0x8057:
                    iid = pkt.options[0].data
                    mine[protocol] = self._configure(protocol, PPP_IPCP, [PPP_IPCP_Option(type=1, data=iid)])
                else:
                    raise AssertionError("LCP request Naked: %r" % pkt)
            elif pkt.code == 4 and pkt.id == mine.get(protocol):
                rejected = {o.type for o in pkt.options}
                ipcp_opts = [o for o in ipcp_opts if o.type not in rejected]
                mine[protocol] = self._configure(protocol, PPP_IPCP, ipcp_opts)
        self.iid = iid
        return theirs

    @staticmethod
    def _ipcp_option(kind):
        return {3: PPP_IPCP_Option_IPAddress(), 129: PPP_IPCP_Option_DNS1(), 131: PPP_IPCP_Option_DNS2()}[kind]

    def terminate(self, timeout=5.0):
        self.send(0xC021, bytes(PPP_LCP(code=5, id=99)))
        deadline = time.monotonic() + timeout
        while True:
            protocol, info = self.read(deadline - time.monotonic())
            if protocol == 0xC021 and info[0] == 6:
                return

    # carrying packets
    def pump(self, tun_fd, stop, log):
        """Until stop is set: TUN packets out as PPP frames, PPP data into the TUN device."""
        while not stop.is_set():
            pending = getattr(self.sock, "pending", lambda: 0)()
            ready = [self.sock] if pending else select.select([self.sock, tun_fd], [], [], 0.1)[0]
            if tun_fd in ready:
                packet = os.read(tun_fd, 65535)
                version = packet[0] >> 4
                self.send(0x0021 if version == 4 else 0x0057, packet)
            if self.sock in ready:
                try:
                    chunk = self.sock.recv(65536)
                except (BlockingIOError, OSError):
                    chunk = None
                if chunk == b"":
                    log.append(("eof",))
                    return
                self.buf += chunk or b""
                for frame in self._frames():
                    protocol, info = self._parse(frame)
                    log.append((protocol, info[:1]))
                    if protocol in (0x0021, 0x0057):
                        os.write(tun_fd, info)
                    elif protocol == 0xC021 and info[0] == 9:
                        self.send(0xC021, bytes((10, info[1])) + info[2:4] + struct.pack(">I", self.magic) + info[8:])
                    elif protocol == 0xC021 and info[0] == 5:
                        self.send(0xC021, bytes((6, info[1], 0, 4)))

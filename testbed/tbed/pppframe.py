"""The two PPP framings of the adapter's connection: HDLC-like frames between 0x7E flags, and
fast framing (marker 0xB7, one byte, 16-bit big-endian length of at most 2000, payload)."""
import re
import struct

FLAG = 0x7E
ESCAPE = 0x7D
FAST_MARKER = 0xB7
FAST_MAX = 2000
HDLC_MAX = 4000          # a frame longer than this without its closing flag is junk


def _fcs_table():
    table = []
    for b in range(256):
        v = b
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        table.append(v)
    return table


_FCS = _fcs_table()
FCS_GOOD = 0xF0B8


def fcs16(data, fcs=0xFFFF):
    for b in data:
        fcs = (fcs >> 8) ^ _FCS[(fcs ^ b) & 0xFF]
    return fcs


ACCM_ALL = 0xFFFFFFFF      # the map before LCP settles another: every control character escaped


def _control_class(accm):
    return bytes(c for c in range(0x20) if accm >> c & 1)


def unstuff(content, accm=0):
    """Content between flags without its escapes; control characters flagged in the receiving
    map are removed first, as equipment on the way may have inserted them."""
    if accm:
        content = bytes(content).translate(None, _control_class(accm))
    out = bytearray()
    escaped = False
    for b in content:
        if escaped:
            out.append(b ^ 0x20)
            escaped = False
        elif b == ESCAPE:
            escaped = True
        else:
            out.append(b)
    return bytes(out)


_STUFF = {}


def stuff(body, accm=ACCM_ALL):
    """Escapes the flag, the escape and the control characters the peer's map asks for."""
    pattern = _STUFF.get(accm)
    if pattern is None:
        pattern = _STUFF[accm] = re.compile(b"[" + re.escape(b"\x7d\x7e" + _control_class(accm)) + b"]")
    return pattern.sub(lambda m: bytes((ESCAPE, m.group()[0] ^ 0x20)), body)


def hdlc_encode(packet, accm=ACCM_ALL):
    """A frame around packet (address and control included by the caller), with FCS and stuffing."""
    fcs = fcs16(packet) ^ 0xFFFF
    return bytes((FLAG,)) + stuff(packet + struct.pack("<H", fcs), accm) + bytes((FLAG,))


def describe_hdlc(raw):
    """What a test wants to know of one HDLC frame given with its flags."""
    body = unstuff(raw[1:-1])
    info = {"framing": "hdlc", "length": len(raw), "fcs_ok": len(body) >= 2 and fcs16(body) == FCS_GOOD}
    packet = body[:-2] if len(body) >= 2 else b""
    if packet[:2] == b"\xff\x03":
        packet = packet[2:]
    if len(packet) >= 2:
        info["protocol"] = struct.unpack(">H", packet[:2])[0] if packet[0] % 2 == 0 else packet[0]
    return info


class Deframer:
    """Cuts the adapter's byte stream into frames; bytes outside frames are reported as junk."""

    def __init__(self, framing):
        if framing not in ("hdlc", "fast"):
            raise ValueError(framing)
        self.framing = framing
        self._buf = bytearray()

    def pending(self):
        return len(self._buf)

    def feed(self, data):
        """Returns a list of ("frame", raw bytes) and ("junk", bytes) in stream order."""
        self._buf += data
        return self._hdlc() if self.framing == "hdlc" else self._fast()

    def _to_marker(self, marker, out):
        """Reports the bytes before marker as junk; False when there is no marker."""
        buf = self._buf
        start = buf.find(marker)
        if start < 0:
            out.append(("junk", bytes(buf)))
            buf.clear()
            return False
        if start > 0:
            out.append(("junk", bytes(buf[:start])))
            del buf[:start]
        return True

    def _hdlc(self):
        out = []
        buf = self._buf
        while buf and self._to_marker(FLAG, out):
            # Flags in a row close nothing: the last one opens the frame.
            while len(buf) >= 2 and buf[1] == FLAG:
                del buf[0]
            end = buf.find(FLAG, 1)
            if end < 0:
                if len(buf) > HDLC_MAX:
                    out.append(("junk", bytes(buf)))
                    buf.clear()
                break
            out.append(("frame", bytes(buf[:end + 1])))
            # The closing flag may open the next frame as well.
            del buf[:end]
        return out

    def _fast(self):
        out = []
        buf = self._buf
        while buf and self._to_marker(FAST_MARKER, out):
            if len(buf) < 4:
                break
            length = struct.unpack_from(">H", buf, 2)[0]
            if length > FAST_MAX:
                out.append(("junk", bytes(buf[:1])))
                del buf[:1]
                continue
            if len(buf) < 4 + length:
                break
            out.append(("frame", bytes(buf[:4 + length])))
            del buf[:4 + length]
        return out

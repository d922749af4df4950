"""Session protocol wire forms: stream preamble, frame header, handshake, SYN, SYN-ACK, FIN.

Written from the wire description only; every length read from a peer is checked before use.
"""
import ipaddress
import struct
import time

PREAMBLE = bytes(7) + b"\x01"
HEADER_LEN = 8

HAND_OFFER = 0x01010002
HAND_REPLY = 0x01010003
MSG_FIN = 0x01020001
MSG_SYN = 0x01020002
MSG_SYNACK = 0x01020003
MSG_REUSE = 0x01020004
DATA = 0x010300F0
BYTESTREAM_DATA = 0x02000001
CODEC_NULL = 0x03010020
CODEC_LZO = 0x03010021
CODEC_DEFLATE = 0x03010022
CODEC_BZIP2 = 0x03010023
CODEC_BZIP2_NULL = 0x03010024
CODEC_FEC_LZO = 0x030100F0

NAMES = {
    0x00000000: "TWYNE_MSG_NONE",
    0x01010000: "TWYNE_HAND_NONE",
    0x01010001: "TWYNE_HAND_ERROR",
    HAND_OFFER: "TWYNE_HAND_OFFER",
    HAND_REPLY: "TWYNE_HAND_REPLY",
    MSG_FIN: "TWYNE_MSG_FIN",
    MSG_SYN: "TWYNE_MSG_SYN",
    MSG_SYNACK: "TWYNE_MSG_SYNACK",
    MSG_REUSE: "TWYNE_MSG_REUSE",
    0x01030000: "TWYNE_DATA_NONE",
    DATA: "TWYNE_DATA",
    BYTESTREAM_DATA: "BYTESTREAM_DATA",
    CODEC_NULL: "COMPRESSION_NULL_CODEC",
    CODEC_LZO: "COMPRESSION_LZO_CODEC",
    CODEC_DEFLATE: "COMPRESSION_DEFLATE_CODEC",
    CODEC_BZIP2: "COMPRESSION_BZIP2_CODEC",
    CODEC_BZIP2_NULL: "COMPRESSION_BZIP2_CODEC_NULL",
    0x0F000001: "TEST_ECHO_FILTER",
    0x0F000002: "TEST_DECAPSULATE_FILTER",
}


def name_of(msgid):
    if msgid == CODEC_FEC_LZO:
        return "FEC_LZO_CODEC"
    return NAMES.get(msgid, "0x%08x" % msgid)


# Codec set bits.
SET_ADAPTIVE = 0x01
SET_NULL = 0x02
SET_DEFLATE = 0x04
SET_LZO = 0x08
SET_BZIP2 = 0x10

# Handshake entry types.
E_VERSION = 0x01
E_TUNNEL_ID = 0x02
E_PEER_UUID = 0x03
E_REUSE = 0x04
E_TUNNEL_TYPE = 0x05
E_CODEC_NULL = 0x20
E_CODEC_LZO = 0x21
E_CODEC_DEFLATE = 0x22
E_CODEC_BZIP2 = 0x23
E_SYN_CAPS = 0x37
SKIPPED_ENTRIES = (0x30, 0x34, 0x35, 0x36)
CODEC_ENTRY_BITS = {
    E_CODEC_NULL: SET_NULL,
    E_CODEC_LZO: SET_LZO,
    E_CODEC_DEFLATE: SET_DEFLATE,
    E_CODEC_BZIP2: SET_BZIP2,
}
# The order in which a sender lists its codecs.
CODEC_ENTRY_ORDER = ((SET_NULL, E_CODEC_NULL), (SET_DEFLATE, E_CODEC_DEFLATE),
                     (SET_LZO, E_CODEC_LZO), (SET_BZIP2, E_CODEC_BZIP2))


class WireError(Exception):
    """A peer's bytes that do not follow the wire format."""


def frame_header(msgid, length):
    return struct.pack(">II", msgid, length)


def frame(msgid, payload=b""):
    return frame_header(msgid, len(payload)) + bytes(payload)


class FrameReader:
    """Cuts a byte stream into (msgid, payload) frames.

    A header announcing more than max_len bytes is refused before anything is buffered for it.
    """

    def __init__(self, max_len):
        self.max_len = max_len
        self._buf = bytearray()

    def pending(self):
        return len(self._buf)

    def feed(self, data):
        self._buf += data
        frames = []
        while len(self._buf) >= HEADER_LEN:
            msgid, length = struct.unpack_from(">II", self._buf, 0)
            if length > self.max_len:
                raise WireError("frame length %d above the bound %d (id 0x%08x)"
                                % (length, self.max_len, msgid))
            if len(self._buf) < HEADER_LEN + length:
                break
            frames.append((msgid, bytes(self._buf[HEADER_LEN:HEADER_LEN + length])))
            del self._buf[:HEADER_LEN + length]
        return frames


# ---------------------------------------------------------------- handshake

def fresh_tunnel_id():
    return bytes(8) + struct.pack(">I", int(time.monotonic() * 1000) & 0xFFFFFFFF)


def build_handshake(version=3, tunnel_type=4, tunnel_id=None, peer_uuid=bytes(16), reuse=False,
                    codecs=0, syn_caps=3):
    """Entries in the order a sender writes them: 47 bytes plus 3 per codec."""
    if not 0 <= tunnel_type <= 255:
        raise ValueError("tunnel type above 255")
    if tunnel_id is None:
        tunnel_id = fresh_tunnel_id()
    if len(tunnel_id) != 12 or len(peer_uuid) != 16:
        raise ValueError("tunnel id is 12 bytes, peer UUID 16")
    out = bytearray()
    out += bytes((E_VERSION, 1, version & 0xFF))
    out += bytes((E_TUNNEL_TYPE, 1, tunnel_type))
    out += bytes((E_TUNNEL_ID, 12)) + tunnel_id
    out += bytes((E_PEER_UUID, 16)) + peer_uuid
    out += bytes((E_REUSE, 1, 1 if reuse else 0))
    for bit, entry in CODEC_ENTRY_ORDER:
        if codecs & bit:
            out += bytes((entry, 1, 1))
    out += bytes((E_SYN_CAPS, 4)) + struct.pack(">I", syn_caps & 0xFFFFFFFF)
    return bytes(out)


def parse_handshake(payload):
    """Reads a handshake; entries a receiver does not know are listed, not refused.

    Fields take the defaults of a fresh message when their entry is absent.
    """
    msg = {"version": 3, "tunnel_type": None, "codecs": 0, "syn_caps": 3, "reuse": False,
           "tunnel_id": None, "peer_uuid": None, "entries": [], "unknown": []}
    p = 0
    n = len(payload)
    while p < n:
        if p + 2 > n:
            raise WireError("handshake entry header cut at %d of %d" % (p, n))
        t, length = payload[p], payload[p + 1]
        value = payload[p + 2:p + 2 + length]
        if len(value) != length:
            raise WireError("handshake entry 0x%02x runs past the payload" % t)
        msg["entries"].append([t, value.hex()])
        if t == E_VERSION:
            if length < 1:
                raise WireError("empty version entry")
            msg["version"] = value[0]
        elif t == E_TUNNEL_ID:
            if length < 12:
                raise WireError("tunnel id entry of %d bytes" % length)
            msg["tunnel_id"] = value[:12].hex()
        elif t == E_PEER_UUID:
            if length < 16:
                raise WireError("peer UUID entry of %d bytes" % length)
            msg["peer_uuid"] = value[:16].hex()
        elif t == E_REUSE:
            if length < 1:
                raise WireError("empty reuse entry")
            msg["reuse"] = value[0] == 1
        elif t == E_TUNNEL_TYPE:
            if length != 1:
                raise WireError("tunnel type entry of %d bytes" % length)
            if value[0] not in (0, 1, 3, 4):
                raise WireError("unknown tunnel type %d" % value[0])
            msg["tunnel_type"] = value[0]
        elif t in CODEC_ENTRY_BITS:
            msg["codecs"] |= CODEC_ENTRY_BITS[t]
        elif t == E_SYN_CAPS:
            if length < 4:
                raise WireError("SYN capabilities entry of %d bytes" % length)
            msg["syn_caps"] = struct.unpack(">I", value[:4])[0]
        elif t not in SKIPPED_ENTRIES:
            msg["unknown"].append(t)
        p += 2 + length
    return msg


# ---------------------------------------------------------------- SYN

SYN_V1_LEN = 45
SYN_V2_FIXED_LEN = 47
SYN_MIN_LEN = 36        # what a receiver must have to read the destination
F_REUSE = 0x08
F_USE_DEST = 0x10
F_USE_TOS = 0x20
F_USE_LINK_QOS = 0x40
F_VERIFIED_ACCEPT = 0x80
SYN_ENTRY_RESOURCE_ID = 2


def address16(text):
    """16-byte form of an address: IPv6 as is, IPv4 mapped."""
    addr = ipaddress.ip_address(text)
    if addr.version == 4:
        return bytes(10) + b"\xff\xff" + addr.packed
    return addr.packed


def address_text(raw16):
    addr = ipaddress.IPv6Address(bytes(raw16))
    if addr.ipv4_mapped is not None:
        return str(addr.ipv4_mapped)
    return str(addr)


def build_syn(version, dst, port, flags=F_USE_DEST, resource_id="", tos=0,
              src="0.0.0.0", src_port=0, use_src=0, protocol=6):
    fixed = bytearray()
    fixed += bytes((version, tos, flags, use_src, protocol))
    fixed += address16(dst)
    fixed += struct.pack("<H" if version == 1 else ">H", port) + bytes(2)
    fixed += address16(src)
    fixed += struct.pack("<H" if version == 1 else ">H", src_port) + bytes(2)
    if version == 1:
        return bytes(fixed)
    entries = b""
    if resource_id:
        rid = resource_id.encode("utf-8")
        entries = bytes((SYN_ENTRY_RESOURCE_ID,)) + struct.pack(">H", len(rid)) + rid
    return bytes(fixed) + struct.pack(">H", len(entries)) + entries


def parse_syn(payload):
    """Reads both SYN versions.

    A receiver needs 36 bytes; a shorter SYN is refused. A SYN shorter than its version's layout
    is read as far as it goes and marked incomplete, so a test sees the encoder's fault.
    """
    n = len(payload)
    if n < SYN_MIN_LEN:
        raise WireError("SYN of %d bytes, at least %d needed" % (n, SYN_MIN_LEN))
    version = payload[0]
    flags = payload[2]
    little = version == 1
    port = struct.unpack_from("<H" if little else ">H", payload, 21)[0]
    syn = {
        "version": version,
        "tos": payload[1],
        "flags": flags,
        "link_qos": flags & 0x07,
        "reuse": bool(flags & F_REUSE),
        "use_dest": bool(flags & F_USE_DEST),
        "use_tos": bool(flags & F_USE_TOS),
        "use_link_qos": bool(flags & F_USE_LINK_QOS),
        "verified_accept": bool(flags & F_VERIFIED_ACCEPT),
        "use_src": payload[3],
        "protocol": payload[4],
        "dst": address_text(payload[5:21]),
        "port": port,
        "resource_id": None,
        "length": n,
        "hex": payload.hex(),
    }
    problems = []
    if payload[23:25] not in (b"", b"\x00\x00"):
        problems.append("reserved bytes after the destination port are not zero")
    if version == 1:
        if n != SYN_V1_LEN:
            problems.append("version 1 SYN of %d bytes, layout is %d" % (n, SYN_V1_LEN))
    elif version == 2:
        if n < SYN_V2_FIXED_LEN:
            problems.append("version 2 SYN of %d bytes, fixed part is %d" % (n, SYN_V2_FIXED_LEN))
        else:
            entries_len = struct.unpack_from(">H", payload, 45)[0]
            entries = payload[SYN_V2_FIXED_LEN:]
            if len(entries) != entries_len:
                problems.append("entries length %d, %d bytes follow" % (entries_len, len(entries)))
            p = 0
            while p < len(entries) and p < entries_len:
                if p + 3 > len(entries):
                    problems.append("SYN entry header cut")
                    break
                t = entries[p]
                length = struct.unpack_from(">H", entries, p + 1)[0]
                value = entries[p + 3:p + 3 + length]
                if len(value) != length:
                    problems.append("SYN entry 0x%02x runs past the payload" % t)
                    break
                if t == SYN_ENTRY_RESOURCE_ID:
                    try:
                        syn["resource_id"] = value.decode("utf-8")
                    except UnicodeDecodeError:
                        problems.append("resource id is not UTF-8")
                else:
                    problems.append("unknown SYN entry 0x%02x" % t)
                p += 3 + length
    else:
        problems.append("unknown SYN version %d" % version)
    syn["complete"] = not problems
    syn["problems"] = problems
    return syn

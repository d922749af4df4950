"""Control-channel wire forms: the 6-byte TLV header, the element kinds and the message
schemas, with an encoder and a strict decoder between bytes and JSON-ready values.

Written from the wire description only. A sequence decodes to a dict of its present members
by name (a present NULL member is None), a set to a list, an enumeration to its value's name,
a choice to {"tag", "name", "value"}. Every length and every nesting level read from a peer is
bounded before it is used.
"""
import struct

HEADER = struct.Struct(">HI")
HEADER_LEN = HEADER.size
MAX_FRAME = 1 << 20
MAX_DEPTH = 32


class WireError(Exception):
    pass


# ------------------------------------------------------------------ schemas

class Kind:
    """One element kind; sequences list (tag, name, kind, mandatory) in member order."""

    def __init__(self, kind, name, members=None, element=None, values=None):
        self.kind = kind
        self.name = name
        self.members = members or []
        self.element = element
        self.values = values or {}
        self.by_tag = {m[0]: m for m in self.members}
        self.by_name = {m[1]: m for m in self.members}


NULL = Kind("null", "null")
BOOL = Kind("bool", "bool")
BYTE = Kind("byte", "byte")
U16 = Kind("u16", "UINT16")
U32 = Kind("u32", "UINT32")
U64 = Kind("u64", "UINT64")
TEXT = Kind("text", "utf8string")
FIXED = {"byte": 1, "u16": 2, "u32": 4, "u64": 8, "enum": 4}

RESULT = Kind("enum", "Result", values={0: "ok", 1: "genericError", 2: "invalidArgument",
                                        3: "accessDenied", 4: "unknownMsg"})
RECORD_TYPE = Kind("enum", "DNSRecordType", values={1: "a", 28: "aaaa"})
PROTOCOL = Kind("enum", "Protocol", values={0: "undefined", 21: "ftp", 80: "http", 135: "msrpc",
                                            136: "msexch", 443: "https"})
OS_TYPE = Kind("enum", "OS", values={1: "os_windows", 2: "os_linux", 3: "os_mac"})

CODECS = Kind("seq", "UCodecsInfo", [
    (1, "adaptiveCompression", NULL, False), (2, "nullCodec", NULL, False),
    (3, "lzoCodec", NULL, False), (4, "deflateCodec", NULL, False), (5, "bzip2Codec", NULL, False)])
SCOPE = Kind("seq", "SplitTunnelScope", [
    (1, "dnsSplitIncludeFilter", TEXT, True), (2, "tcpSplitIncludeFilter", TEXT, True),
    (3, "codecs", CODECS, True)])
ADDRESSES = Kind("set", "IPAddressList", element=TEXT)
APP_TUNNEL = Kind("seq", "applicationAccessTunnel", [
    (1, "address", TEXT, False), (2, "host", TEXT, False), (3, "port", TEXT, True),
    (4, "protocol", PROTOCOL, True), (5, "codecs", CODECS, True), (6, "osType", OS_TYPE, False),
    (7, "path", TEXT, False), (8, "param", TEXT, False), (9, "addresses", ADDRESSES, False),
    (10, "localHost", TEXT, False), (11, "localPort", TEXT, False)])

# The top-level choice: a member holding a whole message (ErrorMsg's refMsg) is one of these.
MESSAGE = Kind("choice", "ULithweaveMsg")

MESSAGES = {
    0x0001: Kind("seq", "ErrorMsg", [(1, "code", RESULT, True), (2, "description", TEXT, False),
                                     (3, "refMsg", MESSAGE, False)]),
    0x0002: Kind("seq", "clientHelloMsg", [(1, "version", U32, True), (2, "ipv6NA", NULL, True)]),
    0x0003: Kind("seq", "serverHelloMsg", [(1, "version", U32, True)]),
    0x0004: Kind("seq", "CloseMsg", [(1, "code", RESULT, True), (2, "description", TEXT, False)]),
    0x0005: Kind("u32", "PingMsg"),
    0x0006: Kind("u32", "PingMsgReply"),
    0x0100: Kind("null", "ConfBeginMsg"),
    0x0101: Kind("null", "ConfEndMsg"),
    0x0102: Kind("seq", "ClientCodecsMsg", CODECS.members),
    0x0103: Kind("set", "RouteInfoMsg", element=SCOPE),
    0x0104: Kind("seq", "ACLInfoMsg", [(1, "dns", TEXT, True), (2, "layer4", TEXT, True)]),
    0x0105: Kind("null", "AllowLocalSubnetsInfoMsg"),
    0x0106: Kind("seq", "applicationAccessMsg", [
        (1, "id", TEXT, True), (2, "tunnels", Kind("set", "applicationAccessTunnelList", element=APP_TUNNEL), True),
        (3, "showWarning", BOOL, False)]),
    0x0107: Kind("seq", "networkAccessMsg", [
        (1, "id", TEXT, True), (2, "tunnels", Kind("set", "splitTunnelScopeList", element=SCOPE), True)]),
    0x0108: Kind("seq", "fecTunnelMsg", [
        (1, "sourcePackets", BYTE, True), (2, "repairPackets", BYTE, True),
        (3, "decodeQueueSize", U16, True), (4, "lzoCodec", NULL, False),
        (5, "keepAliveInterval", U16, True), (6, "encodeMaxDelay", U16, True),
        (7, "sourceAdaptive", NULL, False), (8, "repairAdaptive", NULL, False),
        (9, "decodeIdleTimeout", U32, True), (10, "decodeMaxPackets", U16, True)]),
    0x0202: Kind("seq", "DNSRequestMsg", [(1, "type", RECORD_TYPE, True), (2, "name", TEXT, True)]),
    0x0204: Kind("seq", "DNSReplyMsg", [
        (1, "code", RESULT, True), (2, "name", TEXT, True), (3, "type", RECORD_TYPE, True),
        (4, "ttl", U32, False), (5, "addresses", Kind("set", "DNSAddressList", element=TEXT), False)]),
}
TAGS = {kind.name: tag for tag, kind in MESSAGES.items()}

CLIENT_HELLO, SERVER_HELLO, CLOSE, PING, PING_REPLY = 0x0002, 0x0003, 0x0004, 0x0005, 0x0006
CONF_BEGIN, CONF_END, CLIENT_CODECS, ROUTE_INFO, ACL_INFO = 0x0100, 0x0101, 0x0102, 0x0103, 0x0104
ALLOW_LOCAL_SUBNETS, APPLICATION_ACCESS, NETWORK_ACCESS, FEC_TUNNEL = 0x0105, 0x0106, 0x0107, 0x0108
DNS_REQUEST, DNS_REPLY = 0x0202, 0x0204


def name_of(tag):
    kind = MESSAGES.get(tag)
    return kind.name if kind else "0x%04x" % tag


# ------------------------------------------------------------------ encoding

def header(tag, length):
    return HEADER.pack(tag, length)


def _enum_value(kind, value):
    if isinstance(value, str):
        for number, name in kind.values.items():
            if name == value:
                return number
        raise WireError("%s has no value %r" % (kind.name, value))
    return int(value)


def encode_value(kind, value):
    """The value bytes of one element of the kind (without its header)."""
    k = kind.kind
    if k == "null":
        return b""
    if k == "bool":
        return b"\x01" if value else b"\x00"
    if k == "byte":
        return struct.pack(">B", int(value))
    if k == "u16":
        return struct.pack(">H", int(value))
    if k == "u32":
        return struct.pack(">I", int(value))
    if k == "u64":
        return struct.pack(">Q", int(value))
    if k == "enum":
        return struct.pack(">I", _enum_value(kind, value))
    if k == "text":
        return str(value).encode("utf-8")
    if k == "seq":
        unknown = set(value or {}) - set(kind.by_name)
        if unknown:
            raise WireError("%s has no members %s" % (kind.name, sorted(unknown)))
        out = []
        for tag, name, member, mandatory in kind.members:
            if name in (value or {}):
                out.append(encode(member, value[name], tag))
            elif mandatory:
                out.append(encode(member, default(member), tag))
        return b"".join(out)
    if k == "set":
        return b"".join(encode(kind.element, item, i + 1) for i, item in enumerate(value or []))
    if k == "choice":
        tag = value["tag"] if isinstance(value["tag"], int) else TAGS[value["tag"]]
        return encode(MESSAGES[tag], value.get("value"), tag)
    raise WireError("unknown kind %r" % k)


def default(kind):
    return {"seq": {}, "set": [], "text": "", "null": None, "bool": False}.get(kind.kind, 0)


def encode(kind, value, tag):
    body = encode_value(kind, value)
    return header(tag, len(body)) + body


def message(tag, value=None):
    """One frame: the message's own TLV."""
    if isinstance(tag, str):
        tag = TAGS[tag]
    return encode(MESSAGES[tag], value, tag)


# ------------------------------------------------------------------ decoding

def split(data, limit=None):
    """(tag, value bytes) of each element in data, which must hold whole elements only."""
    pos, out = 0, []
    while pos < len(data):
        if len(data) - pos < HEADER_LEN:
            raise WireError("%d bytes left, less than a header" % (len(data) - pos))
        tag, length = HEADER.unpack_from(data, pos)
        pos += HEADER_LEN
        if limit is not None and length > limit:
            raise WireError("element of %d bytes above the limit %d" % (length, limit))
        if length > len(data) - pos:
            raise WireError("element 0x%04x announces %d bytes, %d left" % (tag, length, len(data) - pos))
        out.append((tag, data[pos:pos + length]))
        pos += length
    return out


def decode_value(kind, data, depth=0):
    if depth > MAX_DEPTH:
        raise WireError("elements nested deeper than %d" % MAX_DEPTH)
    k = kind.kind
    if k == "null":
        if data:
            raise WireError("%s: NULL with %d value bytes" % (kind.name, len(data)))
        return None
    if k == "bool":
        if len(data) != 1 or data[0] not in (0, 1):
            raise WireError("%s: BOOL value %s" % (kind.name, data.hex()))
        return bool(data[0])
    if k in FIXED:
        if len(data) != FIXED[k]:
            raise WireError("%s: %d value bytes, %d expected" % (kind.name, len(data), FIXED[k]))
        number = int.from_bytes(data, "big")
        if k == "enum":
            if number not in kind.values:
                raise WireError("%s: no value %d" % (kind.name, number))
            return kind.values[number]
        return number
    if k == "text":
        try:
            return bytes(data).decode("utf-8")
        except UnicodeDecodeError as e:
            raise WireError("%s: not UTF-8 (%s)" % (kind.name, e)) from None
    if k == "seq":
        out, last = {}, 0
        for tag, body in split(data):
            member = kind.by_tag.get(tag)
            if member is None:
                raise WireError("%s has no member tag %d" % (kind.name, tag))
            if tag <= last:
                raise WireError("%s: member tag %d after %d" % (kind.name, tag, last))
            last = tag
            out[member[1]] = decode_value(member[2], body, depth + 1)
        missing = [m[1] for m in kind.members if m[3] and m[1] not in out]
        if missing:
            raise WireError("%s: mandatory members missing: %s" % (kind.name, ", ".join(missing)))
        return out
    if k == "set":
        out = []
        for i, (tag, body) in enumerate(split(data)):
            if tag != i + 1:
                raise WireError("%s: element %d tagged %d" % (kind.name, i + 1, tag))
            out.append(decode_value(kind.element, body, depth + 1))
        return out
    if k == "choice":
        items = split(data)
        if len(items) != 1:
            raise WireError("%s: %d items in a choice" % (kind.name, len(items)))
        tag, body = items[0]
        if tag not in MESSAGES:
            raise WireError("%s: unknown message tag 0x%04x" % (kind.name, tag))
        return {"tag": tag, "name": MESSAGES[tag].name,
                "value": decode_value(MESSAGES[tag], body, depth + 1)}
    raise WireError("unknown kind %r" % k)


def decode_message(tag, body):
    """{"tag", "name", "members"} of a sequence message, {"tag", "name", "value"} of another;
    None for a tag that is no message."""
    kind = MESSAGES.get(tag)
    if kind is None:
        return None
    value = decode_value(kind, body)
    key = "members" if kind.kind == "seq" else "value"
    return {"tag": tag, "name": kind.name, key: value}


class FrameReader:
    """Cuts frames out of a stream; a length above max_frame is refused before buffering."""

    def __init__(self, max_frame=MAX_FRAME):
        self.max_frame = max_frame
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        frames = []
        while len(self.buf) >= HEADER_LEN:
            tag, length = HEADER.unpack_from(self.buf, 0)
            if length > self.max_frame:
                raise WireError("frame 0x%04x of %d bytes above the limit %d" % (tag, length, self.max_frame))
            if len(self.buf) < HEADER_LEN + length:
                break
            frames.append((tag, bytes(self.buf[HEADER_LEN:HEADER_LEN + length])))
            del self.buf[:HEADER_LEN + length]
        return frames

    def pending(self):
        return len(self.buf)


def nested_error(depth):
    """An ErrorMsg whose refMsg holds an ErrorMsg, depth times: elements nested to order."""
    inner = message(0x0001, {"code": "genericError"})
    for _ in range(depth):
        ref = header(3, len(inner)) + inner          # refMsg: a choice holding the message
        code = encode(RESULT, "genericError", 1)
        body = code + ref
        inner = header(0x0001, len(body)) + body
    return inner

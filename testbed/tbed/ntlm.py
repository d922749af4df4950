"""Server side of NTLM proxy authentication: the challenge message and the NTLMv2 check.

MD4 is written here (RFC 1320) because the platform's hashlib may not offer it.
"""
import hashlib
import hmac
import os
import struct

SIGNATURE = b"NTLMSSP\x00"

NEGOTIATE_UNICODE = 0x00000001
REQUEST_TARGET = 0x00000004
NEGOTIATE_NTLM = 0x00000200
ALWAYS_SIGN = 0x00008000
TARGET_TYPE_DOMAIN = 0x00010000
EXTENDED_SESSIONSECURITY = 0x00080000
TARGET_INFO = 0x00800000
NEGOTIATE_128 = 0x20000000
NEGOTIATE_56 = 0x80000000
CHALLENGE_FLAGS = (NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | ALWAYS_SIGN
                   | TARGET_TYPE_DOMAIN | EXTENDED_SESSIONSECURITY | TARGET_INFO
                   | NEGOTIATE_128 | NEGOTIATE_56)

AV_EOL = 0
AV_NB_COMPUTER = 1
AV_NB_DOMAIN = 2


def _rol(x, n):
    x &= 0xFFFFFFFF
    return ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF


def md4(data):
    data = bytes(data)
    bitlen = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    data += b"\x80" + b"\x00" * ((55 - len(data)) % 64) + struct.pack("<Q", bitlen)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for off in range(0, len(data), 64):
        x = struct.unpack_from("<16I", data, off)
        aa, bb, cc, dd = a, b, c, d

        def f(x_, y, z):
            return (x_ & y) | (~x_ & z)

        def g(x_, y, z):
            return (x_ & y) | (x_ & z) | (y & z)

        def h(x_, y, z):
            return x_ ^ y ^ z

        for i in (0, 4, 8, 12):
            a = _rol(a + f(b, c, d) + x[i], 3)
            d = _rol(d + f(a, b, c) + x[i + 1], 7)
            c = _rol(c + f(d, a, b) + x[i + 2], 11)
            b = _rol(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = _rol(a + g(b, c, d) + x[i] + 0x5A827999, 3)
            d = _rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = _rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9)
            b = _rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = _rol(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3)
            d = _rol(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = _rol(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11)
            b = _rol(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def ntowf_v2(password, user, domain):
    return hmac_md5(nt_hash(password), (user.upper() + domain).encode("utf-16-le"))


def av_pairs(domain, computer):
    out = b""
    for av_id, text in ((AV_NB_DOMAIN, domain), (AV_NB_COMPUTER, computer)):
        value = text.encode("utf-16-le")
        out += struct.pack("<HH", av_id, len(value)) + value
    return out + struct.pack("<HH", AV_EOL, 0)


def challenge_message(server_challenge, domain="TESTBED", computer="GATEWAY"):
    """Type 2 message: target name, flags, server challenge, target information."""
    if len(server_challenge) != 8:
        raise ValueError("the server challenge is 8 bytes")
    target = domain.encode("utf-16-le")
    info = av_pairs(domain, computer)
    offset = 48
    return (SIGNATURE + struct.pack("<I", 2)
            + struct.pack("<HHI", len(target), len(target), offset)
            + struct.pack("<I", CHALLENGE_FLAGS)
            + server_challenge + bytes(8)
            + struct.pack("<HHI", len(info), len(info), offset + len(target))
            + target + info)


def new_challenge():
    return os.urandom(8)


class NtlmError(Exception):
    pass


def message_type(msg):
    if len(msg) < 12 or msg[:8] != SIGNATURE:
        raise NtlmError("not an NTLM message")
    return struct.unpack_from("<I", msg, 8)[0]


def _field(msg, offset):
    if offset + 8 > len(msg):
        raise NtlmError("field descriptor at %d past the message" % offset)
    length, _max, start = struct.unpack_from("<HHI", msg, offset)
    if start + length > len(msg):
        raise NtlmError("field at %d runs past the message" % offset)
    return msg[start:start + length]


def parse_authenticate(msg):
    if message_type(msg) != 3:
        raise NtlmError("not an authenticate message")
    if len(msg) < 64:
        raise NtlmError("authenticate message of %d bytes" % len(msg))
    flags = struct.unpack_from("<I", msg, 60)[0]
    unicode = bool(flags & NEGOTIATE_UNICODE)

    def text(raw):
        return raw.decode("utf-16-le" if unicode else "latin-1", errors="replace")

    return {
        "lm": _field(msg, 12),
        "nt": _field(msg, 20),
        "domain": text(_field(msg, 28)),
        "user": text(_field(msg, 36)),
        "workstation": text(_field(msg, 44)),
        "flags": flags,
    }


def verify_v2(user, domain, password, server_challenge, nt_response, lm_response=b""):
    """NTLMv2 check of a response against the password; returns (nt_ok, lm_ok)."""
    key = ntowf_v2(password, user, domain)
    nt_ok = False
    if len(nt_response) > 24:
        proof, blob = nt_response[:16], nt_response[16:]
        nt_ok = hmac.compare_digest(proof, hmac_md5(key, server_challenge + blob))
    lm_ok = False
    if len(lm_response) == 24:
        lm_ok = hmac.compare_digest(lm_response[:16],
                                    hmac_md5(key, server_challenge + lm_response[16:]))
    return nt_ok, lm_ok


def check_authenticate(msg, server_challenge, passwords):
    """Result of an authenticate message against {user: password}; NTLMv1 is refused."""
    auth = parse_authenticate(msg)
    result = {"user": auth["user"], "domain": auth["domain"],
              "workstation": auth["workstation"], "ok": False, "version": "v2"}
    if len(auth["nt"]) <= 24:
        result["version"] = "v1"
        result["reason"] = "NTLMv1 response refused"
        return result
    password = None
    for name, pw in passwords.items():
        if name.upper() == auth["user"].upper():
            password = pw
            break
    if password is None:
        result["reason"] = "unknown user"
        return result
    nt_ok, lm_ok = verify_v2(auth["user"], auth["domain"], password, server_challenge,
                             auth["nt"], auth["lm"])
    result["ok"] = nt_ok
    result["lm_ok"] = lm_ok
    if not nt_ok:
        result["reason"] = "NTLMv2 response does not match"
    return result

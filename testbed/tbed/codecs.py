"""Codec frames of the session protocol: null, chunked LZO, FEC-LZO, bzip2 and its stored form.

Decoding is strict on purpose: a frame the client's encoder got wrong (a reserved bit, a missing
last-chunk bit, trailing bytes) is an error here, so that a test sees it. Every output is capped
before it is produced.
"""
import bz2
import struct

import lzo

from . import twyne

LZO_BLOCK = 131071                      # largest block compressed in one call
LZO_MAX_OUT = LZO_BLOCK + LZO_BLOCK // 16 + 64 + 3   # 139,329: LZO1X worst case for one block
LZO_LEN_MASK = 0x0001FFFF
LZO_LAST = 0x00020000
LZO_COMPRESSED = 0x00040000
LZO_RESERVED = 0xFFF80000
BZ2_MIN = 16
BZ2_MAX = 65535
STREAM_BLOCK = 65535                    # application bytes per codec frame

NAMES = {
    "null": twyne.CODEC_NULL,
    "lzo": twyne.CODEC_LZO,
    "fec": twyne.CODEC_FEC_LZO,
    "bzip2": twyne.CODEC_BZIP2,
    "bzip2null": twyne.CODEC_BZIP2_NULL,
}


class CodecError(Exception):
    """A codec frame that does not decode."""


def lzo_chunks(data):
    """The chunked LZO payload: per block of at most 131,071 bytes a header word, then the
    block compressed when that is strictly shorter, else stored."""
    out = bytearray()
    n = len(data)
    pos = 0
    while pos < n:
        block = data[pos:pos + LZO_BLOCK]
        pos += len(block)
        last = LZO_LAST if pos >= n else 0
        packed = lzo.compress(bytes(block), 1, False)
        if len(packed) < len(block):
            out += struct.pack(">I", len(packed) | LZO_COMPRESSED | last) + packed
        else:
            out += struct.pack(">I", len(block) | last) + block
    return bytes(out)


def lzo_unchunk(payload, max_out):
    out = bytearray()
    pos = 0
    n = len(payload)
    while pos < n:
        if pos + 4 > n:
            raise CodecError("LZO chunk header cut: %d bytes left" % (n - pos))
        word = struct.unpack_from(">I", payload, pos)[0]
        pos += 4
        if word & LZO_RESERVED:
            raise CodecError("LZO chunk word 0x%08x has reserved bits set" % word)
        length = word & LZO_LEN_MASK
        if pos + length > n:
            raise CodecError("LZO chunk of %d bytes, %d left" % (length, n - pos))
        chunk = payload[pos:pos + length]
        pos += length
        is_last = pos == n
        if bool(word & LZO_LAST) != is_last:
            raise CodecError("last-chunk bit %s on a chunk that is %s"
                             % ("set" if word & LZO_LAST else "clear",
                                "last" if is_last else "not last"))
        if word & LZO_COMPRESSED:
            try:
                plain = lzo.decompress(bytes(chunk), False, LZO_BLOCK)
            except lzo.error as e:
                raise CodecError("LZO chunk does not decode: %s" % e) from None
            if len(plain) <= len(chunk):
                # A compressed chunk is only sent when it is shorter than its block.
                raise CodecError("compressed chunk of %d bytes decodes to %d"
                                 % (len(chunk), len(plain)))
        else:
            plain = chunk
        if len(out) + len(plain) > max_out:
            raise CodecError("LZO frame decodes to more than %d bytes" % max_out)
        out += plain
    return bytes(out)


def fec_block(data):
    """One FEC-LZO block from the first 131,071 bytes; returns (payload, bytes consumed)."""
    block = bytes(data[:LZO_BLOCK])
    if not block:
        return b"", 0
    return lzo.compress(block, 1, False), len(block)


def fec_unblock(payload):
    if not payload:
        return b""
    if len(payload) > LZO_MAX_OUT:
        raise CodecError("FEC-LZO block of %d bytes" % len(payload))
    try:
        return lzo.decompress(bytes(payload), False, LZO_BLOCK)
    except lzo.error as e:
        raise CodecError("FEC-LZO block does not decode: %s" % e) from None


def bzip2_frame(data):
    """(msgid, payload): a bzip2 stream when it is shorter than the data, else the data stored."""
    n = len(data)
    if BZ2_MIN <= n <= BZ2_MAX:
        packed = bz2.compress(bytes(data), 9)
        if len(packed) < n:
            return twyne.CODEC_BZIP2, packed
    return twyne.CODEC_BZIP2_NULL, bytes(data)


def bzip2_unstream(payload, max_out=BZ2_MAX):
    if len(payload) < 4 or payload[:3] != b"BZh" or payload[3:4] not in b"123456789":
        raise CodecError("bzip2 frame does not start with a stream header")
    d = bz2.BZ2Decompressor()
    try:
        plain = d.decompress(bytes(payload), max_length=max_out + 1)
    except (OSError, EOFError, ValueError) as e:
        raise CodecError("bzip2 stream does not decode: %s" % e) from None
    if len(plain) > max_out:
        raise CodecError("bzip2 stream decodes to more than %d bytes" % max_out)
    if not d.eof:
        raise CodecError("bzip2 stream is cut")
    if d.unused_data:
        raise CodecError("%d bytes after the bzip2 stream" % len(d.unused_data))
    return plain


def decode(msgid, payload, max_out=LZO_MAX_OUT):
    """Application bytes of one codec frame."""
    if msgid in (twyne.CODEC_NULL, twyne.CODEC_BZIP2_NULL):
        return bytes(payload)
    if msgid == twyne.CODEC_LZO:
        return lzo_unchunk(payload, max_out)
    if msgid == twyne.CODEC_FEC_LZO:
        return fec_unblock(payload)
    if msgid == twyne.CODEC_BZIP2:
        return bzip2_unstream(payload)
    raise CodecError("no codec for frame id 0x%08x" % msgid)


def encode(codec, data):
    """Codec frames (msgid, payload) for data, in blocks of at most 65,535 bytes."""
    frames = []
    view = memoryview(bytes(data))
    if not view:
        view = memoryview(b"")
    pos = 0
    while True:
        block = view[pos:pos + STREAM_BLOCK]
        pos += len(block)
        if codec == "null":
            frames.append((twyne.CODEC_NULL, bytes(block)))
        elif codec == "bzip2null":
            frames.append((twyne.CODEC_BZIP2_NULL, bytes(block)))
        elif codec == "lzo":
            frames.append((twyne.CODEC_LZO, lzo_chunks(block)))
        elif codec == "fec":
            frames.append((twyne.CODEC_FEC_LZO, fec_block(block)[0]))
        elif codec == "bzip2":
            frames.append(bzip2_frame(block))
        else:
            raise ValueError("unknown codec %r" % codec)
        if pos >= len(view):
            return frames


def corrupt(codec):
    """A codec frame that claims to be compressed but does not decode."""
    if codec == "lzo":
        garbage = b"\xff" * 12
        return twyne.CODEC_LZO, struct.pack(">I", len(garbage) | LZO_COMPRESSED | LZO_LAST) + garbage
    if codec == "fec":
        return twyne.CODEC_FEC_LZO, b"\xff" * 12
    if codec == "bzip2":
        return twyne.CODEC_BZIP2, b"BZh9" + b"\x31\x41\x59\x26\x53\x59" + b"\x00" * 20
    raise ValueError("no corrupt form for codec %r" % codec)

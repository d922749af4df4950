"""Codec frames: round trips, the chunk words and stored forms of the format, and refusals."""
import bz2
import random
import shutil
import struct
import subprocess
import unittest

import lzo

from tbed import codecs, twyne

SIZES = (0, 1, 15, 16, 65535, 65536, 131071, 131072, 140000, 200000)


def data_of(kind, n):
    if kind == "zero":
        return bytes(n)
    if kind == "text":
        words = [b"tunnel", b"gateway", b"session", b"frame", b"codec", b"the", b"of", b"and"]
        rnd = random.Random(n)
        out = bytearray()
        while len(out) < n:
            out += rnd.choice(words) + b" "
        return bytes(out[:n])
    return random.Random(n).randbytes(n)


def chunk_words(payload):
    words, pos = [], 0
    while pos < len(payload):
        word = struct.unpack_from(">I", payload, pos)[0]
        words.append(word)
        pos += 4 + (word & 0x1FFFF)
    return words


class RoundTripTest(unittest.TestCase):
    def test_every_codec_every_size_and_kind(self):
        for codec in ("null", "lzo", "fec", "bzip2", "bzip2null"):
            for kind in ("random", "text", "zero"):
                for n in SIZES:
                    with self.subTest(codec=codec, kind=kind, n=n):
                        data = data_of(kind, n)
                        frames = codecs.encode(codec, data)
                        back = b"".join(codecs.decode(m, p) for m, p in frames)
                        self.assertEqual(back, data)
                        self.assertEqual(len(frames), max(1, -(-n // 65535)))

    def test_lzo_core_round_trip_beyond_one_block(self):
        for kind in ("random", "text", "zero"):
            for n in SIZES:
                with self.subTest(kind=kind, n=n):
                    data = data_of(kind, n)
                    self.assertEqual(codecs.lzo_unchunk(codecs.lzo_chunks(data), 1 << 20), data)


class FormatTest(unittest.TestCase):
    def test_lzo_chunk_words(self):
        words = chunk_words(codecs.lzo_chunks(data_of("text", 200000)))
        self.assertEqual([w & 0xFFFE0000 for w in words], [0x00040000, 0x00060000])
        self.assertEqual(chunk_words(codecs.lzo_chunks(bytes(range(10)))), [0x2000A])
        self.assertEqual(codecs.lzo_chunks(bytes(range(10)))[4:], bytes(range(10)))
        self.assertEqual([w & 0x60000 for w in chunk_words(codecs.lzo_chunks(data_of("text", 131071)))],
                         [0x60000])
        words = chunk_words(codecs.lzo_chunks(data_of("text", 131072)))
        self.assertEqual(len(words), 2)
        self.assertEqual(words[1], 0x20001)
        self.assertEqual(codecs.lzo_chunks(b""), b"")

    def test_fec_block_takes_at_most_131071_bytes(self):
        data = data_of("text", 140000)
        payload, used = codecs.fec_block(data)
        self.assertEqual(used, 131071)
        self.assertEqual(codecs.fec_unblock(payload), data[:131071])
        self.assertEqual(codecs.fec_block(b""), (b"", 0))
        self.assertEqual(codecs.fec_unblock(b""), b"")

    def test_bzip2_stored_and_compressed_forms(self):
        cases = [
            (b"", twyne.CODEC_BZIP2_NULL),
            (data_of("text", 15), twyne.CODEC_BZIP2_NULL),
            (b"a" * 16, twyne.CODEC_BZIP2_NULL),          # the stream would be longer
            (data_of("text", 65535), twyne.CODEC_BZIP2),
            (data_of("text", 65536), twyne.CODEC_BZIP2_NULL),  # above one block
            (data_of("random", 65535), twyne.CODEC_BZIP2_NULL),
        ]
        for data, msgid in cases:
            with self.subTest(n=len(data), msgid=hex(msgid)):
                got_id, payload = codecs.bzip2_frame(data)
                self.assertEqual(got_id, msgid)
                if msgid == twyne.CODEC_BZIP2:
                    self.assertEqual(payload[:4], b"BZh9")
                    self.assertLess(len(payload), len(data))
                else:
                    self.assertEqual(payload, data)

    @unittest.skipUnless(shutil.which("bzip2"), "bzip2 command missing")
    def test_bzip2_streams_agree_with_the_bzip2_command(self):
        data = data_of("text", 65535)
        _, payload = codecs.bzip2_frame(data)
        out = subprocess.run(["bzip2", "-dc"], input=payload, capture_output=True, check=True, timeout=30)
        self.assertEqual(out.stdout, data)
        small = subprocess.run(["bzip2", "-1", "-c"], input=data, capture_output=True, check=True,
                               timeout=30).stdout
        self.assertEqual(small[:4], b"BZh1")
        self.assertEqual(codecs.decode(twyne.CODEC_BZIP2, small), data)


class RefusalTest(unittest.TestCase):
    def test_bad_frames_are_errors(self):
        good = codecs.lzo_chunks(data_of("text", 5000))
        word = struct.unpack(">I", good[:4])[0]
        stored = codecs.lzo_chunks(bytes(range(10)))
        cases = [
            ("LZO header cut", twyne.CODEC_LZO, good + b"\x00\x00"),
            ("LZO chunk cut", twyne.CODEC_LZO, good[:-1]),
            ("LZO reserved bit", twyne.CODEC_LZO, struct.pack(">I", word | 0x80000) + good[4:]),
            ("LZO last bit missing", twyne.CODEC_LZO, struct.pack(">I", word & ~0x20000) + good[4:]),
            ("LZO last bit on the first of two", twyne.CODEC_LZO, stored + stored),
            ("LZO chunk that does not decode", twyne.CODEC_LZO, codecs.corrupt("lzo")[1]),
            ("LZO compressed chunk not shorter", twyne.CODEC_LZO,
             struct.pack(">I", 0x60000 | 14) + lzo.compress(b"abcdefghij", 1, False)),
            ("FEC block that does not decode", twyne.CODEC_FEC_LZO, codecs.corrupt("fec")[1]),
            ("bzip2 without a stream header", twyne.CODEC_BZIP2, b"BZx9" + bytes(20)),
            ("bzip2 stream that does not decode", twyne.CODEC_BZIP2, codecs.corrupt("bzip2")[1]),
            ("bzip2 stream cut", twyne.CODEC_BZIP2, bz2.compress(data_of("text", 5000))[:-10]),
            ("bytes after the bzip2 stream", twyne.CODEC_BZIP2, bz2.compress(b"x" * 100) + b"!"),
            ("bzip2 stream above one block", twyne.CODEC_BZIP2, bz2.compress(bytes(65536))),
            ("no codec for deflate", twyne.CODEC_DEFLATE, b""),
        ]
        for name, msgid, payload in cases:
            with self.subTest(name), self.assertRaises(codecs.CodecError):
                codecs.decode(msgid, payload)

    def test_lzo_output_cap(self):
        with self.assertRaises(codecs.CodecError):
            codecs.lzo_unchunk(codecs.lzo_chunks(bytes(200000)), 150000)


if __name__ == "__main__":
    unittest.main()

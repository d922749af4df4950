"""The two PPP framings of the adapter's connection, cut from a stream split anywhere."""
import struct
import unittest

from tbed import pppframe


def feed_all(framing, pieces):
    d = pppframe.Deframer(framing)
    out = []
    for piece in pieces:
        out += d.feed(piece)
    return out, d.pending()


def fast(payload, second=0):
    return bytes((0xB7, second)) + struct.pack(">H", len(payload)) + payload


class HdlcTest(unittest.TestCase):
    def test_cases(self):
        h = bytes.fromhex
        cases = [
            ("two frames in one write", [h("7E417E7E427E")], [("frame", h("7E417E")), ("frame", h("7E427E"))]),
            ("a frame split over two writes", [h("7E41"), h("427E")], [("frame", h("7E41427E"))]),
            ("leading flags open no empty frame", [h("7E7E417E")], [("frame", h("7E417E"))]),
            ("a shared flag closes one frame and opens the next", [h("7E417E427E")],
             [("frame", h("7E417E")), ("frame", h("7E427E"))]),
            ("bytes before the first flag are junk", [h("01027E417E")], [("junk", h("0102")), ("frame", h("7E417E"))]),
        ]
        for name, pieces, want in cases:
            with self.subTest(name):
                self.assertEqual(feed_all("hdlc", pieces)[0], want)

    def test_unterminated_frame_longer_than_the_bound_is_junk(self):
        out, pending = feed_all("hdlc", [b"\x7e" + b"\x41" * pppframe.HDLC_MAX])
        self.assertEqual(out[0][0], "junk")
        self.assertEqual(pending, 0)

    def test_encoded_frame_checks_its_fcs_and_protocol(self):
        raw = pppframe.hdlc_encode(b"\xff\x03\xc0\x21\x01\x01\x00\x04")   # LCP with a flag-free body
        info = pppframe.describe_hdlc(raw)
        self.assertTrue(info["fcs_ok"])
        self.assertEqual(info["protocol"], 0xC021)
        broken = raw[:-2] + bytes([raw[-2] ^ 1]) + raw[-1:]
        self.assertFalse(pppframe.describe_hdlc(broken)["fcs_ok"])


class FastTest(unittest.TestCase):
    def test_cases(self):
        p2000 = fast(b"\x55" * 2000)
        cases = [
            ("largest packet whole", [p2000], [("frame", p2000)]),
            ("length above 2000 skipped one byte at a time",
             [b"\xb7\x00\x07\xd1" + fast(b"ok")], [("junk", b"\xb7"), ("junk", b"\x00\x07\xd1"), ("frame", fast(b"ok"))]),
            ("third packet completed in the next write",
             [fast(b"a") + fast(b"bb") + fast(b"ccc")[:3], fast(b"ccc")[3:]],
             [("frame", fast(b"a")), ("frame", fast(b"bb")), ("frame", fast(b"ccc"))]),
            ("bytes before a marker are junk", [b"xy" + fast(b"z")], [("junk", b"xy"), ("frame", fast(b"z"))]),
            ("no marker at all", [b"plain"], [("junk", b"plain")]),
        ]
        for name, pieces, want in cases:
            with self.subTest(name):
                self.assertEqual(feed_all("fast", pieces)[0], want)


if __name__ == "__main__":
    unittest.main()

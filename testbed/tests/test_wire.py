"""Session protocol wire forms against the byte tables of the protocol description."""
import struct
import unittest

from tbed import twyne


class FrameTest(unittest.TestCase):
    def test_header_bytes(self):
        self.assertEqual(twyne.frame_header(0x010300F0, 13), bytes.fromhex("010300F00000000D"))
        self.assertEqual(twyne.frame(twyne.MSG_FIN), bytes.fromhex("0102000100000000"))

    def test_reader_cuts_frames_at_any_split(self):
        stream = (twyne.frame(twyne.MSG_SYNACK) + twyne.frame(twyne.DATA, b"abc")
                  + twyne.frame(twyne.MSG_FIN))
        for step in (1, 3, 7, 8, 11, len(stream)):
            reader = twyne.FrameReader(1024)
            got = []
            for pos in range(0, len(stream), step):
                got += reader.feed(stream[pos:pos + step])
            self.assertEqual(got, [(twyne.MSG_SYNACK, b""), (twyne.DATA, b"abc"), (twyne.MSG_FIN, b"")])
            self.assertEqual(reader.pending(), 0)

    def test_reader_refuses_a_length_above_its_bound_before_buffering(self):
        reader = twyne.FrameReader(1000)
        with self.assertRaises(twyne.WireError):
            reader.feed(struct.pack(">II", twyne.DATA, 1001))
        # The bound itself is a legal frame.
        self.assertEqual(twyne.FrameReader(3).feed(twyne.frame(twyne.DATA, b"xyz")), [(twyne.DATA, b"xyz")])


class HandshakeTest(unittest.TestCase):
    def test_offer_with_null_and_lzo_is_the_53_bytes_of_the_table(self):
        tid = bytes(8) + bytes.fromhex("01020304")
        msg = twyne.build_handshake(tunnel_id=tid, codecs=0x0A)
        expected = (bytes.fromhex("010103" "050104" "020C") + tid + bytes.fromhex("0310") + bytes(16)
                    + bytes.fromhex("040100" "200101" "210101" "370400000003"))
        self.assertEqual(msg, expected)
        self.assertEqual(len(msg), 53)

    def test_codec_entries_follow_the_order_null_deflate_lzo_bzip2(self):
        msg = twyne.parse_handshake(twyne.build_handshake(codecs=0x1E))
        self.assertEqual([e[0] for e in msg["entries"] if 0x20 <= e[0] <= 0x23], [0x20, 0x22, 0x21, 0x23])
        self.assertEqual(msg["codecs"], 0x1E)

    def test_parse_cases(self):
        cases = [
            ("empty payload keeps the defaults", b"", {"version": 3, "tunnel_type": None, "syn_caps": 3, "codecs": 0}),
            ("capabilities 7", bytes.fromhex("370400000007"), {"syn_caps": 7}),
            ("bzip2 entry with value 0 still offers bzip2", bytes.fromhex("230100"), {"codecs": 0x10}),
            ("unknown entry skipped, version read", bytes.fromhex("99020102" "010102"),
             {"version": 2, "unknown": [0x99]}),
            ("skipped entry types", bytes.fromhex("300101" "340100" "350100" "360100"), {"unknown": []}),
            ("reuse only when the value is 1", bytes.fromhex("040102"), {"reuse": False}),
        ]
        for name, payload, want in cases:
            with self.subTest(name):
                got = twyne.parse_handshake(payload)
                for key, value in want.items():
                    self.assertEqual(got[key], value)

    def test_parse_refusals(self):
        cases = [
            ("tunnel type 2", bytes.fromhex("050102")),
            ("tunnel type of length 2", bytes.fromhex("05020100")),
            ("short tunnel id", bytes.fromhex("020B") + bytes(11)),
            ("short peer UUID", bytes.fromhex("030F") + bytes(15)),
            ("entry past the end", bytes.fromhex("0105010203")),
            ("cut entry header", bytes.fromhex("01")),
        ]
        for name, payload in cases:
            with self.subTest(name), self.assertRaises(twyne.WireError):
                twyne.parse_handshake(payload)


class SynTest(unittest.TestCase):
    def test_version_1_to_10_1_2_3_port_443(self):
        syn = twyne.build_syn(1, "10.1.2.3", 443)
        expected = (bytes.fromhex("0100100006") + bytes(10) + b"\xff\xff" + bytes.fromhex("0A010203")
                    + bytes.fromhex("BB01") + bytes(2) + bytes(10) + b"\xff\xff" + bytes(4)
                    + bytes(2) + bytes(2))
        self.assertEqual(syn, expected)
        self.assertEqual(len(syn), 45)
        parsed = twyne.parse_syn(syn)
        self.assertEqual((parsed["dst"], parsed["port"], parsed["complete"]), ("10.1.2.3", 443, True))

    def test_version_2_without_and_with_a_resource_id(self):
        plain = twyne.build_syn(2, "10.1.2.3", 443)
        self.assertEqual(len(plain), 47)
        self.assertEqual(plain[:5], bytes.fromhex("0200100006"))
        self.assertEqual(plain[21:23], bytes.fromhex("01BB"))
        self.assertEqual(plain[-2:], b"\x00\x00")
        with_id = twyne.build_syn(2, "10.1.2.3", 443, resource_id="abc")
        self.assertEqual(len(with_id), 53)
        self.assertEqual(with_id[45:], bytes.fromhex("0006" "020003616263"))
        parsed = twyne.parse_syn(with_id)
        self.assertEqual((parsed["resource_id"], parsed["port"], parsed["complete"]), ("abc", 443, True))

    def test_flags_and_addresses(self):
        syn = twyne.parse_syn(twyne.build_syn(2, "fe80::1", 8080, flags=0x98))
        self.assertEqual(syn["flags"], 0x98)
        self.assertTrue(syn["reuse"] and syn["verified_accept"] and syn["use_dest"])
        self.assertEqual(syn["dst"], "fe80::1")

    def test_short_and_malformed_syns(self):
        with self.assertRaises(twyne.WireError):
            twyne.parse_syn(bytes(35))
        cases = [
            ("version 1 cut to 36 bytes", twyne.build_syn(1, "10.0.0.1", 80)[:36]),
            ("entries length larger than what follows", twyne.build_syn(2, "10.0.0.1", 80)[:45] + b"\x00\x09"),
            ("unknown entry", twyne.build_syn(2, "10.0.0.1", 80)[:45] + bytes.fromhex("0004" "07000100")),
            ("unknown version", b"\x03" + twyne.build_syn(1, "10.0.0.1", 80)[1:]),
        ]
        for name, payload in cases:
            with self.subTest(name):
                self.assertFalse(twyne.parse_syn(payload)["complete"])


if __name__ == "__main__":
    unittest.main()

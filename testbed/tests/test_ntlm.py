"""MD4 and the NTLMv2 check against published values, and the challenge message."""
import struct
import unittest

from tbed import ntlm

# MS-NLMP 4.2.1 and 4.2.4: user "User", domain "Domain", password "Password", server
# challenge 0123456789abcdef, client challenge aa..aa, time 0, target information with the
# NetBIOS domain "Domain" and computer "Server".
SERVER_CHALLENGE = bytes.fromhex("0123456789abcdef")
CLIENT_CHALLENGE = b"\xaa" * 8
NTOWFV2 = "0c868a403bfd7a93a3001ef22ef02e3f"
NTPROOFSTR = "68cd0ab851e51c96aabc927bebef6a1c"
LMV2 = "86c35097ac9cec102554764a57cccc19"


def published_blob():
    pairs = ntlm.av_pairs("Domain", "Server")
    return b"\x01\x01" + bytes(6) + bytes(8) + CLIENT_CHALLENGE + bytes(4) + pairs + bytes(4)


def authenticate(user, domain, nt, lm=b"", workstation="COMPUTER"):
    fields = [lm, nt, domain.encode("utf-16-le"), user.encode("utf-16-le"),
              workstation.encode("utf-16-le"), b""]
    offset = 64
    head = ntlm.SIGNATURE + struct.pack("<I", 3)
    body = b""
    for f in fields:
        head += struct.pack("<HHI", len(f), len(f), offset + len(body))
        body += f
    head += struct.pack("<I", ntlm.NEGOTIATE_UNICODE)
    return head + body


class Md4Test(unittest.TestCase):
    def test_rfc1320_vectors(self):
        vectors = {b"": "31d6cfe0d16ae931b73c59d7e0c089c0", b"a": "bde52cb31de33e46245e05fbdbd6fb24",
                   b"abc": "a448017aaf21d8525fc10ae87aa6729d",
                   b"message digest": "d9130a8164549fe818874806e1c7014b",
                   b"1234567890" * 8: "e33b4ddc9c38f2199c3e7b164fcc0536"}
        for data, digest in vectors.items():
            self.assertEqual(ntlm.md4(data).hex(), digest)


class NtlmV2Test(unittest.TestCase):
    def test_published_values(self):
        self.assertEqual(ntlm.ntowf_v2("Password", "User", "Domain").hex(), NTOWFV2)
        nt_ok, lm_ok = ntlm.verify_v2("User", "Domain", "Password", SERVER_CHALLENGE,
                                      bytes.fromhex(NTPROOFSTR) + published_blob(),
                                      bytes.fromhex(LMV2) + CLIENT_CHALLENGE)
        self.assertTrue(nt_ok)
        self.assertTrue(lm_ok)

    def test_authenticate_message_accepted_and_wrong_password_refused(self):
        msg = authenticate("User", "Domain", bytes.fromhex(NTPROOFSTR) + published_blob())
        ok = ntlm.check_authenticate(msg, SERVER_CHALLENGE, {"user": "Password"})
        self.assertTrue(ok["ok"], ok)
        self.assertEqual((ok["user"], ok["domain"], ok["workstation"]), ("User", "Domain", "COMPUTER"))
        cases = [
            ("wrong password", msg, SERVER_CHALLENGE, {"User": "password"}),
            ("other challenge", msg, bytes(8), {"User": "Password"}),
            ("unknown user", msg, SERVER_CHALLENGE, {"Other": "Password"}),
            ("NTLMv1 response", authenticate("User", "Domain", bytes(24)), SERVER_CHALLENGE, {"User": "Password"}),
        ]
        for name, m, challenge, users in cases:
            with self.subTest(name):
                self.assertFalse(ntlm.check_authenticate(m, challenge, users)["ok"])

    def test_malformed_messages_are_refused(self):
        msg = authenticate("User", "Domain", bytes.fromhex(NTPROOFSTR) + published_blob())
        cases = [b"", b"NTLMSSP\x00", msg[:40], msg[:-4],
                 msg[:20] + struct.pack("<HHI", 16, 16, 60000) + msg[28:]]
        for bad in cases:
            with self.subTest(len=len(bad)), self.assertRaises(ntlm.NtlmError):
                ntlm.check_authenticate(bad, SERVER_CHALLENGE, {"User": "Password"})

    def test_challenge_message_layout(self):
        msg = ntlm.challenge_message(SERVER_CHALLENGE, "Domain", "Server")
        self.assertEqual(ntlm.message_type(msg), 2)
        self.assertEqual(msg[24:32], SERVER_CHALLENGE)
        length, _, offset = struct.unpack_from("<HHI", msg, 40)
        self.assertEqual(msg[offset:offset + length], ntlm.av_pairs("Domain", "Server"))
        self.assertTrue(struct.unpack_from("<I", msg, 20)[0] & ntlm.TARGET_INFO)


if __name__ == "__main__":
    unittest.main()

"""The CONNECT proxy with curl as its client, scripted answers, and Squid beside it."""
import base64
import shutil
import subprocess
import unittest

from tests.harness import TestbedCase, connect, recv_until
from tbed import squid

TARGET = "/pre/config.php?version=2.0"


def curl(proxy_port, target_port, *args, timeout=20):
    cmd = ["curl", "-sS", "--max-time", "15", "-p", "-x", "http://127.0.0.1:%d" % proxy_port,
           "http://127.0.0.1:%d%s" % (target_port, TARGET)] + list(args)
    out = subprocess.run(cmd, capture_output=True, timeout=timeout)
    return out.returncode, out.stdout.decode("latin-1"), out.stderr.decode("latin-1")


@unittest.skipUnless(shutil.which("curl"), "curl missing")
class ProxyTest(TestbedCase):
    config = {"listeners": [
        {"name": "gw", "role": "gateway"},
        {"name": "basic", "role": "proxy", "config": {"auth": ["basic"], "users": {"alice": "pw1"}}},
        {"name": "ntlm", "role": "proxy", "config": {"auth": ["ntlm", "basic"], "users": {"bob": "pw2"}}},
        {"name": "open", "role": "proxy"},
    ]}

    def test_curl_reaches_the_target_through_basic(self):
        tb = self.start()
        code, out, err = curl(tb.port("basic"), tb.port("gw"), "--proxy-basic", "--proxy-user", "alice:pw1")
        self.assertEqual(code, 0, err)
        self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
        request = tb.wait("proxy_request", listener="basic")
        self.assertEqual(request["target"], "127.0.0.1:%d" % tb.port("gw"))
        self.assertEqual(request["proxy_authorization"], "Basic " + base64.b64encode(b"alice:pw1").decode())
        self.assertTrue(request["auth"]["ok"])
        code, _, err = curl(tb.port("basic"), tb.port("gw"), "--proxy-basic", "--proxy-user", "alice:wrong")
        self.assertNotEqual(code, 0)
        self.assertIn("407", err)

    def test_curl_ntlmv2_is_checked_against_the_password(self):
        tb = self.start()
        code, out, err = curl(tb.port("ntlm"), tb.port("gw"), "--proxy-ntlm", "--proxy-user", "bob:pw2")
        self.assertEqual(code, 0, err)
        self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
        legs = [r.get("auth", {}) for r in tb.records("proxy_request", listener="ntlm")]
        self.assertEqual([leg.get("leg") for leg in legs], [1, 3])
        self.assertEqual((legs[1]["version"], legs[1]["user"], legs[1]["ok"]), ("v2", "bob", True))
        code, _, err = curl(tb.port("ntlm"), tb.port("gw"), "--proxy-ntlm", "--proxy-user", "bob:nope")
        self.assertNotEqual(code, 0)
        self.assertEqual(tb.records("proxy_request", listener="ntlm")[-1]["auth"]["ok"], False)

    def test_challenges_in_the_chosen_order_and_scripted_answers(self):
        tb = self.start()
        with connect(tb.port("ntlm")) as s:
            s.sendall(b"CONNECT [::1]:443 HTTP/1.0\r\nHost: [::1]\r\n\r\n")
            head = recv_until(s, b"\r\n\r\n").decode()
        self.assertTrue(head.startswith("HTTP/1.0 407"))
        challenges = [line for line in head.split("\r\n") if line.startswith("Proxy-Authenticate")]
        self.assertEqual(challenges, ["Proxy-Authenticate: NTLM", 'Proxy-Authenticate: Basic realm="testbed"'])
        self.assertIn("Proxy-Connection: keep-alive", head)
        tb.call("config", section="open", set={
            "keep_alive": False, "body_length": 7,
            "script": [{"status": 305, "location": "http://127.0.0.1:3128/"}, {"status": 200}]})
        with connect(tb.port("open")) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % tb.port("gw"))
            answer = recv_until(s, b"\x00" * 8)
        self.assertIn(b"HTTP/1.0 305", answer)
        self.assertIn(b"Location: http://127.0.0.1:3128/", answer)
        self.assertTrue(answer.endswith(b"\r\n\r\nxxxxxxx"))
        with connect(tb.port("open")) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\nGET %s HTTP/1.0\r\n\r\n"
                      % (tb.port("gw"), TARGET.encode()))
            answer = recv_until(s, b"</config>")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.1 200"))

    def test_targets_outside_the_policy_are_refused(self):
        tb = self.start()
        with connect(tb.port("open")) as s:
            s.sendall(b"CONNECT 192.0.2.1:443 HTTP/1.0\r\n\r\n")
            self.assertTrue(recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.0 403"))
        self.assertFalse(tb.wait("proxy_target")["connected"])


@unittest.skipUnless(shutil.which("curl") and squid.available(), "curl or squid missing")
class SquidTest(TestbedCase):
    config = {"listeners": [
        {"name": "gw", "role": "gateway"},
        {"name": "squid", "role": "squid", "config": {"auth": ["basic", "ntlm"], "users": {"carol": "pw3"}}},
    ]}

    def test_curl_through_squid_with_basic_and_ntlm(self):
        tb = self.start()
        code, out, err = curl(tb.port("squid"), tb.port("gw"), "--proxy-basic", "--proxy-user", "carol:pw3")
        self.assertEqual(code, 0, err)
        self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
        code, _, err = curl(tb.port("squid"), tb.port("gw"), "--proxy-basic", "--proxy-user", "carol:bad")
        self.assertNotEqual(code, 0)
        self.assertIn("407", err)
        # The NTLM helper checks the NTLMv2 answer against the password.
        code, out, err = curl(tb.port("squid"), tb.port("gw"), "--proxy-ntlm", "--proxy-user", "carol:pw3")
        self.assertEqual(code, 0, err)
        self.assertEqual(len(tb.records("preconfig")), 2)
        code, _, err = curl(tb.port("squid"), tb.port("gw"), "--proxy-ntlm", "--proxy-user", "carol:bad")
        self.assertNotEqual(code, 0)
        self.assertIn("407", err)


if __name__ == "__main__":
    unittest.main()

"""TLS and DTLS listeners against the openssl command line client, client-certificate requests,
and application data in the segment of the last handshake flight."""
import shutil
import socket
import ssl
import subprocess
import unittest

from harness import TestbedCase, connect

REQUEST = b"GET /pre/config.php?version=2.0 HTTP/1.0\r\n\r\n"


def s_client(port, *args, data=REQUEST, timeout=20):
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
           "-ign_eof"] + list(args)
    out = subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)
    return out.returncode, out.stdout.decode("latin-1") + out.stderr.decode("latin-1")


@unittest.skipUnless(shutil.which("openssl"), "openssl command missing")
class TlsTest(TestbedCase):
    config = {"listeners": [
        {"name": "tls", "role": "gateway", "tls": {}},
        {"name": "tls12", "role": "gateway", "tls": {"versions": ["1.2"]}},
        {"name": "mutual", "role": "gateway",
         "tls": {"client_cert": "required", "client_ca": ["intermediate"], "trust": ["root"]}},
        {"name": "expired", "role": "gateway", "tls": {"cert": "expired"}},
        {"name": "greeting", "role": "gateway", "tls": {"versions": ["1.2"], "greeting_hex": "48454c4c4f"}},
        {"name": "dtls", "role": "dtls", "tls": {}},
        {"name": "dtls_nocookie", "role": "dtls", "tls": {"cookie": False}},
    ]}

    def test_openssl_client_completes_tls_1_2_and_1_3(self):
        tb = self.start()
        for version, listener in (("-tls1_2", "tls"), ("-tls1_3", "tls"), ("-tls1_2", "tls12")):
            with self.subTest(version=version, listener=listener):
                code, out = s_client(tb.port(listener), version, "-CAfile", tb.pki("root"), "-verify_return_error")
                self.assertEqual(code, 0, out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
        code, out = s_client(tb.port("tls12"), "-tls1_3", "-CAfile", tb.pki("root"))
        self.assertNotEqual(code, 0)
        self.assertEqual([r["version"] for r in tb.records("tls")], ["TLSv1.2", "TLSv1.3", "TLSv1.2"])
        self.assertEqual(tb.records("tls")[0]["sni"], "localhost")

    def test_client_certificate_request_names_the_chosen_authorities(self):
        tb = self.start()
        code, out = s_client(tb.port("mutual"), "-CAfile", tb.pki("root"), "-cert", tb.pki("client"),
                             "-key", tb.pki("client", "key"), "-cert_chain", tb.pki("client", "chain"))
        self.assertEqual(code, 0, out)
        names = out.split("Acceptable client certificate CA names")[1].split("Requested")[0]
        self.assertIn("CN = Testbed Intermediate CA", names)
        self.assertNotIn("Root", names)
        self.assertEqual(tb.wait("tls")["client_cert"], "Testbed Client")
        s_client(tb.port("mutual"), "-CAfile", tb.pki("root"))
        self.assertIn("tls_failed", [r["kind"] for r in tb.records()])

    def test_expired_server_certificate_fails_verification(self):
        tb = self.start()
        code, out = s_client(tb.port("expired"), "-CAfile", tb.pki("root"), "-verify_return_error")
        self.assertNotEqual(code, 0)
        self.assertIn("certificate has expired", out)

    def test_greeting_shares_the_read_of_the_servers_finished(self):
        tb = self.start()
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(tb.pki("root"))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        with connect(tb.port("greeting")) as sock:
            reads = 0
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    sock.sendall(outgoing.read())
                    incoming.write(sock.recv(65536))
                    reads += 1
            # The read that completed the handshake also held the greeting.
            self.assertEqual(obj.read(100), b"HELLO")
            self.assertEqual(reads, 2)


@unittest.skipUnless(shutil.which("openssl"), "openssl command missing")
class DtlsTest(TestbedCase):
    config = TlsTest.config

    def test_openssl_client_completes_dtls_1_2_with_cookie_exchange(self):
        tb = self.start()
        for listener, cookie in (("dtls", True), ("dtls_nocookie", False)):
            with self.subTest(listener):
                code, out = s_client(tb.port(listener), "-dtls1_2", "-CAfile", tb.pki("root"), "-trace")
                self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
                self.assertIn("Protocol  : DTLSv1.2", out)
                self.assertEqual("HelloVerifyRequest" in out, cookie)
        self.assertEqual([r["version"] for r in tb.records("dtls")], ["DTLSv1.2", "DTLSv1.2"])
        self.assertEqual(tb.records("http_request")[0]["listener"], "dtls")

    def test_garbage_datagrams_do_not_stop_the_listener(self):
        tb = self.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"\x16\xfe\xfd" + b"\x00" * 40, ("127.0.0.1", tb.port("dtls")))
            s.sendto(b"not dtls", ("127.0.0.1", tb.port("dtls")))
        code, out = s_client(tb.port("dtls"), "-dtls1_2", "-CAfile", tb.pki("root"))
        self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)


if __name__ == "__main__":
    unittest.main()

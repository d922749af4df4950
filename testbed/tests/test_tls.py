"""TLS and DTLS listeners against the openssl command line client, client-certificate requests,
and application data in the segment of the last handshake flight."""
import shutil
import socket
import ssl
import subprocess
import time
import unittest

from OpenSSL import SSL

from tests.harness import TestbedCase, connect
from tbed import pppframe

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
        {"name": "dtls10", "role": "dtls", "tls": {"versions": ["1.0", "1.2"]}},
        {"name": "dtls_small", "role": "dtls", "tls": {"mtu": 600, "cookie": False}},
        {"name": "dtls_lossy", "role": "dtls", "tls": {"cookie": False, "drop_out": [1], "drop_in": [3]}},
        {"name": "dtls_resend", "role": "dtls", "tls": {"cookie": False, "drop_out": [1]}},
    ], "gateway": {"sessions": ["dtls-session"]}}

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


class DtlsClient:
    """A DTLS 1.2 client over a connected UDP socket, for the tests' own requests."""

    def __init__(self, port, cafile, timeout=5.0):
        ctx = SSL.Context(SSL.DTLS_CLIENT_METHOD)
        ctx.load_verify_locations(cafile)
        ctx.set_verify(SSL.VERIFY_PEER, lambda conn, cert, errno, depth, ok: bool(ok))
        self.conn = SSL.Connection(ctx, None)
        self.conn.set_connect_state()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(0.2)
        self.timeout = timeout
        while True:
            try:
                self.conn.do_handshake()
                break
            except SSL.WantReadError:
                self._flush()
                self._receive()
        self._flush()

    def _flush(self):
        while True:
            try:
                self.sock.send(self.conn.bio_read(65536))
            except SSL.WantReadError:
                return

    def _receive(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            try:
                self.conn.bio_write(self.sock.recv(65536))
                return
            except socket.timeout:
                continue
        raise TimeoutError("no datagram from the listener")

    def send(self, data):
        self.conn.sendall(data)
        self._flush()

    def recv(self):
        while True:
            try:
                return self.conn.recv(65536)
            except SSL.WantReadError:
                self._receive()

    def close(self):
        self.sock.close()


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

    def test_dtls_1_0_small_mtu_and_lost_datagrams(self):
        tb = self.start()
        cases = [("dtls10", ["-dtls1", "-cipher", "DEFAULT:@SECLEVEL=0"], "DTLSv1\n"),
                 ("dtls_small", ["-dtls1_2"], "DTLSv1.2"),
                 ("dtls_lossy", ["-dtls1_2"], "DTLSv1.2")]
        for listener, args, protocol in cases:
            with self.subTest(listener):
                code, out = s_client(tb.port(listener), "-CAfile", tb.pki("root"), *args)
                self.assertIn("Protocol  : " + protocol, out)
                self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)
        small = tb.wait("close", listener="dtls_small")
        self.assertLessEqual(small["largest_out"], 600)
        self.assertEqual(sorted((r["dir"], r["number"]) for r in tb.records("dtls_dropped")),
                         [("in", 3), ("out", 1)])

    def test_lost_server_flight_is_sent_again(self):
        tb = self.start()
        # This client never repeats its own flight: only the listener's timer can finish the handshake.
        client = DtlsClient(tb.port("dtls_resend"), tb.pki("root"))
        self.addCleanup(client.close)
        client.send(b"GET /pre/config.php?version=2.0 HTTP/1.0\r\n\r\n")
        self.assertIn(b"HEADER_COOKIE", client.recv())
        self.assertEqual(tb.wait("dtls_dropped")["dir"], "out")
        self.assertEqual(len(tb.records("dtls_resent")), 1)

    def test_type_2_tunnel_over_dtls(self):
        tb = self.start()
        client = DtlsClient(tb.port("dtls"), tb.pki("root"))
        self.addCleanup(client.close)
        client.send(b"GET /myvpn?ipv4=yes&ipv6=no&hdlc_framing=yes&sess=dtls-session HTTP/1.0\r\n\r\n")
        self.assertTrue(client.recv().startswith(b"HTTP/1.0 200 OK\r\n"))
        frame = pppframe.hdlc_encode(b"\xff\x03\x80\x21\x01\x01\x00\x04")
        client.send(frame)
        self.assertEqual(client.recv(), frame)
        self.assertEqual(tb.wait("ppp_frame", listener="dtls")["protocol"], 0x8021)

    def test_garbage_datagrams_do_not_stop_the_listener(self):
        tb = self.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"\x16\xfe\xfd" + b"\x00" * 40, ("127.0.0.1", tb.port("dtls")))
            s.sendto(b"not dtls", ("127.0.0.1", tb.port("dtls")))
        code, out = s_client(tb.port("dtls"), "-dtls1_2", "-CAfile", tb.pki("root"))
        self.assertIn("<HEADER_COOKIE>yes</HEADER_COOKIE>", out)


if __name__ == "__main__":
    unittest.main()

"""The gateway's HTTP answers: tunnel-open variants, what follows a 200, configuration, logon,
hang-up and the tunnel request handler."""
import base64
import hashlib
import hmac
import ssl
import struct
import time
import unittest
import urllib.parse

from tests.harness import TestbedCase, connect, recv_exactly, recv_until
from tbed import pppframe

SESSION = "5e55104d"


def exchange(port, request, tls_ca=None):
    """Sends one request, returns (head, rest) after the server closes."""
    sock = connect(port)
    if tls_ca:
        ctx = ssl.create_default_context(cafile=tls_ca)
        sock = ctx.wrap_socket(sock, server_hostname="localhost")
    with sock:
        sock.sendall(request.encode("latin-1") if isinstance(request, str) else request)
        data = recv_until(sock, b"\x00" * 64)   # read until the server closes
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def get(port, target, headers=()):
    lines = ["GET %s HTTP/1.0" % target] + ["%s: %s" % h for h in headers]
    return exchange(port, "\r\n".join(lines) + "\r\n\r\n")


def status_of(head):
    line = head[head.index("HTTP/"):].split("\r\n")[0]
    return int(line.split(" ")[1])


class TunnelOpenTest(TestbedCase):
    config = {"listeners": [{"name": "gw", "role": "gateway"}, {"name": "tls", "role": "gateway", "tls": {}},
                            {"name": "echo", "role": "echo"}],
              "gateway": {"sessions": [SESSION]}}

    def test_myvpn_over_tls_answers_the_address_headers_and_echoes_hdlc_frames(self):
        tb = self.start(gateway={"sessions": [SESSION], "tunnel": {"gzip": "yes", "client_ipv6": "fd00::2"}})
        ctx = ssl.create_default_context(cafile=tb.pki("root"))
        with ctx.wrap_socket(connect(tb.port("tls")), server_hostname="localhost") as s:
            s.sendall(("GET /myvpn?ipv4=yes&ipv6=yes&gzip=yes&hdlc_framing=yes&sess=%s HTTP/1.0\r\n"
                       "User-Agent: t\r\nHost: localhost\r\n\r\n" % SESSION).encode())
            head = recv_until(s, b"\r\n\r\n").decode()
            self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), head)
            for line in ("gzip: yes", "X-VPN-client-IP: 10.77.0.2", "X-VPN-server-IP: 10.77.0.1",
                         "X-VPN-client-IPv6: fd00::2"):
                self.assertIn(line + "\r\n", head)
            frames = pppframe.hdlc_encode(b"\xff\x03\xc0\x21\x01\x01\x00\x04") * 2
            s.sendall(frames[:5])
            time.sleep(0.05)
            s.sendall(frames[5:])
            self.assertEqual(recv_exactly(s, len(frames)), frames)
        opened = tb.wait("tunnel_open", tunnel="myvpn")
        self.assertEqual((opened["session_via"], opened["known"], opened["gzip_requested"]), ("query", True, True))
        frame = tb.wait("ppp_frame")
        self.assertTrue(frame["fcs_ok"])
        self.assertEqual(frame["protocol"], 0xC021)
        self.assertEqual(tb.wait("tls")["version"], "TLSv1.3")

    def test_myvpn_fast_framing_echo(self):
        tb = self.start()
        packet = bytes((0xB7, 0)) + struct.pack(">H", 3) + b"abc"
        with connect(tb.port("gw")) as s:
            s.sendall(("GET /myvpn?ipv4=yes&ipv6=no&hdlc_framing=no HTTP/1.0\r\nCookie: QMXSession=%s\r\n\r\n"
                       % SESSION).encode())
            recv_until(s, b"\r\n\r\n")
            s.sendall(b"zz" + packet)
            self.assertEqual(recv_exactly(s, len(packet)), packet)
        self.assertEqual(tb.wait("ppp_frame")["framing"], "fast")
        self.assertEqual(tb.wait("tunnel_open")["session_via"], "cookie")
        self.assertEqual(tb.wait("ppp_junk")["length"], 2)

    def test_answer_variants(self):
        tb = self.start()
        tb.call("config", section="gateway", set={"session_tunnel": {"forbidden": {"status": 403}}})
        tb.call("session_add", sid="forbidden")
        cases = [
            ("unknown session", "GET /twyne?ipv4=yes&sess=nobody HTTP/1.0", {}, 504, None),
            ("configured status per session", "GET /twyne?ipv4=yes&sess=forbidden HTTP/1.0", {}, 403, None),
            ("scripted next answer", "GET /twyne?sess=%s HTTP/1.0" % SESSION,
             {"tunnel_script": [{"status": 503}]}, 503, None),
            ("stray bytes before HTTP", "GET /twyne?sess=%s HTTP/1.0" % SESSION,
             {"tunnel_script": [{"stray": "\x00\x17junk"}]}, 200, "\x00\x17junkHTTP/1.0 200"),
            ("header longer than 2000 bytes", "GET /twyne?sess=%s HTTP/1.0" % SESSION,
             {"tunnel_script": [{"long_header": True}]}, 200, "X-Testbed-Padding: " + "a" * 2100),
        ]
        for name, line, cfg, status, text in cases:
            with self.subTest(name):
                if cfg:
                    tb.call("config", section="gateway", set=cfg)
                sock = connect(tb.port("gw"), timeout=2)
                with sock:
                    sock.sendall((line + "\r\n\r\n").encode("latin-1"))
                    head = recv_until(sock, b"\r\n\r\n").decode("latin-1")
                self.assertEqual(status_of(head), status)
                if text:
                    self.assertIn(text, head)

    def test_closed_and_silent_answers(self):
        tb = self.start(timeouts={"idle": 0.3})
        for mode in ("close", "silence"):
            with self.subTest(mode):
                tb.call("config", section="gateway", set={"tunnel_script": [{mode: True}]})
                with connect(tb.port("gw"), timeout=5) as s:
                    s.sendall(("GET /myvpn?sess=%s HTTP/1.0\r\n\r\n" % SESSION).encode())
                    started = time.monotonic()
                    self.assertEqual(s.recv(100), b"")
                    self.assertLess(time.monotonic() - started, 3)

    def test_silent_client_is_dropped_after_the_request_time_out(self):
        tb = self.start(timeouts={"request": 0.3})
        with connect(tb.port("gw"), timeout=5) as s:
            s.sendall(b"GET /twyne?")
            started = time.monotonic()
            self.assertEqual(s.recv(100), b"")
            self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(tb.wait("timeout")["stage"], "request")

    def test_tunnel_relays_to_an_allowed_target_and_refuses_others(self):
        tb = self.start()
        with connect(tb.port("gw")) as s:
            s.sendall(("GET /tunnel?ipv4=yes&ipv6=yes&host=127.0.0.1&port=%d&sess=%s HTTP/1.0\r\n\r\n"
                       % (tb.port("echo"), SESSION)).encode())
            self.assertTrue(recv_until(s, b"\r\n\r\n").startswith(b"HTTP/1.0 200"))
            s.sendall(b"ping through the relay")
            self.assertEqual(recv_exactly(s, 22), b"ping through the relay")
        for host in ("10.1.2.3", "192.0.2.1"):
            head, _ = get(tb.port("gw"), "/tunnel?host=%s&port=80&sess=%s" % (host, SESSION))
            self.assertEqual(status_of(head), 403)
            refused = tb.wait("relay_target", host=host)
            self.assertFalse(refused["connected"])
            self.assertIn("neither loopback nor declared", refused["error"])


class LogonTest(TestbedCase):
    config = {"listeners": [{"name": "gw", "role": "gateway"}],
              "gateway": {"users": {"alice": "s3cret &x"},
                          "prelogon": {"token": "T0K", "key_hex": "42" * 64, "client_data": "CD1"}}}

    def test_preconfig_with_and_without_header_cookie(self):
        tb = self.start()
        _, body = get(tb.port("gw"), "/pre/config.php?version=2.0")
        self.assertIn(b"<HEADER_COOKIE>yes</HEADER_COOKIE>", body)
        tb.call("config", section="gateway", set={"preconfig": {"header_cookie": None}})
        _, body = get(tb.port("gw"), "/pre/config.php?version=2.0")
        self.assertNotIn(b"HEADER_COOKIE", body)

    def test_prelogon_token_and_signed_preinspection(self):
        tb = self.start()
        _, body = get(tb.port("gw"), "/my.logon.php3?outform=xml&client_version=2.0&get_token=1&unique=00")
        self.assertIn(b"<token>T0K</token>", body)
        message = ("session=&device_info=<agent_info><type>standalone</type></agent_info>"
                   "&agent_result=&token=T0K")
        good = base64.b64encode(hmac.new(b"\x42" * 64, message.encode(), hashlib.md5).digest()).decode()
        for signature, accepted in ((good, True), ("A" * 22 + "==", False)):
            with self.subTest(accepted=accepted):
                value = base64.b64encode((message + "&signature=" + signature).encode()).decode()
                _, body = get(tb.port("gw"), "/my.logon.php3?outform=xml&client_version=2.0"
                                             "&pre_inspection=%s&check=1&unique=00" % value)
                self.assertEqual(b"<name>client_data</name><value>CD1</value>" in body, accepted)
                self.assertIn(b"<form", body)
                self.assertEqual(tb.wait("prelogon_inspection", signature_ok=accepted)["token_ok"], True)

    def test_logon_post_hangup_and_session_use(self):
        tb = self.start()
        results = {}
        for password in ("wrong", "s3cret &x"):
            body = "username=%s&password=%s&login=Logon&state=&qmxlogonform=1" % (
                "".join("%%%02X" % b for b in b"alice"), "".join("%%%02X" % b for b in password.encode()))
            head, _ = exchange(tb.port("gw"), "POST /my.activation.php3 HTTP/1.1\r\nContent-Length: %d\r\n"
                               "Content-Type: application/x-www-form-urlencoded\r\n\r\n%s" % (len(body), body))
            results[password] = head
        self.assertNotIn("QMXSession", results["wrong"])
        cookie = [line for line in results["s3cret &x"].split("\r\n") if line.startswith("Set-Cookie:")][0]
        sid = cookie.split("QMXSession=")[1].split(";")[0]
        self.assertEqual(tb.wait("logon", password_ok=True)["user"], "alice")
        self.assertNotIn("s3cret", str(tb.records("logon")))
        head, _ = get(tb.port("gw"), "/qnook/portfw/tunnel_request_handler.php3?cmd=getsettings",
                      [("Cookie", "QMXSession=%s" % sid)])
        self.assertEqual(status_of(head), 200)
        get(tb.port("gw"), "/qnook/hangup.php3?hangup_error=7", [("Cookie", "QMXSession=%s" % sid)])
        self.assertEqual(tb.wait("hangup")["hangup_error"], "7")
        head, _ = get(tb.port("gw"), "/twyne?sess=%s" % sid)
        self.assertEqual(status_of(head), 504)

    def test_logon_form(self):
        tb = self.start(gateway={"logon_form": {"username": "bob", "password": ""}})
        _, body = get(tb.port("gw"), "/my.logon.php3?outform=xml&client_version=2.0&unique=0123456789abcdef")
        self.assertIn(b"<parameter><name>username</name><value>bob</value></parameter>", body)


class TunnelRequestTest(TestbedCase):
    config = {"listeners": [{"name": "gw", "role": "gateway"}],
              "gateway": {"sessions": [SESSION], "requests": {
                  "checkforaccess": {"deny": ["10.0.0.9:22"]},
                  "gethostbyname": {"hosts": {"intranet.example": " 10.1.2.3 "}},
                  "getdyntunnelsplitscope": {"dns_scope": "*.example", "lan_scope": "10.0.0.0/8"},
                  "getsettings": {"status": 500}}}}

    def test_commands(self):
        tb = self.start()
        base = "/qnook/portfw/tunnel_request_handler.php3?cmd="
        cases = [
            ("checkforaccess&ip=10.0.0.1&port=80", 200, b"<code>0</code>"),
            ("checkforaccess&ip=10.0.0.9&port=22", 200, b"<code>1</code>"),
            ("gethostbyname&param=intranet.example", 200, b"<code>0</code><ip> 10.1.2.3 </ip>"),
            ("gethostbyname&param=other.example", 200, b"<code>1</code>"),
            ("getdyntunnelsplitscope", 200, b"<dns_scope>*.example</dns_scope><lan_scope>10.0.0.0/8</lan_scope>"),
            ("getdyntunnelaccscope", 200, b"<code>0</code><dns_scope></dns_scope>"),
            ("getsettings", 500, None),
        ]
        for query, status, text in cases:
            with self.subTest(query):
                head, body = get(tb.port("gw"), base + query, [("Cookie", "QMXSession=" + SESSION)])
                self.assertEqual(status_of(head), status)
                if text:
                    self.assertIn(text, body)
        head, _ = get(tb.port("gw"), base + "getsettings", [("Cookie", "QMXSession=other")])
        self.assertEqual(status_of(head), 403)
        self.assertEqual(urllib.parse.unquote(tb.wait("tunnel_request", cmd="gethostbyname")["params"][1][1]),
                         "intranet.example")


if __name__ == "__main__":
    unittest.main()

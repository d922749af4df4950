"""The gateway's session answers: logon redirect chains across two listeners, the resource
list, connection parameters, the IPv6 address question, the pre-configuration items and the
silent listener."""
import socket
import ssl
import time
import xml.etree.ElementTree as ET

from tests.harness import TestbedCase, connect, recv_until
from tests.test_gateway import exchange, get, status_of

SESSION = "5e55104d"


def header_of(head, name):
    for line in head.split("\r\n")[1:]:
        n, _, v = line.partition(":")
        if n.lower() == name.lower():
            return v[1:] if v.startswith(" ") else v
    return None


def post_logon(port, body, host="127.0.0.1", ca=None):
    sock = socket.create_connection((host, port), timeout=5)
    if ca:
        sock = ssl.create_default_context(cafile=ca).wrap_socket(sock, server_hostname=host)
    request = ("POST /my.activation.php3 HTTP/1.1\r\nContent-Length: %d\r\n"
               "Content-Type: application/x-www-form-urlencoded\r\n\r\n%s" % (len(body), body))
    with sock:
        sock.sendall(request.encode("latin-1"))
        data = recv_until(sock, b"\x00" * 64)
    return data.partition(b"\r\n\r\n")[0].decode("latin-1")


class LogonRedirectTest(TestbedCase):
    config = {"listeners": [{"name": "gw", "role": "gateway", "tls": {}},
                            {"name": "gw2", "role": "gateway", "host": "127.0.0.2", "tls": {},
                             "config": {"logon": {"status": 200, "location": None}}}],
              "gateway": {"users": {"a b": "pw"}}}

    def test_post_chains_302s_to_paths_then_a_page_that_sets_the_session(self):
        tb = self.start(gateway={"users": {"a b": "pw"},
                                 "logon": {"status": 302, "location": "/step1", "record_raw": True},
                                 "redirects": [{"path": "/step1", "location": "/step2"}],
                                 "pages": {"/step2": {"status": 200, "set_cookie": True}}})
        ca = tb.pki("root")
        body = "username=%61%20%62&password=%70%77&client_data=raw&+/="
        head = post_logon(tb.port("gw"), body, ca=ca)
        self.assertEqual((status_of(head), header_of(head, "Location")), (302, "/step1"))
        sid = header_of(head, "Set-Cookie").split("QMXSession=")[1].split(";")[0]
        logon = tb.wait("logon")
        self.assertEqual((logon["user"], logon["password_ok"], logon["raw_body"]), ("a b", True, body))
        self.assertNotIn("pw", logon["body"])
        ctx = ssl.create_default_context(cafile=ca)
        for path, status, location in (("/step1", 302, "/step2"), ("/step2", 200, None)):
            with ctx.wrap_socket(connect(tb.port("gw")), server_hostname="localhost") as s:
                s.sendall(("GET %s HTTP/1.0\r\nCookie: QMXSession=%s\r\n\r\n" % (path, sid)).encode())
                head = recv_until(s, b"\x00" * 64).partition(b"\r\n\r\n")[0].decode()
            self.assertEqual((status_of(head), header_of(head, "Location")), (status, location))
        self.assertEqual(tb.wait("redirect", path="/step1")["session"], sid)
        final = tb.wait("page", path="/step2")
        self.assertEqual((final["session"], final["known"]), (sid, True))
        self.assertIn(final["new_session"], tb.call("status")["sessions"])

    def test_logon_redirects_to_the_second_listener_and_back(self):
        tb = self.start()
        tb.call("config", section="gateway",
                set={"logon": {"status": 302, "location": "https://127.0.0.2:{port:gw2}/"}})
        ca = tb.pki("root")
        head = post_logon(tb.port("gw"), "username=a%20b&password=pw", ca=ca)
        self.assertEqual(header_of(head, "Location"), "https://127.0.0.2:%d/" % tb.port("gw2"))
        head = post_logon(tb.port("gw2"), "username=a%20b&password=pw", host="127.0.0.2", ca=ca)
        self.assertEqual(status_of(head), 200)
        self.assertIn("QMXSession=", header_of(head, "Set-Cookie"))
        self.assertEqual(tb.wait("logon", listener="gw2")["password_ok"], True)
        # Two gateways that send the logon to each other.
        tb.call("config", section="gw2",
                set={"logon": {"status": 302, "location": "https://127.0.0.1:{port:gw}/"}})
        for _ in range(3):
            for name, host, other in (("gw", "127.0.0.1", "127.0.0.2:%d" % tb.port("gw2")),
                                      ("gw2", "127.0.0.2", "127.0.0.1:%d" % tb.port("gw"))):
                head = post_logon(tb.port(name), "username=a%20b&password=pw", host=host, ca=ca)
                self.assertEqual(header_of(head, "Location"), "https://%s/" % other)
        self.assertEqual(len(tb.records("logon", listener="gw2")), 4)


class SessionQuestionsTest(TestbedCase):
    config = {"listeners": [{"name": "gw", "role": "gateway"}],
              "gateway": {"sessions": [SESSION]}}

    def test_resource_list_for_a_known_session_and_refusal_of_others(self):
        tb = self.start(gateway={"sessions": [SESSION], "favorites": {"items": [
            {"name": "Net one", "params": "resourcename=/Common/na1"}, {"name": "no params"},
            {"name": "third", "params": "resourcename=/Common/na3"}]}})
        request = ("GET /qnook/vpn/index.php3?outform=xml&client_version=2.0 HTTP/1.0\r\nContent-Length: 0\r\n"
                   "Host: 127.0.0.1\r\nCookie: QMXSession=%s\r\nConnection: closed\r\n\r\n" % SESSION)
        head, body = exchange(tb.port("gw"), request)
        self.assertEqual(status_of(head), 200)
        favs = ET.fromstring(body).findall("favorite")
        self.assertEqual([(f.findtext("name"), f.findtext("params")) for f in favs],
                         [("Net one", "resourcename=/Common/na1"), ("no params", None),
                          ("third", "resourcename=/Common/na3")])
        self.assertEqual(tb.wait("http_request", path="/qnook/vpn/index.php3")["raw"], request)
        self.assertTrue(tb.wait("favorites_request")["known"])
        cases = [("empty session id", "QMXSession=", {}, 302, "/my.logon.php3"),
                 ("configured status", "QMXSession=other", {"unknown_session_status": 403}, 403, None)]
        for name, cookie, cfg, status, location in cases:
            with self.subTest(name):
                if cfg:
                    tb.call("config", section="gateway", set={"favorites": cfg})
                head, _ = get(tb.port("gw"), "/qnook/vpn/index.php3?outform=xml", [("Cookie", cookie)])
                self.assertEqual((status_of(head), header_of(head, "Location")), (status, location))
        tb.call("config", section="gateway", set={"favorites": {"raw": "not xml <"}})
        _, body = get(tb.port("gw"), "/qnook/vpn/index.php3", [("Cookie", "QMXSession=" + SESSION)])
        self.assertEqual(body, b"not xml <")

    def test_connection_parameters_per_query_text(self):
        tb = self.start(gateway={"sessions": [SESSION], "connect_params": {"answers": {
            "resourcename=/Common/na1": {"object": [["GzipDeflate", "YES"], ["hdlc_framing0", "no"]]},
            "resourcename=/Common/raw": {"raw": "<favorite><object><a>1</a></object></favorite>"},
            "resourcename=/Common/moved": {"status": 302, "location": "/my.logon.php3"}}}})
        cookie = [("Cookie", "QMXSession=" + SESSION)]
        suffix = "&outform=xml&client_version=2.0"
        _, body = get(tb.port("gw"), "/qnook/vpn/connect.php3?resourcename=/Common/na1" + suffix, cookie)
        obj = ET.fromstring(body).find("object")
        self.assertEqual([(e.tag, e.text) for e in obj], [("GzipDeflate", "YES"), ("hdlc_framing0", "no")])
        self.assertEqual(tb.wait("connect_params")["selector"], "resourcename=/Common/na1")
        _, body = get(tb.port("gw"), "/qnook/vpn/connect.php3?resourcename=/Common/raw" + suffix, cookie)
        self.assertEqual(body, b"<favorite><object><a>1</a></object></favorite>")
        head, _ = get(tb.port("gw"), "/qnook/vpn/connect.php3?resourcename=/Common/moved" + suffix, cookie)
        self.assertEqual(status_of(head), 302)
        _, body = get(tb.port("gw"), "/qnook/vpn/connect.php3?unknown=1" + suffix, cookie)
        self.assertEqual(len(ET.fromstring(body).find("object")), 0)
        self.assertFalse(tb.wait("connect_params", selector="unknown=1")["found"])
        head, _ = get(tb.port("gw"), "/qnook/vpn/connect.php3?x=1" + suffix, [("Cookie", "QMXSession=zz")])
        self.assertEqual(status_of(head), 302)

    def test_ipv6_address_question_answers_the_header_alone(self):
        tb = self.start(gateway={"sessions": [SESSION], "myvpn_ipv6": {"header": " 2001:db8::5 "}})
        target = "/myvpn?sess=%s&ipv4=yes&ipv6=yes&Z=z-value" % SESSION
        head, body = get(tb.port("gw"), target, [("Cookie", "QMXSession=" + SESSION)])
        self.assertEqual(status_of(head), 200)
        self.assertIn("\r\nX-VPN-client-IPv6:  2001:db8::5 \r\n", head + "\r\n")
        self.assertIsNone(header_of(head, "X-VPN-client-IP"))
        self.assertEqual(body, b"")
        asked = tb.wait("myvpn_ipv6")
        self.assertEqual((asked["z"], asked["known"]), ("z-value", True))
        tb.call("config", section="gateway", set={"myvpn_ipv6": {"header": None}})
        head, _ = get(tb.port("gw"), target)
        self.assertEqual((status_of(head), header_of(head, "X-VPN-client-IPv6")), (200, None))
        head, _ = get(tb.port("gw"), "/myvpn?sess=nobody&ipv4=yes&ipv6=yes&Z=1")
        self.assertEqual(status_of(head), 504)
        self.assertEqual(tb.records("tunnel_open"), [])


class PreconfigItemsTest(TestbedCase):
    config = {"listeners": [{"name": "tls", "role": "gateway", "tls": {}}]}

    def fetch(self, tb):
        ctx = ssl.create_default_context(cafile=tb.pki("root"))
        with ctx.wrap_socket(connect(tb.port("tls")), server_hostname="localhost") as s:
            s.sendall(b"GET /pre/config.php?version=2.0 HTTP/1.0\r\n\r\n")
            return recv_until(s, b"\x00" * 64).partition(b"\r\n\r\n")[2].decode()

    def test_items_absent_or_any_text(self):
        tb = self.start()
        body = self.fetch(tb)
        for element in ("ServerIPCheckEnabled", "IP_ServerIP", "LocalNetCheckEnabled", "Lan_LocalSubnetRange"):
            self.assertNotIn(element, body)
        tb.call("config", section="gateway", set={"preconfig": {
            "server_ip_check": "True", "server_ips": ["192.0.2.10", "2001:DB8::1"],
            "local_net_check": "false", "local_subnets": ["203.0.113.0/24", "10.1.0.0/abc", ""]}})
        root = ET.fromstring(self.fetch(tb))
        self.assertEqual([(e.tag, e.text) for e in root], [
            ("HEADER_COOKIE", "yes"), ("ServerIPCheckEnabled", "True"), ("IP_ServerIP", "192.0.2.10"),
            ("IP_ServerIP", "2001:DB8::1"), ("LocalNetCheckEnabled", "false"),
            ("Lan_LocalSubnetRange", "203.0.113.0/24"), ("Lan_LocalSubnetRange", "10.1.0.0/abc"),
            ("Lan_LocalSubnetRange", None)])
        self.assertTrue(tb.wait("preconfig")["tls"])
        tb.call("config", section="gateway", set={"preconfig": {"raw": ""}})
        self.assertEqual(self.fetch(tb), "")


class SilentListenerTest(TestbedCase):
    config = {"listeners": [{"name": "mute", "role": "silent"},
                            {"name": "stall", "role": "silent",
                             "config": {"head": "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"}}],
              "timeouts": {"idle": 30}}

    def test_never_answers_or_stalls_after_the_head(self):
        tb = self.start()
        with connect(tb.port("mute"), timeout=0.5) as s:
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            with self.assertRaises(socket.timeout):
                s.recv(10)
        self.assertEqual(tb.wait("silent_done", listener="mute")["received"], 18)
        with connect(tb.port("stall"), timeout=0.5) as s:
            s.sendall(b"GET /pre/config.php HTTP/1.1\r\n\r\n")
            self.assertTrue(recv_until(s, b"\r\n\r\nab").endswith(b"Content-Length: 100\r\n\r\nab"))
            started = time.monotonic()
            with self.assertRaises(socket.timeout):
                s.recv(10)
            self.assertGreaterEqual(time.monotonic() - started, 0.4)
        self.assertEqual(tb.wait("silent_request")["target"], "/pre/config.php")

"""The gateway's PPP peer in network namespaces: a scripted client negotiates with it, pings a
host behind the testbed's TUN device from a namespace of its own, and the devices go with the
session. Needs root and /dev/net/tun; skipped with the reason elsewhere (a failure under CI)."""
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

from tests import netns
from tests.harness import Testbed, recv_until
from tests.ppp_client import Client, open_tun

CTEST_LABELS = ("testbed", "netns")
HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = "ppp-session"
ALLOW = ["10.77.0.0/24", "10.99.1.0/24", "fd00:77::/64", "fd00:99::/64"]


def config(ipv6=True, idle=10, **ppp):
    settings = {"restart": 0.3, "dns": ["10.77.0.53", "10.77.0.54"], "ipv6": ipv6}
    settings.update(ppp)
    return {"allow": ALLOW, "timeouts": {"idle": idle},
            "gateway": {"sessions": [SESSION], "myvpn": {"mode": "ppp"}, "ppp": settings,
                        "tunnel": {"client_ipv6": "fd00:77::2", "server_ipv6": "fd00:77::1"}},
            "listeners": [{"name": "gateway", "role": "gateway", "tls": {}}]}


class PppNetnsTest(unittest.TestCase):
    def setUp(self):
        netns.require(self)
        self.gw = netns.namespace(self, "g")

    def start_testbed(self, cfg, ns=None):
        tb = Testbed(cfg, netns=ns or self.gw)
        self.addCleanup(tb.close)
        return tb

    def far_host(self):
        """A host behind the gateway's namespace on a veth pair; forwarding on in the gateway's."""
        far = netns.namespace(self, "f")
        netns.ip("-n", self.gw, "link", "add", "vgw", "type", "veth", "peer", "name", "vfar", "netns", far)
        for ns, dev, v4, v6 in ((self.gw, "vgw", "10.99.1.1/24", "fd00:99::1/64"),
                                (far, "vfar", "10.99.1.2/24", "fd00:99::2/64")):
            netns.ip("-n", ns, "addr", "add", v4, "dev", dev)
            netns.ip("-n", ns, "addr", "add", v6, "dev", dev, "nodad")
            netns.ip("-n", ns, "link", "set", dev, "up")
        netns.ip("-n", far, "route", "add", "default", "via", "10.99.1.1")
        netns.ip("-n", far, "-6", "route", "add", "default", "via", "fd00:99::1")
        netns.run(self.gw, "sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        return far

    def connect(self, tb, framing, ns=None):
        """The tunnel-open request over TLS from inside the gateway's namespace; the client after
        the 200 answer."""
        port = tb.port("gateway")
        raw = netns.inside(ns or self.gw, lambda: socket.create_connection(("127.0.0.1", port), 5))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(raw)
        self.addCleanup(sock.close)
        sock.settimeout(10)
        sock.sendall(("GET /myvpn?ipv4=yes&ipv6=yes&hdlc_framing=%s&sess=%s HTTP/1.0\r\n\r\n"
                      % ("yes" if framing == "hdlc" else "no", SESSION)).encode())
        data = recv_until(sock, b"\r\n\r\n")
        head, _, rest = data.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        client = Client(sock, framing, ipv6=True)
        client.buf = rest
        return client

    def tbppp_links(self):
        return [line for line in netns.links(self.gw).splitlines() if "tbppp" in line]

    def conversation(self, framing, ipv6):
        far = self.far_host()
        cl = netns.namespace(self, "c")
        tb = self.start_testbed(config(ipv6=ipv6, script=[{"do": "echo", "interval": 0.2, "count": 2}]))
        client = self.connect(tb, framing)
        client.ipv6 = ipv6
        theirs = client.negotiate()
        self.assertEqual(client.address, "10.77.0.2")
        self.assertEqual(client.dns, {129: "10.77.0.53", 131: "10.77.0.54"})
        self.assertEqual([(o.type, o.data) for o in theirs[0x8021].options], [(3, "10.77.0.1")])
        tb.wait("ppp_phase", protocol="ipcp", phase="Network")
        [status] = tb.call("status")["ppp"]
        self.assertEqual((status["client_ip"], status["server_ip"], status["framing"]), ("10.77.0.2", "10.77.0.1", framing))
        self.assertTrue(status["tun"].startswith("tbppp"), status)
        self.assertIn(status["tun"], "\n".join(self.tbppp_links()))

        fd, dev = netns.inside(cl, open_tun)
        self.addCleanup(os.close, fd)
        netns.ip("-n", cl, "addr", "add", "10.77.0.2/32", "peer", "10.77.0.1/32", "dev", dev)
        netns.ip("-n", cl, "link", "set", dev, "up")
        for net in ("10.99.1.0/24", "10.98.0.0/24"):
            netns.ip("-n", cl, "route", "add", net, "dev", dev)
        if ipv6:
            netns.ip("-n", cl, "addr", "add", "fd00:77::2/128", "peer", "fd00:77::1/128", "dev", dev, "nodad")
            netns.ip("-n", cl, "-6", "route", "add", "fd00:99::/64", "dev", dev)
        stop = threading.Event()
        log = []
        pump = threading.Thread(target=client.pump, args=(fd, stop, log))
        pump.start()
        try:
            ping = netns.run(cl, "ping", "-c", "1", "-W", "3", "10.99.1.2")
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
            if ipv6:
                ping6 = netns.run(cl, "ping", "-6", "-c", "1", "-W", "3", "fd00:99::2")
                self.assertEqual(ping6.returncode, 0, ping6.stdout + ping6.stderr)
            outside = netns.run(cl, "ping", "-c", "1", "-W", "1", "10.98.0.1")
            self.assertNotEqual(outside.returncode, 0)
            drop = tb.wait("ppp_drop", reason="not allowed", dst="10.98.0.1")
            self.assertEqual(drop["dir"], "in")
            tb.wait("ppp_lcp", dir="in", code="Echo-Reply")
        finally:
            stop.set()
            pump.join()
        client.terminate()
        tb.wait("ppp_tun", open=False)
        self.assertEqual(self.tbppp_links(), [])
        forward = tb.wait("ppp_forward")
        self.assertGreaterEqual(forward["packets_in"], 2 if ipv6 else 1)
        self.assertGreaterEqual(forward["packets_out"], 2 if ipv6 else 1)
        return tb, far

    def test_hdlc_over_tls_with_ipv6_pings_through_the_link(self):
        self.conversation("hdlc", ipv6=True)

    def test_fast_framing_ipv4_only(self):
        tb, _ = self.conversation("fast", ipv6=False)
        self.assertEqual(tb.records("ppp_fast_second"), [])

    def test_scripted_faults(self):
        tb = self.start_testbed(config(ipv6=False, script=[
            {"do": "data"}, {"do": "reject", "protocol": "ipcp", "option": "dns1"}]))
        client = self.connect(tb, "hdlc")
        client.ipv6 = False
        client.negotiate()
        self.assertEqual(client.received[0][0], 0x0021, "data before IPCP is open comes first")
        self.assertEqual(client.dns, {131: "10.77.0.54"})
        tb.call("inject", actions=[{"do": "unknown_protocol"}, {"do": "corrupt_fcs"},
                                   {"do": "echo", "interval": 0.05, "count": 1}])
        protocol, info = client.read(5)
        self.assertEqual((protocol, info), (0x2A21, bytes.fromhex("0102030405")))
        with self.assertRaises(TimeoutError):
            client.read(1.0)                  # answers the Echo-Request on the way; nothing else comes
        echoes = [i for p, i in client.received if p == 0xC021 and i[0] == 9]
        self.assertEqual([i[1] for i in echoes], [echoes[0][1]])          # the corrupt one never arrived
        self.assertNotEqual(echoes[0][1], 0xEE)
        tb.wait("ppp_lcp", dir="in", code="Echo-Reply")
        tb.call("inject", actions=[{"do": "terminate"}])
        while (protocol, info[:1]) != (0xC021, b"\x05"):
            protocol, info = client.read(5)
        client.send(0xC021, bytes((6, info[1], 0, 4)))
        tb.wait("ppp_phase", phase="Dead", end="terminated")

    def test_drop_by_kind_closes_the_ppp_connection_and_its_device(self):
        tb = self.start_testbed(config())
        client = self.connect(tb, "hdlc")
        client.negotiate()
        tb.wait("ppp_tun", open=True)
        conn = tb.call("status")["ppp"][0]
        self.assertEqual(tb.call("drop", kind="lithweave")["dropped"], [])
        dropped = tb.call("drop", kind="ppp")["dropped"]
        self.assertEqual(len(dropped), 1, conn)
        client.sock.settimeout(5)
        try:
            while client.sock.recv(4096):
                pass                          # frames already on the way, then the end
        except socket.timeout:
            self.fail("the connection stayed open")
        except (ConnectionError, ssl.SSLError):
            pass
        tb.wait("ppp_tun", open=False)
        self.assertEqual(self.tbppp_links(), [])

    def test_silent_client_dropped_after_the_idle_time_out(self):
        tb = self.start_testbed(config(idle=1))
        self.connect(tb, "fast")
        start = time.monotonic()
        end = tb.wait("ppp_phase", phase="Dead", timeout=5, end="idle")
        self.assertLess(time.monotonic() - start, 4)
        self.assertEqual(end["protocol"], "lcp")
        self.assertEqual(self.tbppp_links(), [])

    def test_sigterm_ends_it_within_a_second_with_no_tun_left(self):
        tb = self.start_testbed(config())
        client = self.connect(tb, "hdlc")
        client.negotiate()
        tb.wait("ppp_tun", open=True)
        self.assertEqual(len(self.tbppp_links()), 1)
        start = time.monotonic()
        tb.proc.send_signal(signal.SIGTERM)
        tb.proc.wait(5)
        self.assertLess(time.monotonic() - start, 1.0)
        self.assertEqual(self.tbppp_links(), [])

    def test_forwarding_refused_in_the_hosts_namespace(self):
        tb = Testbed(config())
        self.addCleanup(tb.close)
        sock = socket.create_connection(("127.0.0.1", tb.port("gateway")), 5)
        self.addCleanup(sock.close)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        tls = ctx.wrap_socket(sock)
        tls.sendall(("GET /myvpn?hdlc_framing=no&sess=%s HTTP/1.0\r\n\r\n" % SESSION).encode())
        self.assertIn("host's network namespace", tb.wait("ppp_refused")["reason"])
        self.assertEqual(tls.recv(100), b"")


class CiGateTest(unittest.TestCase):
    def test_a_skipped_netns_test_fails_the_run_under_ci(self):
        netns.require(self)
        # In a mount namespace of its own, /dev/net/tun is hidden under an empty /dev/net.
        script = "mount -t tmpfs none /dev/net && exec %s -B tests/runner.py tests.test_ppp_netns" % sys.executable
        root = os.path.dirname(HERE)
        runs = {}
        for ci in ("true", ""):
            env = dict(os.environ, CI=ci)
            runs[ci] = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                      cwd=root, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(runs["true"].returncode, 1, runs["true"].stdout + runs["true"].stderr)
        self.assertIn("CI=true", runs["true"].stdout)
        self.assertIn("/dev/net/tun is missing", runs["true"].stdout)
        self.assertEqual(runs[""].returncode, 77, runs[""].stdout + runs[""].stderr)
        self.assertTrue(os.path.exists(netns.TUN_PATH))


if __name__ == "__main__":
    unittest.main()

"""The process: start-up refusals, the control socket, stop on SIGTERM, and its independence from
the product's sources."""
import ast
import os
import signal
import sys
import time
import unittest

from tests.harness import ROOT, Testbed, TestbedCase, connect


class StartTest(unittest.TestCase):
    def test_refused_configurations_say_why(self):
        cases = [
            ("unknown role", {"listeners": [{"name": "x", "role": "mailer"}]}, "unknown role"),
            ("address outside loopback", {"listeners": [{"name": "x", "role": "echo", "host": "192.0.2.1"}]},
             "neither loopback nor declared"),
            ("name instead of an address", {"listeners": [{"name": "x", "role": "echo", "host": "localhost"}]},
             "not numeric"),
            ("TLS without the PKI", {"pki": False, "listeners": [{"name": "x", "role": "gateway", "tls": {}}]},
             "PKI"),
            ("DTLS without the PKI", {"pki": False, "listeners": [{"name": "x", "role": "dtls"}]}, "PKI"),
            ("unknown TLS version", {"listeners": [{"name": "x", "role": "gateway", "tls": {"versions": ["2.0"]}}]},
             "version"),
        ]
        for name, config, error in cases:
            with self.subTest(name), self.assertRaisesRegex(RuntimeError, error):
                Testbed(config)

    def test_sigterm_ends_it_within_a_second_with_connections_open(self):
        tb = Testbed({"pki": False, "listeners": [{"name": "gw", "role": "gateway"}, {"name": "echo", "role": "echo"}],
                      "gateway": {"sessions": ["s"]}})
        try:
            silent = connect(tb.port("gw"))
            relay = connect(tb.port("gw"))
            relay.sendall(b"GET /tunnel?host=127.0.0.1&port=%d&sess=s HTTP/1.0\r\n\r\n" % tb.port("echo"))
            relay.recv(100)
            started = time.monotonic()
            tb.proc.send_signal(signal.SIGTERM)
            tb.proc.wait(5)
            self.assertLess(time.monotonic() - started, 1.0)
            self.assertEqual(tb.proc.returncode, 0)
            self.assertFalse(os.path.exists(tb.ready["control"]))
            silent.close()
            relay.close()
        finally:
            tb.close()


class ControlTest(TestbedCase):
    config = {"pki": False, "listeners": [{"name": "gw", "role": "gateway"}, {"name": "echo", "role": "echo"}],
              "allow": ["198.51.100.0/24"], "timeouts": {"connect": 0.5}}

    def test_commands_and_their_errors(self):
        tb = self.start()
        with self.assertRaisesRegex(RuntimeError, "unknown command"):
            tb.call("fly")
        with self.assertRaisesRegex(RuntimeError, "no accept record"):
            tb.call("wait", kind="accept", timeout=0.2)
        added = tb.call("listen", name="sink6", role="sink", host="::1")
        self.assertGreater(added["port"], 0)
        with connect(added["port"], host="::1") as s:
            s.sendall(b"abc")
        self.assertEqual(tb.wait("sink_done")["bytes"], 3)
        sid = tb.call("session_add")["sid"]
        self.assertIn(sid, tb.call("status")["sessions"])
        held = connect(tb.port("echo"))
        conn = tb.wait("accept", listener="echo")["conn"]
        self.assertEqual(tb.call("drop", conn=conn)["dropped"], [conn])
        held.settimeout(5)
        self.assertEqual(held.recv(10), b"")
        held.close()

    def test_declared_networks_pass_the_policy(self):
        tb = self.start(gateway={"sessions": ["s"]})
        for host, passes in (("198.51.100.7", True), ("203.0.113.7", False)):
            with self.subTest(host), connect(tb.port("gw")) as s:
                s.sendall(b"GET /tunnel?host=%s&port=9&sess=s HTTP/1.0\r\n\r\n" % host.encode())
                s.recv(100)
                target = tb.wait("relay_target", host=host)
                self.assertEqual("neither loopback nor declared" not in target.get("error", ""), passes)


class IndependenceTest(unittest.TestCase):
    """Nothing under the testbed's folder imports or names the product's code."""

    THIRD_PARTY = {"OpenSSL", "cryptography", "lzo", "pyftpdlib", "scapy"}
    # Pieces of paths into the product's tree, written apart so that this file does not hold them.
    FORBIDDEN = ["s" + "rc/", ".c" + "pp", ".h" + "pp", "build-" + "asan", "bu" + "ild/src", "../"]

    def files(self):
        for folder, _dirs, names in os.walk(ROOT):
            if "__pycache__" in folder:
                continue
            for name in names:
                yield os.path.join(folder, name)

    def test_imports_are_the_standard_library_the_named_packages_or_the_testbed(self):
        own = {"tests", "tbed"}
        allowed = set(sys.stdlib_module_names) | self.THIRD_PARTY | own
        for path in self.files():
            if not path.endswith(".py"):
                continue
            with open(path) as f:
                tree = ast.parse(f.read(), path)
            for node in ast.walk(tree):
                names = []
                if isinstance(node, ast.Import):
                    names = [a.name for a in node.names]
                elif isinstance(node, ast.ImportFrom) and node.level == 0:
                    names = [node.module]
                elif isinstance(node, ast.Call) and getattr(node.func, "id", "") == "__import__":
                    names = [getattr(node.args[0], "value", "?")]
                for name in names:
                    self.assertIn(name.split(".")[0], allowed, "%s imports %s" % (path, name))

    def test_no_file_names_a_path_into_the_product(self):
        me = os.path.abspath(__file__)
        for path in self.files():
            if os.path.abspath(path) == me or not path.endswith((".py", ".json", ".md", ".txt", ".sh")):
                continue
            with open(path, errors="replace") as f:
                text = f.read()
            for piece in self.FORBIDDEN:
                self.assertNotIn(piece, text, "%s names %r" % (path, piece))


if __name__ == "__main__":
    unittest.main()

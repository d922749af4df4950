"""Starts the testbed as its own process for one test and talks to its control socket."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TESTBED = os.path.join(ROOT, "gateway.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


class Testbed:
    def __init__(self, config, ready_timeout=15.0, netns=None):
        self.dir = tempfile.mkdtemp(prefix="testbed-%d-" % os.getpid())
        prefix = ["ip", "netns", "exec", netns] if netns else []
        with open(os.path.join(self.dir, "stderr.log"), "wb") as err:
            self.proc = subprocess.Popen(
                prefix + [PYTHON, "-B", TESTBED, "--dir", self.dir, "--config-json", json.dumps(config)],
                stdout=subprocess.PIPE, stderr=err)
        line = self._read_line(ready_timeout)
        try:
            self.ready = json.loads(line)
        except ValueError:
            self.close()
            raise RuntimeError("testbed printed %r; stderr: %s" % (line, self.stderr()))
        if not self.ready.get("ready"):
            self.close()
            raise RuntimeError("testbed did not start: %s" % self.ready.get("error"))
        self._sock = socket.socket(socket.AF_UNIX)
        self._sock.settimeout(30)
        self._sock.connect(self.ready["control"])
        self._file = self._sock.makefile("rwb")
        self._next_id = 0

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        buf = b""
        fd = self.proc.stdout.fileno()
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                self.close()
                raise RuntimeError("testbed not ready within %.0f s; stderr: %s" % (timeout, self.stderr()))
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                buf += chunk
        return buf.decode(errors="replace").strip()

    def stderr(self):
        try:
            with open(os.path.join(self.dir, "stderr.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""

    def port(self, name):
        return self.ready["listeners"][name]["port"]

    def pki(self, name, what="cert"):
        return self.ready["pki"][name][what]

    def call(self, cmd, **args):
        self._next_id += 1
        args.update(cmd=cmd, id=self._next_id)
        self._file.write(json.dumps(args).encode() + b"\n")
        self._file.flush()
        reply = json.loads(self._file.readline())
        if not reply.get("ok"):
            raise RuntimeError("%s failed: %s" % (cmd, reply.get("error")))
        return reply

    def records(self, kind=None, **match):
        return self.call("records", kind=kind, match=match)["records"]

    def wait(self, kind, timeout=5.0, since=0, **match):
        return self.call("wait", kind=kind, match=match, timeout=timeout, since=since)["record"]

    def close(self):
        if getattr(self, "_sock", None):
            self._sock.close()
            self._sock = None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class TestbedCase(unittest.TestCase):
    """One testbed per test, stopped (and killed if it must be) when the test ends."""

    config = {}

    def start(self, config=None, **extra):
        cfg = dict(self.config if config is None else config)
        cfg.update(extra)
        tb = Testbed(cfg)
        self.addCleanup(tb.close)
        return tb


def connect(port, host="127.0.0.1", timeout=5.0):
    s = socket.create_connection((host, port), timeout=timeout)
    return s


def recv_until(sock, marker, limit=1 << 20):
    buf = b""
    while marker not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buf += chunk
        if len(buf) > limit:
            break
    return buf


def recv_exactly(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError("%d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf

"""Network namespaces and TUN devices for the tests that forward packets: made with unique
names, removed at the end of the test even when it fails. Without root or "/dev/net/tun" the
tests skip with the reason (a failure under CI=true, see runner.py)."""
import ctypes
import itertools
import os
import shutil
import subprocess
import threading
import unittest

TUN_PATH = "/dev/net/tun"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_names = itertools.count()


def missing():
    """Why this machine cannot run the namespace tests, or None."""
    if os.geteuid() != 0:
        return "network namespaces and TUN devices need root"
    if not os.path.exists(TUN_PATH):
        return "%s is missing (./dev setup makes it when the kernel has TUN)" % TUN_PATH
    if not shutil.which("ip"):
        return "the ip command is missing (iproute2)"
    return None


def require(case):
    reason = missing()
    if reason:
        raise unittest.SkipTest(reason)


def ip(*args, check=True):
    done = subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=10)
    if check and done.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))
    return done.stdout


def namespace(case, tag):
    """A fresh namespace with loopback up, deleted when the test ends."""
    name = "tb%s%d_%d" % (tag, os.getpid(), next(_names))
    ip("netns", "add", name)
    case.addCleanup(ip, "netns", "del", name, check=False)
    ip("-n", name, "link", "set", "lo", "up")
    return name


def run(ns, *command, timeout=20):
    return subprocess.run(["ip", "netns", "exec", ns] + list(command), capture_output=True, text=True,
                          timeout=timeout)


def inside(ns, fn):
    """fn() called on a thread that joined the namespace: sockets and TUN devices it makes
    belong there; the test's own threads stay where they are."""
    result = {}

    def target():
        try:
            fd = os.open("/run/netns/" + ns, os.O_RDONLY | os.O_CLOEXEC)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns into %s" % ns)
            finally:
                os.close(fd)
            result["value"] = fn()
        except BaseException as e:      # handed to the caller's thread
            result["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def links(ns):
    return ip("-n", ns, "-o", "link", "show")

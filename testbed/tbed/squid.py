"""A real proxy beside the scripted one: the distribution's Squid, started in the test's folder
on a loopback port, with Basic accounts (basic_ncsa_auth) and NTLM (the testbed's own helper,
squid_ntlm_helper.py, which checks the NTLMv2 answer against the password)."""
import asyncio
import json
import os
import sys
import pwd
import socket
import subprocess

HELPERS = "/usr/lib/squid"
SQUID = "/usr/sbin/squid"


def available():
    return os.path.exists(SQUID) and os.path.exists(os.path.join(HELPERS, "basic_ncsa_auth"))


def _free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _htpasswd_line(user, password):
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password.encode(),
                            capture_output=True, check=True, timeout=10).stdout.decode().strip()
    return "%s:%s\n" % (user, hashed)


class Squid:
    def __init__(self, listener, folder, top):
        self.listener = listener
        self.folder = folder
        self.top = top
        self.proc = None
        self.port = None

    async def start(self, timeout):
        if not available():
            raise RuntimeError("squid is not installed (./dev setup installs it)")
        cfg = self.listener.config
        os.makedirs(self.folder, exist_ok=True)
        as_root = os.geteuid() == 0
        if as_root:
            # Squid and its helpers run as the proxy account, which must reach these files;
            # the testbed's own folders are opened for traversal only, nothing above them.
            proxy = pwd.getpwnam("proxy")
            path = os.path.dirname(self.folder)
            while path.startswith(self.top):
                os.chmod(path, (os.stat(path).st_mode & 0o7777) | 0o111)
                if path == self.top:
                    break
                path = os.path.dirname(path)
            os.chmod(self.folder, 0o755)
        users = cfg.get("users") or {}
        htpasswd = os.path.join(self.folder, "passwd")
        with open(htpasswd, "w") as f:
            for user, password in users.items():
                f.write(_htpasswd_line(user, password))
        schemes = cfg.get("auth", [])
        self.port = cfg.get("port") or _free_port(self.listener.host)
        host = self.listener.host
        lines = [
            "http_port %s:%d" % ("[%s]" % host if ":" in host else host, self.port),
            "pid_filename %s" % os.path.join(self.folder, "squid.pid"),
            "cache_log %s" % os.path.join(self.folder, "cache.log"),
            "access_log stdio:%s" % os.path.join(self.folder, "access.log"),
            "coredump_dir %s" % self.folder,
            "cache deny all",
            "cache_mem 8 MB",
            "shutdown_lifetime 0 seconds",
            "visible_hostname testbed-squid",
            "acl local src 127.0.0.0/8 ::1",
            "acl CONNECT method CONNECT",
        ]
        if "ntlm" in schemes:
            accounts = os.path.join(self.folder, "ntlm_users.json")
            with open(accounts, "w") as f:
                json.dump(users, f)
            helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "squid_ntlm_helper.py")
            lines += ["auth_param ntlm program %s %s %s" % (sys.executable, helper, accounts),
                      "auth_param ntlm children 2"]
        if "basic" in schemes:
            lines += ["auth_param basic program %s/basic_ncsa_auth %s" % (HELPERS, htpasswd),
                      "auth_param basic children 2",
                      "auth_param basic realm %s" % cfg.get("realm", "testbed")]
        if schemes:
            lines += ["acl authed proxy_auth REQUIRED", "http_access allow local authed"]
        else:
            lines += ["http_access allow local"]
        lines += ["http_access deny all"]
        if as_root:
            lines += ["cache_effective_user proxy"]
        conf = os.path.join(self.folder, "squid.conf")
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        for name in ("cache.log", "access.log", "passwd", "squid.conf", "ntlm_users.json"):
            path = os.path.join(self.folder, name)
            if not os.path.exists(path):
                open(path, "a").close()
            if as_root:
                os.chown(path, proxy.pw_uid, proxy.pw_gid)
        if as_root:
            os.chown(self.folder, proxy.pw_uid, proxy.pw_gid)
        self.proc = await asyncio.create_subprocess_exec(
            SQUID, "-N", "-f", conf, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.folder, "stderr.log"), "wb"))
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            if self.proc.returncode is not None:
                break
            try:
                _r, w = await asyncio.wait_for(asyncio.open_connection(host, self.port), 1.0)
                w.close()
                return self.port
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.05)
        log = self.log_tail()
        await self.stop()
        raise RuntimeError("squid did not start: %s" % log)

    def log_tail(self):
        out = []
        for name in ("stderr.log", "cache.log"):
            try:
                with open(os.path.join(self.folder, name), errors="replace") as f:
                    out.append(f.read()[-1500:])
            except OSError:
                pass
        return " | ".join(out)

    async def stop(self):
        if self.proc is None or self.proc.returncode is not None:
            return
        self.proc.terminate()
        try:
            await asyncio.wait_for(self.proc.wait(), 0.5)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()


"""The testbed process: listeners by role, connections, records and the JSON-lines control
socket."""
import asyncio
import copy
import json
import os

from . import ftp, gateway_http, lithweave_peer, proxy, services
from .pki import Pki
from .records import Policy, Recorder, merge
from .squid import Squid
from .streams import DtlsServer, StreamClosed, TcpStream, TlsStream, make_context

TIMEOUTS = {"handshake": 10.0, "request": 10.0, "idle": 30.0, "connect": 5.0}
ROLES = ("gateway", "dtls", "proxy", "echo", "sink", "source", "ftp", "ftp_script", "squid",
         "lithweave", "silent")
CONTROL_LINE_LIMIT = 1 << 20
MAX_CONNECTIONS = 512


class Listener:
    def __init__(self, spec):
        self.name = spec["name"]
        self.role = spec["role"]
        if self.role not in ROLES:
            raise ValueError("unknown role %r (roles: %s)" % (self.role, ", ".join(ROLES)))
        self.host = spec.get("host", "127.0.0.1")
        self.requested_port = int(spec.get("port", 0))
        self.tls = spec.get("tls")
        if self.tls is True:
            self.tls = {}
        self.config = copy.deepcopy(spec.get("config", {}))
        self.port = None
        self.server = None
        self.state = {}
        self.counter = 0

    def info(self):
        return {"role": self.role, "host": self.host, "port": self.port,
                "tls": self.tls is not None and self.tls is not False}


class Conn:
    def __init__(self, tb, cid, listener, peer):
        self.tb = tb
        self.id = cid
        self.listener = listener
        self.peer = peer
        self.extra = {}
        self.stream = None
        self.task = None

    def record(self, kind, **fields):
        return self.tb.recorder.add(kind, listener=self.listener.name, conn=self.id, **fields)


class Testbed:
    def __init__(self, folder, config):
        self.folder = os.path.abspath(folder)
        self.config = config
        self.recorder = Recorder()
        self.policy = Policy(config.get("allow", []))
        self.timeouts = dict(TIMEOUTS)
        self.timeouts.update(config.get("timeouts", {}))
        self.sections = {"gateway": merge(copy.deepcopy(gateway_http.DEFAULTS), config.get("gateway", {}))}
        self.sessions = {sid: {"user": None} for sid in self.sections["gateway"].get("sessions", [])}
        self.listeners = {}
        self.conns = {}
        self.next_conn = 0
        self.pki = None
        self.control_path = os.path.join(self.folder, "control.sock")
        self.control_server = None
        self.stopped = asyncio.Event()
        self.tasks = set()

    # ------------------------------------------------------------ settings

    def section(self, name):
        if name in self.sections:
            return self.sections[name]
        if name in self.listeners:
            return self.listeners[name].config
        raise KeyError("no section or listener %r" % name)

    def timeout(self, name):
        return float(self.timeouts[name])

    # ------------------------------------------------------------ start and stop

    async def start(self):
        os.makedirs(self.folder, exist_ok=True)
        pki_cfg = self.config.get("pki", {})
        if pki_cfg is not False:
            self.pki = Pki(os.path.join(self.folder, "pki"), pki_cfg.get("key_type", "ec"),
                           pki_cfg.get("server_names", ["localhost"]),
                           pki_cfg.get("server_ips", ["127.0.0.1", "127.0.0.2", "::1"])).build()
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        self.control_server = await asyncio.start_unix_server(
            self._control_client, self.control_path, limit=CONTROL_LINE_LIMIT)
        os.chmod(self.control_path, 0o600)
        specs = self.config.get("listeners")
        if specs is None:
            specs = [{"name": "gateway", "role": "gateway", "tls": {}},
                     {"name": "echo", "role": "echo"}]
        for spec in specs:
            await self.add_listener(spec)
        return self.ready_info()

    def ready_info(self):
        return {"ready": True, "pid": os.getpid(), "dir": self.folder, "control": self.control_path,
                "listeners": {n: l.info() for n, l in self.listeners.items()},
                "pki": self.pki.paths() if self.pki else {}}

    async def stop(self):
        if self.control_server:
            self.control_server.close()
        for listener in list(self.listeners.values()):
            await self._close_listener(listener)
        for conn in list(self.conns.values()):
            if conn.stream:
                conn.stream.close()
            if conn.task:
                conn.task.cancel()
        pending = [c.task for c in self.conns.values() if c.task] + list(self.tasks)
        if pending:
            await asyncio.wait(pending, timeout=0.5)
        try:
            os.unlink(self.control_path)
        except OSError:
            pass

    # ------------------------------------------------------------ listeners

    async def add_listener(self, spec):
        listener = Listener(spec)
        if listener.name in self.listeners:
            raise ValueError("listener %r exists" % listener.name)
        self.policy.check_bind(listener.host)
        secured = listener.role == "dtls" or listener.tls not in (None, False)
        if secured and self.pki is None:
            raise ValueError("TLS and DTLS need the test PKI")
        if listener.role == "dtls":
            ctx = make_context(listener.tls or {}, self.pki, datagram=True)
            loop = asyncio.get_running_loop()
            dtls = listener.tls or {}

            def on_event(kind, **fields):
                self.recorder.add(kind, listener=listener.name, **fields)

            transport, protocol = await loop.create_datagram_endpoint(
                lambda: DtlsServer(ctx, lambda peer: self._dtls_stream(listener, peer),
                                   mtu=int(dtls.get("mtu", 1400)), cookie=dtls.get("cookie", True),
                                   idle=self.timeout("idle"), on_event=on_event,
                                   drop_in=dtls.get("drop_in", ()), drop_out=dtls.get("drop_out", ())),
                local_addr=(listener.host, listener.requested_port))
            listener.server = protocol
            listener.port = transport.get_extra_info("sockname")[1]
        elif listener.role == "ftp":
            listener.server = ftp.RealFtp(self, listener, os.path.join(self.folder, "ftp-" + listener.name))
            listener.port = listener.server.port
        elif listener.role == "squid":
            squid = Squid(listener, os.path.join(self.folder, "squid-" + listener.name), self.folder)
            listener.port = await squid.start(15.0)
            listener.server = squid
        else:
            ctx = None
            if listener.tls is not None and listener.tls is not False:
                ctx = make_context(listener.tls, self.pki)
            listener.server = await asyncio.start_server(
                lambda r, w: self._accept(listener, ctx, r, w),
                listener.host, listener.requested_port, limit=1 << 20)
            listener.port = listener.server.sockets[0].getsockname()[1]
        self.listeners[listener.name] = listener
        self.recorder.add("listen", listener=listener.name, **listener.info())
        return listener.info()

    async def _close_listener(self, listener):
        server = listener.server
        listener.server = None
        if server is None:
            return
        if isinstance(server, Squid):
            await server.stop()
        else:
            server.close()

    def _new_conn(self, listener, peer):
        self.next_conn += 1
        conn = Conn(self, self.next_conn, listener, peer)
        self.conns[conn.id] = conn
        if len(self.conns) > MAX_CONNECTIONS:
            raise OverflowError("more than %d connections" % MAX_CONNECTIONS)
        return conn

    async def _accept(self, listener, ctx, reader, writer):
        stream = TcpStream(reader, writer)
        try:
            conn = self._new_conn(listener, stream.peer)
        except OverflowError as e:
            self.recorder.add("refused", listener=listener.name, error=str(e))
            stream.close()
            return
        conn.task = asyncio.current_task()
        conn.stream = stream
        peer = list(stream.peer[:2]) if stream.peer else None
        conn.record("accept", peer=peer)
        try:
            if ctx is not None:
                tls = TlsStream(stream, ctx)
                conn.stream = tls
                try:
                    facts = await tls.handshake(self.timeout("handshake"),
                                                bytes.fromhex(listener.tls.get("greeting_hex", "")))
                except asyncio.TimeoutError:
                    conn.record("tls_failed", error="handshake timed out")
                    return
                except Exception as e:   # the crypto library's errors carry no common base
                    conn.record("tls_failed", error=str(e) or type(e).__name__)
                    return
                conn.record("tls", **facts)
            await self._serve(conn, conn.stream)
        except asyncio.CancelledError:
            raise
        except (OSError, StreamClosed) as e:
            conn.record("closed", error=str(e))
        except Exception as e:
            conn.record("handler_error", error="%s: %s" % (type(e).__name__, e))
        finally:
            s = conn.stream
            conn.record("close", bytes_in=s.bytes_in, bytes_out=s.bytes_out)
            s.close()
            self.conns.pop(conn.id, None)

    def _dtls_stream(self, listener, peer):
        conn = self._new_conn(listener, peer.peer)
        conn.stream = peer
        conn.record("accept", peer=list(peer.peer[:2]))
        conn.record("dtls", **peer.facts)

        async def run():
            try:
                await gateway_http.serve(self, conn, peer)
            except Exception as e:
                conn.record("handler_error", error="%s: %s" % (type(e).__name__, e))
            finally:
                conn.record("close", bytes_in=peer.bytes_in, bytes_out=peer.bytes_out, **peer.stats())
                peer.close()
                self.conns.pop(conn.id, None)

        conn.task = asyncio.ensure_future(run())

    async def _serve(self, conn, stream):
        listener = conn.listener
        role = listener.role
        if role == "gateway":
            await gateway_http.serve(self, conn, stream)
        elif role == "proxy":
            await proxy.serve(self, conn, stream, listener)
        elif role == "echo":
            await services.serve_echo(self, conn, stream, listener.config)
        elif role == "sink":
            await services.serve_sink(self, conn, stream, listener.config)
        elif role == "source":
            await services.serve_source(self, conn, stream, listener.config)
        elif role == "ftp_script":
            await ftp.serve_script(self, conn, stream, listener)
        elif role == "lithweave":
            await lithweave_peer.serve(self, conn, stream, listener.config)
        elif role == "silent":
            await gateway_http.serve_silent(self, conn, stream, listener.config)

    # ------------------------------------------------------------ control socket

    async def _control_client(self, reader, writer):
        try:
            while True:
                try:
                    line = await reader.readline()
                except ValueError:
                    writer.write(b'{"ok": false, "error": "line too long"}\n')
                    return
                if not line:
                    return
                request = {}
                try:
                    request = json.loads(line)
                    if not isinstance(request, dict):
                        request = {}
                        raise ValueError("a command is a JSON object")
                    reply = await self.command(request)
                    reply["ok"] = True
                except Exception as e:   # every failure goes back to the caller as text
                    reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                if "id" in request:
                    reply["id"] = request["id"]
                writer.write(json.dumps(reply).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def command(self, req):
        cmd = req.get("cmd")
        if cmd == "ping":
            return {"pong": True}
        if cmd == "status":
            info = self.ready_info()
            info["sessions"] = sorted(self.sessions)
            info["connections"] = sorted(self.conns)
            info["ppp"] = [c.extra["ppp"].status() for c in self.conns.values() if "ppp" in c.extra]
            return info
        if cmd == "listen":
            spec = {k: v for k, v in req.items() if k not in ("cmd", "id")}
            return {"listener": spec["name"], **(await self.add_listener(spec))}
        if cmd == "close_listener":
            listener = self.listeners.pop(req["name"])
            await self._close_listener(listener)
            return {}
        if cmd == "config":
            section = self.section(req["section"])
            merge(section, req.get("set", {}))
            return {"config": section}
        if cmd == "session_add":
            sid = req.get("sid") or os.urandom(16).hex()
            self.sessions[sid] = {"user": req.get("user")}
            return {"sid": sid}
        if cmd == "session_remove":
            return {"removed": self.sessions.pop(req["sid"], None) is not None}
        if cmd == "records":
            records = self.recorder.query(req.get("kind"), int(req.get("since", 0)), req.get("match"),
                                          int(req.get("limit", 10000)))
            return {"records": records, "last": self.recorder.seq, "dropped": self.recorder.dropped}
        if cmd == "wait":
            timeout = min(float(req.get("timeout", 5.0)), 120.0)
            found = await self.recorder.wait(req.get("kind"), req.get("match"),
                                             int(req.get("since", 0)), timeout)
            if found is None:
                raise TimeoutError("no %s record within %.1f s" % (req.get("kind") or "matching", timeout))
            return {"record": found}
        if cmd == "clear":
            self.recorder.clear()
            return {"last": self.recorder.seq}
        if cmd == "inject":
            session = self._session(req.get("conn"))
            for action in req.get("actions", []):
                await session.act(action)
            return {"conn": session.conn.id}
        if cmd == "lithweave":
            peer = self._extra(req.get("conn"), "lithweave")
            for action in req.get("actions", []):
                await peer.act(action)
            return {"conn": peer.conn.id}
        if cmd == "drop":
            dropped = []
            for conn in list(self.conns.values()):
                if (conn.id == req.get("conn") or conn.listener.name == req.get("listener")
                        or (req.get("kind") is not None and req.get("kind") in conn.extra)):
                    if conn.stream:
                        conn.stream.close()
                    if conn.task:
                        conn.task.cancel()
                    dropped.append(conn.id)
            return {"dropped": dropped}
        if cmd == "stop":
            self.stopped.set()
            return {}
        raise ValueError("unknown command %r" % cmd)

    def _extra(self, cid, what):
        """The handler object of kind what on connection cid, or on the latest such one."""
        if cid is not None:
            conn = self.conns.get(int(cid))
            if conn is None or what not in conn.extra:
                raise KeyError("no %s connection %s" % (what, cid))
            return conn.extra[what]
        live = [c for c in self.conns.values() if what in c.extra]
        if not live:
            raise KeyError("no live %s connection" % what)
        return live[-1].extra[what]

    SESSION_KINDS = ("twyne", "ppp")

    def _session(self, cid):
        """The session (a twyne or PPP one) that injected actions go to."""
        def session_of(conn):
            return next((conn.extra[k] for k in self.SESSION_KINDS if k in conn.extra), None)
        if cid is not None:
            conn = self.conns.get(int(cid))
            if conn is None or session_of(conn) is None:
                raise KeyError("no session connection %s" % cid)
            return session_of(conn)
        live = [c for c in self.conns.values() if session_of(c) is not None]
        if not live:
            raise KeyError("no live session connection")
        return session_of(live[-1])


"""Byte streams the handlers read and write: plain TCP, TLS over memory BIOs, DTLS over a UDP
socket. Every read takes a time-out; a handler never waits without a bound.

TLS and DTLS use one engine (the crypto library's connection over memory BIOs): the standard
library's TLS object cannot send a chosen list of client-certificate authorities, which the
client-certificate tests need.
"""
import asyncio
import hashlib
import hmac
import os
import socket
import struct

from OpenSSL import SSL, crypto

READ_CHUNK = 65536
WRITE_TIMEOUT = 30.0     # a peer that stops reading for this long loses the connection


class StreamClosed(Exception):
    pass


class Stream:
    """Buffered reads with bounds and time-outs over a transport-specific _recv."""

    kind = "stream"

    def __init__(self, peer):
        self.peer = peer
        self._rbuf = bytearray()
        self.bytes_in = 0
        self.bytes_out = 0
        self.closed = False

    async def _recv(self, n):
        raise NotImplementedError

    async def _send(self, data):
        raise NotImplementedError

    async def read(self, n=READ_CHUNK, timeout=None):
        """Up to n bytes; b"" at the end of the stream; asyncio.TimeoutError after timeout."""
        if self._rbuf:
            data = bytes(self._rbuf[:n])
            del self._rbuf[:n]
            return data
        data = await asyncio.wait_for(self._recv(n), timeout)
        self.bytes_in += len(data)
        return data

    async def read_until(self, sep, limit, timeout):
        """Bytes up to and including sep; ValueError when limit bytes pass without it. The
        whole wait is bounded by timeout; bytes after sep stay for the next read."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            idx = self._rbuf.find(sep)
            if idx >= 0:
                end = idx + len(sep)
                data = bytes(self._rbuf[:end])
                del self._rbuf[:end]
                return data
            if len(self._rbuf) > limit:
                raise ValueError("no %r within %d bytes" % (sep, limit))
            left = deadline - loop.time()
            if left <= 0:
                raise asyncio.TimeoutError()
            chunk = await asyncio.wait_for(self._recv(READ_CHUNK), left)
            if not chunk:
                raise StreamClosed("end of stream after %d bytes" % len(self._rbuf))
            self.bytes_in += len(chunk)
            self._rbuf += chunk

    async def readexactly(self, n, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self._rbuf) < n:
            left = deadline - loop.time()
            if left <= 0:
                raise asyncio.TimeoutError()
            chunk = await asyncio.wait_for(self._recv(READ_CHUNK), left)
            if not chunk:
                raise StreamClosed("end of stream with %d of %d bytes" % (len(self._rbuf), n))
            self.bytes_in += len(chunk)
            self._rbuf += chunk
        data = bytes(self._rbuf[:n])
        del self._rbuf[:n]
        return data

    async def write(self, data):
        if self.closed:
            raise StreamClosed("write on a closed stream")
        if data:
            self.bytes_out += len(data)
            await self._send(bytes(data))

    async def write_eof(self):
        """Ends the sending direction; reading goes on."""

    def close(self):
        self.closed = True

    def reset(self):
        """Ends the connection with a reset where the transport has one, else closes it."""
        self.close()


class TcpStream(Stream):
    kind = "tcp"

    def __init__(self, reader, writer):
        peer = writer.get_extra_info("peername")
        super().__init__(peer)
        self.reader = reader
        self.writer = writer
        self.sockname = writer.get_extra_info("sockname")

    async def _recv(self, n):
        return await self.reader.read(n)

    async def _send(self, data):
        self.writer.write(data)
        await asyncio.wait_for(self.writer.drain(), WRITE_TIMEOUT)

    async def write_eof(self):
        if not self.closed and self.writer.can_write_eof():
            try:
                await asyncio.wait_for(self.writer.drain(), WRITE_TIMEOUT)
                self.writer.write_eof()
            except (OSError, RuntimeError, asyncio.TimeoutError):
                pass

    def close(self):
        if not self.closed:
            self.closed = True
            self.writer.close()

    def reset(self):
        if self.closed:
            return
        self.closed = True
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.writer.transport.abort()


# ---------------------------------------------------------------- TLS and DTLS settings

TLS_VERSIONS = {"1.0": SSL.TLS1_VERSION, "1.1": SSL.TLS1_1_VERSION,
                "1.2": SSL.TLS1_2_VERSION, "1.3": SSL.TLS1_3_VERSION}
DTLS_VERSIONS = {"1.0": 0xFEFF, "1.2": 0xFEFD}


def _load_certs(path):
    with open(path, "rb") as f:
        data = f.read()
    certs = []
    marker = b"-----END CERTIFICATE-----"
    for part in data.split(marker)[:-1]:
        certs.append(crypto.load_certificate(crypto.FILETYPE_PEM, part + marker))
    return certs


def make_context(settings, pki, datagram=False):
    """Server context from listener settings:
    versions: ["1.2", "1.3"]; cert: PKI name of the server certificate (its chain is sent);
    client_cert: "none" | "request" (any certificate taken) | "optional" | "required";
    client_ca: PKI names sent as the acceptable authorities; trust: PKI names that verify a
    client certificate (default root); ciphers: cipher string."""
    method = SSL.DTLS_SERVER_METHOD if datagram else SSL.TLS_SERVER_METHOD
    ctx = SSL.Context(method)
    table = DTLS_VERSIONS if datagram else TLS_VERSIONS
    versions = settings.get("versions") or (["1.2"] if datagram else ["1.2", "1.3"])
    try:
        codes = sorted(table[v] for v in versions)
    except KeyError as e:
        raise ValueError("unknown %s version %s" % ("DTLS" if datagram else "TLS", e)) from None
    if datagram:
        # DTLS version numbers count downwards.
        ctx.set_min_proto_version(codes[-1])
        ctx.set_max_proto_version(codes[0])
    else:
        ctx.set_min_proto_version(codes[0])
        ctx.set_max_proto_version(codes[-1])
    if settings.get("ciphers"):
        ctx.set_cipher_list(settings["ciphers"].encode())
    elif "1.0" in versions or "1.1" in versions:
        # Old protocol versions only work below the library's default security level.
        ctx.set_cipher_list(b"DEFAULT:@SECLEVEL=0")
    mode = settings.get("client_cert", "none")
    if mode not in ("none", "request", "optional", "required"):
        raise ValueError("client_cert must be none, request, optional or required")
    cert = settings.get("cert", "server")
    ctx.use_certificate_chain_file(pki.cert_chain_path(cert))
    ctx.use_privatekey_file(pki.key_path(cert))
    if mode != "none":
        for name in settings.get("trust", ["root"]):
            ctx.load_verify_locations(pki.cert_path(name))
        ca_names = []
        for name in settings.get("client_ca", ["root"]):
            for c in _load_certs(pki.cert_path(name)):
                ca_names.append(c.get_subject())
        ctx.set_client_ca_list(ca_names)
        flags = SSL.VERIFY_PEER
        if mode == "required":
            flags |= SSL.VERIFY_FAIL_IF_NO_PEER_CERT
        accept_any = mode == "request"
        ctx.set_verify(flags, lambda conn, cert_, errno, depth, ok: bool(ok) or accept_any)
    ctx.set_session_cache_mode(SSL.SESS_CACHE_SERVER)
    ctx.set_session_id(b"testbed")
    return ctx


def tls_facts(conn):
    facts = {"version": conn.get_protocol_version_name(), "cipher": conn.get_cipher_name()}
    sni = conn.get_servername()
    facts["sni"] = sni.decode("ascii", "replace") if sni else None
    peer = conn.get_peer_certificate()
    if peer is not None:
        facts["client_cert"] = peer.get_subject().CN
    return facts


class TlsStream(Stream):
    """TLS server side over memory BIOs: the handler decides when bytes go on the wire, so that
    application data can share a TCP segment with the last handshake flight."""

    kind = "tls"

    def __init__(self, lower, ctx):
        super().__init__(lower.peer)
        self.lower = lower
        self.conn = SSL.Connection(ctx, None)
        self.conn.set_accept_state()
        self.facts = {}

    def _pending_out(self):
        out = bytearray()
        while True:
            try:
                out += self.conn.bio_read(READ_CHUNK)
            except SSL.WantReadError:
                return bytes(out)

    async def handshake(self, timeout, greeting=b""):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            try:
                self.conn.do_handshake()
                break
            except SSL.WantReadError:
                pass
            out = self._pending_out()
            if out:
                await self.lower.write(out)
            left = deadline - loop.time()
            if left <= 0:
                raise asyncio.TimeoutError()
            data = await self.lower.read(READ_CHUNK, left)
            if not data:
                raise StreamClosed("peer closed during the TLS handshake")
            self.conn.bio_write(data)
        if greeting:
            self.conn.sendall(greeting)
            self.bytes_out += len(greeting)
        out = self._pending_out()
        if out:
            await self.lower.write(out)
        self.facts = tls_facts(self.conn)
        return self.facts

    async def _recv(self, n):
        while True:
            try:
                return self.conn.recv(n)
            except SSL.WantReadError:
                pass
            except SSL.ZeroReturnError:
                return b""
            except SSL.SysCallError:
                return b""
            out = self._pending_out()
            if out:
                await self.lower.write(out)
            data = await self.lower.read(READ_CHUNK)
            if not data:
                return b""
            self.conn.bio_write(data)

    async def _send(self, data):
        self.conn.sendall(data)
        await self.lower.write(self._pending_out())

    async def write_eof(self):
        if self.closed:
            return
        try:
            self.conn.shutdown()
        except SSL.Error:
            pass
        try:
            await self.lower.write(self._pending_out())
        except (OSError, StreamClosed):
            pass

    def close(self):
        if not self.closed:
            self.closed = True
            self.lower.close()

    def reset(self):
        if not self.closed:
            self.closed = True
            self.lower.reset()


# ---------------------------------------------------------------- DTLS

def split_records(out):
    """DTLS records in one stretch of output (13-byte header, length in its last two bytes)."""
    records = []
    pos = 0
    while pos + 13 <= len(out):
        length = struct.unpack_from(">H", out, pos + 11)[0]
        records.append(out[pos:pos + 13 + length])
        pos += 13 + length
    if pos < len(out):
        records.append(out[pos:])
    return records


def pack_datagrams(records, mtu):
    datagrams = []
    current = b""
    for rec in records:
        if current and len(current) + len(rec) > mtu:
            datagrams.append(current)
            current = b""
        current += rec
    if current:
        datagrams.append(current)
    return datagrams


def _retransmit(conn):
    """Resends a lost handshake flight when the connection's timer ran out. The binding's
    public interface has no such call, so the library's own is used when it is there."""
    try:
        from OpenSSL._util import lib
        return lib.DTLSv1_handle_timeout(conn._ssl) > 0
    except (ImportError, AttributeError):
        return False


class DtlsPeer(Stream):
    """One DTLS association on the listener's UDP socket."""

    kind = "dtls"

    def __init__(self, server, addr):
        super().__init__(addr)
        self.server = server
        self.conn = SSL.Connection(server.ctx, None)
        self.conn.set_accept_state()
        self.conn.set_app_data(addr)
        if server.mtu:
            self.conn.set_ciphertext_mtu(server.mtu)
        self.handshaken = False
        self.queue = asyncio.Queue(maxsize=1024)
        self.last_seen = asyncio.get_running_loop().time()
        self.facts = {}
        self.eof = False
        self.datagrams_in = 0
        self.datagrams_out = 0
        self.largest_out = 0
        self.largest_in = 0

    def stats(self):
        return {"datagrams_in": self.datagrams_in, "datagrams_out": self.datagrams_out,
                "largest_in": self.largest_in, "largest_out": self.largest_out}

    def flush(self):
        out = bytearray()
        while True:
            try:
                out += self.conn.bio_read(READ_CHUNK)
            except SSL.WantReadError:
                break
        if out:
            for dgram in pack_datagrams(split_records(bytes(out)), self.server.mtu or 65507):
                if self.server.lose("out", self.peer):
                    continue
                self.datagrams_out += 1
                self.largest_out = max(self.largest_out, len(dgram))
                self.server.transport.sendto(dgram, self.peer)

    def datagram(self, data):
        """Feeds one datagram; returns True when the handshake just completed."""
        self.last_seen = asyncio.get_running_loop().time()
        self.datagrams_in += 1
        self.largest_in = max(self.largest_in, len(data))
        done_now = False
        # During the handshake record by record: a repeated record early in a datagram would
        # otherwise make the library drop the new records behind it, losing the peer's flight.
        for record in split_records(data) if not self.handshaken else (data,):
            self.conn.bio_write(record)
            if self.handshaken:
                continue
            try:
                self.conn.do_handshake()
                self.handshaken = True
                done_now = True
                self.facts = tls_facts(self.conn)
            except SSL.WantReadError:
                pass
        if self.handshaken:
            while not self.eof:
                try:
                    chunk = self.conn.recv(READ_CHUNK)
                except SSL.WantReadError:
                    break
                except (SSL.ZeroReturnError, SSL.SysCallError):
                    self.eof = True
                    self._put(b"")
                    break
                if chunk:
                    self._put(chunk)
        self.flush()
        return done_now

    def _put(self, chunk):
        try:
            self.queue.put_nowait(chunk)
        except asyncio.QueueFull:
            # A reader that falls this far behind has stopped reading; drop the association.
            self.eof = True
            self.server.forget(self.peer)

    def tick(self):
        if not self.handshaken and _retransmit(self.conn):
            self.server.on_event("dtls_resent", peer=list(self.peer[:2]))
            self.flush()

    async def _recv(self, n):
        if self.eof and self.queue.empty():
            return b""
        chunk = await self.queue.get()
        if len(chunk) > n:
            self._rbuf[:0] = chunk[n:]
            chunk = chunk[:n]
        return chunk

    async def _send(self, data):
        if self.eof and self.closed:
            raise StreamClosed("association closed")
        room = self.conn.get_cleartext_mtu() if self.server.mtu else 16384
        room = max(64, min(room, 16384))
        for pos in range(0, len(data), room):
            self.conn.sendall(data[pos:pos + room])
            self.flush()

    async def write_eof(self):
        try:
            self.conn.shutdown()
        except SSL.Error:
            pass
        self.flush()

    def close(self):
        if not self.closed:
            self.closed = True
            try:
                self.conn.shutdown()
            except SSL.Error:
                pass
            self.flush()
            self.server.forget(self.peer)


class DtlsServer(asyncio.DatagramProtocol):
    """DTLS over one UDP socket: associations by peer address, cookie exchange on request, a
    handler task per association once its handshake is done, and datagrams lost on purpose
    (drop_in, drop_out: numbers of datagrams in each direction over the listener's life, from 1)."""

    MAX_PEERS = 64

    def __init__(self, ctx, on_stream, mtu=1400, cookie=True, idle=30.0, on_event=None,
                 drop_in=(), drop_out=()):
        self.ctx = ctx
        self.drop = {"in": set(drop_in), "out": set(drop_out)}
        self.counted = {"in": 0, "out": 0}
        self.on_stream = on_stream
        self.on_event = on_event or (lambda kind, **kw: None)
        self.mtu = mtu
        self.idle = idle
        self.peers = {}
        self.transport = None
        self._secret = os.urandom(32)
        self._ticker = None
        if cookie:
            ctx.set_options(SSL.OP_COOKIE_EXCHANGE)
            ctx.set_cookie_generate_callback(self._cookie)
            ctx.set_cookie_verify_callback(
                lambda conn, c: hmac.compare_digest(c, self._cookie(conn)))

    def _cookie(self, conn):
        addr = conn.get_app_data()
        return hmac.new(self._secret, repr(addr).encode(), hashlib.sha256).digest()[:16]

    def connection_made(self, transport):
        self.transport = transport
        self._ticker = asyncio.get_running_loop().create_task(self._tick())

    async def _tick(self):
        while True:
            await asyncio.sleep(0.2)
            now = asyncio.get_running_loop().time()
            for addr, peer in list(self.peers.items()):
                if now - peer.last_seen > self.idle:
                    self.on_event("dtls_idle", peer=list(addr[:2]))
                    peer.eof = True
                    peer._put(b"")
                    self.forget(addr)
                else:
                    peer.tick()

    def forget(self, addr):
        self.peers.pop(addr, None)

    def lose(self, direction, addr):
        self.counted[direction] += 1
        if self.counted[direction] in self.drop[direction]:
            self.on_event("dtls_dropped", dir=direction, number=self.counted[direction], peer=list(addr[:2]))
            return True
        return False

    def datagram_received(self, data, addr):
        if self.lose("in", addr):
            return
        peer = self.peers.get(addr)
        if peer is None:
            if len(self.peers) >= self.MAX_PEERS:
                self.on_event("dtls_refused", peer=list(addr[:2]), reason="too many associations")
                return
            peer = DtlsPeer(self, addr)
            self.peers[addr] = peer
        try:
            done = peer.datagram(data)
        except SSL.Error as e:
            self.on_event("dtls_error", peer=list(addr[:2]), error=str(e))
            self.forget(addr)
            return
        if done:
            self.on_stream(peer)

    def close(self):
        if self._ticker:
            self._ticker.cancel()
        if self.transport:
            self.transport.close()

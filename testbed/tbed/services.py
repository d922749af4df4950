"""Loopback target services (echo, a sink that hashes what it gets, a source of a given number
of bytes) and the byte relay between two streams."""
import asyncio
import hashlib
import random

from .streams import StreamClosed, TcpStream


class Tally:
    """Byte count and SHA-256 of one direction."""

    def __init__(self):
        self.count = 0
        self._hash = hashlib.sha256()

    def add(self, data):
        self.count += len(data)
        self._hash.update(data)

    def summary(self):
        return {"bytes": self.count, "sha256": self._hash.hexdigest()}


def pattern_bytes(n, pattern="random", seed=1):
    if pattern == "zero":
        return bytes(n)
    if pattern == "text":
        line = b"The testbed gateway carries this line through the tunnel. 0123456789\n"
        return (line * (n // len(line) + 1))[:n]
    return random.Random(seed).randbytes(n)


async def connect(host, port, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
    return TcpStream(reader, writer)


async def read_or_end(stream, idle):
    """(data, None), or (b"", why the stream ended: "eof", "idle" or "reset")."""
    try:
        data = await stream.read(65536, idle)
    except asyncio.TimeoutError:
        return b"", "idle"
    except (OSError, StreamClosed):
        return b"", "reset"
    return data, None if data else "eof"


async def pump(src, dst, tally, idle):
    """Copies src to dst until src ends or stays silent for idle seconds; then ends dst's
    sending direction. Returns why it stopped."""
    while True:
        data, end = await read_or_end(src, idle)
        if end in ("idle", "reset"):
            return end
        if not data:
            try:
                await dst.write_eof()
            except (OSError, StreamClosed):
                pass
            return "eof"
        tally.add(data)
        try:
            await dst.write(data)
        except (OSError, StreamClosed, asyncio.TimeoutError):
            return "reset"


async def relay(a, b, idle):
    """Both directions until both end (or one goes idle or breaks); returns the tallies."""
    up, down = Tally(), Tally()
    t1 = asyncio.ensure_future(pump(a, b, up, idle))
    t2 = asyncio.ensure_future(pump(b, a, down, idle))
    try:
        done, pending = await asyncio.wait({t1, t2}, return_when=asyncio.FIRST_COMPLETED)
        first = done.pop().result()
        if first != "eof":
            for t in pending:
                t.cancel()
        else:
            # The other side gets the idle time to finish its direction.
            await asyncio.wait(pending)
    finally:
        for t in (t1, t2):
            if not t.done():
                t.cancel()
    return {"up": up.summary(), "down": down.summary(),
            "up_end": t1.result() if t1.done() and not t1.cancelled() else "cancelled",
            "down_end": t2.result() if t2.done() and not t2.cancelled() else "cancelled"}


async def serve_echo(tb, conn, stream, cfg):
    tally = Tally()
    end = await pump(stream, stream, tally, cfg.get("idle", tb.timeout("idle")))
    conn.record("echo_done", end=end, **tally.summary())


async def serve_sink(tb, conn, stream, cfg):
    tally = Tally()
    idle = cfg.get("idle", tb.timeout("idle"))
    while True:
        data, end = await read_or_end(stream, idle)
        if end:
            break
        tally.add(data)
    conn.record("sink_done", end=end, **tally.summary())


async def serve_source(tb, conn, stream, cfg):
    n = int(cfg.get("bytes", 1 << 20))
    data = pattern_bytes(n, cfg.get("pattern", "random"), cfg.get("seed", 1))
    tally = Tally()
    chunk = 65536
    try:
        for pos in range(0, n, chunk):
            piece = data[pos:pos + chunk]
            await stream.write(piece)
            tally.add(piece)
        await stream.write_eof()
    except (OSError, StreamClosed):
        conn.record("source_done", end="reset", **tally.summary())
        return
    conn.record("source_done", end="sent", **tally.summary())
    # Lets the peer read to the end before the connection goes.
    try:
        while await stream.read(65536, cfg.get("linger", 5.0)):
            pass
    except (asyncio.TimeoutError, OSError, StreamClosed):
        pass

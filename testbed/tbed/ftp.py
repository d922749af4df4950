"""FTP for the passive-mode tests: a real server (pyftpdlib) on loopback, and a scripted control
peer for replies no real server gives (a placeholder address, unusual EPSV delimiters)."""
import asyncio
import logging
import os
import threading

from .streams import StreamClosed, TcpStream

SCRIPT_DEFAULTS = {
    "banner": "220 testbed scripted FTP",
    "pasv_address": "127,0,0,1",
    "data": "testbed data\r\n",
    "replies": {
        "USER": "331 password please",
        "PASS": "230 logged in",
        "SYST": "215 UNIX Type: L8",
        "PWD": '257 "/"',
        "CWD": "250 ok",
        "TYPE": "200 ok",
        "FEAT": "211 no features",
        "QUIT": "221 bye",
        "PASV": "227 Entering Passive Mode ({addr},{p1},{p2}).",
        "EPSV": "229 Entering Extended Passive Mode (|||{port}|)",
    },
}
DATA_COMMANDS = ("LIST", "NLST", "RETR")


class RealFtp:
    """pyftpdlib on its own thread, with a user, a root folder and files."""

    def __init__(self, tb, listener, folder):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer

        logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
        cfg = listener.config
        os.makedirs(folder, exist_ok=True)
        for name, text in (cfg.get("files") or {"hello.txt": "hello from the testbed\n"}).items():
            with open(os.path.join(folder, os.path.basename(name)), "w") as f:
                f.write(text)
        authorizer = DummyAuthorizer()
        for user, password in (cfg.get("users") or {"user": "password"}).items():
            authorizer.add_user(user, password, folder, perm="elradfmwMT")
        loop = asyncio.get_running_loop()

        def note(kind, **fields):
            loop.call_soon_threadsafe(lambda: tb.recorder.add(kind, listener=listener.name, **fields))

        class Handler(FTPHandler):
            timeout = 30

            def pre_process_command(self, line, cmd, arg):
                note("ftp_command", command=cmd, arg=arg if cmd != "PASS" else "<hidden>",
                     peer="%s:%s" % (self.remote_ip, self.remote_port))
                return super().pre_process_command(line, cmd, arg)

            def on_file_sent(self, file):
                note("ftp_file_sent", file=os.path.basename(file))

            def on_file_received(self, file):
                note("ftp_file_received", file=os.path.basename(file))

        Handler.authorizer = authorizer
        Handler.banner = "testbed FTP ready"
        Handler.permit_foreign_addresses = bool(cfg.get("permit_foreign_addresses", False))
        self.server = FTPServer((listener.host, listener.requested_port), Handler)
        self.port = self.server.socket.getsockname()[1]
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="ftp-" + listener.name, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self._stop.is_set():
                self.server.serve_forever(timeout=0.1, blocking=False)
        finally:
            self.server.close_all()

    def close(self):
        self._stop.set()
        self.thread.join(1.0)


async def serve_script(tb, conn, stream, listener):
    cfg = dict(SCRIPT_DEFAULTS)
    cfg.update({k: v for k, v in listener.config.items() if k != "replies"})
    replies = dict(SCRIPT_DEFAULTS["replies"])
    replies.update(listener.config.get("replies") or {})
    data_server = None
    data_done = None

    async def reply(text):
        await stream.write(text.encode("latin-1") + b"\r\n")

    async def open_data():
        nonlocal data_server, data_done
        if data_server is not None:
            data_server.close()
        data_done = asyncio.get_running_loop().create_future()

        async def serve_data(reader, writer):
            dstream = TcpStream(reader, writer)
            payload = cfg["data"].encode("latin-1")
            try:
                await dstream.write(payload)
                await dstream.write_eof()
                conn.record("ftp_data", bytes=len(payload))
            except (OSError, StreamClosed):
                pass
            finally:
                dstream.close()
                if not data_done.done():
                    data_done.set_result(True)

        data_server = await asyncio.start_server(serve_data, listener.host, 0)
        return data_server.sockets[0].getsockname()[1]

    try:
        await reply(cfg["banner"])
        while True:
            try:
                line = await stream.read_until(b"\r\n", 4096, tb.timeout("idle"))
            except (asyncio.TimeoutError, StreamClosed, ValueError, OSError):
                return
            text = line[:-2].decode("latin-1")
            cmd, _, arg = text.partition(" ")
            cmd = cmd.upper()
            conn.record("ftp_command", command=cmd, arg=arg if cmd != "PASS" else "<hidden>")
            values = {"addr": cfg["pasv_address"]}
            if cmd in ("PASV", "EPSV"):
                port = await open_data()
                values.update(port=port, p1=port >> 8, p2=port & 0xFF)
            if cmd in DATA_COMMANDS:
                if data_done is None:
                    await reply("425 use PASV or EPSV first")
                    continue
                await reply("150 opening data connection")
                try:
                    await asyncio.wait_for(asyncio.shield(data_done), tb.timeout("connect"))
                    await reply("226 transfer complete")
                except asyncio.TimeoutError:
                    await reply("425 no data connection")
                data_done = None
                continue
            template = replies.get(cmd, "502 %s not scripted" % cmd)
            await reply(template.format(**values))
            if cmd == "QUIT":
                return
    finally:
        if data_server is not None:
            data_server.close()

"""The gateway's answers: tunnel-open requests and what follows them, the pre-configuration,
the pre-logon token and signed pre-inspection, the logon form and POST with its redirects, the
resource list and connection parameters, the hang-up, and the tunnel request handler's five
commands."""
import asyncio
import base64
import hashlib
import hmac
import os
import re

from . import httpwire, ppp_gateway, pppframe, services, twyne_server
from .httpwire import answer
from .records import PolicyError
from .streams import StreamClosed

DEFAULTS = {
    "users": {"user": "password"},
    "sessions": [],
    "preconfig": {"header_cookie": "yes", "status": 200, "server_ip_check": None, "server_ips": [],
                  "local_net_check": None, "local_subnets": [], "raw": None},
    "prelogon": {"token": "tbtoken", "key_hex": bytes(range(64)).hex(), "client_data": "tbclientdata",
                 "username": None, "password": None, "token_session": False},
    "logon_form": {"username": "", "password": ""},
    "logon": {"status": 200, "location": None, "record_raw": False},
    "redirects": [],
    "pages": {},
    "favorites": {"items": [], "raw": None, "status": 200,
                  "unknown_session_status": 302, "location": "/my.logon.php3"},
    "connect_params": {"answers": {}, "default": {"object": []},
                       "unknown_session_status": 302, "location": "/my.logon.php3"},
    "myvpn_ipv6": {"header": None, "status": 200},
    "tunnel": {"status": 200, "unknown_session_status": 504, "gzip": None,
               "client_ip": "10.77.0.2", "server_ip": "10.77.0.1",
               "client_ipv6": None, "server_ipv6": None, "extra_headers": [],
               "stray": "", "long_header": False, "silence": False, "close": False,
               "http_version": "HTTP/1.0"},
    "tunnel_script": [],
    "session_tunnel": {},
    "requests": {
        "unknown_session_status": 403,
        "checkforaccess": {"code": 0, "deny": []},
        "getsettings": {"code": 0, "show_remote_address": "0",
                        "compression": "NegotiateNULLCompression,NegotiateLZOCompression"},
        "getdyntunnelsplitscope": {"code": 0, "dns_scope": "", "lan_scope": ""},
        "getdyntunnelaccscope": {"code": 0, "dns_scope": "", "lan_scope": ""},
        "gethostbyname": {"code": 0, "hosts": {}},
    },
    "hangup": {"forget_session": True, "reset_with_code": False},
    "myvpn": {"mode": "echo", "answers": [], "greeting_hex": "", "record_frames": 200},
    "twyne": {},
}

TUNNEL_PATHS = {"/myvpn": "myvpn", "/twyne": "twyne", "/tunnel": "tunnel"}


def gateway_config(tb, conn):
    """The shared gateway section, with the keys a gateway listener's own `config` names
    replacing whole entries (so one listener can answer the logon differently)."""
    cfg = tb.section("gateway")
    own = conn.listener.config if conn.listener.role == "gateway" else None
    if not own:
        return cfg
    merged = dict(cfg)
    merged.update(own)
    return merged


def fill(tb, text):
    """Puts listener ports into a configured text: "{port:NAME}"."""
    if not isinstance(text, str):
        return text
    return re.sub(r"\{port:([^}]+)\}", lambda m: str(tb.listeners[m.group(1)].port), text)


async def serve(tb, conn, stream):
    cfg = gateway_config(tb, conn)
    try:
        req = await httpwire.read_request(stream, tb.timeout("request"))
    except asyncio.TimeoutError:
        conn.record("timeout", stage="request", received=len(stream._rbuf))
        return
    except StreamClosed as e:
        conn.record("closed", stage="request", error=str(e))
        return
    except (ValueError, httpwire.BadRequest) as e:
        conn.record("bad_request", error=str(e))
        await _answer(stream, answer(400, body="bad request"))
        return
    conn.record("http_request", **req.summary())
    for rule in cfg.get("redirects", []):
        if rule.get("path") == req.path and rule.get("times", 1) > 0:
            rule["times"] = rule.get("times", 1) - 1
            location = fill(tb, rule["location"])
            conn.record("redirect", path=req.path, location=location,
                        session=req.cookie("QMXSession"))
            await _answer(stream, answer(302, [("Location", location), ("Connection", "close")],
                                         version="HTTP/1.1"))
            return
    kind = TUNNEL_PATHS.get(req.path)
    try:
        if req.path in cfg.get("pages", {}):
            await page(tb, conn, stream, req, cfg["pages"][req.path])
        elif req.path == "/myvpn" and req.method == "GET" and req.param("Z") is not None:
            await myvpn_ipv6(tb, conn, stream, req, cfg)
        elif kind and req.method == "GET":
            await tunnel_open(tb, conn, stream, req, kind)
        elif req.path == "/pre/config.php":
            await preconfig(tb, conn, stream, req)
        elif req.path == "/my.logon.php3":
            await logon_page(tb, conn, stream, req)
        elif req.path == "/my.activation.php3" and req.method == "POST":
            await logon_post(tb, conn, stream, req)
        elif req.path == "/qnook/vpn/index.php3":
            await favorites(tb, conn, stream, req, cfg)
        elif req.path == "/qnook/vpn/connect.php3":
            await connect_params(tb, conn, stream, req, cfg)
        elif req.path == "/qnook/hangup.php3":
            await hangup(tb, conn, stream, req)
        elif req.path == "/qnook/portfw/tunnel_request_handler.php3":
            await tunnel_request(tb, conn, stream, req)
        else:
            await _answer(stream, answer(404, [("Connection", "close")], "not found", "HTTP/1.1"))
    except (OSError, StreamClosed) as e:
        conn.record("closed", stage="answer", error=str(e))


async def _answer(stream, data):
    try:
        await stream.write(data)
        await stream.write_eof()
    except (OSError, StreamClosed, asyncio.TimeoutError):
        pass


def _page(status, body, headers=()):
    return answer(status, list(headers) + [("Content-Type", "text/xml"), ("Connection", "close")],
                  body, "HTTP/1.1")


# ---------------------------------------------------------------- tunnel-open

def _session_of(req):
    cookie = req.cookie("QMXSession")
    if cookie is not None:
        return cookie, "cookie"
    sess = req.param("sess")
    if sess is not None:
        return sess, "query"
    return None, None


async def tunnel_open(tb, conn, stream, req, kind):
    cfg = tb.section("gateway")
    sid, via = _session_of(req)
    known = sid is not None and sid in tb.sessions
    behaviour = dict(cfg["tunnel"])
    behaviour.update(cfg.get("session_tunnel", {}).get(sid or "", {}))
    script = cfg.get("tunnel_script") or []
    if script:
        behaviour.update(script.pop(0))
    conn.record("tunnel_open", tunnel=kind, session=sid, session_via=via, known=known,
                params=[list(p) for p in req.params],
                gzip_requested=req.param("gzip") == "yes")
    if behaviour.get("close"):
        return
    if behaviour.get("silence"):
        try:
            while await stream.read(65536, tb.timeout("idle")):
                pass
        except (asyncio.TimeoutError, OSError, StreamClosed):
            pass
        return
    status = int(behaviour["status"]) if known else int(behaviour["unknown_session_status"])
    target = None
    if status == 200 and kind == "tunnel":
        host, port = req.param("host", ""), req.param("port", "")
        try:
            addr = await tb.policy.resolve(host, int(port))
            target = await services.connect(addr, int(port), tb.timeout("connect"))
            conn.record("relay_target", host=host, port=int(port), connected=True)
        except (PolicyError, ValueError) as e:
            conn.record("relay_target", host=host, port=port, connected=False, error=str(e))
            status = 403
        except (OSError, asyncio.TimeoutError) as e:
            conn.record("relay_target", host=host, port=port, connected=False, error=str(e))
            status = 503
    stray = behaviour.get("stray") or ""
    prefix = stray.encode("latin-1")
    if status != 200:
        body = "<html><body>testbed: tunnel refused with %d</body></html>" % status
        await _answer(stream, prefix + answer(status, [("Content-Type", "text/html")], body,
                                              behaviour["http_version"]))
        conn.record("tunnel_answer", status=status)
        return
    headers = []
    if behaviour.get("gzip") is not None:
        headers.append(("gzip", behaviour["gzip"]))
    for name, key in (("X-VPN-client-IP", "client_ip"), ("X-VPN-server-IP", "server_ip"),
                      ("X-VPN-client-IPv6", "client_ipv6"), ("X-VPN-server-IPv6", "server_ipv6")):
        if behaviour.get(key) is not None:
            headers.append((name, behaviour[key]))
    headers += [tuple(h) for h in behaviour.get("extra_headers") or []]
    if behaviour.get("long_header"):
        headers.append(("X-Testbed-Padding", "a" * 2100))
    head = prefix + answer(200, headers, version=behaviour["http_version"], content_length=False)
    conn.record("tunnel_answer", status=200, headers=[list(h) for h in headers])
    if kind == "tunnel":
        await stream.write(head)
        stats = await services.relay(stream, target, tb.timeout("idle"))
        target.close()
        conn.record("relay_done", **stats)
    elif kind == "twyne":
        await stream.write(head)
        await twyne_server.serve(tb, conn, stream, twyne_server.config(tb))
    else:
        await myvpn(tb, conn, stream, req, head, behaviour)


async def myvpn(tb, conn, stream, req, head, behaviour):
    """Type-2 tunnel: the adapter's PPP frames, recorded and echoed or answered, or the gateway
    as their PPP peer."""
    cfg = tb.section("gateway")["myvpn"]
    framing = "fast" if req.param("hdlc_framing") == "no" else "hdlc"
    if cfg.get("mode") == "ppp":
        await ppp_gateway.serve(tb, conn, stream, framing, head, behaviour)
        return
    deframer = pppframe.Deframer(framing)
    answers = list(cfg.get("answers") or [])
    await stream.write(head + bytes.fromhex(cfg.get("greeting_hex") or ""))
    tally = services.Tally()
    frames = junk = recorded = 0
    while True:
        data, end = await services.read_or_end(stream, tb.timeout("idle"))
        if end:
            break
        tally.add(data)
        out = bytearray()
        for what, raw in deframer.feed(data):
            if what == "junk":
                junk += len(raw)
                conn.record("ppp_junk", length=len(raw), hex=raw[:64].hex())
                continue
            frames += 1
            if recorded < int(cfg.get("record_frames", 200)):
                recorded += 1
                info = (pppframe.describe_hdlc(raw) if framing == "hdlc"
                        else {"framing": "fast", "length": len(raw), "second": raw[1]})
                conn.record("ppp_frame", hex=raw[:64].hex(), **info)
            if cfg.get("mode") == "echo":
                out += raw
            elif cfg.get("mode") == "answer" and answers:
                out += bytes.fromhex(answers.pop(0))
        if out:
            await stream.write(bytes(out))
    conn.record("myvpn_done", framing=framing, frames=frames, junk=junk, end=end,
                pending=deframer.pending(), **tally.summary())


# ---------------------------------------------------------------- configuration and logon

PRECONFIG_ITEMS = (("ServerIPCheckEnabled", "server_ip_check"), ("IP_ServerIP", "server_ips"),
                   ("LocalNetCheckEnabled", "local_net_check"), ("Lan_LocalSubnetRange", "local_subnets"))


async def preconfig(tb, conn, stream, req):
    cfg = gateway_config(tb, conn)["preconfig"]
    value = cfg.get("header_cookie")
    inner = "<HEADER_COOKIE>%s</HEADER_COOKIE>" % value if value is not None else ""
    # Texts go in as configured (markup included); a list gives one element per item.
    for element, key in PRECONFIG_ITEMS:
        item = cfg.get(key)
        for text in ([] if item is None else item if isinstance(item, list) else [item]):
            inner += "<%s>%s</%s>" % (element, text, element)
    body = '<?xml version="1.0" encoding="utf-8"?><config>%s</config>' % inner
    if cfg.get("raw") is not None:
        body = cfg["raw"]
    conn.record("preconfig", version=req.param("version"), header_cookie=value,
                cookie_sent=req.header("Cookie"), tls=conn.listener.tls is not None)
    await _answer(stream, _page(int(cfg.get("status", 200)), body))


def _new_session(tb, user):
    sid = os.urandom(16).hex()
    tb.sessions[sid] = {"user": user}
    return sid


def _cookie_header(sid):
    return ("Set-Cookie", "QMXSession=%s; path=/; secure" % sid)


async def logon_page(tb, conn, stream, req):
    cfg = gateway_config(tb, conn)
    pre = cfg["prelogon"]
    if req.param("get_token") == "1":
        token = pre.get("token")
        body = "<data>%s</data>" % ("<token>%s</token>" % token if token is not None else "")
        headers = []
        if pre.get("token_session"):
            headers.append(_cookie_header(_new_session(tb, None)))
        conn.record("prelogon_token", token=token, session_set=bool(headers))
        await _answer(stream, _page(200, '<?xml version="1.0"?>' + body, headers))
        return
    value = req.param("pre_inspection")
    if value is not None:
        result = check_preinspection(value, pre)
        conn.record("prelogon_inspection", **result)
        params = []
        if result["signature_ok"] and result["token_ok"]:
            params.append(("client_data", pre.get("client_data") or ""))
            if pre.get("username") is not None:
                params.append(("username", pre["username"]))
            if pre.get("password") is not None:
                params.append(("password", pre["password"]))
        else:
            params.append(("denied", "1"))
        await _answer(stream, _page(200, httpwire.xml_form(params, "preinspection")))
        return
    form = cfg["logon_form"]
    conn.record("logon_form", outform=req.param("outform"), unique=req.param("unique"))
    await _answer(stream, _page(200, httpwire.xml_form(
        [("username", form.get("username", "")), ("password", form.get("password", ""))])))


def check_preinspection(value, pre):
    """Verifies the signed pre-logon message with the configured key."""
    result = {"signature_ok": False, "token_ok": False}
    try:
        message = base64.b64decode(value, validate=True).decode("latin-1")
    except (ValueError, UnicodeDecodeError) as e:
        result["error"] = "not Base64: %s" % e
        return result
    signed, sep, signature = message.rpartition("&signature=")
    if not sep:
        result["error"] = "no signature"
        return result
    key = bytes.fromhex(pre["key_hex"])
    expected = base64.b64encode(hmac.new(key, signed.encode("latin-1"), hashlib.md5).digest()).decode()
    result["signature_ok"] = hmac.compare_digest(expected, signature)
    fields = {}
    for item in signed.split("&"):
        k, _, v = item.partition("=")
        fields.setdefault(k, v)
    result["fields"] = fields
    result["token_ok"] = pre.get("token") is not None and fields.get("token") == pre.get("token")
    result["message"] = message
    return result


async def logon_post(tb, conn, stream, req):
    cfg = gateway_config(tb, conn)
    try:
        body = await httpwire.read_body(stream, req, tb.timeout("request"))
    except (httpwire.BadRequest, asyncio.TimeoutError, StreamClosed) as e:
        conn.record("bad_request", error=str(e) or type(e).__name__)
        await _answer(stream, _page(400, "bad request"))
        return
    fields = httpwire.form_fields(body)
    user = fields.get("username", "")
    password = fields.get("password")
    ok = password is not None and cfg["users"].get(user) == password
    raw_items = [item if not item.startswith("password=") else "password=<%d bytes>" % (len(item) - 9)
                 for item in body.decode("latin-1").split("&")]
    logon = cfg["logon"]
    extra = {"raw_body": body.decode("latin-1")} if logon.get("record_raw") else {}
    conn.record("logon", user=user, password_ok=ok, client_data=fields.get("client_data"),
                field_names=list(fields), body="&".join(raw_items), **extra)
    headers = []
    if ok:
        headers.append(_cookie_header(_new_session(tb, user)))
    status = int(logon.get("status", 200))
    if logon.get("location"):
        headers.append(("Location", fill(tb, logon["location"])))
    await _answer(stream, _page(status, "<html><body>%s</body></html>"
                                % ("welcome" if ok else "logon failed"), headers))


async def page(tb, conn, stream, req, spec):
    """A configured answer for a path: status, Location, a new session's cookie, body."""
    sid = req.cookie("QMXSession")
    headers = []
    if spec.get("location") is not None:
        headers.append(("Location", fill(tb, spec["location"])))
    new = None
    if spec.get("set_cookie"):
        new = _new_session(tb, spec.get("user"))
        headers.append(_cookie_header(new))
    conn.record("page", path=req.path, method=req.method, session=sid, known=sid in tb.sessions,
                new_session=new)
    await _answer(stream, _page(int(spec.get("status", 200)), spec.get("body", ""), headers))


async def _session_refused(tb, conn, stream, req, spec, what):
    """Answers an unknown session with the configured status; True when it did."""
    sid = req.cookie("QMXSession")
    known = sid is not None and sid in tb.sessions
    conn.record(what, session=sid, known=known, query=req.query,
                cookie=req.header("Cookie"))
    if known:
        return False
    status = int(spec.get("unknown_session_status", 302))
    headers = [("Location", fill(tb, spec["location"]))] if spec.get("location") and status == 302 else []
    await _answer(stream, _page(status, "<html><body>no session</body></html>", headers))
    return True


async def favorites(tb, conn, stream, req, cfg):
    """The resource list: favorites / favorite / name, params. A favourite without one of
    the keys gets no such element."""
    spec = cfg["favorites"]
    if await _session_refused(tb, conn, stream, req, spec, "favorites_request"):
        return
    body = spec.get("raw")
    if body is None:
        items = ""
        for fav in spec.get("items") or []:
            items += "<favorite>%s</favorite>" % "".join(
                "<%s>%s</%s>" % (k, fav[k], k) for k in ("name", "params") if k in fav)
        body = '<?xml version="1.0" encoding="utf-8"?><favorites>%s</favorites>' % items
    await _answer(stream, _page(int(spec.get("status", 200)), body))


CONNECT_SUFFIX = "&outform=xml&client_version=2.0"


async def connect_params(tb, conn, stream, req, cfg):
    """Connection parameters per resource query text (the query before the fixed suffix):
    `object` as [name, value] pairs, or `raw` text, or a `status`."""
    spec = cfg["connect_params"]
    if await _session_refused(tb, conn, stream, req, spec, "connect_request"):
        return
    selector = req.query[:-len(CONNECT_SUFFIX)] if req.query.endswith(CONNECT_SUFFIX) else req.query
    answer_spec = (spec.get("answers") or {}).get(selector, spec.get("default") or {})
    conn.record("connect_params", selector=selector, found=selector in (spec.get("answers") or {}))
    body = answer_spec.get("raw")
    if body is None:
        settings = "".join("<%s>%s</%s>" % (n, v, n) for n, v in answer_spec.get("object") or [])
        body = '<?xml version="1.0" encoding="utf-8"?><favorite><object>%s</object></favorite>' % settings
    headers = []
    if answer_spec.get("location"):
        headers.append(("Location", fill(tb, answer_spec["location"])))
    await _answer(stream, _page(int(answer_spec.get("status", 200)), body, headers))


async def myvpn_ipv6(tb, conn, stream, req, cfg):
    """The client's IPv6 address question: "/myvpn?sess=...&ipv4=yes&ipv6=yes&Z=..." answered
    with the "X-VPN-client-IPv6" header alone (value as configured, blanks included)."""
    spec = cfg["myvpn_ipv6"]
    sid, via = _session_of(req)
    known = sid is not None and sid in tb.sessions
    conn.record("myvpn_ipv6", z=req.param("Z"), session=sid, session_via=via, known=known,
                cookie=req.header("Cookie"))
    if not known:
        status = int(cfg["tunnel"].get("unknown_session_status", 504))
        await _answer(stream, answer(status, [("Connection", "close")], "", "HTTP/1.0"))
        return
    headers = [] if spec.get("header") is None else [("X-VPN-client-IPv6", spec["header"])]
    await _answer(stream, answer(int(spec.get("status", 200)), headers + [("Connection", "close")],
                                 "", "HTTP/1.0"))


async def serve_silent(tb, conn, stream, spec):
    """A peer that never answers: reads (and counts) what arrives; with `head`, sends that
    text once a request head is complete and then stays silent."""
    received = 0
    head = spec.get("head")
    conn.record("silent_accept", head=head is not None)
    try:
        if head is not None:
            req = await httpwire.read_request(stream, tb.timeout("idle"))
            conn.record("silent_request", target=req.target)
            await stream.write(head.encode("latin-1"))
        while True:
            data = await stream.read(65536, tb.timeout("idle"))
            if not data:
                break
            received += len(data)
    except (asyncio.TimeoutError, OSError, StreamClosed, httpwire.BadRequest, ValueError):
        pass
    conn.record("silent_done", received=received)


async def hangup(tb, conn, stream, req):
    sid = req.cookie("QMXSession")
    known = sid in tb.sessions
    behaviour = tb.section("gateway")["hangup"]
    code = req.param("hangup_error")
    reset = code is not None and behaviour.get("reset_with_code", False)
    conn.record("hangup", session=sid, known=known, hangup_error=code, reset=reset)
    if reset:
        stream.reset()
        return
    if known and behaviour.get("forget_session", True):
        del tb.sessions[sid]
    await _answer(stream, _page(200, "<html><body>bye</body></html>"))


async def tunnel_request(tb, conn, stream, req):
    cfg = tb.section("gateway")["requests"]
    cmd = req.param("cmd")
    sid = req.cookie("QMXSession")
    known = sid in tb.sessions
    conn.record("tunnel_request", cmd=cmd, session=sid, known=known,
                params=[list(p) for p in req.params])
    if not known:
        await _answer(stream, _page(int(cfg.get("unknown_session_status", 403)), "unknown session"))
        return
    table = cfg.get(cmd)
    if table is None:
        await _answer(stream, _page(200, "<result><code>-1</code></result>"))
        return
    if int(table.get("status", 200)) != 200:
        await _answer(stream, _page(int(table["status"]), "error"))
        return
    code = table.get("code", 0)
    values = []
    if cmd == "checkforaccess":
        dest = "%s:%s" % (req.param("ip"), req.param("port"))
        if dest in (table.get("deny") or []):
            code = table.get("deny_code", 1)
    elif cmd == "gethostbyname":
        ip = (table.get("hosts") or {}).get(req.param("param") or "")
        if ip is None:
            code = table.get("unknown_code", 1)
        else:
            values.append(("ip", ip))
    elif cmd == "getsettings":
        values += [("show_remote_address", table.get("show_remote_address", "")),
                   ("compression", table.get("compression", ""))]
    else:
        values += [("dns_scope", table.get("dns_scope", "")), ("lan_scope", table.get("lan_scope", ""))]
    omit = table.get("omit") or []
    body = "" if "code" in omit else "<code>%s</code>" % code
    body += "".join("<%s>%s</%s>" % (k, v, k) for k, v in values if k not in omit)
    await _answer(stream, _page(200, '<?xml version="1.0"?><result>%s</result>' % body))

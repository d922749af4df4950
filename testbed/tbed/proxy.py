"""HTTP proxy for CONNECT with scripted answers, Basic and NTLM challenges in a chosen order,
credential checks, and a record of every request header."""
import asyncio
import base64
import binascii

from . import httpwire, ntlm, services
from .httpwire import answer
from .records import PolicyError
from .streams import StreamClosed

DEFAULTS = {
    "auth": [],               # challenges offered, in this order: "basic", "ntlm"
    "realm": "testbed",
    "users": {"user": "password"},
    "ntlm_domain": "TESTBED",
    "keep_alive": True,       # Proxy-Connection: keep-alive on refusals
    "body_length": 0,         # body bytes sent with refusals
    "script": [],             # answers used before any other rule, one per request
    "after_200_hex": "",      # bytes sent in the same write as the 200 answer
    "max_requests": 16,       # per connection
    "reason_200": "Connection established",
    "ntlm_endless": False,    # every NTLM answer, AUTHENTICATE included, gets a new challenge
}


def _authority(target):
    if target.startswith("["):
        host, _, rest = target[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = target.rpartition(":")
    return host, int(port)


def _refusal(cfg, status, extra=()):
    body = b"x" * int(cfg.get("body_length", 0))
    headers = list(extra)
    headers.append(("Proxy-Connection", "keep-alive" if cfg.get("keep_alive") else "close"))
    return answer(status, headers, body, "HTTP/1.0")


def _challenges(cfg):
    out = []
    for scheme in cfg.get("auth", []):
        if scheme == "basic":
            out.append(("Proxy-Authenticate", 'Basic realm="%s"' % cfg.get("realm", "")))
        elif scheme == "ntlm":
            out.append(("Proxy-Authenticate", "NTLM"))
    return out


class ProxyState:
    """Per listener: the last NTLM challenge, for a client that sends its answer on a new
    connection after a refusal that closed the old one."""

    def __init__(self):
        self.last_challenge = None


async def serve(tb, conn, stream, listener):
    cfg = dict(DEFAULTS)
    cfg.update(listener.config)
    state = listener.state.setdefault("proxy", ProxyState())
    for _ in range(int(cfg["max_requests"])):
        try:
            req = await httpwire.read_request(stream, tb.timeout("request"))
        except (asyncio.TimeoutError, StreamClosed, OSError):
            return
        except (ValueError, httpwire.BadRequest) as e:
            conn.record("bad_request", error=str(e))
            await stream.write(answer(400, body="bad request"))
            return
        listener.counter += 1
        info = req.summary()
        info["index"] = listener.counter
        info["proxy_authorization"] = req.header("Proxy-Authorization")
        rec = conn.record("proxy_request", **info)
        if req.method != "CONNECT":
            await stream.write(answer(405, body="CONNECT only"))
            return
        try:
            host, port = _authority(req.target)
        except ValueError:
            await stream.write(answer(400, body="bad authority"))
            return
        script = listener.config.get("script") or []
        if script:
            step = script.pop(0)
            status = int(step.get("status", 200))
            rec["scripted"] = status
            if status != 200:
                extra = [("Location", step["location"])] if step.get("location") else []
                extra += [tuple(h) for h in step.get("headers", [])]
                await stream.write(_refusal(cfg, status, extra))
                if not cfg.get("keep_alive"):
                    return
                continue
        elif cfg.get("auth"):
            verdict = check_auth(cfg, state, conn, req.header("Proxy-Authorization"))
            rec["auth"] = verdict
            if not verdict.get("ok"):
                extra = verdict.get("challenge") or _challenges(cfg)
                await stream.write(_refusal(cfg, 407, extra))
                if not cfg.get("keep_alive"):
                    return
                continue
        await tunnel(tb, conn, stream, cfg, host, port)
        return


def check_auth(cfg, state, conn, value):
    """ok, or the challenge to send next."""
    if not value:
        return {"ok": False, "reason": "no credentials"}
    scheme, _, token = value.strip().partition(" ")
    scheme = scheme.lower()
    if scheme == "basic" and "basic" in cfg["auth"]:
        try:
            user, _, password = base64.b64decode(token, validate=True).decode("latin-1").partition(":")
        except (binascii.Error, ValueError):
            return {"ok": False, "scheme": "basic", "reason": "not Base64"}
        ok = cfg["users"].get(user) == password
        return {"ok": ok, "scheme": "basic", "user": user}
    if scheme == "ntlm" and "ntlm" in cfg["auth"]:
        try:
            msg = base64.b64decode(token, validate=True)
            kind = ntlm.message_type(msg)
        except (binascii.Error, ValueError, ntlm.NtlmError) as e:
            return {"ok": False, "scheme": "ntlm", "reason": str(e)}
        if kind == 1 or (kind == 3 and cfg.get("ntlm_endless")):
            challenge = ntlm.new_challenge()
            conn.extra["ntlm_challenge"] = challenge
            state.last_challenge = challenge
            type2 = ntlm.challenge_message(challenge, cfg.get("ntlm_domain", "TESTBED"))
            return {"ok": False, "scheme": "ntlm", "leg": 1 if kind == 1 else 3,
                    "challenge": [("Proxy-Authenticate", "NTLM " + base64.b64encode(type2).decode())]}
        if kind == 3:
            challenge = conn.extra.get("ntlm_challenge")
            cross = challenge is None
            if cross:
                challenge = state.last_challenge
            if challenge is None:
                return {"ok": False, "scheme": "ntlm", "leg": 3, "reason": "no challenge issued"}
            try:
                result = ntlm.check_authenticate(msg, challenge, cfg["users"])
            except ntlm.NtlmError as e:
                return {"ok": False, "scheme": "ntlm", "leg": 3, "reason": str(e)}
            result.update({"scheme": "ntlm", "leg": 3, "new_connection": cross})
            return result
        return {"ok": False, "scheme": "ntlm", "reason": "message type %d" % kind}
    return {"ok": False, "reason": "scheme %s not offered" % scheme}


async def tunnel(tb, conn, stream, cfg, host, port):
    try:
        addr = await tb.policy.resolve(host, port)
        target = await services.connect(addr, port, tb.timeout("connect"))
    except PolicyError as e:
        conn.record("proxy_target", host=host, port=port, connected=False, error=str(e))
        await stream.write(answer(403, body="target refused"))
        return
    except (OSError, asyncio.TimeoutError) as e:
        conn.record("proxy_target", host=host, port=port, connected=False, error=str(e))
        await stream.write(answer(502, body="connect failed"))
        return
    conn.record("proxy_target", host=host, port=port, connected=True)
    head = answer(200, reason=cfg.get("reason_200"), content_length=False)
    await stream.write(head + bytes.fromhex(cfg.get("after_200_hex") or ""))
    stats = await services.relay(stream, target, tb.timeout("idle"))
    target.close()
    conn.record("relay_done", **stats)

"""HTTP/1.x request heads and answers as the client's requests need them. Nothing is
percent-decoded unless asked: the client sends its query values unencoded (Base64 included)."""
import urllib.parse

HEAD_LIMIT = 16384
BODY_LIMIT = 65536

REASONS = {200: "OK", 300: "Multiple Choices", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 304: "Not Modified", 305: "Use Proxy", 307: "Temporary Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           407: "Proxy Authentication Required", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable", 504: "Gateway Timeout"}


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, raw):
        self.raw = raw
        text = raw.decode("latin-1")
        lines = text.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise BadRequest("bad request line %r" % lines[0][:200])
        self.method, self.target, self.version = parts
        self.headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, sep, value = line.partition(":")
            if not sep:
                raise BadRequest("header line without a colon: %r" % line[:200])
            self.headers.append((name, value.strip()))
        self.path, _, self.query = self.target.partition("?")
        self.params = []
        if self.query:
            for item in self.query.split("&"):
                key, _, value = item.partition("=")
                self.params.append((key, value))

    def header(self, name, default=None):
        low = name.lower()
        for n, v in self.headers:
            if n.lower() == low:
                return v
        return default

    def header_all(self, name):
        low = name.lower()
        return [v for n, v in self.headers if n.lower() == low]

    def param(self, name, default=None):
        for k, v in self.params:
            if k == name:
                return v
        return default

    def cookie(self, name):
        for value in self.header_all("Cookie"):
            for item in value.split(";"):
                k, _, v = item.strip().partition("=")
                if k == name:
                    return v
        return None

    def summary(self):
        return {"method": self.method, "target": self.target, "path": self.path,
                "version": self.version, "params": [list(p) for p in self.params],
                "headers": [list(h) for h in self.headers],
                "raw": self.raw.decode("latin-1")}


async def read_request(stream, timeout, limit=HEAD_LIMIT):
    head = await stream.read_until(b"\r\n\r\n", limit, timeout)
    return Request(head)


async def read_body(stream, request, timeout, limit=BODY_LIMIT):
    length = request.header("Content-Length")
    if length is None:
        return b""
    try:
        n = int(length.strip())
    except ValueError:
        raise BadRequest("Content-Length %r" % length) from None
    if n < 0 or n > limit:
        raise BadRequest("body of %d bytes, at most %d taken" % (n, limit))
    return await stream.readexactly(n, timeout) if n else b""


def form_fields(body):
    """Form fields with percent-decoded values; the raw pairs are kept too."""
    fields = {}
    for item in body.decode("latin-1").split("&"):
        if not item:
            continue
        key, _, value = item.partition("=")
        fields[key] = urllib.parse.unquote_to_bytes(value).decode("utf-8", "replace")
    return fields


def answer(status, headers=(), body=b"", version="HTTP/1.0", reason=None, content_length=True):
    if isinstance(body, str):
        body = body.encode("utf-8")
    lines = ["%s %d %s" % (version, status, reason or REASONS.get(status, "Status"))]
    for name, value in headers:
        lines.append("%s: %s" % (name, value))
    if content_length:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def xml_form(parameters, form_id="logon"):
    """The gateway's form answer: data, forms, form, parameters, then name and value pairs."""
    items = "".join("<parameter><name>%s</name><value>%s</value></parameter>" % (n, v)
                    for n, v in parameters)
    return ('<?xml version="1.0" encoding="utf-8"?><data><forms><form id="%s">'
            "<parameters>%s</parameters></form></forms></data>" % (form_id, items))

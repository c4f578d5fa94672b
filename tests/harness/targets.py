"""The web sites behind the tunnel, on loopback ports of their own: the
target of the end-to-end tests (TargetHandler: pages by path, hostile heads,
silent and trickling answers, an echo) and the plain site of the HTTPS tests
(SiteHandler), over HTTP or, with a certificate, HTTPS. Standard library only.
"""
import hashlib
import http.server
import json
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse


def pattern(n, seed=1):
    """n deterministic pseudo-random bytes."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest() * 64  # 2 KB per block index
        block += 1
    return bytes(out[:n])


_BIG = {}


def big_body(n):
    if n not in _BIG:
        if n <= 16 << 20:
            _BIG[n] = pattern(n)
        else:
            unit = pattern(1 << 20, seed=2)
            _BIG[n] = (unit * (n // len(unit) + 1))[:n]
    return _BIG[n]


class TargetHandler(http.server.BaseHTTPRequestHandler):
    """The web site behind the tunnel."""
    protocol_version = "HTTP/1.1"
    server_version = "Target/1"
    disable_nagle_algorithm = True  # head and body go out as separate writes

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(data)
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        data = bytearray()
        while len(data) < n:
            piece = self.rfile.read(min(1 << 20, n - len(data)))
            if not piece:
                break
            data += piece
        return bytes(data)

    def _send(self, status, body, headers=(), head_only=False):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head_only:
            view = memoryview(body)
            for i in range(0, len(body), 1 << 20):
                self.wfile.write(view[i:i + (1 << 20)])

    def do_HEAD(self):
        self.do_GET(head_only=True)

    def do_GET(self, head_only=False):
        with self.server.lock:
            self.server.paths.append(self.path)
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        path = url.path
        if path == "/small":
            self._send(200, b"hello", [("Content-Type", "text/plain")], head_only)
        elif path == "/bytes":
            self._send(200, big_body(int(q["n"][0])), [("Content-Type", "application/octet-stream")], head_only)
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for part in (b"first ", b"second ", b"third" * 1000):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/missing":
            self._send(404, b"no such page", [("Content-Type", "text/plain"), ("X-Why", "gone")], head_only)
        elif path == "/redirect":
            self._send(302, b"", [("Location", "/elsewhere?a=1")], head_only)
        elif path == "/cookie":
            self._send(200, b"cookies", [("Set-Cookie", "a=1; Path=/"), ("Set-Cookie", "b=2; HttpOnly")], head_only)
        elif path == "/silent":
            self._hold_silent()
        elif path == "/stall":
            # Announces 100 bytes, sends 10, then says nothing more.
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + b"s" * 10)
            self.wfile.flush()
            self._hold_silent()
        elif path == "/trickle":
            self._trickle(int(q["n"][0]), q["id"][0])
        elif path == "/raw-head":
            # Header lines exactly as the test wrote them (see RAW_HEADS), then "page".
            lines = RAW_HEADS[q["name"][0]]
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" + b"".join(l + b"\r\n" for l in lines) +
                             b"Content-Length: 4\r\n\r\npage")
        elif path == "/headers":
            body = json.dumps({"method": self.command, "path": self.path,
                               "headers": [[k, v] for k, v in self.headers.items()]}).encode()
            self._send(200, body, [("Content-Type", "application/json")], head_only)
        else:
            self._send(404, b"unknown", [], head_only)

    def _hold_silent(self):
        """Answers nothing and waits until the other side closes the connection."""
        server = self.server
        with server.lock:
            server.silent_open += 1
        try:
            self.connection.settimeout(600)
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        finally:
            with server.lock:
                server.silent_open -= 1
            self.close_connection = True

    def _trickle(self, blocks, tag):
        """One block per second, each sent as a chunk of its own; the send
        times are kept in server.trickle_sent[tag]."""
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        sent = self.server.trickle_sent.setdefault(tag, [])
        for i in range(blocks):
            if i:
                time.sleep(1.0)
            block = b"block %d;" % i
            self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            self.wfile.flush()
            sent.append(time.monotonic())
        self.wfile.write(b"0\r\n\r\n")

    def _echo(self):
        body = self._read_body()
        self._send(200, body if len(body) <= (1 << 16) else b"",
                   [("X-Method", self.command), ("X-Body-Length", str(len(body))),
                    ("X-Body-SHA256", hashlib.sha256(body).hexdigest()),
                    ("X-Content-Type", self.headers.get("Content-Type", ""))])

    do_POST = _echo
    do_PUT = _echo
    do_PATCH = _echo
    do_DELETE = _echo


class SiteHandler(http.server.BaseHTTPRequestHandler):
    """A plain site: /bytes/N (big_body), pages ending in .html, and for
    any other path a line naming the scheme, method, path and Host."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # head and body go out as separate writes

    def log_message(self, *args):
        pass

    def reply(self, body, ctype="application/octet-stream"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        scheme = self.server.scheme
        if self.path.startswith("/bytes/"):
            self.reply(big_body(int(self.path[7:])))
        elif self.path.endswith(".html"):
            text = "%s target page %s" % (scheme.upper(), self.path)
            self.reply(("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
                        "<body><p id=\"t\">%s</p></body></html>" % text).encode(), "text/html; charset=utf-8")
        else:
            self.reply(("%s %s %s host=%s" % (scheme, self.command, self.path,
                                              self.headers.get("Host"))).encode(), "text/plain")

    do_HEAD = do_GET

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        self.reply(("%s POST %s length=%d sha256=%s" % (self.server.scheme, self.path, len(body),
                                                         hashlib.sha256(body).hexdigest())).encode(), "text/plain")


class _Threading(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass  # a client that leaves mid-answer is expected in these tests


class _Threading6(_Threading):
    address_family = socket.AF_INET6


# Response heads a target may send that no browser should see as sent.
RAW_HEADS = {
    "folded": [b"X-Before: kept", b"X-Folded: one", b" two", b"\tthree", b"X-After: kept"],
    "cr-inside": [b"X-Before: kept", b"X-Split: one two\rSet-Cookie: injected=1", b"X-After: kept"],
    "control": [b"X-Before: kept", b"X-Bell: ring\x07ring", b"X-Escape: \x1b[31m", b"X-After: kept"],
    "nul": [b"X-Nul: a\x00b"],
    "no-name": [b"X-Before: kept", b": nameless", b"Bad Name: x", b"X-After: kept"],
    "many": [b"X-Field-%d: v" % i for i in range(150)],
    "large": [b"X-Large-%d: " % i + b"v" * 1000 for i in range(70)],
}


class TargetServer:
    """A site on a loopback port of its own (`host` may be "::1"), served by
    `handler`; over HTTPS with a certificate and its key."""

    def __init__(self, host="127.0.0.1", handler=TargetHandler, cert=None, key=None):
        self.host = host
        self.scheme = "https" if cert else "http"
        self.httpd = (_Threading6 if ":" in host else _Threading)((host, 0), handler)
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.scheme = self.scheme
        self.httpd.lock = threading.Lock()
        self.httpd.silent_open = 0
        self.httpd.trickle_sent = {}
        self.httpd.paths = []  # of every GET and HEAD
        self.httpd.records = []  # what a recording handler keeps of each request
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def url(self, path):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def silent_open(self):
        with self.httpd.lock:
            return self.httpd.silent_open

    def requests(self):
        with self.httpd.lock:
            return list(self.httpd.paths)

    def trickle_sent(self, tag):
        with self.httpd.lock:
            return list(self.httpd.trickle_sent.get(tag, []))

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

"""Loopback pieces for exercising the local proxy: a target web server, PHP
fetch servers (php -S), and python27.exe under Wine in a temporary folder.
Used by the end-to-end test and by tools/bench_tunnel.py. Standard library only.
"""
import hashlib
import hmac
import http.server
import json
import os
import secrets
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers"))
from loopback import LoopbackServer, forward  # noqa: E402


def wine_command(wine_run, exe, appdata=None, args=()):
    """The command that runs `exe` (with `args`) under Wine
    (tools/wine-run.sh); with `appdata`, a Linux folder, as the program's
    %APPDATA% (the local CA and the log go there). Wine sets APPDATA itself
    for a program started from Linux, so cmd sets it for the program it
    starts."""
    if appdata is None:
        return ["bash", wine_run, exe] + list(args)
    words = [windows_path(appdata), windows_path(exe)] + list(args)
    if any(c in w for w in words for c in " &^|<>()%\""):
        raise ValueError("cmd would need quoting: %r" % words)
    return ["bash", wine_run, "cmd", "/c", "set APPDATA=%s&& %s" % (words[0], " ".join(words[1:]))]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=60.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before listening on %d (code %s)" % (port, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def envelope(url, body=b"", password=None, when=None, nonce=None, method="POST", fields=()):
    """A CFP/1 request as the proxy sends it; `fields` are the browser's header fields."""
    head = "CFP/1\r\nmethod: %s\r\nurl: %s\r\ntime: %d\r\nnonce: %s\r\nlength: %d\r\nauth: %s\r\n" % (
        method, url, int(time.time()) if when is None else when, nonce or secrets.token_hex(16), len(body),
        "hmac-sha256" if password else "none")
    head += "".join("h: %s: %s\r\n" % field for field in fields) + "\r\n"
    data = head.encode() + body
    if password:
        data += hmac.new(password.encode(), data, hashlib.sha256).hexdigest().encode()
    return data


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
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.httpd = (_Threading6 if ":" in host else _Threading)((host, 0), TargetHandler)
        self.httpd.lock = threading.Lock()
        self.httpd.silent_open = 0
        self.httpd.trickle_sent = {}
        self.httpd.paths = []  # of every GET and HEAD
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "http://%s:%d%s" % (host, self.port, path)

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


class PhpServer:
    """php -S on a free loopback port serving `docroot` with several workers."""

    def __init__(self, docroot, password=None, allow_private=True, workers=8, ports="*", extra_env=None, ini=(),
                 prefix=()):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVALEN_FETCH_")}
        env["PHP_CLI_SERVER_WORKERS"] = str(workers)
        # The targets of the tests listen on ports of their own.
        env["CORVALEN_FETCH_PORTS"] = ports
        if password is not None:
            env["CORVALEN_FETCH_PASSWORD"] = password
        if allow_private:
            env["CORVALEN_FETCH_ALLOW_PRIVATE"] = "1"
        # The script's own temporary files (the record of used nonces).
        self.tmp = tempfile.mkdtemp(prefix="corvalen-php-")
        env["TMPDIR"] = self.tmp
        env.update(extra_env or {})
        options = ["output_buffering=0", "memory_limit=64M", "opcache.enable_cli=1"] + list(ini)
        self.proc = subprocess.Popen(
            list(prefix) + ["php"] + [a for o in options for a in ("-d", o)] +
            ["-S", "127.0.0.1:%d" % self.port, "-t", docroot],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(self.port, 20, self.proc)

    def url(self, script="index.php"):
        return "http://127.0.0.1:%d/%s" % (self.port, script)

    def stop(self):
        if self.proc.poll() is None:
            # php -S with workers is a process group of its own.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        shutil.rmtree(self.tmp, ignore_errors=True)


class Proxy:
    """python27.exe with its proxy.ini in a temporary folder, under Wine."""

    def __init__(self, exe, wine, fetchserver, password="", timeout=None, extra_ini=""):
        self.dir = tempfile.mkdtemp(prefix="corvalen-proxy-")
        self.port = free_port()
        shutil.copy(exe, os.path.join(self.dir, "python27.exe"))
        lines = ["[php]", "enable = 1", "listen = 127.0.0.1:%d" % self.port, "fetchserver = %s" % fetchserver]
        if password:
            lines.append("password = %s" % password)
        if timeout is not None:
            lines.append("timeout = %d" % timeout)
        with open(os.path.join(self.dir, "proxy.ini"), "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n" + extra_ini)
        self.proc = subprocess.Popen([wine, os.path.join(self.dir, "python27.exe")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait(self):
        wait_for_port(self.port, 60, self.proc)
        return self

    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def read_to_close(s):
    """Reads until the peer closes the connection; a time-out raises."""
    data = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            return data
        data += piece


def raw_exchange(port, data, timeout=10.0):
    """Sends raw bytes to the proxy and reads until it closes (or timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            if not piece:
                return bytes(out), True
            out += piece
        return bytes(out), False


class TcpForwarder(LoopbackServer):
    """Passes every connection on to another loopback port: a second way to a
    server, as a NAT or a second address of a host would be. The other port
    may be set after the forwarder listens (`backend`)."""

    def __init__(self, backend=None):
        self.backend = backend
        super().__init__()

    def _serve(self, c):
        forward(c, self.backend, timeout=30, block=1 << 16)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

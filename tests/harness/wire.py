"""What travels between the tests and the proxy, on the wire: fetch
envelopes as the proxy sends them, raw exchanges with the proxy, CONNECT
tunnels with TLS inside, one HTTP response read off a socket, and curl
through the proxy."""
import hashlib
import hmac
import secrets
import socket
import ssl
import subprocess
import time

TIMEOUT = 30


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


def curl(port, cafile, *args, check=True, proxy=True, timeout=TIMEOUT):
    """curl with `args` through the proxy on `port` (or straight, without
    `proxy`), trusting `cafile`; a failure raises unless `check` is off."""
    cmd = ["curl", "-sS", "--max-time", str(timeout), "--noproxy", ""]
    if proxy:
        cmd += ["-x", "http://127.0.0.1:%d" % port]
    cmd += ["--cacert", cafile] + list(args)
    r = subprocess.run(cmd, capture_output=True, timeout=timeout + 10)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")))
    return r


def connect(port, host, target_port):
    """CONNECT host:target_port through the proxy on `port`: the socket after the 200."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    raw.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, target_port, host, target_port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = raw.recv(1)
        if not chunk:
            raise AssertionError("CONNECT answer cut short: %r" % head)
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise AssertionError("CONNECT refused: %r" % head)
    return raw


def tunnel(port, host, target_port, cafile, alpn=("http/1.1",)):
    """CONNECT host:target_port through the proxy on `port`, then TLS trusting
    `cafile`. Offers HTTP/1.1 only by default: the callers then speak it on
    the socket (the proxy would choose h2 if it were offered)."""
    raw = connect(port, host, target_port)
    ctx = ssl.create_default_context(cafile=cafile)
    if alpn:
        ctx.set_alpn_protocols(list(alpn))
    return ctx.wrap_socket(raw, server_hostname=host.strip("[]"))


def read_response(sock):
    """One response with Content-Length or chunked body: (head bytes, body bytes)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("response cut short: %r" % data[:300])
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lower = head.lower()
    if b"transfer-encoding: chunked" in lower:
        body = bytearray()
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            while len(rest) < size + 2:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    raise AssertionError("chunked body cut short")
                rest += chunk
            if size == 0:
                return head, bytes(body)
            body += rest[:size]
            rest = rest[size + 2:]
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("body cut short at %d of %d" % (len(body), length))
        body += chunk
    return head, bytes(body)


def curl_via_proxy(port, url, max_time=10):
    """curl's GET of `url` through the proxy on `port`: (status text, body);
    "000" when curl got no answer."""
    r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", str(max_time),
                        "-x", "http://127.0.0.1:%d" % port, url], capture_output=True, timeout=max_time + 20)
    body, _, code = r.stdout.rpartition(b"\n")
    return code.decode() or "000", body

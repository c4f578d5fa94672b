"""End to end on loopback: clients -> python27.exe (under Wine) -> PHP fetch
server (php -S) -> a Python target server, and the fetch server's own
refusals. Run by CTest in the windows tree after wine_up:
  e2e_test.py --proxy python27.exe --fetchserver fetchserver/ --wine tools/wine-run.sh
"""
import hashlib
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from tests.harness import targets, wire
from tests.harness.fetch_servers import php_server
from tests.harness.loopback import LoopbackServer, TlsFront, free_port
from tests.harness.pki import make_pki, self_signed
from tests.harness.run_dir import short_run_dir
from tests.harness.wine import trust_ca
from tests.harness.wine_proxy import Proxy
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}


class FakeFetchServer(LoopbackServer):
    """A fetch server that misbehaves: /slow never answers, /garbage answers nonsense,
    /once answers the first request on each connection and closes the connection
    on the second without a word (counting the methods that reached it)."""

    def __init__(self):
        self.held = []
        self.arrivals = []  # methods of the envelopes that reached /once
        super().__init__()

    def _serve(self, c):
        data = b""
        c.settimeout(10)
        try:
            while b"\r\n\r\n" not in data:
                piece = c.recv(65536)
                if not piece:
                    return
                data += piece
            line = data.split(b"\r\n", 1)[0]
            if b" /once" in line:
                self._serve_once(c, data)
                return
            if b" /slow" in line:
                self.held.append(c)  # keep it open, say nothing
                return
            if b" /garbage" in line:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-corvalen-fetch\r\n"
                          b"Connection: close\r\n\r\n<html>Hosting account suspended</html>")
            elif b" /html" in line:
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                          b"Connection: close\r\n\r\n<html></html>")
            c.close()
        except OSError:
            pass

    def _serve_once(self, c, data):
        answer = b"CFP/1 200 OK\r\nContent-Length: 5\r\n\r\n5\r\nhello0\r\nok\r\n"
        for turn in range(2):
            while b"\r\n\r\n" not in data:
                piece = c.recv(65536)
                if not piece:
                    return
                data += piece
            head, data = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
            while len(data) < length:
                piece = c.recv(65536)
                if not piece:
                    return
                data += piece
            envelope, data = data[:length], data[length:]
            self.arrivals.append(re.search(rb"method: (\S+)", envelope).group(1).decode())
            if turn == 1:
                c.close()  # no answer
                return
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-corvalen-fetch\r\n"
                      b"Content-Length: %d\r\n\r\n%s" % (len(answer), answer))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        super().stop()
        for c in self.held:
            c.close()


def setUpModule():
    t0 = time.monotonic()
    ENV["target"] = targets.TargetServer()
    ENV["php_open"] = php_server(ARGS.fetchserver)
    ENV["php_auth"] = php_server(ARGS.fetchserver, password="right horse")
    ENV["php_strict"] = php_server(ARGS.fetchserver, allow_private=False)
    ENV["fake"] = FakeFetchServer()
    # A test CA trusted in the Wine prefix with a certificate it signed, and
    # an untrusted self-made one.
    c = ENV["certs"] = short_run_dir("certs")
    fetch = make_pki(c, "fetch", key_type="rsa")
    rogue_crt, rogue_key = self_signed(c, "rogue")
    trust_ca(ARGS.wine, ARGS.trust_ca, fetch.ca_der)
    ENV["tls"] = TlsFront(ENV["php_auth"].port, fetch.crt, fetch.key)
    ENV["tls_rogue"] = TlsFront(ENV["php_auth"].port, rogue_crt, rogue_key)
    dead = free_port()
    proxies = {
        "open": dict(fetchserver=ENV["php_open"].url()),
        "auth_ok": dict(fetchserver=ENV["php_auth"].url(), password="right horse"),
        "auth_bad": dict(fetchserver=ENV["php_auth"].url(), password="wrong horse"),
        "auth_none": dict(fetchserver=ENV["php_auth"].url()),
        "down": dict(fetchserver="http://127.0.0.1:%d/index.php" % dead),
        "slow": dict(fetchserver=ENV["fake"].url("/slow"), timeout=2),
        "garbage": dict(fetchserver=ENV["fake"].url("/garbage")),
        "html": dict(fetchserver=ENV["fake"].url("/html")),
        "once": dict(fetchserver=ENV["fake"].url("/once")),
        "https": dict(fetchserver=ENV["tls"].url("localhost"), password="right horse"),
        "https_rogue": dict(fetchserver=ENV["tls_rogue"].url("localhost"), password="right horse"),
    }
    ENV["proxies"] = {}
    for name, kw in proxies.items():
        ENV["proxies"][name] = Proxy(ARGS.proxy, ARGS.wine, **kw)
    for p in ENV["proxies"].values():
        p.wait()
    print("set-up %.1f s" % (time.monotonic() - t0), file=sys.stderr)


def tearDownModule():
    for p in ENV.get("proxies", {}).values():
        p.stop()
    for key in ("tls", "tls_rogue", "php_open", "php_auth", "php_strict", "fake", "target"):
        if key in ENV:
            ENV[key].stop()
    if "certs" in ENV:
        shutil.rmtree(ENV["certs"], ignore_errors=True)


def proxy_port(name="open"):
    return ENV["proxies"][name].port


def target(path):
    return ENV["target"].url(path)


def request(method, path, body=None, headers=None, proxy="open"):
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port(proxy), timeout=30)
    try:
        conn.request(method, target(path), body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.getheaders(), r.read(), r
    finally:
        conn.close()


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "30", "-x", "http://127.0.0.1:%d" % proxy_port()] +
                          list(args), capture_output=True, timeout=60)


class PassesThrough(unittest.TestCase):
    def test_methods_and_statuses(self):
        status, headers, body, _ = request("GET", "/small")
        self.assertEqual((status, body), (200, b"hello"))
        self.assertEqual(dict(headers)["Content-Type"], "text/plain")

        status, headers, body, r = request("HEAD", "/bytes?n=12345")
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("Content-Length"), "12345")
        self.assertEqual(body, b"")

        status, headers, body, r = request("POST", "/echo", body=b"name=value&x=1",
                                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, body), (200, b"name=value&x=1"))
        self.assertEqual(r.getheader("X-Method"), "POST")
        self.assertEqual(r.getheader("X-Content-Type"), "application/x-www-form-urlencoded")

        for method in ("PUT", "PATCH", "DELETE"):
            status, _, body, r = request(method, "/echo", body=b"data-" + method.encode())
            self.assertEqual((status, r.getheader("X-Method"), body), (200, method, b"data-" + method.encode()))

        status, headers, body, r = request("GET", "/missing")
        self.assertEqual((status, r.reason, body), (404, "Not Found", b"no such page"))
        self.assertEqual(r.getheader("X-Why"), "gone")

        status, headers, body, r = request("GET", "/redirect")
        self.assertEqual((status, r.getheader("Location"), body), (302, "/elsewhere?a=1", b""))

        status, headers, body, r = request("GET", "/cookie")
        cookies = [v for k, v in headers if k.lower() == "set-cookie"]
        self.assertEqual(cookies, ["a=1; Path=/", "b=2; HttpOnly"])

    def test_chunked_response_and_request(self):
        status, headers, body, _ = request("GET", "/chunked")
        self.assertEqual((status, body), (200, b"first second " + b"third" * 1000))
        # A chunked request body reaches the target whole.
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port(), timeout=30)
        conn.putrequest("POST", target("/echo"))
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for part in (b"abc", b"defgh", b"i" * 5000):
            conn.send(b"%x\r\n%s\r\n" % (len(part), part))
        conn.send(b"0\r\n\r\n")
        r = conn.getresponse()
        self.assertEqual(r.read(), b"abcdefgh" + b"i" * 5000)
        # A larger one (beyond what is kept in memory), followed on the same
        # connection by another request, through the signing proxy too.
        for proxy in ("open", "auth_ok"):
            big = targets.pattern(3 * 1024 * 1024 + 17, seed=11)
            conn = http.client.HTTPConnection("127.0.0.1", proxy_port(proxy), timeout=30)
            conn.putrequest("PUT", target("/echo"))
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            for i in range(0, len(big), 100000):
                part = big[i:i + 100000]
                conn.send(b"%x\r\n%s\r\n" % (len(part), part))
            conn.send(b"0\r\n\r\n" + ("GET %s HTTP/1.1\r\n\r\n" % target("/small")).encode())
            r = conn.getresponse()
            r.read()
            self.assertEqual((r.status, r.getheader("X-Body-Length")), (200, str(len(big))), proxy)
            self.assertEqual(r.getheader("X-Body-SHA256"), hashlib.sha256(big).hexdigest(), proxy)
            r2 = http.client.HTTPResponse(conn.sock, method="GET")
            r2.begin()
            self.assertEqual(r2.read(), b"hello", proxy)
            conn.close()

    def test_hop_by_hop_fields_are_removed_and_others_kept(self):
        status, _, body, _ = request("GET", "/headers", headers={
            "Connection": "keep-alive, X-Private", "X-Private": "secret", "Keep-Alive": "timeout=5",
            "Proxy-Authorization": "Basic eDp5", "X-Custom": "kept", "Cookie": "s=1"})
        self.assertEqual(status, 200)
        names = {k.lower(): v for k, v in json.loads(body)["headers"]}
        self.assertEqual(names.get("x-custom"), "kept")
        self.assertEqual(names.get("cookie"), "s=1")
        for gone in ("x-private", "keep-alive", "proxy-authorization"):
            self.assertNotIn(gone, names)
        self.assertEqual(names.get("host"), "127.0.0.1:%d" % ENV["target"].port)

    def test_ten_megabytes_byte_exact_both_ways(self):
        n = 10 * 1024 * 1024
        status, _, body, _ = request("GET", "/bytes?n=%d" % n)
        self.assertEqual(status, 200)
        self.assertEqual(len(body), n)
        self.assertEqual(hashlib.sha256(body).hexdigest(), hashlib.sha256(targets.big_body(n)).hexdigest())
        upload = targets.pattern(n, seed=7)
        status, _, _, r = request("POST", "/echo", body=upload, headers={"Content-Type": "application/octet-stream"})
        self.assertEqual(status, 200)
        self.assertEqual(r.getheader("X-Body-Length"), str(n))
        self.assertEqual(r.getheader("X-Body-SHA256"), hashlib.sha256(upload).hexdigest())

    def test_curl_client(self):
        out = curl("-D", "-", target("/cookie"))
        self.assertEqual(out.returncode, 0, out.stderr)
        text = out.stdout.decode()
        self.assertTrue(text.startswith("HTTP/1.1 200"), text)
        self.assertIn("Set-Cookie: b=2; HttpOnly", text)
        self.assertTrue(text.endswith("cookies"))
        out = curl("--data-binary", "curl-body", target("/echo"))
        self.assertEqual(out.stdout, b"curl-body")

    def test_several_requests_on_one_kept_alive_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port(), timeout=30)
        conn.connect()
        sock = conn.sock
        expected = [("/small", b"hello"), ("/missing", b"no such page"), ("/chunked", None),
                    ("/bytes?n=300000", targets.big_body(300000)), ("/redirect", b""), ("/small", b"hello")]
        for path, want in expected:
            conn.request("GET", target(path))
            r = conn.getresponse()
            body = r.read()
            if want is not None:
                self.assertEqual(body, want, path)
            self.assertIs(conn.sock, sock, "the proxy closed the connection after " + path)
        conn.request("HEAD", target("/small"))
        r = conn.getresponse()
        self.assertEqual(r.read(), b"")
        conn.request("GET", target("/small"))
        self.assertEqual(conn.getresponse().read(), b"hello")
        self.assertIs(conn.sock, sock)
        conn.close()

    def test_pipelined_requests_answer_in_order(self):
        req = lambda path: ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target(path)).encode()
        data, closed = wire.raw_exchange(proxy_port(), req("/small") + req("/missing") +
                                       ("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % target("/small")).encode())
        self.assertTrue(closed)
        self.assertEqual(data.count(b"HTTP/1.1 "), 3)
        self.assertLess(data.index(b"HTTP/1.1 200"), data.index(b"HTTP/1.1 404"))
        self.assertTrue(data.endswith(b"hello"))

    def test_http10_client_gets_a_close_delimited_body(self):
        data, closed = wire.raw_exchange(proxy_port(), ("GET %s HTTP/1.0\r\n\r\n" % target("/chunked")).encode())
        self.assertTrue(closed)
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "))
        self.assertNotIn(b"chunked", head.lower())
        self.assertEqual(body, b"first second " + b"third" * 1000)

    def test_browser_leaving_mid_body_leaves_the_proxy_serving(self):
        for _ in range(3):
            with socket.create_connection(("127.0.0.1", proxy_port()), timeout=30) as s:
                s.sendall(("GET %s HTTP/1.1\r\n\r\n" % target("/bytes?n=%d" % (20 << 20))).encode())
                got = 0
                while got < 200000:
                    piece = s.recv(65536)
                    self.assertTrue(piece)
                    got += len(piece)
        status, _, body, _ = request("GET", "/small")
        self.assertEqual((status, body), (200, b"hello"))

    def test_fifty_clients_at_once(self):
        errors = []
        start = threading.Barrier(50)

        def client(i):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", proxy_port(), timeout=60)
                start.wait(30)
                for path, want in (("/small", b"hello"), ("/bytes?n=%d" % (1000 + i), targets.big_body(1000 + i))):
                    conn.request("GET", target(path))
                    r = conn.getresponse()
                    body = r.read()
                    if r.status != 200 or body != want:
                        errors.append((i, path, r.status, len(body)))
                conn.close()
            except Exception as e:  # noqa: BLE001 - every failure is collected
                errors.append((i, repr(e)))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])


class IdleConnections(unittest.TestCase):
    """Kept-alive browser connections that go quiet wait without a thread and are served again."""

    def test_quiet_connections_are_served_again(self):
        conns = [http.client.HTTPConnection("127.0.0.1", proxy_port(), timeout=30) for _ in range(20)]
        try:
            for round_ in range(2):
                for c in conns:
                    c.request("GET", target("/small"))
                    r = c.getresponse()
                    self.assertEqual((r.status, r.read()), (200, b"hello"), round_)
                time.sleep(0.8)  # longer than the proxy waits before it lets the thread go
            # A request that arrives in pieces after the pause is read whole.
            with socket.create_connection(("127.0.0.1", proxy_port()), timeout=30) as s:
                request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target("/small")).encode()
                s.sendall(request)
                first = b""
                while not first.endswith(b"hello"):
                    piece = s.recv(65536)
                    if not piece:
                        break
                    first += piece
                time.sleep(0.8)
                s.sendall(request[:7])
                time.sleep(0.3)
                s.sendall(request[7:] + b"GET " + target("/small").encode() + b" HTTP/1.1\r\nConnection: close\r\n\r\n")
                rest = wire.read_to_close(s)
            self.assertTrue(first.startswith(b"HTTP/1.1 200 ") and first.endswith(b"hello"), first)
            self.assertEqual(rest.count(b"HTTP/1.1 200 "), 2, rest)
        finally:
            for c in conns:
                c.close()

    def test_requests_arriving_as_the_worker_is_given_back_are_each_served_once(self):
        # Between two requests the worker waits a few tens of milliseconds with
        # a receive it abandons when nothing comes; a request that arrives just
        # then must be read by the worker or by the wait that follows, never
        # lost, never read twice. Pauses around that moment, whole heads and
        # heads in two pieces, on one connection.
        request = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target("/small")).encode()
        with socket.create_connection(("127.0.0.1", proxy_port()), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            received = b""
            for i in range(48):
                time.sleep(0.030 + (i % 12) * 0.005)  # 30 to 85 ms
                if i % 2:
                    s.sendall(request)
                else:
                    s.sendall(request[:9])
                    time.sleep(0.030 + ((i + 6) % 12) * 0.005)
                    s.sendall(request[9:])
                while received.count(b"HTTP/1.1 ") <= i or not received.endswith(b"hello"):
                    piece = s.recv(65536)
                    self.assertTrue(piece, "the proxy closed the connection at request %d" % i)
                    received += piece
                self.assertEqual(received.count(b"HTTP/1.1 200 "), i + 1, received[-400:])
            s.sendall(("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % target("/small")).encode())
            rest = wire.read_to_close(s)
        self.assertEqual(rest.count(b"HTTP/1.1 "), 1, rest)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 ") and rest.endswith(b"hello"), rest)


class RefusesBadRequests(unittest.TestCase):
    CASES = [
        ("both lengths", "POST {u} HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        ("differing lengths", "POST {u} HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde"),
        ("other coding", "POST {u} HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
        ("bare LF", "GET {u} HTTP/1.1\nHost: a\n\n"),
        ("folded field", "GET {u} HTTP/1.1\r\nX: a\r\n b\r\n\r\n"),
        ("space before colon", "GET {u} HTTP/1.1\r\nContent-Length : 0\r\n\r\n"),
        ("origin form", "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        ("bad version", "GET {u} HTTP/3.7\r\n\r\n"),
        ("bad chunk", "POST {u} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
        ("huge head", "GET {u} HTTP/1.1\r\n" + "X-Fill: " + "a" * 70000 + "\r\n\r\n"),
    ]

    def test_malformed_or_ambiguous_get_400_and_close(self):
        smuggled = "GET %s HTTP/1.1\r\n\r\n" % target("/cookie")
        for name, text in self.CASES:
            data, closed = wire.raw_exchange(proxy_port(), (text.format(u=target("/echo")) + smuggled).encode())
            self.assertTrue(data.startswith(b"HTTP/1.1 400 "), (name, data[:200]))
            self.assertTrue(closed, name)
            self.assertEqual(data.count(b"HTTP/1.1 "), 1, name)  # nothing after the refusal is served
            self.assertNotIn(b"Set-Cookie", data, name)

    def test_connect_then_plain_text_gets_400(self):
        # CONNECT opens TLS (tests/proxy/tls cover HTTPS); anything but TLS after it
        # gets a clear page and a closed connection.
        data, closed = wire.raw_exchange(proxy_port(), b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n"
                                                     b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "), data[:100])
        self.assertIn(b"\r\n\r\nHTTP/1.1 400 ", data)
        self.assertIn(b"HTTPS", data)
        self.assertTrue(closed)

    def test_expect_100_continue(self):
        out = subprocess.run(["curl", "-s", "-x", "http://127.0.0.1:%d" % proxy_port(), "-H", "Expect: 100-continue",
                              "--expect100-timeout", "20", "--data-binary", "@-", target("/echo")],
                             input=b"x" * 2000, capture_output=True, timeout=60)
        self.assertEqual(out.stdout, b"x" * 2000)


class FetchServerTrouble(unittest.TestCase):
    def page(self, proxy, path="/small"):
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port(proxy), timeout=30)
        try:
            conn.request("GET", target(path))
            r = conn.getresponse()
            return r.status, r.read().decode("utf-8")
        finally:
            conn.close()

    def test_fetch_server_down_gives_502(self):
        status, text = self.page("down")
        self.assertEqual(status, 502)
        self.assertIn("Fetch server unreachable", text)

    def test_fetch_server_silent_gives_504(self):
        status, text = self.page("slow")
        self.assertEqual(status, 504)
        self.assertIn("did not answer in time", text)

    def test_fetch_server_garbage_gives_502(self):
        for proxy, cause in (("garbage", "Fetch server failed"), ("html", "answered with a web page")):
            status, text = self.page(proxy)
            self.assertEqual(status, 502, proxy)
            self.assertIn(cause, text, proxy)
            self.assertLess(text.index("\u53d6\u56de\u670d\u52a1\u5668"), text.index(cause), "Chinese first")

    def test_only_idempotent_requests_go_again_after_a_dropped_connection(self):
        # The fake fetch server drops every kept-alive connection at its second
        # request without an answer. A GET then goes again on a new
        # connection; a POST (which the target may already have run) gets the
        # 502 page and reaches the fetch server once.
        fake = ENV["fake"]
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port("once"), timeout=30)
        try:
            seen = []
            for method in ("GET", "GET", "POST"):
                del fake.arrivals[:]
                conn.request(method, target("/small"), body=b"x" if method == "POST" else None)
                r = conn.getresponse()
                seen.append((r.status, r.read() if r.status == 200 else b"", list(fake.arrivals)))
            self.assertEqual(seen[0], (200, b"hello", ["GET"]))
            self.assertEqual(seen[1], (200, b"hello", ["GET", "GET"]))
            self.assertEqual(seen[2], (502, b"", ["POST"]))
        finally:
            conn.close()

    def test_password(self):
        status, text = self.page("auth_ok")
        self.assertEqual((status, text), (200, "hello"))
        status, _, body, r = request("POST", "/echo", body=b"signed body", proxy="auth_ok")
        self.assertEqual((status, body), (200, b"signed body"))
        status, text = self.page("auth_bad")
        self.assertEqual(status, 403)
        self.assertIn("refused the request", text)
        self.assertIn("signature mismatch", text)
        status, text = self.page("auth_none")
        self.assertEqual(status, 403)
        self.assertIn("requires a password", text)

    def test_target_unreachable_gives_502(self):
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port(), timeout=30)
        conn.request("GET", "http://127.0.0.1:%d/x" % free_port())
        r = conn.getresponse()
        self.assertEqual(r.status, 502)
        self.assertIn("could not fetch", r.read().decode("utf-8"))
        conn.close()


def post_envelope(php, data):
    req = urllib.request.Request(php.url(), data=data, headers={"Content-Type": "application/x-corvalen-fetch"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.headers.get("X-Corvalen-Fetch"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("X-Corvalen-Fetch"), e.read()


class HttpsFetchServer(unittest.TestCase):
    """The upstream leg over https (WinHTTP), with certificate checks."""

    def test_requests_through_an_https_fetch_server(self):
        status, _, body, _ = request("GET", "/small", proxy="https")
        self.assertEqual((status, body), (200, b"hello"))
        n = 3 * 1024 * 1024
        status, _, body, _ = request("GET", "/bytes?n=%d" % n, proxy="https")
        self.assertEqual((status, hashlib.sha256(body).digest()), (200, hashlib.sha256(targets.big_body(n)).digest()))
        upload = targets.pattern(2 * 1024 * 1024, seed=9)
        status, _, _, r = request("POST", "/echo", body=upload, proxy="https")
        self.assertEqual((status, r.getheader("X-Body-SHA256")), (200, hashlib.sha256(upload).hexdigest()))
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port("https"), timeout=30)
        for path, want in (("/small", b"hello"), ("/missing", b"no such page"), ("/small", b"hello")):
            conn.request("GET", target(path))
            self.assertEqual(conn.getresponse().read(), want)
        conn.close()

    def test_untrusted_certificate_is_refused(self):
        status, _, body, _ = request("GET", "/small", proxy="https_rogue")
        self.assertEqual(status, 502)
        self.assertIn("certificate", body.decode("utf-8"))


class ScriptedResolver:
    """A DNS server on 127.0.0.1:53 whose answers a test scripts:
    answer(name, qtype, count) gives the address (packed bytes) or None for
    the count-th query of that name and type (A 1, AAAA 28)."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.1)
        self.seen = {}
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            end = 12
            while query[end]:
                end += query[end] + 1
            labels, i = [], 12
            while query[i]:
                labels.append(query[i + 1:i + 1 + query[i]].decode())
                i += query[i] + 1
            name = ".".join(labels)
            qtype = int.from_bytes(query[end + 1:end + 3], "big")
            count = self.seen[name, qtype] = self.seen.get((name, qtype), 0) + 1
            address = self.answer(name, qtype, count)
            answers = b""
            if address:
                answers = (b"\xc0\x0c" + qtype.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x00" +
                           len(address).to_bytes(2, "big") + address)
            header = query[:2] + b"\x81\x80\x00\x01" + (b"\x00\x01" if answers else b"\x00\x00") + b"\x00\x00\x00\x00"
            self.sock.sendto(header + query[12:end + 5] + answers, peer)

    def lookups(self, name, qtype=1):
        return self.seen.get((name, qtype), 0)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


def private_namespace():
    """True inside a network namespace of the test's own, as root."""
    return [name for _, name in socket.if_nameindex()] == ["lo"] and os.geteuid() == 0


def php_with_resolver(conf_folder, **kw):
    """php -S whose resolver is the ScriptedResolver (a mount namespace of
    its own with another resolv.conf)."""
    conf = os.path.join(conf_folder, "resolv.conf")
    with open(conf, "w") as f:
        f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:2\n")
    return php_server(ARGS.fetchserver, workers=2, prefix=[
        "unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', conf], **kw)


class FetchServerChecks(unittest.TestCase):
    """The fetch server alone, spoken to with envelopes made here."""

    def test_signature_time_and_replay(self):
        php = ENV["php_auth"]
        good = wire.envelope(target("/echo"), b"payload", password="right horse")
        status, marker, body = post_envelope(php, good)
        self.assertEqual((status, marker), (200, "ok"))
        self.assertTrue(body.startswith(b"CFP/1 200 "))
        self.assertTrue(body.endswith(b"0\r\nok\r\n"))
        status, marker, body = post_envelope(php, good)
        self.assertEqual((status, marker), (403, "refused"))
        self.assertIn(b"replayed", body)
        altered = wire.envelope(target("/echo"), b"payload", password="right horse")
        altered = altered.replace(b"payload", b"PAYLOAD")
        status, marker, body = post_envelope(php, altered)
        self.assertEqual((status, marker), (403, "refused"))
        self.assertIn(b"signature mismatch", body)
        stale = wire.envelope(target("/echo"), b"x", password="right horse", when=int(time.time()) - 3600)
        status, marker, body = post_envelope(php, stale)
        self.assertEqual((status, marker), (403, "refused"))
        self.assertIn(b"time", body)
        status, marker, body = post_envelope(php, wire.envelope(target("/small"), b""))
        self.assertEqual((status, marker), (403, "refused"))

    def test_private_targets_refused_by_default(self):
        php = ENV["php_strict"]
        for url in (target("/small"), "http://10.1.2.3/", "http://169.254.169.254/latest/meta-data/",
                    "http://192.168.0.1/", "http://[::1]/", "http://localhost:%d/" % ENV["target"].port,
                    "http://[::ffff:127.0.0.1]:%d/" % ENV["target"].port, "http://[::ffff:7f00:1]/",
                    "http://[fe80::1]/", "http://100.64.1.1/", "http://0.0.0.0:%d/" % ENV["target"].port,
                    "http://2130706433/"):
            status, marker, body = post_envelope(php, wire.envelope(url, method="GET"))
            self.assertEqual((status, marker), (403, "refused"), url)
            self.assertIn(b"not allowed", body, url)
        status, marker, body = post_envelope(php, wire.envelope("file:///etc/passwd", method="GET"))
        self.assertEqual((status, marker), (403, "refused"))

    def test_special_purpose_addresses_refused_public_ones_tried(self):
        php = ENV["php_strict"]
        special = ["0.1.2.3", "10.1.2.3", "100.100.1.1", "127.8.8.8", "169.254.1.1", "172.20.1.1", "192.0.0.170",
                   "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.19.1.1", "198.51.100.1", "203.0.113.1",
                   "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
                   "::", "::1", "::7f00:1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "64:ff9b:1::808:808", "100::1",
                   "2001::1", "2001:2::1", "2001:db8::1", "2002:808:808::1", "3fff::1", "5f00::1", "fc00::1",
                   "fd12:3456::1", "fe80::1", "febf::1", "fec0::1", "ff02::1", "ff0e::1"]
        for ip in special:
            host = "[%s]" % ip if ":" in ip else ip
            url = "http://%s:%d/" % (host, ENV["target"].port)
            status, marker, body = post_envelope(php, wire.envelope(url, method="GET"))
            self.assertEqual((status, marker), (403, "refused"), ip)
            self.assertIn(b"not allowed", body, ip)
            self.assertNotIn(ip.encode(), body, ip)
        # Public addresses pass the guard (and then cannot be reached from
        # the test's network): a failure to fetch, not a refusal.
        for ip in ("8.8.8.8", "2001:4860:4860::8888", "64:ff9b::808:808", "::ffff:8.8.8.8"):
            host = "[%s]" % ip if ":" in ip else ip
            status, marker, body = post_envelope(php, wire.envelope("http://%s/" % host, method="GET"))
            self.assertEqual((status, marker), (502, "error"), (ip, body))
            self.assertNotIn(b"8.8", body.replace(ip.encode(), b""), ip)  # only the address it was given

    def test_an_envelope_for_another_fetch_server_is_not_passed_on(self):
        # The fetch server's own requests never say they are envelopes, so
        # no fetch server takes them as one: no chain and no loop, whatever
        # address the other one goes by. It adds no field to tell.
        inner = wire.envelope(target("/small"), method="GET")
        for kind in ("application/x-corvalen-fetch", "Application/X-Corvalen-Sealed; x=1"):
            status, marker, body = post_envelope(ENV["php_open"], wire.envelope(
                ENV["php_strict"].url(), inner, method="POST", fields=[("Content-Type", kind)]))
            self.assertEqual((status, marker), (403, "refused"), kind)
            self.assertIn(b"nested envelope", body, kind)

    def test_an_address_of_this_host_is_refused_while_guarded(self):
        # Needs a public address on this host: given to loopback, only inside
        # a network namespace of the test's own.
        if not private_namespace():
            self.skipTest("needs a private network namespace (unshare -n) as root")
        own = "9.9.9.99"
        subprocess.run(["ip", "addr", "add", own + "/32", "dev", "lo"], check=True)
        try:
            url = "http://%s:%d/small" % (own, ENV["target"].port)
            status, marker, body = post_envelope(ENV["php_strict"], wire.envelope(url, method="GET"))
            self.assertEqual((status, marker), (403, "refused"), body)
            self.assertIn(b"this host", body)
            self.assertNotIn(own.encode(), body)
        finally:
            subprocess.run(["ip", "addr", "del", own + "/32", "dev", "lo"], check=True)

    def test_dns_rebinding_cannot_redirect_the_fetch(self):
        # The first answer is public, every later one loopback: curl must
        # connect to the address checked.
        if not private_namespace():
            self.skipTest("needs a private network namespace (unshare -n) as root")
        host = "rebind.corvalen.test"
        resolver = ScriptedResolver(lambda name, qtype, count: None if qtype != 1 else
                                    bytes([8, 8, 8, 8]) if count == 1 else bytes([127, 0, 0, 1]))
        php = php_with_resolver(ENV["certs"], allow_private=False)
        try:
            before = len(ENV["target"].requests())
            url = "http://%s:%d/small" % (host, ENV["target"].port)
            status, marker, body = post_envelope(php, wire.envelope(url, method="GET"))
            self.assertEqual(len(ENV["target"].requests()), before, "the request reached the loopback target")
            self.assertEqual((status, marker), (502, "error"), body)  # 8.8.8.8 is out of reach here
            self.assertEqual(resolver.lookups(host), 1, "the fetch server looked the name up again")
        finally:
            php.stop()
            resolver.stop()

    def test_name_with_only_an_ipv6_address(self):
        # AAAA records are looked up and judged like A records.
        if not private_namespace():
            self.skipTest("needs a private network namespace (unshare -n) as root")
        target6 = targets.TargetServer("::1")
        host = "six.corvalen.test"
        resolver = ScriptedResolver(lambda name, qtype, count: socket.inet_pton(socket.AF_INET6, "::1")
                                    if qtype == 28 else None)
        servers = [php_with_resolver(ENV["certs"], allow_private=True),
                   php_with_resolver(ENV["certs"], allow_private=False)]
        try:
            url = "http://%s:%d/small" % (host, target6.port)
            status, marker, body = post_envelope(servers[0], wire.envelope(url, method="GET"))
            self.assertEqual((status, marker), (200, "ok"), body)
            self.assertTrue(body.endswith(b"hello0\r\nok\r\n"), body)
            status, marker, body = post_envelope(servers[1], wire.envelope(url, method="GET"))
            self.assertEqual((status, marker), (403, "refused"), body)
            self.assertIn(b"not allowed", body)
            self.assertNotIn(b"::1", body)
        finally:
            for php in servers:
                php.stop()
            resolver.stop()
            target6.stop()

    def test_envelope_with_more_than_100_fields_is_refused(self):
        php = ENV["php_open"]
        for count, want in ((100, 200), (101, 403)):
            data = wire.envelope(target("/small"), method="GET", fields=[("X-F%d" % i, "v") for i in range(count)])
            status, _, body = post_envelope(php, data)
            self.assertEqual(status, want, body[:200])

    def test_overall_cap_cuts_a_never_ending_body(self):
        php = php_server(ARGS.fetchserver, workers=2, extra_env={"CORVALEN_FETCH_MAX_TIME": "2"})
        try:
            t0 = time.monotonic()
            status, marker, body = post_envelope(php, wire.envelope(target("/trickle?n=8&id=cap"), method="GET"))
            self.assertEqual((status, marker), (200, "ok"))
            self.assertLess(time.monotonic() - t0, 5)
            self.assertIn(b"block 0;", body)
            self.assertNotIn(b"block 7;", body)
            self.assertRegex(body, rb"0\r\nerror [^\r\n]*\r\n$")  # an end mark that says cut off
        finally:
            php.stop()

    def test_streams_in_frames(self):
        php = ENV["php_open"]
        status, marker, body = post_envelope(php, wire.envelope(target("/bytes?n=3000000"), method="GET"))
        self.assertEqual((status, marker), (200, "ok"))
        head, rest = body.split(b"\r\n\r\n", 1)
        payload = bytearray()
        while True:
            line, rest = rest.split(b"\r\n", 1)
            n = int(line, 16)
            if n == 0:
                break
            payload += rest[:n]
            rest = rest[n:]
        self.assertEqual(rest, b"ok\r\n")
        self.assertEqual(bytes(payload), targets.big_body(3000000))

    def test_a_plain_get_names_nothing_and_the_command_line_checks_the_install(self):
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(ENV["php_open"].url(), timeout=10)
        self.assertEqual(caught.exception.code, 404)
        self.assertIsNone(caught.exception.headers.get("X-Corvalen-Fetch"))
        self.assertNotRegex(caught.exception.read().decode("latin-1"), "(?i)corvalen|cfp|fetch|curl")
        check = subprocess.run(["php", os.path.join(ARGS.fetchserver, "index.php"), "check"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertRegex(check.stdout, r"(?m)^ok +curl extension")


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "fetchserver": REQUIRED, "wine": REQUIRED, "trust-ca": REQUIRED})

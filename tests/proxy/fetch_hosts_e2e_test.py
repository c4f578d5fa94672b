"""End to end through each web server a channel host may run the fetch
server on (php -S, nginx + PHP-FPM, Apache + mod_php): clients ->
python27.exe (under Wine) -> the fetch server on 2 workers -> Python targets.
Covers the time bounds, the loop and abuse guards, hostile response heads,
IPv6 targets and streaming block by block. Run by CTest after wine_up:
  fetch_hosts_e2e_test.py --proxy python27.exe --fetchserver fetchserver/ --wine tools/wine-run.sh
      [--kinds php-s,nginx-fpm,apache]
"""
import hashlib
import http.client
import json
import secrets
import socket
import threading
import time
import unittest

from tests.harness import fetch_servers, targets, wire
from tests.harness.loopback import TcpForwarder, free_port
from tests.harness.wine_proxy import Proxy
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}
HEAD_DEADLINE = 3  # CORVALEN_FETCH_TIMEOUT of the fetch servers here
STALL = 3  # CORVALEN_FETCH_STALL


def setUpModule():
    ENV["target"] = targets.TargetServer()
    try:
        ENV["target6"] = targets.TargetServer("::1")
    except OSError:
        ENV["target6"] = None  # no IPv6 on loopback: those cases are skipped
    ENV["hosts"] = {}
    ENV["proxies"] = {}
    ENV["forwarders"] = {}


def tearDownModule():
    for p in ENV["proxies"].values():
        p.stop()
    for h in ENV["hosts"].values():
        h.stop()
    for f in ENV["forwarders"].values():
        f.stop()
    for key in ("target", "target6"):
        if ENV.get(key):
            ENV[key].stop()


def start_kind(kind):
    """Three fetch servers of one kind (guard off, guard on, guard off with
    the default stall bound) with a proxy each."""
    forwarder = TcpForwarder()
    ports = [80, 443, ENV["target"].port, forwarder.port]
    if ENV["target6"]:
        ports.append(ENV["target6"].port)
    common = {"CORVALEN_FETCH_PORTS": ",".join(map(str, ports)), "CORVALEN_FETCH_TIMEOUT": str(HEAD_DEADLINE),
              "CORVALEN_FETCH_STALL": str(STALL)}
    patient = dict(common, CORVALEN_FETCH_ALLOW_PRIVATE="1")
    del patient["CORVALEN_FETCH_STALL"]
    for name, env in (("open", dict(common, CORVALEN_FETCH_ALLOW_PRIVATE="1")), ("strict", common),
                      ("patient", patient)):
        host = fetch_servers.start(kind, ARGS.fetchserver, env, workers=2)
        ENV["hosts"][kind, name] = host
        ENV["proxies"][kind, name] = Proxy(ARGS.proxy, ARGS.wine, host.url())
    forwarder.backend = ENV["hosts"][kind, "open"].port
    ENV["forwarders"][kind] = forwarder
    for name in ("open", "strict", "patient"):
        ENV["proxies"][kind, name].wait()


class Cases:
    """The cases, run once per kind of web server (the subclasses below)."""
    KIND = None

    @classmethod
    def setUpClass(cls):
        if cls.KIND not in ARGS.kinds:
            raise unittest.SkipTest("%s not selected" % cls.KIND)
        start_kind(cls.KIND)

    def host(self, name="open"):
        return ENV["hosts"][self.KIND, name]

    def request(self, method, url, body=None, headers=None, proxy="open", timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", ENV["proxies"][self.KIND, proxy].port, timeout=timeout)
        try:
            conn.request(method, url, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.read(), r
        finally:
            conn.close()

    def page(self, url, proxy="open", method="GET", body=None, headers=None):
        status, body, _ = self.request(method, url, body=body, headers=headers, proxy=proxy)
        return status, body.decode("utf-8", "replace") if status >= 400 else body

    def wait_until(self, check, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if check():
                return True
            time.sleep(0.1)
        return check()

    def test_pages_and_uploads_pass(self):
        target = ENV["target"]
        self.assertEqual(self.page(target.url("/small")), (200, b"hello"))
        # Over nginx's stock 1 MiB body limit and PHP's stock 8 MiB post_max_size.
        upload = targets.pattern(9 * 1024 * 1024 + 3, seed=21)
        status, _, r = self.request("POST", target.url("/echo"), body=upload)
        self.assertEqual((status, r.getheader("X-Body-Length")), (200, str(len(upload))), self.host().log_tail())
        # The target sees the browser's fields and nothing that the proxy or
        # the fetch server added (Connection is the proxy's hop, not the target's).
        sent = {"User-Agent": "Browser/1.0", "Cookie": "a=b", "X-Custom": "x", "Connection": "keep-alive"}
        status, body, _ = self.request("GET", target.url("/headers"), headers=sent)
        received = sorted(k for k, _ in json.loads(body)["headers"])
        self.assertEqual(received, sorted(["Host", "Accept-Encoding", "User-Agent", "Cookie", "X-Custom"]), body)

    def test_many_requests_at_once_are_answered_whole(self):
        """150 browser connections ask at once, three times: on new connections,
        again on the same ones once they have gone quiet (each back on a worker),
        and on new connections after those closed (their fetch-server
        connections taken over). Every answer is 200 with its own bytes."""
        if self.KIND == "apache":
            # Its two prefork workers each stay with a kept-alive connection
            # until KeepAliveTimeout (5 s): 150 requests cannot pass within
            # the fetch server's time bound there, whatever the proxy does.
            self.skipTest("two prefork workers held by kept-alive connections")
        clients = 150
        port = ENV["proxies"][self.KIND, "open"].port
        url = ENV["target"].url("/bytes?n=%d")

        def exchange(sock, i, turn, close):
            n = 300 + 997 * i + turn  # each answer different in length and content
            sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (
                (url % n).encode(), b"Connection: close\r\n" if close else b""))
            head, body = wire.read_response(sock)
            if not head.startswith(b"HTTP/1.1 200 ") or body != targets.big_body(n):
                return (i, turn, head[:40], len(body), n)
            return None

        def round_at_once(socks, turn, close):
            start = threading.Barrier(clients)
            errors = []

            def client(i):
                try:
                    start.wait(60)
                    wrong = exchange(socks[i], i, turn, close)
                    if wrong:
                        errors.append(wrong)
                except Exception as e:  # noqa: BLE001 - every failure is collected
                    errors.append((i, turn, repr(e)))

            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(180)
            return errors

        def connections():
            return [socket.create_connection(("127.0.0.1", port), timeout=120) for _ in range(clients)]

        first = connections()
        try:
            self.assertEqual(round_at_once(first, 0, close=False), [])
            time.sleep(1.0)  # longer than a busy connection keeps its worker
            self.assertEqual(round_at_once(first, 1, close=True), [])
        finally:
            for s in first:
                s.close()
        again = connections()
        try:
            self.assertEqual(round_at_once(again, 2, close=True), [])
        finally:
            for s in again:
                s.close()

    def test_trickling_target_reaches_the_browser_block_by_block(self):
        tag = "%s-%s" % (self.KIND, secrets.token_hex(4))
        blocks = 4
        arrived = []
        with socket.create_connection(("127.0.0.1", ENV["proxies"][self.KIND, "open"].port), timeout=30) as s:
            s.sendall(("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" %
                       ENV["target"].url("/trickle?n=%d&id=%s" % (blocks, tag))).encode())
            data = b""
            while len(arrived) < blocks:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
                while b"block %d;" % len(arrived) in data:
                    arrived.append(time.monotonic())
        sent = ENV["target"].trickle_sent(tag)
        self.assertEqual(len(arrived), blocks, data)
        lags = [a - s for a, s in zip(arrived, sent)]
        self.assertLess(lags[0], 2.0, lags)
        self.assertLess(max(lags), 2.0, lags)

    def test_silent_target_gets_504_and_frees_the_worker(self):
        target = ENV["target"]
        results = {}

        def silent(i):
            t0 = time.monotonic()
            status, text = self.page(target.url("/silent?%d" % i))
            results[i] = (status, text, time.monotonic() - t0)

        # One silent target pending: the other worker still serves.
        first = threading.Thread(target=silent, args=(0,))
        first.start()
        self.assertTrue(self.wait_until(lambda: target.silent_open() == 1, 5))
        t0 = time.monotonic()
        self.assertEqual(self.page(target.url("/small")), (200, b"hello"))
        if self.KIND == "php-s":
            # php -S serves each connection in the worker that accepted it,
            # one request at a time: the proxy's spare connection may sit in
            # the busy worker, so the request waits for the head deadline.
            self.assertLess(time.monotonic() - t0, HEAD_DEADLINE + 2)
        else:
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertTrue(first.is_alive())
        first.join(30)
        status, text, took = results[0]
        self.assertEqual(status, 504, text)
        self.assertIn("did not answer in time", text)
        self.assertLess(took, HEAD_DEADLINE + 4)

        # More silent targets than workers, one of them left by its browser
        # at once: every worker is free again after the head deadline.
        with socket.create_connection(("127.0.0.1", ENV["proxies"][self.KIND, "open"].port)) as s:
            s.sendall(("GET %s HTTP/1.1\r\n\r\n" % target.url("/silent?left")).encode())
            self.assertTrue(self.wait_until(lambda: target.silent_open() >= 1, 5))
        others = [threading.Thread(target=silent, args=(i,)) for i in (1, 2)]
        for t in others:
            t.start()
        for t in others:
            t.join(60)
        self.assertEqual([results[i][0] for i in (1, 2)], [504, 504])
        self.assertTrue(self.wait_until(lambda: target.silent_open() == 0, HEAD_DEADLINE + 3),
                        "connections to the silent target still open")
        self.assertEqual(self.page(target.url("/small")), (200, b"hello"))

    def test_upload_that_pauses_passes(self):
        # The browser stops sending for longer than Apache's stock
        # RequestReadTimeout allows (body=10,MinRate=500), and longer than
        # the head deadline, which runs only once the whole request is out.
        body = targets.pattern(300000, seed=5)
        with socket.create_connection(("127.0.0.1", ENV["proxies"][self.KIND, "patient"].port), timeout=60) as s:
            s.sendall(("POST %s HTTP/1.1\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
                ENV["target"].url("/echo"), len(body))).encode() + body[:100])
            time.sleep(12)
            s.sendall(body[100:])
            data = wire.read_to_close(s)
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        self.assertTrue(head.startswith("HTTP/1.1 200 "), (head, self.host("patient").log_tail()))
        self.assertIn("X-Body-SHA256: " + hashlib.sha256(body).hexdigest(), head)

    def test_stalled_body_is_cut(self):
        t0 = time.monotonic()
        data, closed = wire.raw_exchange(ENV["proxies"][self.KIND, "open"].port,
                                         ("GET %s HTTP/1.1\r\n\r\n" % ENV["target"].url("/stall")).encode(),
                                         timeout=STALL + 14)
        self.assertTrue(closed, "the browser's connection stayed open")
        self.assertLess(time.monotonic() - t0, STALL + 9)  # curl judges the speed over a few seconds
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: 100", head)
        self.assertEqual(body, b"s" * 10)  # cut short, never padded to look whole
        self.assertTrue(self.wait_until(lambda: ENV["target"].silent_open() == 0, 3))

    def test_fetch_server_as_its_own_target_is_refused_without_a_hang(self):
        own = self.host().url()
        nested = b""
        for _ in range(4):  # deeper than the server has workers
            nested = wire.envelope(own if nested else ENV["target"].url("/small"), nested,
                                   method="POST" if nested else "GET",
                                 fields=[("Content-Type", "application/x-corvalen-fetch")])
        forwarded = ENV["forwarders"][self.KIND].url("/index.php")
        cases = [
            ("own URL", "GET", own, None, "this fetch server"),
            ("own URL, nested envelopes", "POST", own, nested, "nested envelope"),
            # Another way to the same server (NAT, a second address): an
            # envelope is never passed on, whatever its target.
            ("forwarded, nested envelopes", "POST", forwarded, nested, "nested envelope"),
        ]
        for name, method, url, body, why in cases:
            t0 = time.monotonic()
            status, text = self.page(url, method=method, body=body,
                                     headers={"Content-Type": "application/x-corvalen-fetch"} if body else None)
            self.assertEqual(status, 403, (name, text))
            self.assertIn(why, text, name)
            self.assertLess(time.monotonic() - t0, 5, name)
        self.assertEqual(self.page(ENV["target"].url("/small")), (200, b"hello"))

    def test_ports_outside_the_list_are_refused(self):
        for port in (25, 22, free_port()):
            status, text = self.page("http://127.0.0.1:%d/" % port)
            self.assertEqual(status, 403, port)
            self.assertIn("port %d not allowed" % port, text)

    def test_bad_header_lines_from_the_target_are_dropped(self):
        port = ENV["proxies"][self.KIND, "open"].port
        for name, gone in (("folded", [b"X-Folded", b"two", b"three"]),
                           ("cr-inside", [b"X-Split", b"injected", b"Set-Cookie"]),
                           ("control", [b"X-Bell", b"X-Escape", b"\x07", b"\x1b"]),
                           ("no-name", [b"nameless", b"Bad Name"])):
            data, _ = wire.raw_exchange(port, ("GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" %
                                             ENV["target"].url("/raw-head?name=" + name)).encode())
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), (name, data[:300]))
            self.assertEqual(body, b"page", name)
            self.assertIn(b"X-Before: kept", head, name)
            self.assertIn(b"X-After: kept", head, name)
            for text in gone:
                self.assertNotIn(text, head, name)
        # Beyond 100 fields or 64 KiB of head: a clear page, not a broken
        # answer. curl refuses a NUL byte in a head outright (browsers too).
        for name, why in (("many", "more than 100 header fields"), ("large", "larger than 64 KiB"),
                          ("nul", "cannot fetch")):
            status, text = self.page(ENV["target"].url("/raw-head?name=" + name))
            self.assertEqual(status, 502, name)
            self.assertIn(why, text, name)

    def test_ipv6_literal_target(self):
        if not ENV["target6"]:
            self.skipTest("no IPv6 on loopback")
        url = ENV["target6"].url("/small")
        self.assertEqual(self.page(url), (200, b"hello"))
        status, text = self.page(url, proxy="strict")
        self.assertEqual(status, 403)
        self.assertIn("not allowed", text)

    def test_refusals_name_no_resolved_address(self):
        # The text of the fetch server, not the proxy's footer (which names its own address).
        for url in ("http://localhost:%d/small" % ENV["target"].port,
                    "http://localhost:%d/small" % ENV["forwarders"][self.KIND].port):
            status, text = self.page(url, proxy="strict")
            reason = text[text.index("refused:"):].split("</p>")[0]
            self.assertEqual(status, 403, url)
            self.assertIn("not allowed", reason)
            for address in ("127.0.0.1", "::1", "127."):
                self.assertNotIn(address, reason, url)


class PhpBuiltInServer(Cases, unittest.TestCase):
    KIND = "php-s"


class NginxPhpFpm(Cases, unittest.TestCase):
    KIND = "nginx-fpm"


class ApacheModPhp(Cases, unittest.TestCase):
    KIND = "apache"


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "fetchserver": REQUIRED, "wine": REQUIRED, "kinds": ",".join(fetch_servers.KINDS)},
               adjust=lambda args: setattr(args, "kinds", args.kinds.split(",")))

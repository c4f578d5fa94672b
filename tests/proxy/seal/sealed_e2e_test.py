#!/usr/bin/env python3
"""Sealed channels end to end, as the network between the proxy and the fetch
server sees them:

  client -> python27.exe (Wine) -> recording relay -> php -S index.php -> HTTP / HTTPS targets

The relay keeps every byte of both directions and can flip one byte on its
way. For a sealed channel the recording must hold neither a target URL nor
any 16 bytes of a request or answer body; a flipped byte must end in an error
page or a cut connection, never in altered content; a replayed request must
not reach the target again, nor an old answer pass for a new one. A channel
without a key refuses HTTPS unless its fetch server is https:// itself.

Usage (after wine_up): sealed_e2e_test.py --proxy python27.exe --trust-ca proxy_trust_ca.exe
"""
import collections
import hashlib
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

from tests.harness import fetch_servers
from tests.harness.fetch_servers import keygen, php_server
from tests.harness.loopback import LoopbackServer, TlsFront, forward
from tests.harness.pki import hashed_ca_folder, make_pki
from tests.harness.run_dir import short_run_dir
from tests.harness.targets import SiteHandler, TargetServer
from tests.harness.wine import WINE_RUN, trust_ca
from tests.harness.wine_proxy import Proxy
from tests.harness.wire import TIMEOUT, read_response, tunnel
from tests.harness import wire
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}
HITS = collections.Counter()  # target requests by path
HITS_LOCK = threading.Lock()


def counting(handler):
    """The target's handler, counting requests and serving /random/<n>/<seed>."""
    class Counting(handler):
        def parse_request(self):
            ok = super().parse_request()
            if ok:
                with HITS_LOCK:
                    HITS[self.path] += 1
            return ok

        def do_GET(self):
            m = re.match(r"^/random/(\d+)/(\d+)$", self.path)
            if m:
                self.reply(random_body(int(m.group(1)), int(m.group(2))))
            else:
                super().do_GET()
    return Counting


def random_body(n, seed):
    return random.Random(seed).randbytes(n)


class RecordingRelay(LoopbackServer):
    """Passes TCP between the proxy and the fetch server and records both
    directions; `flip` changes one byte `offset` bytes after the next
    message head (an empty line) in one direction."""

    def __init__(self, backend_port):
        self.backend = backend_port
        self.lock = threading.Lock()
        self.up = bytearray()    # proxy -> fetch server
        self.down = bytearray()  # fetch server -> proxy
        self.armed = None        # [direction, offset, state]
        super().__init__()

    def url(self):
        return "http://127.0.0.1:%d/index.php" % self.port

    def mark(self):
        with self.lock:
            return len(self.up), len(self.down)

    def since(self, mark):
        with self.lock:
            return bytes(self.up[mark[0]:]), bytes(self.down[mark[1]:])

    def flip(self, direction, offset):
        with self.lock:
            self.armed = {"direction": direction, "offset": offset, "tail": b"", "left": None}

    def flipped(self):
        with self.lock:
            return self.armed is None

    def _tamper(self, direction, data):
        a = self.armed
        if a is None or a["direction"] != direction:
            return data
        data = bytearray(data)
        at = 0
        if a["left"] is None:
            seen = a["tail"] + bytes(data)
            end = seen.find(b"\r\n\r\n")
            if end < 0:
                a["tail"] = seen[-3:]
                return bytes(data)
            at = end + 4 - len(a["tail"])
            a["left"] = a["offset"]
        if at + a["left"] < len(data):
            data[at + a["left"]] ^= 0x01
            self.armed = None
        else:
            a["left"] -= len(data) - at
        return bytes(data)

    def _serve(self, c):
        forward(c, self.backend, timeout=60, block=1 << 20,
                a_to_b=lambda d: self._pass("up", self.up, d),
                b_to_a=lambda d: self._pass("down", self.down, d))

    def _pass(self, direction, record, data):
        with self.lock:
            data = self._tamper(direction, data)
            record += data
        return data


class CannedFetchServer(LoopbackServer):
    """Answers every POST with the same recorded bytes: an old answer
    offered for a new request."""

    def __init__(self, answer):
        self.answer = answer
        super().__init__(backlog=16)

    def _serve(self, c):
        with c:
            data = b""
            try:
                while True:
                    while b"\r\n\r\n" not in data:
                        piece = c.recv(65536)
                        if not piece:
                            return
                        data += piece
                    head, _, data = data.partition(b"\r\n\r\n")
                    n = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                    while len(data) < n:
                        data += c.recv(65536)
                    data = data[n:]
                    c.sendall(self.answer)
            except OSError:
                pass


def wine_proxy(fetchserver):
    """python27.exe for `fetchserver` on the application-data folder of this
    run (ENV["appdata"]): the proxies of a run start on an empty one
    together, as on a fresh Wine prefix, and share the CA one of them makes."""
    return Proxy(ARGS.proxy, ARGS.wine, fetchserver, appdata=ENV["appdata"])


def curl(port, *args, check=True):
    """curl through the proxy on `port`, trusting the run's local CA."""
    return wire.curl(port, ENV["local_ca"], *args, check=check)


def exchange(port, request, timeout=TIMEOUT):
    """Sends one request to the proxy: (status, headers text, body, complete)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return read_answer(s)


def read_answer(s):
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            piece = s.recv(65536)
            if not piece:
                return 0, "", data, False
            data += piece
    except OSError:
        return 0, "", data, False
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    want = int(m.group(1)) if m else None
    try:
        while want is None or len(body) < want:
            piece = s.recv(1 << 20)
            if not piece:
                break
            body += piece
    except OSError:
        pass
    return status, head.decode("latin-1"), body, want is not None and len(body) >= want


def aligned_windows(data, width=8):
    """Every aligned `width`-byte piece of `data`: a common run of 16 bytes
    or more between `data` and a recording contains one of them."""
    return {data[i:i + width] for i in range(0, len(data) - width + 1, width)}


def leaks(recording, bodies, width=8):
    windows = set()
    for b in bodies:
        windows |= aligned_windows(b, width)
    return [i for i in range(len(recording) - width + 1) if recording[i:i + width] in windows][:5]


def setUpModule():
    t0 = time.monotonic()
    tmp = ENV["tmp"] = short_run_dir("sealed")
    ENV["appdata"] = os.path.join(tmp, "appdata")
    os.makedirs(ENV["appdata"])
    target = make_pki(tmp, "target")
    ENV["http"] = TargetServer(handler=counting(SiteHandler))
    ENV["https"] = TargetServer(handler=counting(SiteHandler), cert=target.crt, key=target.key)
    secret, ENV["public"] = keygen()
    ENV["secret"] = secret
    _, other_public = keygen()  # another channel's key
    env = {"CORVALEN_FETCH_CAPATH": hashed_ca_folder(os.path.join(tmp, "trusted"), target.ca_crt)}
    ENV["php_sealed"] = php_server(extra_env=dict(env, CORVALEN_FETCH_KEY=secret))
    ENV["php_open"] = php_server(extra_env=env)
    ENV["relay"] = RecordingRelay(ENV["php_sealed"].port)
    ENV["relay_open"] = RecordingRelay(ENV["php_open"].port)
    # An https:// fetch server (without a key): TLS in front of php -S, its
    # CA trusted in the Wine prefix.
    front = make_pki(tmp, "fetch", key_type="rsa")
    trust_ca(ARGS.wine, ARGS.trust_ca, front.ca_der)
    ENV["tls_front"] = TlsFront(ENV["php_open"].port, front.crt, front.key)
    ENV["proxies"] = {
        "sealed": wine_proxy(ENV["relay"].url() + "#key=" + ENV["public"]),
        "open_http": wine_proxy(ENV["relay_open"].url()),
        "open_https": wine_proxy(ENV["tls_front"].url("localhost")),
        "wrong_key": wine_proxy(ENV["relay"].url() + "#key=" + other_public),
        "bad_fragment": wine_proxy(ENV["relay"].url() + "#key=" + ENV["public"][:-1]),
    }
    for p in ENV["proxies"].values():
        p.wait()
    port = ENV["proxies"]["sealed"].port
    ENV["local_ca"] = os.path.join(tmp, "local-ca.crt")
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", ENV["local_ca"], "-w", "%{http_code}",
                        "http://127.0.0.1:%d/ca.crt" % port], capture_output=True, timeout=TIMEOUT)
    if r.stdout != b"200":
        raise RuntimeError("the proxy did not hand out its CA: %r" % r.stderr)
    print("set-up %.1f s" % (time.monotonic() - t0), file=sys.stderr)


def tearDownModule():
    for p in ENV.get("proxies", {}).values():
        p.stop()
    for k in ("tls_front", "relay", "relay_open", "php_sealed", "php_open", "http", "https"):
        if k in ENV:
            ENV[k].stop()
    shutil.rmtree(ENV.get("tmp", "/nonexistent"), ignore_errors=True)


def port(name):
    return ENV["proxies"][name].port


def is_error_page(status, head):
    return status >= 400 and "X-Corvalen-Proxy" in head


class SealedChannel(unittest.TestCase):
    def test_recording_of_plain_and_https_targets_shows_no_url_and_no_body(self):
        relay = ENV["relay"]
        h, s = ENV["http"].port, ENV["https"].port
        upload = os.urandom(300000)
        bodies = [upload, random_body(400000, 1), random_body(400000, 2)]
        up_file = os.path.join(ENV["tmp"], "upload.bin")
        with open(up_file, "wb") as f:
            f.write(upload)
        mark = relay.mark()
        cases = [
            ("http://127.0.0.1:%d/random/400000/1" % h, [], hashlib.sha256(bodies[1]).hexdigest()),
            ("https://localhost:%d/random/400000/2" % s, [], hashlib.sha256(bodies[2]).hexdigest()),
            ("http://127.0.0.1:%d/upload-plain" % h, ["--data-binary", "@" + up_file], None),
            ("https://localhost:%d/upload-tls" % s, ["--data-binary", "@" + up_file], None),
        ]
        for url, extra, digest in cases:
            r = curl(port("sealed"), *extra, url)
            if digest:
                self.assertEqual(hashlib.sha256(r.stdout).hexdigest(), digest, url)
            else:
                self.assertIn(b"length=300000 sha256=" + hashlib.sha256(upload).hexdigest().encode(), r.stdout, url)
        up, down = relay.since(mark)
        self.assertGreater(len(up), 2 * len(upload), "the requests passed the relay")
        self.assertGreater(len(down), 2 * 400000, "the answers passed the relay")
        wire = up + down
        for url, _, _ in cases:
            for text in (url, url.split("//", 1)[1], url.rsplit("/", 1)[0].split("//", 1)[1] + "/"):
                self.assertNotIn(text.encode(), wire, "the recording shows " + text)
        for needle in (b"localhost:%d" % s, b"127.0.0.1:%d" % h, b"/random/", b"upload-", b"CFP/1", b"sha256=",
                       b"#key=", ENV["public"].encode()):
            self.assertNotIn(needle, wire)
        self.assertEqual(leaks(wire, bodies), [], "16-byte runs of a body in the recording")
        self.assertIn(b"Content-Type: application/x-corvalen-sealed", up)
        self.assertIn(b"Content-Type: application/x-corvalen-sealed", down)

    def test_a_flipped_byte_either_way_gives_an_error_or_a_cut_never_altered_content(self):
        relay = ENV["relay"]
        h = ENV["http"].port
        n = 200000
        truth = random_body(n, 7)
        request = b"GET http://127.0.0.1:%d/random/%d/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % (h, n)
        status, _, body, complete = exchange(port("sealed"), request)
        self.assertTrue(status == 200 and complete and body == truth, "unaltered exchange")
        # Request: ephemeral key, stream header, record length, ciphertext.
        # Answer: stream header, first record, deep inside the body.
        for direction, offset in [("up", 3), ("up", 40), ("up", 58), ("up", 120), ("up", 250),
                                  ("down", 10), ("down", 40), ("down", 300), ("down", 100000), ("down", 190000)]:
            with self.subTest(direction=direction, offset=offset):
                relay.flip(direction, offset)
                status, head, body, complete = exchange(port("sealed"), request)
                self.assertTrue(relay.flipped(), "the relay flipped its byte")
                print("flip %s+%d: status %d, %d body bytes" % (direction, offset, status, len(body)), file=sys.stderr)
                if status == 200:
                    self.assertFalse(complete, "a complete answer after a flipped byte")
                    self.assertEqual(body, truth[:len(body)], "the bytes given out are the true ones")
                else:
                    self.assertTrue(is_error_page(status, head), "error page: %d %s" % (status, head[:200]))
                    self.assertNotIn(truth[:16], body)

    def test_a_replayed_request_does_not_reach_the_target_again(self):
        relay = ENV["relay"]
        path = "/replay-%d" % random.randrange(1 << 30)
        mark = relay.mark()
        status, _, body, _ = exchange(port("sealed"), b"POST http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n"
                                      b"Content-Length: 5\r\nConnection: close\r\n\r\nhello" % (ENV["http"].port,
                                                                                              path.encode()))
        self.assertEqual(status, 200)
        with HITS_LOCK:
            self.assertEqual(HITS[path], 1)
        recorded, answer = relay.since(mark)
        self.assertTrue(recorded.startswith(b"POST /index.php"), recorded[:60])
        # The request as recorded, sent again to the fetch server, twice.
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", ENV["php_sealed"].port), timeout=TIMEOUT) as s:
                s.sendall(recorded)
                again_status, again_head, again_body, _ = read_answer(s)
            self.assertEqual(again_status, 200, "a sealed refusal travels as a sealed 200")
            self.assertIn("application/x-corvalen-sealed", again_head)
            self.assertLess(len(again_body), 1024, "no fetched page in the answer")
        time.sleep(0.5)
        with HITS_LOCK:
            self.assertEqual(HITS[path], 1, "the replayed request reached the target")
        # The recorded answer offered for a new request of the same channel.
        canned = CannedFetchServer(answer)
        proxy = wine_proxy("http://127.0.0.1:%d/index.php#key=%s" % (canned.port, ENV["public"])).wait()
        try:
            status, head, body, _ = exchange(proxy.port, b"POST http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\n"
                                             b"Content-Length: 5\r\nConnection: close\r\n\r\nhello" % (
                                                 ENV["http"].port, path.encode()))
            self.assertTrue(is_error_page(status, head), "an old answer is refused: %d" % status)
            self.assertIn(b"not authentic", body)
        finally:
            proxy.stop()
            canned.stop()

    def test_unsealed_answers_and_wrong_keys_are_refused(self):
        # A sealed request to a fetch server without the key: its plain refusal is not shown as the answer.
        h = ENV["http"].port
        get = b"GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % h
        status, head, body, _ = exchange(port("wrong_key"), get)
        self.assertTrue(is_error_page(status, head), "wrong key: %d" % status)
        self.assertIn(b"wrong channel key", body)
        status, head, body, _ = exchange(port("bad_fragment"), get)
        self.assertTrue(is_error_page(status, head) and b"No fetch server" in body, body[:300])
        # The keyed fetch server takes no unsealed envelope (no downgrade),
        # and says nothing about it: the same answer as a plain GET.
        envelope = (b"CFP/1\r\nmethod: GET\r\nurl: http://127.0.0.1:%d/small\r\ntime: %d\r\nnonce: %s\r\n"
                    b"length: 0\r\nauth: none\r\n\r\n" % (h, int(time.time()), os.urandom(16).hex().encode()))
        answers = []
        for request in (b"POST /index.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-corvalen-fetch\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(envelope) + envelope,
                        b"GET /index.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
            with socket.create_connection(("127.0.0.1", ENV["php_sealed"].port), timeout=TIMEOUT) as s:
                s.sendall(request)
                status, head, body, _ = read_answer(s)
            answers.append((status, re.sub(r"(?m)^Date: .*$", "", head), body))
        self.assertEqual(answers[0], answers[1])
        self.assertEqual(answers[0][0], 404)
        self.assertNotRegex(answers[0][1] + answers[0][2].decode("latin-1"), "(?i)corvalen|cfp|seal|key")

    def test_sealed_channel_carries_https(self):
        s = ENV["https"].port
        sock = tunnel(port("sealed"), "localhost", s, ENV["local_ca"])
        for i in range(3):
            sock.sendall(b"GET /keep/%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i)
            _, body = read_response(sock)
            self.assertEqual(body, b"https GET /keep/%d host=localhost:%d" % (i, s))
        sock.close()


class SealedOnWebServers(unittest.TestCase):
    """The sealed fetch server on the web servers channel hosts use (their
    own output buffering, FastCGI and mod_php), with a proxy each."""

    @classmethod
    def setUpClass(cls):
        cls.hosts, cls.proxies = {}, {}
        env = {"CORVALEN_FETCH_KEY": ENV["secret"], "CORVALEN_FETCH_ALLOW_PRIVATE": "1", "CORVALEN_FETCH_PORTS": "*"}
        for kind in ("nginx-fpm", "apache"):
            cls.hosts[kind] = fetch_servers.start(kind, fetch_servers.FETCHSERVER, env, workers=2)
            cls.proxies[kind] = wine_proxy(cls.hosts[kind].url() + "#key=" + ENV["public"])
        for p in cls.proxies.values():
            p.wait()

    @classmethod
    def tearDownClass(cls):
        for p in cls.proxies.values():
            p.stop()
        for h in cls.hosts.values():
            h.stop()

    def test_exchanges_are_sealed_and_whole(self):
        h = ENV["http"].port
        upload = os.urandom(200000)
        for kind, proxy in self.proxies.items():
            with self.subTest(kind=kind):
                status, _, body, complete = exchange(proxy.port, b"GET http://127.0.0.1:%d/random/300000/5 HTTP/1.1"
                                                     b"\r\nHost: x\r\nConnection: close\r\n\r\n" % h)
                self.assertTrue(status == 200 and complete and body == random_body(300000, 5), "GET")
                status, _, body, _ = exchange(proxy.port, b"POST http://127.0.0.1:%d/up HTTP/1.1\r\nHost: x\r\n"
                                              b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (h, len(upload))
                                              + upload)
                self.assertIn(b"length=200000 sha256=" + hashlib.sha256(upload).hexdigest().encode(), body)
                with socket.create_connection(("127.0.0.1", self.hosts[kind].port), timeout=TIMEOUT) as s:
                    s.sendall(b"POST /index.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-corvalen-fetch"
                              b"\r\nContent-Length: 5\r\nConnection: close\r\n\r\nCFP/1")
                    status, head, _, _ = read_answer(s)
                self.assertEqual(status, 404, "no unsealed envelope on %s" % kind)
                self.assertNotIn("X-Corvalen", head)


class UnsealedChannel(unittest.TestCase):
    def test_http_channel_refuses_https_with_the_page_and_closes(self):
        relay = ENV["relay_open"]
        r = curl(port("open_http"), "http://127.0.0.1:%d/plain" % ENV["http"].port)
        self.assertEqual(r.stdout, b"http GET /plain host=127.0.0.1:%d" % ENV["http"].port, "plain HTTP as before")
        mark = relay.mark()
        sock = tunnel(port("open_http"), "localhost", ENV["https"].port, ENV["local_ca"])
        sock.sendall(b"POST /secret HTTP/1.1\r\nHost: localhost\r\nContent-Length: 14\r\n\r\npassword=hunter")
        status, head, body, complete = read_answer(sock)
        self.assertEqual(status, 403)
        self.assertIn("charset=utf-8", head)
        self.assertTrue(complete)
        text = body.decode("utf-8")
        zh, en = text.find("此通道不能安全传送 HTTPS"), text.find("This channel cannot carry HTTPS safely")
        self.assertTrue(0 <= zh < en, "Chinese first, then English")
        self.assertEqual(sock.recv(1), b"", "the connection closes")
        sock.close()
        status, head, body, _ = exchange(port("open_http"), b"GET https://localhost:%d/x HTTP/1.1\r\nHost: localhost"
                                         b"\r\n\r\n" % ENV["https"].port)
        self.assertEqual(status, 403)
        self.assertIn("此通道不能安全传送 HTTPS".encode(), body)
        up, _ = relay.since(mark)
        self.assertEqual(up, b"", "nothing of the HTTPS requests went to the fetch server")

    def test_https_channel_serves_https(self):
        s = ENV["https"].port
        r = curl(port("open_https"), "https://localhost:%d/through-tls-leg" % s)
        self.assertEqual(r.stdout, b"https GET /through-tls-leg host=localhost:%d" % s)


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "trust-ca": REQUIRED, "wine": WINE_RUN})

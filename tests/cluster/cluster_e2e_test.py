#!/usr/bin/env python3
"""A channel on two fetch-server nodes behind one address, end to end:

  curl -> python27.exe (Wine) -> nginx balancer -> counting relay A -> nginx + PHP-FPM (node A) -> targets
                                                -> counting relay B -> nginx + PHP-FPM (node B)
                                   both nodes -> one redis-server (password, loopback)

Everything runs on loopback, its run files (sockets, pids, the Redis folder)
under a short folder in /tmp. The channel is sealed. What must hold: pages
and uploads pass and spread over both nodes; a request recorded on its way
to one node and sent to the other is refused; the counters and the status
page speak for both nodes and name no address or URL; a client's daily
bytes count on both nodes and are refused past the limit, with a page that
says which limit and when it resets; the in-flight cap holds across nodes;
with one node stopped the other serves and a POST reaches its target at
most once; with Redis stopped every request is refused with the reason and
none reaches a target, and once it is back requests pass again.

Run by CTest after wine_up:
  cluster_e2e_test.py --proxy python27.exe --fetchserver fetchserver/ --wine tools/wine-run.sh
"""
import collections
import os
import re
import secrets
import shutil
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from tests.harness import targets, wire
from tests.harness.cluster import Balancer, CountingRelay, Redis, start_node
from tests.harness.fetch_servers import FETCHSERVER, keygen
from tests.harness.run_dir import short_run_dir
from tests.harness.wine import WINE_RUN
from tests.harness.wine_proxy import Proxy
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}
TIMEOUT = 40
STATUS_TOKEN = secrets.token_hex(16)
DAILY = 16 << 20
MAX_INFLIGHT = 6
WORKERS = 5  # per node: more workers than one client may hold

class Target(targets.TargetHandler):
    """The site behind the channel: counts every request by path; /slow/...
    answers after 3 s (a GET or a POST)."""

    def parse_request(self):
        ok = super().parse_request()
        if ok:
            with HITS_LOCK:
                HITS[self.path.split("?")[0]] += 1
        return ok

    def do_GET(self, head_only=False):
        if self.path.startswith("/slow/"):
            time.sleep(3)
            return self._send(200, b"slow page", [("Content-Type", "text/plain")], head_only)
        return super().do_GET(head_only)

    def do_POST(self):
        if self.path.startswith("/slow/"):
            self._read_body()
            time.sleep(3)
            return self._send(200, b"slow post", [])
        return self._echo()


HITS = collections.Counter()
HITS_LOCK = threading.Lock()


def hits(path):
    with HITS_LOCK:
        return HITS[path]


def setUpModule():
    ENV["run"] = short_run_dir("cluster")
    target = ENV["target"] = targets.TargetServer()
    target.httpd.RequestHandlerClass = Target
    redis = ENV["redis"] = Redis(ENV["run"])
    secret, public = keygen(ARGS.fetchserver)
    env = {"CORVALEN_FETCH_KEY": secret, "CORVALEN_FETCH_ALLOW_PRIVATE": "1", "CORVALEN_FETCH_PORTS": "*",
           "CORVALEN_FETCH_REDIS": redis.url(), "CORVALEN_FETCH_DAILY_BYTES": str(DAILY),
           "CORVALEN_FETCH_MAX_INFLIGHT": str(MAX_INFLIGHT), "CORVALEN_FETCH_STATUS_TOKEN": STATUS_TOKEN}
    ENV["nodes"] = {name: start_node(ENV["run"], ARGS.fetchserver, env, WORKERS) for name in ("a", "b")}
    ENV["relays"] = {name: CountingRelay(node.port) for name, node in ENV["nodes"].items()}
    ENV["balancer"] = Balancer(ENV["run"], [ENV["relays"]["a"].port, ENV["relays"]["b"].port])
    ENV["balancer_port"] = ENV["balancer"].port
    ENV["proxy"] = Proxy(ARGS.proxy, ARGS.wine, ENV["balancer"].url() + "#key=" + public, timeout=TIMEOUT).wait()


def tearDownModule():
    for name in ("proxy", "balancer"):
        if name in ENV:
            ENV[name].stop()
    for node in ENV.get("nodes", {}).values():
        node.stop()
    for r in ENV.get("relays", {}).values():
        r.stop()
    if "redis" in ENV:
        ENV["redis"].stop()
    if "target" in ENV:
        ENV["target"].stop()
    shutil.rmtree(ENV.get("run", "/nonexistent"), ignore_errors=True)


def redis_cli(*args):
    return ENV["redis"].cli(*args)


def curl(url, *extra):
    """A request through the proxy: (status, body)."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT + 10), "--noproxy", "", "-x",
                        "http://127.0.0.1:%d" % ENV["proxy"].port, "-o", "-", "-w", "\n%{http_code}"]
                       + list(extra) + [url], capture_output=True, timeout=TIMEOUT + 20)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body


def target(path):
    return ENV["target"].url(path)


def status_page(port, token=STATUS_TOKEN, query=""):
    request = urllib.request.Request("http://127.0.0.1:%d/index.php%s" % (port, query))
    if token:
        request.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(request, timeout=20) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:  # the decoy
        return e.code, e.read().decode()


def counters(port=None):
    _, text = status_page(port or ENV["balancer_port"])
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^(\S.*?)\s+(\d+)$", text, re.M)}


def assert_page(case, status, body, code, chinese, english):
    text = body.decode("utf-8", "replace")
    case.assertEqual(status, code, text[:400])
    zh, en = text.find(chinese), text.find(english)
    case.assertTrue(0 <= zh < en, "Chinese first, then English: %r" % text[:800])


class Cluster(unittest.TestCase):
    def setUp(self):
        # Every case starts with a fresh day for the client.
        keys = [k for k in redis_cli("--scan", "--pattern", "cfp:*:day:*").split() if k]
        if keys:
            redis_cli("DEL", *keys)

    def test_1_pages_and_uploads_pass_and_spread_over_both_nodes(self):
        before = {n: r.count() for n, r in ENV["relays"].items()}
        upload = os.urandom(300000)
        path = os.path.join(ENV["run"], "upload.bin")
        with open(path, "wb") as f:
            f.write(upload)
        for i in range(8):
            status, body = curl(target("/bytes?n=%d" % (100000 + i)))
            self.assertEqual((status, body), (200, targets.big_body(100000 + i)), "page %d" % i)
            status, body = curl(target("/up/%d" % i), "--data-binary", "@" + path, "-H",
                                "Content-Type: application/octet-stream")
            self.assertEqual(status, 200)
            self.assertEqual(hits("/up/%d" % i), 1, "each upload reached the target once")
        served = {n: r.count() - before[n] for n, r in ENV["relays"].items()}
        self.assertEqual(sum(served.values()), 16)
        self.assertTrue(served["a"] >= 4 and served["b"] >= 4, "spread over both nodes: %r" % served)

    def test_2_a_request_recorded_on_its_way_to_one_node_is_refused_by_the_other(self):
        path = "/replayed/%s" % secrets.token_hex(4)
        refused_before = counters().get("refused replay", 0)
        before = {n: r.count() for n, r in ENV["relays"].items()}
        status, body = curl(target(path), "--data-binary", "buy one")
        self.assertEqual(status, 200)
        self.assertEqual(hits(path), 1)
        [(first, recorded)] = [(n, bytes(r.requests[-1])) for n, r in ENV["relays"].items() if r.count() > before[n]]
        other = "b" if first == "a" else "a"
        self.assertIn(b"application/x-corvalen-sealed", recorded)
        self.assertNotIn(path.encode(), recorded, "the recording is sealed")
        # The balancer's connection to the node ends with the request; it is
        # sent again, as recorded, straight to the other node.
        line, _, rest = recorded.partition(b"\r\n")
        with socket.create_connection(("127.0.0.1", ENV["nodes"][other].port), timeout=TIMEOUT) as s:
            s.sendall(line + b"\r\nConnection: close\r\n" + rest)
            answer = wire.read_to_close(s)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        self.assertLess(len(answer), 2048, "a sealed refusal, no page")
        time.sleep(1)
        self.assertEqual(hits(path), 1, "the replayed POST reached the target again")
        self.assertEqual(counters().get("refused replay", 0), refused_before + 1)

    def test_3_the_status_page_counts_for_both_nodes_and_names_nothing(self):
        path = "/counted/%s" % secrets.token_hex(4)
        first = counters()
        for i in range(6):
            self.assertEqual(curl(target(path + "/%d" % i))[0], 404)
        after = {name: counters(node.port) for name, node in ENV["nodes"].items()}
        self.assertEqual(after["a"], after["b"], "every node shows the whole channel")
        self.assertEqual(after["a"]["requests"], first["requests"] + 6)
        self.assertGreater(after["a"]["bytes_out"], first["bytes_out"])
        self.assertGreater(after["a"]["bytes_in"], first["bytes_in"])
        self.assertEqual(after["a"]["in_flight"], 0)
        _, text = status_page(ENV["balancer_port"])
        _, prometheus = status_page(ENV["balancer_port"], query="?format=prometheus")
        self.assertRegex(prometheus, r"(?m)^corvalen_fetch_requests_total %d$" % after["a"]["requests"])
        self.assertRegex(prometheus, r'(?m)^corvalen_fetch_refusals_total\{reason="replay"\} \d+$')
        self.assertRegex(prometheus, r"(?m)^# TYPE corvalen_fetch_in_flight gauge$")
        for page in (text, prometheus):
            for secret in ("127.0.0.1", "counted", str(ENV["target"].port), ENV["redis"].password):
                self.assertNotIn(secret, page)
        # Without the token, or with a wrong one, the status page is the
        # decoy any plain GET gets.
        plain = status_page(ENV["balancer_port"], token=None)
        self.assertEqual(status_page(ENV["balancer_port"], token=STATUS_TOKEN[:-1] + "x"), plain)
        self.assertEqual(status_page(ENV["balancer_port"], token=None, query="?format=prometheus"), plain)
        self.assertNotIn("requests", plain[1])

    def test_4_daily_bytes_count_on_both_nodes_and_are_refused_past_the_limit(self):
        before = {n: r.count() for n, r in ENV["relays"].items()}
        page = 2 << 20
        fetched = 0
        for i in range(20):
            status, body = curl(target("/bytes?n=%d" % (page + i)))
            if status != 200:
                break
            self.assertEqual(body, targets.big_body(page + i))
            fetched += 1
        served = {n: r.count() - before[n] for n, r in ENV["relays"].items()}
        self.assertEqual(fetched, DAILY // page, "refused once %d MiB were used: %r" % (DAILY >> 20, served))
        self.assertTrue(served["a"] >= 2 and served["b"] >= 2, "both nodes counted: %r" % served)
        assert_page(self, status, body, 429, "每天 16 MiB 的流量", "Channel limit reached")
        self.assertRegex(body.decode("utf-8"), "还有约 \\d+ 小时 \\d+ 分钟")
        self.assertIn(b"00:00 UTC", body)
        self.assertEqual(curl(target("/small"))[0], 429, "and the next one too, on either node")

    def test_5_the_in_flight_cap_holds_across_both_nodes(self):
        before = {n: r.count() for n, r in ENV["relays"].items()}
        results = [None] * MAX_INFLIGHT
        slow = []
        for i in range(MAX_INFLIGHT):
            t = threading.Thread(target=lambda i=i: results.__setitem__(i, curl(target("/slow/%d" % i))))
            t.start()
            slow.append(t)
        deadline = time.monotonic() + 20
        while sum(hits("/slow/%d" % i) for i in range(MAX_INFLIGHT)) < MAX_INFLIGHT and time.monotonic() < deadline:
            time.sleep(0.1)
        status, body = curl(target("/small"))
        for t in slow:
            t.join()
        served = {n: r.count() - before[n] for n, r in ENV["relays"].items()}
        assert_page(self, status, body, 429, "同时进行的请求数（最多 %d 个）" % MAX_INFLIGHT, "Channel limit reached")
        self.assertEqual([r[0] for r in results], [200] * MAX_INFLIGHT)
        self.assertTrue(served["a"] >= 2 and served["b"] >= 2, "slots taken on both nodes: %r" % served)
        self.assertEqual(curl(target("/small"))[0], 200, "the slots are given back")

    def test_6_with_one_node_stopped_the_other_serves_and_no_post_is_sent_twice(self):
        # A POST under way on one node when that node stops.
        path = "/slow/post-%s" % secrets.token_hex(4)
        result = []
        t = threading.Thread(target=lambda: result.append(curl(target(path), "--data-binary", "order 1")))
        t.start()
        deadline = time.monotonic() + 20
        while hits(path) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(hits(path), 1)
        busy = next(n for n, r in ENV["relays"].items() if r.open > 0)
        # The machine goes away: its address takes no connection any more.
        ENV["relays"][busy].stop()
        ENV["nodes"][busy].stop()
        t.join()
        status, body = result[0]
        self.assertIn(status, (200, 502, 504), body[:300])
        time.sleep(1)
        self.assertEqual(hits(path), 1, "the POST was sent again")
        # Everything after it goes to the other node.
        for i in range(6):
            post = "/after-stop/%s-%d" % (secrets.token_hex(3), i)
            self.assertEqual(curl(target("/small"))[0], 200)
            status, _ = curl(target(post), "--data-binary", "order")
            self.assertEqual(status, 200)
            self.assertEqual(hits(post), 1)

    def test_7_with_redis_stopped_every_request_is_refused_with_the_reason(self):
        self.assertEqual(curl(target("/small"))[0], 200)
        ENV["redis"].stop()
        for i in range(6):
            path = "/no-store/%d" % i
            status, body = curl(target(path)) if i % 2 else curl(target(path), "--data-binary", "order")
            assert_page(self, status, body, 503, "取回服务器暂时不能使用", "Redis cannot be reached")
            self.assertEqual(hits(path), 0, "a request went through without the store")
        _, text = status_page(ENV["balancer_port"])
        self.assertRegex(text, r"(?m)^store\s+down$")
        # Back again (empty, as after a restart without persistence): the
        # workers' kept connections are made anew and requests pass.
        ENV["redis"].start()
        for i in range(4):
            self.assertEqual(curl(target("/small"))[0], 200, "request %d after Redis came back" % i)


def main():
    run_module({"proxy": REQUIRED, "fetchserver": FETCHSERVER, "wine": WINE_RUN})


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmark of a channel on one node and on two nodes (not a test: it
prints figures side by side, in one run).

Lines:
  store cost   what the shared state costs a request (admit + end), measured
               in PHP without the web server: the local store of bucket files
               after 100,000 nonces recorded (its files and bytes beside it),
               and Redis on loopback TCP and on a Unix socket.
  load         many small GETs (8 clients on kept-alive connections) and a few
               large downloads at the same time, through python27.exe under
               Wine, on a sealed channel, to
                 1 node, local store    nginx + PHP-FPM, no Redis
                 1 node, Redis          the same node with CORVALEN_FETCH_REDIS
                 2 nodes + balancer     two such nodes behind nginx, one Redis
               requests/s of the small ones, MB/s of the large ones, errors.
On a 2-core machine two nodes share the same cores, so they do not double
the figure; the line shows what the balancer and the store cost.

Usage (after a build, from the checkout's root):
  python3 -m tools.bench_cluster [--proxy build/windows/package/proxy/host/python27.exe]
Wine: run after `source tools/wine-env.sh && wine_up`.
"""
import argparse
import http.client
import os
import shutil
import subprocess
import threading
import time

from tests.harness.cluster import Balancer, Redis, start_node
from tests.harness.fetch_servers import keygen
from tests.harness.run_dir import short_run_dir
from tests.harness.targets import TargetServer, big_body
from tests.harness.wine_proxy import Proxy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

STORE_BENCH = r"""<?php
require $argv[1];
[, , $kind, $count, $where] = $argv;
$store = $kind === 'local' ? new CfpLocalStore($where) : new CfpRedisStore(cfp_redis_target($where), 'bench');
$limits = ['daily_bytes' => 1 << 30, 'max_inflight' => 16, 'nonce_ttl' => 660, 'slot_ttl' => 3720];
$start = hrtime(true);
for ($i = 0; $i < (int)$count; $i++) {
    $a = new CfpAdmission();
    $a->client = substr(hash('sha256', (string)($i % 1000)), 0, 24);  // a thousand clients take turns
    $a->id = bin2hex(random_bytes(8));
    $a->nonce = bin2hex(random_bytes(16));
    $a->now = $a->time = time();
    $a->slotExpiry = $a->now + 3720;
    $a->bytesIn = 600;
    if ($store->admit($a, $limits) !== '') { fwrite(STDERR, "refused at $i\n"); exit(1); }
    $a->bytesOut = 20000;
    $store->finish($a, ['requests' => 1, 'bytes_in' => 600, 'bytes_out' => 20000]);
}
printf("%.1f\n", (hrtime(true) - $start) / 1000 / (int)$count);
"""


def store_cost(work, redis, count):
    script = os.path.join(work, "store_bench.php")
    with open(script, "w") as f:
        f.write(STORE_BENCH)
    index = os.path.join(ROOT, "fetchserver", "index.php")
    local = os.path.join(work, "local-store")
    rows = []
    for name, kind, where in (("local files", "local", local),
                              ("Redis, loopback TCP", "redis", redis.url()),
                              ("Redis, Unix socket", "redis", "unix://%s?auth=%s" % (redis.socket, redis.password))):
        r = subprocess.run(["php", script, index, kind, str(count), where], capture_output=True, text=True,
                           timeout=3600)
        if r.returncode != 0:
            rows.append((name, None, r.stderr.strip()[:80]))
            continue
        note = ""
        if kind == "local":
            files = os.listdir(local)
            size = sum(os.path.getsize(os.path.join(local, f)) for f in files)
            note = "%d nonces recorded: %d files, %.1f MB (never more than 2,049 files)" % (
                count, len(files), size / 1e6)
        rows.append((name, float(r.stdout), note))
    return rows


class Load:
    """Small GETs from `clients` threads and `large` downloads of `size`
    bytes at the same time, through one proxy."""

    def __init__(self, proxy_port, target, clients, seconds, large, size):
        self.port, self.target = proxy_port, target
        self.clients, self.seconds, self.large, self.size = clients, seconds, large, size
        self.lock = threading.Lock()
        self.small_done = 0
        self.errors = 0
        self.large_bytes = 0
        self.large_end = None

    def _small(self, stop_at):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        while time.monotonic() < stop_at:
            try:
                conn.request("GET", self.target.url("/small"))
                r = conn.getresponse()
                ok = r.status == 200 and r.read() == b"hello"
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
            except Exception:  # noqa: BLE001
                ok = False
                conn.close()
            with self.lock:
                self.small_done += ok
                self.errors += not ok
        conn.close()

    def _big(self, i):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--noproxy", "", "-x", "http://127.0.0.1:%d" % self.port,
                            "--max-time", "300", "-w", "%{http_code} %{size_download}",
                            self.target.url("/bytes?n=%d" % (self.size + i))],
                           capture_output=True, text=True, timeout=400)
        code, got = (r.stdout.split() + ["0", "0"])[:2]
        with self.lock:
            if code == "200" and int(got) == self.size + i:
                self.large_bytes += int(got)
            else:
                self.errors += 1
            self.large_end = max(self.large_end or 0, time.monotonic())

    def run(self):
        start = time.monotonic()
        stop_at = start + self.seconds
        threads = [threading.Thread(target=self._small, args=(stop_at,)) for _ in range(self.clients)]
        threads += [threading.Thread(target=self._big, args=(i,)) for i in range(self.large)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        large_time = (self.large_end or time.monotonic()) - start  # until the last large one ended
        return self.small_done / self.seconds, self.large_bytes / large_time / 1e6, self.errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", default=os.path.join(ROOT, "build", "windows", "package", "proxy", "host", "python27.exe"))
    ap.add_argument("--wine", default=os.path.join(ROOT, "tools", "wine-run.sh"))
    ap.add_argument("--nonces", type=int, default=100000, help="requests for the store cost lines")
    ap.add_argument("--seconds", type=int, default=20, help="length of each load line")
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--large", type=int, default=3, help="large downloads during each load line")
    ap.add_argument("--size", type=int, default=32 << 20)
    ap.add_argument("--workers", type=int, default=8, help="PHP-FPM workers per node")
    args = ap.parse_args()

    work = short_run_dir("cluster-bench")
    started = []
    try:
        target = TargetServer()
        started.append(target)
        for i in range(args.large):
            big_body(args.size + i)
        redis = Redis(work)
        started.append(redis)
        print("store cost per request (admit + end, %d requests, one PHP process):" % args.nonces)
        for name, micros, note in store_cost(work, redis, args.nonces):
            print("  %-22s %s   %s" % (name, "%8.1f us" % micros if micros is not None else "     n/a", note))

        # A sealed channel, as channels are published: every request's nonce is recorded.
        secret, public = keygen()
        base = {"CORVALEN_FETCH_ALLOW_PRIVATE": "1", "CORVALEN_FETCH_PORTS": "*", "CORVALEN_FETCH_KEY": secret,
                "CORVALEN_FETCH_MAX_INFLIGHT": str(args.clients + args.large + 4)}
        shared = dict(base, CORVALEN_FETCH_REDIS=redis.url())
        local_node = start_node(work, os.path.join(ROOT, "fetchserver"), base, args.workers)
        started.append(local_node)
        nodes = [start_node(work, os.path.join(ROOT, "fetchserver"), shared, args.workers) for _ in range(2)]
        started.extend(nodes)
        balancer = Balancer(work, [n.port for n in nodes])
        started.append(balancer)
        lines = [("1 node, local store", local_node.url()), ("1 node, Redis", nodes[0].url()),
                 ("2 nodes + balancer", balancer.url())]
        proxies = [Proxy(args.proxy, args.wine, url + "#key=" + public) for _, url in lines]
        started.extend(proxies)
        for p in proxies:
            p.wait()
        print("load: %d clients of small GETs for %d s, with %d downloads of %d MiB at once:" % (
            args.clients, args.seconds, args.large, args.size >> 20))
        print("  %-22s %10s %10s %7s" % ("", "small/s", "large MB/s", "errors"))
        for (name, _), proxy in zip(lines, proxies):
            Load(proxy.port, target, 2, 2, 0, 0).run()  # warm-up
            rps, mbs, errors = Load(proxy.port, target, args.clients, args.seconds, args.large, args.size).run()
            print("  %-22s %10.1f %10.1f %7d" % (name, rps, mbs, errors))
    finally:
        for s in reversed(started):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

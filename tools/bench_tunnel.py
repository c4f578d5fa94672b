#!/usr/bin/env python3
"""Benchmark of the tunnel on loopback (not a test: it prints figures).

Paths to one Python target server, measured side by side in one run:
  direct         client -> target
  php-hop        client -> php -S running a minimal curl pass-through -> target
  tunnel         client -> python27.exe under Wine -> php -S index.php -> target
  sealed         the same on a sealed channel (a channel key: every exchange sealed;
                 answers in AES-256-GCM where both ends have it)
  sealed-xchacha the same, the fetch server held to XChaCha20-Poly1305 answers
                 (CORVALEN_FETCH_SEAL_CIPHER), as before AES-256-GCM was offered
  tunnel-nginx   the same with index.php on nginx + PHP-FPM (tests/servers/nginx)
  tunnel-apache  the same with index.php on Apache + mod_php (tests/servers/apache)
  tinyproxy      client -> tinyproxy -> target
For each: MB/s for a 64 MB body (curl), median and 95th percentile of 500
small GETs on one kept-alive client connection (Python client), failures.
The small GETs of tunnel and sealed are also measured in alternating blocks;
--other-fetchserver adds another index.php (e.g. the last release's) to those
blocks, unsealed and sealed, for a before/after of the fetch server.
Then the proxy's memory (resident set of its Wine process): idle just after
start, with 100 idle kept-alive browser connections (each did one small GET
and stays open, as browsers keep them), and the peak (VmHWM) while it
streams 256 MB, each beside its target. Then the HTTPS lines of
tests/proxy/tls/https_bench.py, and what checking a target's certificate costs the
fetch server per request (tools/bench_fetch_trust.php); --no-https leaves
them out. The fetch servers of the HTTPS lines run as installed, with no
trust setting: their default trust store is the system's, of which the run
has a private copy that holds the targets' CA too.
Then the lines a user feels (tools/bench_user_lines.py): page loads in
headless Chromium with and without a 100 ms delay line on the channel leg,
and request rates at 1 / 8 / 32 / 128 connections beside tinyproxy;
--no-user-lines leaves them out, --user-lines-only runs just them.

Usage (after a build, as root, from the checkout's root):
  python3 -m tools.bench_tunnel [--proxy build/windows/package/proxy/host/python27.exe]
It runs itself in a network and mount namespace of its own with its own Wine
harness (wine_up there), and leaves nothing behind, Ctrl-C included.
"""
import argparse
import http.client
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse

from tests.harness import bench_namespace
from tests.harness import fetch_servers as ws
from tests.harness.fetch_servers import keygen, php_server
from tests.harness.loopback import free_port, wait_for_port
from tests.harness.proc_status import peak_rss_kb, rss_kb, thread_count
from tests.harness.run_dir import short_run_dir
from tests.harness.targets import TargetServer, big_body
from tests.harness.wine_proxy import Proxy
from tests.proxy.tls import https_bench
from tools import bench_user_lines

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PASS_THROUGH_PHP = r"""<?php
// Minimal pass-through: the floor any PHP tunnel pays.
while (ob_get_level() > 0) ob_end_flush();
header('X-Accel-Buffering: no');
$ch = curl_init($_GET['u']);
curl_setopt($ch, CURLOPT_HEADERFUNCTION, function ($ch, $h) { return strlen($h); });
curl_setopt($ch, CURLOPT_WRITEFUNCTION, function ($ch, $d) { echo $d; flush(); return strlen($d); });
curl_exec($ch);
curl_close($ch);
"""

FAILURES = []


def throughput(url, size, proxy=None):
    cmd = ["curl", "-s", "-o", "/dev/null", "--max-time", "300", "-w", "%{http_code} %{size_download} %{time_total}"]
    if proxy:
        cmd += ["-x", proxy]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=400)
    try:
        code, got, seconds = out.stdout.split()
    except ValueError:
        FAILURES.append((url, "curl: " + out.stderr))
        return 0.0
    if code != "200" or int(got) != size:
        FAILURES.append((url, code, got))
        return 0.0
    return size / float(seconds) / 1e6


def small_gets(host, port, path, count=500, absolute=None):
    """`count` GETs on one kept-alive connection (reopened only if the server closes)."""
    times = []
    conn = http.client.HTTPConnection(host, port, timeout=30)
    target = absolute or path
    for _ in range(count):
        t0 = time.perf_counter()
        try:
            try:
                conn.request("GET", target)
                r = conn.getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # A server may close a kept-alive connection without saying
                # so; like a browser, ask once more on a new one.
                conn.close()
                conn.request("GET", target)
                r = conn.getresponse()
            body = r.read()
            if r.status != 200 or body != b"hello":
                FAILURES.append((target, r.status, body[:60]))
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
        except Exception as e:  # noqa: BLE001
            FAILURES.append((target, repr(e)))
            conn.close()
        times.append((time.perf_counter() - t0) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95) - 1]


def interleaved_medians(ports, absolute, rounds=10, per=50):
    """Small-GET medians of several proxies measured in alternating blocks, so
    that the machine's drift falls on all of them alike."""
    times = {p: [] for p in ports}
    conns = {p: http.client.HTTPConnection("127.0.0.1", p, timeout=30) for p in ports}
    for _ in range(rounds):
        for p in ports:
            for _ in range(per):
                t0 = time.perf_counter()
                conns[p].request("GET", absolute)
                r = conns[p].getresponse()
                if r.status != 200 or r.read() != b"hello":
                    FAILURES.append((p, absolute, r.status))
                times[p].append((time.perf_counter() - t0) * 1000)
    for c in conns.values():
        c.close()
    return [statistics.median(times[p]) for p in ports]


def wait_for_rest(pid, threads_at_rest, seconds=15.0):
    """Waits until the proxy's workers of the runs before have ended (idle
    ones end after 2 s), so that a peak measured next is that run's own."""
    deadline = time.monotonic() + seconds
    while thread_count(pid) > threads_at_rest and time.monotonic() < deadline:
        time.sleep(0.2)
    return thread_count(pid) <= threads_at_rest


def idle_connections_rss_kb(proxy, small_url, count):
    """Resident memory with `count` kept-alive connections that each did one GET."""
    conns = []
    try:
        for _ in range(count):
            conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
            conn.request("GET", small_url)
            r = conn.getresponse()
            if r.status != 200 or r.read() != b"hello":
                FAILURES.append(("idle connection", r.status))
            conns.append(conn)
        time.sleep(1.0)
        return rss_kb(proxy.pid())
    finally:
        for conn in conns:
            conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--no-user-lines", action="store_true", help="leave out page loads and request rates")
    ap.add_argument("--user-lines-only", action="store_true", help="only page loads and request rates")
    ap.add_argument("--rounds", type=int, default=5, help="alternating rounds of page loads")
    ap.add_argument("--rate-rounds", type=int, default=3, help="alternating rounds of request rates")
    ap.add_argument("--proxy", default=os.path.join(ROOT, "build", "windows", "package", "proxy", "host", "python27.exe"))
    ap.add_argument("--proxy-b", help="another build of python27.exe: its tunnel joins the request-rate lines "
                    "(\"tunnel B\"), alternating with --proxy's")
    ap.add_argument("--wine", default=os.path.join(ROOT, "tools", "wine-run.sh"))
    ap.add_argument("--big", type=int, default=64 << 20)
    ap.add_argument("--stream", type=int, default=256 << 20)
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--idle", type=int, default=100, help="idle kept-alive connections for the memory line")
    ap.add_argument("--paths", default="direct,php-hop,tunnel,sealed,sealed-xchacha,tunnel-nginx,tunnel-apache,tinyproxy",
                    help="comma-separated subset")
    ap.add_argument("--no-https", action="store_true", help="leave out the HTTPS lines (tests/proxy/tls/https_bench.py)")
    ap.add_argument("--other-fetchserver", metavar="INDEX_PHP",
                    help="another copy of index.php (e.g. the last release's) whose unsealed and sealed small GETs "
                         "are measured in the same alternating blocks")
    args = ap.parse_args()
    bench_namespace.enter(ROOT)
    # A plain kill ends the run like Ctrl-C: every server it started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    trust = bench_namespace.SystemTrust()
    try:
        ok = True
        if not args.user_lines_only:
            ok = classic_lines(args)
        if not args.no_user_lines:
            ok = not bench_user_lines.run(args.proxy, args.wine, args.rounds, args.rate_rounds, args.proxy_b) and ok
    finally:
        trust.stop()
    return 0 if ok else 1


def start_other_fetchserver(args, secret, public):
    """php -S with the other index.php, unsealed and sealed, and a proxy on each: {"tunnel", "sealed", "stops"}."""
    work = short_run_dir("bench-other")
    shutil.copy(args.other_fetchserver, os.path.join(work, "index.php"))
    out = {"stops": [lambda: shutil.rmtree(work, ignore_errors=True)]}
    try:
        for kind, env, fragment in (("tunnel", {}, ""), ("sealed", {"CORVALEN_FETCH_KEY": secret}, "#key=" + public)):
            server = php_server(work, workers=4, extra_env=env)
            out["stops"].insert(0, server.stop)
            out[kind] = Proxy(args.proxy, args.wine, server.url("index.php") + fragment)
            out["stops"].insert(0, out[kind].stop)
        for kind in ("tunnel", "sealed"):
            out[kind].wait()
    except BaseException:
        for stop in out["stops"]:  # what did start must not outlive the failure
            stop()
        raise
    return out


def classic_lines(args):
    """Throughput, small GETs and memory of every path, then the HTTPS lines; True when nothing failed."""
    work = short_run_dir("bench")  # tinyproxy's pid file; read by the web servers' workers
    with open(os.path.join(work, "pass.php"), "w") as f:
        f.write(PASS_THROUGH_PHP)
    shutil.copy(os.path.join(ROOT, "fetchserver", "index.php"), os.path.join(work, "index.php"))

    target = TargetServer()
    big_body(args.big)
    big_body(args.stream)
    php = php_server(work, workers=4)
    tiny, tiny_port = bench_user_lines.start_tinyproxy(work, max_clients=100)
    proxy = Proxy(args.proxy, args.wine, php.url("index.php")).wait()
    # The same fetch server with a channel key, and a proxy on its sealed address.
    secret, public = keygen()
    php_sealed = php_server(work, workers=4, extra_env={"CORVALEN_FETCH_KEY": secret})
    sealed = Proxy(args.proxy, args.wine, php_sealed.url("index.php") + "#key=" + public).wait()
    php_chacha = php_server(work, workers=4, extra_env={"CORVALEN_FETCH_KEY": secret,
                                                    "CORVALEN_FETCH_SEAL_CIPHER": "xchacha20-poly1305"})
    chacha = Proxy(args.proxy, args.wine, php_chacha.url("index.php") + "#key=" + public).wait()
    other = start_other_fetchserver(args, secret, public) if args.other_fetchserver else None
    # The same script on the web servers channel hosts use, 4 workers each like php -S.
    host_env = {"CORVALEN_FETCH_ALLOW_PRIVATE": "1", "CORVALEN_FETCH_PORTS": "*"}
    hosts = {kind: ws.start(kind, work, host_env, workers=4) for kind in ("nginx-fpm", "apache")}
    host_proxies = {kind: Proxy(args.proxy, args.wine, h.url("index.php")) for kind, h in hosts.items()}
    for p in host_proxies.values():
        p.wait()
    time.sleep(1.0)
    rss_idle_start = rss_kb(proxy.pid())
    threads_idle_start = thread_count(proxy.pid())
    rows = []
    try:
        big = target.url("/bytes?n=%d" % args.big)
        small = target.url("/small")
        php_big = php.url("pass.php") + "?u=" + urllib.parse.quote(big, safe="")
        php_small_path = "/pass.php?u=" + urllib.parse.quote(small, safe="")
        proxy_url = "http://127.0.0.1:%d" % proxy.port
        sealed_url = "http://127.0.0.1:%d" % sealed.port
        chacha_url = "http://127.0.0.1:%d" % chacha.port
        nginx_url = "http://127.0.0.1:%d" % host_proxies["nginx-fpm"].port
        apache_url = "http://127.0.0.1:%d" % host_proxies["apache"].port
        tiny_url = "http://127.0.0.1:%d" % tiny_port

        # warm-up of every path
        throughput(target.url("/bytes?n=1000000"), 1000000, proxy_url)
        small_gets("127.0.0.1", proxy.port, None, 20, absolute=small)
        throughput(target.url("/bytes?n=1000000"), 1000000, sealed_url)
        small_gets("127.0.0.1", sealed.port, None, 20, absolute=small)
        throughput(target.url("/bytes?n=1000000"), 1000000, chacha_url)
        small_gets("127.0.0.1", chacha.port, None, 20, absolute=small)
        for p in host_proxies.values():
            small_gets("127.0.0.1", p.port, None, 20, absolute=small)

        paths = [
            ("direct", lambda: throughput(big, args.big),
             lambda: small_gets("127.0.0.1", target.port, "/small", args.count)),
            ("php-hop", lambda: throughput(php_big, args.big),
             lambda: small_gets("127.0.0.1", php.port, php_small_path, args.count)),
            ("tunnel", lambda: throughput(big, args.big, proxy_url),
             lambda: small_gets("127.0.0.1", proxy.port, None, args.count, absolute=small)),
            ("sealed", lambda: throughput(big, args.big, sealed_url),
             lambda: small_gets("127.0.0.1", sealed.port, None, args.count, absolute=small)),
            ("sealed-xchacha", lambda: throughput(big, args.big, chacha_url),
             lambda: small_gets("127.0.0.1", chacha.port, None, args.count, absolute=small)),
            ("tunnel-nginx", lambda: throughput(big, args.big, nginx_url),
             lambda: small_gets("127.0.0.1", host_proxies["nginx-fpm"].port, None, args.count, absolute=small)),
            ("tunnel-apache", lambda: throughput(big, args.big, apache_url),
             lambda: small_gets("127.0.0.1", host_proxies["apache"].port, None, args.count, absolute=small)),
            ("tinyproxy", lambda: throughput(big, args.big, tiny_url),
             lambda: small_gets("127.0.0.1", tiny_port, None, args.count, absolute=small)),
        ]
        if "tunnel" in args.paths.split(",") and "sealed" in args.paths.split(","):
            ports = [proxy.port, sealed.port, chacha.port] + ([other["tunnel"].port, other["sealed"].port] if other else [])
            small_gets("127.0.0.1", ports[-1], None, 20, absolute=small)
            interleaved = interleaved_medians(ports, small)
        else:
            interleaved = None
        for name, tp, sg in paths:
            if name not in args.paths.split(","):
                continue
            before = len(FAILURES)
            mbs = max(tp() for _ in range(2))
            med, p95 = sg()
            rows.append((name, mbs, med, p95, len(FAILURES) - before))

        with open("/proc/%d/cmdline" % proxy.pid(), "rb") as f:
            image = f.read().split(b"\0")[0].decode(errors="replace")
        time.sleep(1.0)
        rss_before = rss_kb(proxy.pid())
        rss_idle_conns = idle_connections_rss_kb(proxy, small, args.idle)
        at_rest = wait_for_rest(proxy.pid(), threads_idle_start)
        rss_stream_start = rss_kb(proxy.pid())
        hwm_before = peak_rss_kb(proxy.pid())
        try:
            with open("/proc/%d/clear_refs" % proxy.pid(), "w") as f:
                f.write("5")  # restart the peak count: VmHWM then covers this stream only
            hwm_reset = True
        except OSError:
            hwm_reset = False
        stream_mbs = throughput(target.url("/bytes?n=%d" % args.stream), args.stream, proxy_url)
        hwm_after = peak_rss_kb(proxy.pid())
    finally:
        for stop in (other or {}).get("stops", []):
            stop()
        proxy.stop()
        sealed.stop()
        php_sealed.stop()
        chacha.stop()
        php_chacha.stop()
        for p in host_proxies.values():
            p.stop()
        for h in hosts.values():
            h.stop()
        tiny.terminate()
        tiny.wait(10)
        php.stop()
        target.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("path           MB/s(%d MB) small GET median ms   p95 ms   failed" % (args.big >> 20))
    for name, mbs, med, p95, failed in rows:
        print("%-14s %8.0f %20.3f %9.3f %8d" % (name, mbs, med, p95, failed))
    hop = dict((r[0], r) for r in rows)
    if all(k in hop for k in ("php-hop", "tunnel", "tinyproxy")) and hop["php-hop"][1] > 0:
        print("tunnel / php-hop throughput: %.2f x; tunnel / tinyproxy: %.2f x" % (
            hop["tunnel"][1] / hop["php-hop"][1], hop["tunnel"][1] / max(hop["tinyproxy"][1], 1e-9)))
    if "tunnel" in hop and "sealed" in hop and hop["tunnel"][1] > 0:
        print("sealed / unsealed tunnel throughput: %.2f x (target at least 0.75); sealed median minus unsealed "
              "median: %.3f ms (target at most 0.2)" % (hop["sealed"][1] / hop["tunnel"][1],
                                                       hop["sealed"][2] - hop["tunnel"][2]))
        if "sealed-xchacha" in hop:
            print("  XChaCha20-Poly1305 answers: %.2f x unsealed; AES-256-GCM / XChaCha20 answers: %.2f x" % (
                hop["sealed-xchacha"][1] / hop["tunnel"][1], hop["sealed"][1] / max(hop["sealed-xchacha"][1], 1e-9)))
    if interleaved:
        print("small GET medians measured in alternating blocks: unsealed %.3f ms, sealed %.3f ms (XChaCha20 answers "
              "%.3f ms), sealed adds %.3f ms (target at most 0.2)" % (
                  interleaved[0], interleaved[1], interleaved[2], interleaved[1] - interleaved[0]))
        if other:
            print("  the same blocks, %s: unsealed %.3f ms, sealed %.3f ms, sealed adds %.3f ms" % (
                args.other_fetchserver, interleaved[3], interleaved[4], interleaved[4] - interleaved[3]))
    if "php-hop" in hop and "tunnel" in hop:
        print("tunnel median minus php-hop median: %.3f ms" % (hop["tunnel"][2] - hop["php-hop"][2]))
    print("proxy process %s memory (resident):" % image)
    print("  idle after start                      %6.1f MB   (target < 12 MB)" % (rss_idle_start / 1024))
    print("  idle after the runs above             %6.1f MB" % (rss_before / 1024))
    print("  with %3d idle kept-alive connections  %6.1f MB   (target < 40 MB)" % (
        args.idle, rss_idle_conns / 1024))
    print("  peak while streaming %4d MB           %6.1f MB   (target < 16 MB) %s, at %.0f MB/s, "
          "from %.1f MB %s (peak over the whole run before: %.1f MB)" % (
              args.stream >> 20, hwm_after / 1024, "(peak counter reset)" if hwm_reset else "(lifetime)",
              stream_mbs, rss_stream_start / 1024,
              "at rest" if at_rest else "with workers of the runs before still alive", hwm_before / 1024))
    print("failed requests: %d" % len(FAILURES))
    for f in FAILURES[:10]:
        print("  ", f)
    https_ok = True
    if not args.no_https:
        print("\nHTTPS through the tunnel (TLS ended with the local CA), beside the plain tunnel of the same run:")
        sys.stdout.flush()
        try:
            https_bench.run(args.proxy, site_trust=lambda ca: bench_namespace.SystemTrust.add(
                ca, os.path.basename(os.path.dirname(ca))))
        except Exception as e:  # noqa: BLE001 - the lines after it still run
            print("HTTPS lines failed: %r" % e)
            https_ok = False
        print()
        sys.stdout.flush()
        https_ok = subprocess.run(["php", os.path.join(ROOT, "tools", "bench_fetch_trust.php")]).returncode == 0 \
            and https_ok
    return not FAILURES and https_ok


if __name__ == "__main__":
    sys.exit(main())

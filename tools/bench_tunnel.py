#!/usr/bin/env python3
"""Benchmark of the tunnel on loopback (not a test: it prints figures).

Paths to one Python target server, measured side by side in one run:
  direct         client -> target
  php-hop        client -> php -S running a minimal curl pass-through -> target
  tunnel         client -> python27.exe under Wine -> php -S index.php -> target
  sealed         the same on a sealed channel (a channel key: every exchange sealed)
  tunnel-nginx   the same with index.php on nginx + PHP-FPM (tests/servers/nginx)
  tunnel-apache  the same with index.php on Apache + mod_php (tests/servers/apache)
  tinyproxy      client -> tinyproxy -> target
For each: MB/s for a 64 MB body (curl), median and 95th percentile of 500
small GETs on one kept-alive client connection (Python client), failures.
Then the proxy's memory (resident set of its Wine process): idle just after
start, with 100 idle kept-alive browser connections (each did one small GET
and stays open, as browsers keep them), and the peak (VmHWM) while it
streams 256 MB, each beside its target. Then the HTTPS lines of
tests/proxy/tls/https_bench.py, the fetch server as installed (its CAs from a hashed
folder), and what checking a target's certificate costs the fetch server per
request (tools/bench_fetch_trust.php); --no-https leaves them out.

Usage (after a build): tools/bench_tunnel.py  [--proxy build/windows/package/proxy/python27.exe]
Wine: run after `source tools/wine-env.sh && wine_up`, or let the script call it.
"""
import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "proxy"))
import tunnel_harness as th  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "proxy", "tls"))
from tunnel_stack import keygen  # noqa: E402
import web_servers as ws  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "servers"))
from run_dir import short_run_dir  # noqa: E402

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


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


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
        return vm_rss_kb(proxy.pid())
    finally:
        for conn in conns:
            conn.close()


def simultaneous_gets(port, url, count, pid=None):
    """`count` GETs sent at once, each on a new connection, as a page's many
    requests come: seconds until the last answer, and the peak resident
    memory of `pid` meanwhile (MB; None when the peak cannot be restarted)."""
    barrier = threading.Barrier(count + 1)
    failed = []

    def one():
        barrier.wait()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
                s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % url.encode())
                data = b""
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
            if not data.startswith(b"HTTP/1.1 200") or not data.endswith(b"hello"):
                failed.append(data[:60])
        except OSError as e:
            failed.append(repr(e))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    peak_known = False
    if pid:
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            peak_known = True
        except OSError:
            pass
    t0 = time.perf_counter()
    barrier.wait()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - t0
    FAILURES.extend(("simultaneous GET", port, f) for f in failed)
    return seconds, (vm_hwm_kb(pid) / 1024 if peak_known else None)


def start_tinyproxy(workdir):
    port = th.free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\n"
                "LogLevel Critical\nLogFile \"%s\"\nPidFile \"%s\"\nDisableViaHeader Yes\n" % (
                    port, os.path.join(workdir, "tinyproxy.log"), os.path.join(workdir, "tinyproxy.pid")))
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    th.wait_for_port(port, 20, proc)
    return proc, port


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", default=os.path.join(ROOT, "build", "windows", "package", "proxy", "python27.exe"))
    ap.add_argument("--wine", default=os.path.join(ROOT, "tools", "wine-run.sh"))
    ap.add_argument("--big", type=int, default=64 << 20)
    ap.add_argument("--stream", type=int, default=256 << 20)
    ap.add_argument("--count", type=int, default=500)
    ap.add_argument("--idle", type=int, default=100, help="idle kept-alive connections for the memory line")
    ap.add_argument("--simultaneous", type=lambda v: [int(n) for n in v.split(",") if n], default=[100, 250],
                    help="comma-separated counts of GETs sent at once (time and the proxy's peak memory)")
    ap.add_argument("--paths", default="direct,php-hop,tunnel,sealed,tunnel-nginx,tunnel-apache,tinyproxy",
                    help="comma-separated subset")
    ap.add_argument("--no-https", action="store_true", help="leave out the HTTPS lines (tests/proxy/tls/https_bench.py)")
    args = ap.parse_args()

    work = short_run_dir("bench")  # tinyproxy's pid file; read by the web servers' workers
    with open(os.path.join(work, "pass.php"), "w") as f:
        f.write(PASS_THROUGH_PHP)
    shutil.copy(os.path.join(ROOT, "fetchserver", "index.php"), os.path.join(work, "index.php"))

    target = th.TargetServer()
    th.big_body(args.big)
    th.big_body(args.stream)
    php = th.PhpServer(work, workers=4)
    tiny, tiny_port = start_tinyproxy(work)
    proxy = th.Proxy(args.proxy, args.wine, php.url("index.php")).wait()
    # The same fetch server with a channel key, and a proxy on its sealed address.
    secret, public = keygen()
    php_sealed = th.PhpServer(work, workers=4, extra_env={"CORVALEN_FETCH_KEY": secret})
    sealed = th.Proxy(args.proxy, args.wine, php_sealed.url("index.php") + "#key=" + public).wait()
    # The same script on the web servers channel hosts use, 4 workers each like php -S.
    host_env = {"CORVALEN_FETCH_ALLOW_PRIVATE": "1", "CORVALEN_FETCH_PORTS": "*"}
    hosts = {kind: ws.start(kind, work, host_env, workers=4) for kind in ("nginx-fpm", "apache")}
    host_proxies = {kind: th.Proxy(args.proxy, args.wine, h.url("index.php")) for kind, h in hosts.items()}
    for p in host_proxies.values():
        p.wait()
    time.sleep(1.0)
    rss_idle_start = vm_rss_kb(proxy.pid())
    rows = []
    try:
        big = target.url("/bytes?n=%d" % args.big)
        small = target.url("/small")
        php_big = php.url("pass.php") + "?u=" + urllib.parse.quote(big, safe="")
        php_small_path = "/pass.php?u=" + urllib.parse.quote(small, safe="")
        proxy_url = "http://127.0.0.1:%d" % proxy.port
        sealed_url = "http://127.0.0.1:%d" % sealed.port
        nginx_url = "http://127.0.0.1:%d" % host_proxies["nginx-fpm"].port
        apache_url = "http://127.0.0.1:%d" % host_proxies["apache"].port
        tiny_url = "http://127.0.0.1:%d" % tiny_port

        # warm-up of every path
        throughput(target.url("/bytes?n=1000000"), 1000000, proxy_url)
        small_gets("127.0.0.1", proxy.port, None, 20, absolute=small)
        throughput(target.url("/bytes?n=1000000"), 1000000, sealed_url)
        small_gets("127.0.0.1", sealed.port, None, 20, absolute=small)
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
            ("tunnel-nginx", lambda: throughput(big, args.big, nginx_url),
             lambda: small_gets("127.0.0.1", host_proxies["nginx-fpm"].port, None, args.count, absolute=small)),
            ("tunnel-apache", lambda: throughput(big, args.big, apache_url),
             lambda: small_gets("127.0.0.1", host_proxies["apache"].port, None, args.count, absolute=small)),
            ("tinyproxy", lambda: throughput(big, args.big, tiny_url),
             lambda: small_gets("127.0.0.1", tiny_port, None, args.count, absolute=small)),
        ]
        if "tunnel" in args.paths.split(",") and "sealed" in args.paths.split(","):
            interleaved = interleaved_medians([proxy.port, sealed.port], small)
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
        rss_before = vm_rss_kb(proxy.pid())
        rss_idle_conns = idle_connections_rss_kb(proxy, small, args.idle)
        time.sleep(1.0)
        hwm_before = vm_hwm_kb(proxy.pid())
        try:
            with open("/proc/%d/clear_refs" % proxy.pid(), "w") as f:
                f.write("5")  # restart the peak count: VmHWM then covers this stream only
            hwm_reset = True
        except OSError:
            hwm_reset = False
        stream_mbs = throughput(target.url("/bytes?n=%d" % args.stream), args.stream, proxy_url)
        hwm_after = vm_hwm_kb(proxy.pid())
        simultaneous = []
        for count in args.simultaneous:
            tunnel_s, tunnel_mb = simultaneous_gets(proxy.port, small, count, proxy.pid())
            tiny_s, _ = simultaneous_gets(tiny_port, small, count)
            simultaneous.append((count, tunnel_s, tunnel_mb, tiny_s))
    finally:
        proxy.stop()
        sealed.stop()
        php_sealed.stop()
        for p in host_proxies.values():
            p.stop()
        for h in hosts.values():
            h.stop()
        tiny.terminate()
        tiny.wait(10)
        php.stop()
        target.stop()
        shutil.rmtree(work, ignore_errors=True)

    print("path          MB/s(%d MB) small GET median ms   p95 ms   failed" % (args.big >> 20))
    for name, mbs, med, p95, failed in rows:
        print("%-13s %9.0f %20.3f %9.3f %8d" % (name, mbs, med, p95, failed))
    hop = dict((r[0], r) for r in rows)
    if all(k in hop for k in ("php-hop", "tunnel", "tinyproxy")) and hop["php-hop"][1] > 0:
        print("tunnel / php-hop throughput: %.2f x; tunnel / tinyproxy: %.2f x" % (
            hop["tunnel"][1] / hop["php-hop"][1], hop["tunnel"][1] / max(hop["tinyproxy"][1], 1e-9)))
    if "tunnel" in hop and "sealed" in hop and hop["tunnel"][1] > 0:
        print("sealed / unsealed tunnel throughput: %.2f x (target at least 0.8); sealed median minus unsealed "
              "median: %.3f ms (target at most 0.3)" % (hop["sealed"][1] / hop["tunnel"][1],
                                                       hop["sealed"][2] - hop["tunnel"][2]))
    if interleaved:
        print("small GET medians measured in alternating blocks: unsealed %.3f ms, sealed %.3f ms, sealed adds "
              "%.3f ms" % (interleaved[0], interleaved[1], interleaved[1] - interleaved[0]))
    if "php-hop" in hop and "tunnel" in hop:
        print("tunnel median minus php-hop median: %.3f ms" % (hop["tunnel"][2] - hop["php-hop"][2]))
    print("proxy process %s memory (resident):" % image)
    print("  idle after start                      %6.1f MB   (target < 12 MB)" % (rss_idle_start / 1024))
    print("  idle after the runs above             %6.1f MB" % (rss_before / 1024))
    print("  with %3d idle kept-alive connections  %6.1f MB   (target < 40 MB)" % (
        args.idle, rss_idle_conns / 1024))
    print("  peak while streaming %4d MB           %6.1f MB   (target < 16 MB) %s, at %.0f MB/s "
          "(peak over the whole run before: %.1f MB)" % (
              args.stream >> 20, hwm_after / 1024, "(peak counter reset)" if hwm_reset else "(lifetime)",
              stream_mbs, hwm_before / 1024))
    for count, tunnel_s, tunnel_mb, tiny_s in simultaneous:
        print("  %3d simultaneous GETs: tunnel %.2f s, tinyproxy %.2f s: %.1f x (target at most 2), tunnel peak "
              "%s (target at most 64 MB)" % (count, tunnel_s, tiny_s, tunnel_s / max(tiny_s, 1e-9),
                                             "%.1f MB" % tunnel_mb if tunnel_mb else "unknown"))
    print("failed requests: %d" % len(FAILURES))
    for f in FAILURES[:10]:
        print("  ", f)
    https_ok = True
    if not args.no_https:
        print("\nHTTPS through the tunnel (TLS ended with the local CA), beside the plain tunnel of the same run:")
        sys.stdout.flush()
        https_ok = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "proxy", "tls", "https_bench.py"),
                                   args.proxy]).returncode == 0
        print()
        sys.stdout.flush()
        https_ok = subprocess.run(["php", os.path.join(ROOT, "tools", "bench_fetch_trust.php")]).returncode == 0 \
            and https_ok
    return 0 if not FAILURES and https_ok else 1


if __name__ == "__main__":
    sys.exit(main())

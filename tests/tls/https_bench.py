#!/usr/bin/env python3
"""HTTPS figures of the tunnel, measured side by side in one run on loopback
(not a test: it prints numbers). Paths:
  direct HTTPS      client -> Python HTTPS target
  tunnel HTTPS      client -> CONNECT + TLS with the local CA -> python27.exe (Wine) -> php -S -> HTTPS target
  tunnel HTTP       client -> python27.exe -> php -S -> plain HTTP target (the same run's plain figure)
  tunnel, plain leg to HTTPS target
                    the HTTPS target asked for in absolute form on a plain connection to the
                    proxy: what the fetch server's own TLS leg costs, without the local TLS
For each: MB/s of one 64 MB body (curl), and median / 95th percentile of 500
small GETs on one kept-alive connection. Then the time from CONNECT to an
established TLS session, split at the CONNECT's 200: a host whose certificate
is new, a cached host with a full handshake, and the same host resuming its
last session, side by side. Last, the proxy's resident memory with 100 idle
kept-alive HTTPS connections.

Usage: https_bench.py PATH/TO/python27.exe [--handshakes-only]   (after wine_up)
  --handshakes-only  leaves out the 64 MB and small-GET lines
"""
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tunnel_stack  # noqa: E402
from tunnel_stack import TIMEOUT, Stack, read_response, tunnel  # noqa: E402

BIG = 64 << 20
SMALL = 500
ROUNDS = 20
IDLE = 100


def curl_speed(args):
    r = subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", "300", "-o", "/dev/null",
                        "-w", "%{speed_download} %{size_download}"] + args, capture_output=True, timeout=320)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode(errors="replace"))
    speed, size = r.stdout.split()
    if int(float(size)) != BIG:
        raise RuntimeError("short body: %s" % size)
    return float(speed) / 1e6


def timed_gets(sock, request):
    times = []
    for _ in range(SMALL):
        t0 = time.perf_counter()
        sock.sendall(request)
        read_response(sock)
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.95) - 1]


def handshakes(st):
    """CONNECT through the proxy, then TLS, timed in two parts (CONNECT until its 200;
    the TLS handshake after it) for: a host whose certificate is made on the spot, a
    cached host with a full handshake, and the cached host resuming the session of its
    previous connection (a ticket)."""
    ctx = ssl.create_default_context(cafile=st.local_ca)
    ctx.set_alpn_protocols(["http/1.1"])

    def connect(host, session=None):
        t0 = time.perf_counter()
        raw = tunnel_stack.connect(st.port, host, 443)
        t1 = time.perf_counter()
        c = ctx.wrap_socket(raw, server_hostname=host, session=session)
        t2 = time.perf_counter()
        got, reused = c.session, c.session_reused
        c.close()
        return {"connect": (t1 - t0) * 1000, "tls": (t2 - t1) * 1000, "total": (t2 - t0) * 1000,
                "session": got, "reused": reused}

    connect("cached.bench")
    rows = {"new host": [], "full": [], "resumed": []}
    for i in range(ROUNDS):
        rows["new host"].append(connect("new%d.bench" % i))
        full = connect("cached.bench")
        rows["full"].append(full)
        rows["resumed"].append(connect("cached.bench", full["session"]))
    return rows


def print_handshakes(rows):
    def med(name, part):
        return statistics.median(r[part] for r in rows[name])
    print("%-44s %12s %12s %12s" % ("CONNECT then TLS (medians)", "to the 200", "handshake", "together"))
    labels = {"new host": "new host (certificate made), full handshake", "full": "cached host, full handshake",
              "resumed": "cached host, resumed (ticket)"}
    for name in ("new host", "full", "resumed"):
        print("%-44s %9.2f ms %9.2f ms %9.2f ms" % (labels[name], med(name, "connect"), med(name, "tls"),
                                                     med(name, "total")))
    reused = sum(r["reused"] for r in rows["resumed"])
    print("sessions resumed: %d of %d offered" % (reused, len(rows["resumed"])))
    print("full handshake, CONNECT to TLS established: %.2f ms (target at most 15 ms)" % med("full", "total"))
    print("resumed / full: handshake %.2f (target at most 0.33), CONNECT to established %.2f"
          % (med("resumed", "tls") / med("full", "tls"), med("resumed", "total") / med("full", "total")))
    print("first request to a new host costs %.2f ms more (target under 50 ms)"
          % (med("new host", "total") - med("full", "total")))


def proxy_pid(st):
    """The Wine process of the proxy: the python27.exe in the Stack's process group."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if b"python27.exe" in f.read() and os.getpgid(int(entry)) == st.proxy.pid:
                    return int(entry)
        except OSError:
            continue
    raise RuntimeError("the proxy's process is not found")


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def idle_connections(st):
    """The proxy's resident memory before and with IDLE kept-alive HTTPS connections
    that each did one small GET (as a browser keeps them)."""
    pid = proxy_pid(st)
    request = b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n"
    warm = tunnel(st.port, "localhost", st.https.port, st.local_ca)
    warm.sendall(request)
    read_response(warm)
    warm.close()
    time.sleep(0.5)
    before = rss_mb(pid)
    conns = []
    for _ in range(IDLE):
        c = tunnel(st.port, "localhost", st.https.port, st.local_ca)
        c.sendall(request)
        read_response(c)
        conns.append(c)
    time.sleep(1)
    with_them = rss_mb(pid)
    for c in conns:
        c.close()
    return before, with_them


def print_idle(before, with_them):
    print("proxy resident memory: %.1f MB idle, %.1f MB with %d idle kept-alive HTTPS connections (%.2f MB each)"
          % (before, with_them, IDLE, (with_them - before) / IDLE))


def main():
    exe = sys.argv[1]
    if "--handshakes-only" in sys.argv[2:]:
        with tempfile.TemporaryDirectory(prefix="corvalen-bench-") as tmp, Stack(exe, tmp) as st:
            print_handshakes(handshakes(st))
            print_idle(*idle_connections(st))
        return
    with tempfile.TemporaryDirectory(prefix="corvalen-bench-") as tmp, Stack(exe, tmp) as st:
        t, h = st.https.port, st.http.port
        rows = []
        big = "/bytes/%d" % BIG
        rows.append(("direct HTTPS", curl_speed(["--cacert", st.ca_test, "https://localhost:%d%s" % (t, big)])))
        rows.append(("tunnel HTTPS", curl_speed(["-x", "http://127.0.0.1:%d" % st.port, "--cacert", st.local_ca,
                                                 "https://localhost:%d%s" % (t, big)])))
        rows.append(("tunnel HTTP", curl_speed(["-x", "http://127.0.0.1:%d" % st.port,
                                                "http://127.0.0.1:%d%s" % (h, big)])))
        # The same HTTPS target asked for in absolute form over a plain
        # connection to the proxy: the fetch server's TLS leg without ours.
        s = socket.create_connection(("127.0.0.1", st.port), timeout=TIMEOUT)
        t0 = time.perf_counter()
        s.sendall(b"GET https://localhost:%d%s HTTP/1.1\r\nHost: localhost\r\n\r\n" % (t, big.encode()))
        _, body = read_response(s)
        rows.append(("tunnel, plain leg to HTTPS target", len(body) / (time.perf_counter() - t0) / 1e6))
        s.close()

        small = {}
        ctx = ssl.create_default_context(cafile=st.ca_test)
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", t), timeout=TIMEOUT), server_hostname="localhost")
        small["direct HTTPS"] = timed_gets(s, b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n")
        s.close()
        s = tunnel(st.port, "localhost", t, st.local_ca)
        small["tunnel HTTPS"] = timed_gets(s, b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n")
        s.close()
        s = socket.create_connection(("127.0.0.1", st.port), timeout=TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        small["tunnel HTTP"] = timed_gets(s, b"GET http://127.0.0.1:%d/s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % h)
        small["tunnel, plain leg to HTTPS target"] = timed_gets(
            s, b"GET https://localhost:%d/s HTTP/1.1\r\nHost: localhost\r\n\r\n" % t)
        s.close()

        handshake_rows = handshakes(st)
        idle = idle_connections(st)

    print("%-34s %10s %12s %12s" % ("path", "64 MB MB/s", "GET median", "GET p95"))
    for name, mbps in rows:
        med, p95 = small[name]
        print("%-34s %10.0f %9.3f ms %9.3f ms" % (name, mbps, med, p95))
    https_mbps, http_mbps, leg_mbps = rows[1][1], rows[2][1], rows[3][1]
    print("tunnel HTTPS / tunnel HTTP throughput: %.2f (target at least 0.5)" % (https_mbps / http_mbps))
    print("tunnel HTTPS / same target without local TLS: %.2f" % (https_mbps / leg_mbps))
    print_handshakes(handshake_rows)
    print_idle(*idle)


if __name__ == "__main__":
    main()

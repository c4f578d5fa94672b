#!/usr/bin/env python3
"""HTTPS figures of the tunnel, measured side by side in one run on loopback
(not a test: it prints numbers). HTTPS passes only channels that keep it from
the network, so the two ways to carry it are measured against each other:
  sealed channel      client -> CONNECT + TLS with the local CA -> python27.exe (Wine)
                      -> sealed exchange over http:// -> php -S -> HTTPS target
  https:// channel    the same with the exchange unsealed, over https:// (nginx ends
                      TLS in front of php -S; the proxy's WinHTTP verifies it)
each also with a plain HTTP target, and a direct HTTPS line. For each: MB/s of
one 64 MB body (curl), and median / 95th percentile of 500 small GETs on one
kept-alive connection. Then, on the sealed channel, the time from CONNECT to
an established TLS session, split at the CONNECT's 200: a host whose
certificate is new, a cached host with a full handshake, and the same host
resuming its last session, side by side; and the proxy's resident memory with
100 idle kept-alive HTTPS connections.

Usage: python3 -m tests.proxy.tls.https_bench PATH/TO/python27.exe [PATH/TO/proxy_trust_ca.exe] [--handshakes-only]   (after wine_up)
  --handshakes-only  only the handshake and memory lines (no nginx front, no 64 MB bodies)
"""
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

from tests.harness.https_stack import TIMEOUT, Stack
from tests.harness.loopback import free_port, wait_for_port
from tests.harness.pki import make_pki
from tests.harness.wine import WINE_RUN, trust_ca as trust_in_wine
from tests.harness.wine_proxy import settled_thread_count
from tests.harness import proc_status, wire
from tests.harness.wire import read_response, tunnel

BIG = 64 << 20
SMALL = 500
ROUNDS = 20
IDLE = 100


def curl_speed(args):
    with tempfile.NamedTemporaryFile(prefix="corvalen-bench-") as body:
        r = subprocess.run(["curl", "-sS", "--noproxy", "", "--max-time", "300", "-o", body.name,
                            "-w", "%{speed_download} %{size_download}"] + args, capture_output=True, timeout=320)
        if r.returncode != 0:
            raise RuntimeError(r.stderr.decode(errors="replace"))
        speed, size = r.stdout.split()
        if int(float(size)) != BIG:
            raise RuntimeError("short body (%s bytes): %r" % (size.decode(), body.read(400)))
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


NGINX_TLS_FRONT = """
worker_processes 1;
daemon off;
%(user)s
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d ssl;
    ssl_certificate %(crt)s;
    ssl_certificate_key %(key)s;
    client_max_body_size 0;
    location / {
      proxy_pass http://127.0.0.1:%(php)d;
      proxy_http_version 1.1;
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
"""


def https_front(trust_ca):
    """An unsealed https:// channel: nginx ends TLS in front of the fetch
    server, with a certificate from a CA put into the Wine prefix's ROOT store
    (the proxy's WinHTTP leg verifies it)."""
    def start(stack, php_port):
        folder = os.path.join(stack.tmp, "front")
        os.makedirs(folder)
        front = make_pki(folder, "front")
        crt, key = front.crt, front.key
        trust_in_wine(WINE_RUN, trust_ca, front.ca_der)
        port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_TLS_FRONT % dict(dir=folder, port=port, crt=crt, key=key, php=php_port,
                                           user="user root;" if os.geteuid() == 0 else ""))
        proc = stack.spawn(["nginx", "-p", folder, "-e", os.path.join(folder, "error.log"), "-c", conf], os.environ)
        wait_for_port(port, 60, proc)
        return "https://localhost:%d/index.php" % port
    return start


def measure(st):
    """64 MB and small GETs over HTTPS and plain HTTP targets through one stack."""
    t, h = st.https.port, st.http.port
    big = "/bytes/%d" % BIG
    out = {}
    https_mbps = max(curl_speed(["-x", "http://127.0.0.1:%d" % st.port, "--cacert", st.local_ca,
                                 "https://localhost:%d%s" % (t, big)]) for _ in range(2))
    http_mbps = max(curl_speed(["-x", "http://127.0.0.1:%d" % st.port, "http://127.0.0.1:%d%s" % (h, big)])
                    for _ in range(2))
    s = tunnel(st.port, "localhost", t, st.local_ca)
    out["HTTPS"] = (https_mbps,) + timed_gets(s, b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.close()
    s = socket.create_connection(("127.0.0.1", st.port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out["HTTP"] = (http_mbps,) + timed_gets(s, b"GET http://127.0.0.1:%d/s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % h)
    s.close()
    return out


def handshakes(st):
    """CONNECT through the proxy, then TLS, timed in two parts (CONNECT until its 200;
    the TLS handshake after it) for: a host whose certificate is made on the spot, a
    cached host with a full handshake, and the cached host resuming the session of its
    previous connection (a ticket)."""
    ctx = ssl.create_default_context(cafile=st.local_ca)
    ctx.set_alpn_protocols(["http/1.1"])

    def connect(host, session=None):
        t0 = time.perf_counter()
        raw = wire.connect(st.port, host, 443)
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
    """The Wine process of the proxy: tools/wine-run.sh execs Wine, which
    becomes python27.exe."""
    pid = st.proxy.pid()
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        if b"python27.exe" in f.read():
            return pid
    raise RuntimeError("the proxy's process is not found")


def rss_mb(pid):
    return proc_status.rss_kb(pid) / 1024.0


def idle_connections(st):
    """The proxy's resident memory before and with IDLE kept-alive HTTPS connections
    that each did one small GET (as a browser keeps them), each measured once
    the workers of the requests before have ended (idle ones end after 2 s)."""
    pid = proxy_pid(st)
    request = b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n"
    warm = tunnel(st.port, "localhost", st.https.port, st.local_ca)
    warm.sendall(request)
    read_response(warm)
    warm.close()
    threads_before = settled_thread_count(pid)
    before = rss_mb(pid)
    conns = []
    for _ in range(IDLE):
        c = tunnel(st.port, "localhost", st.https.port, st.local_ca)
        c.sendall(request)
        read_response(c)
        conns.append(c)
    threads_with_them = settled_thread_count(pid)
    with_them = rss_mb(pid)
    for c in conns:
        c.close()
    return before, with_them, threads_before, threads_with_them


def print_idle(before, with_them, threads_before, threads_with_them):
    print("proxy resident memory: %.1f MB idle, %.1f MB with %d idle kept-alive HTTPS connections (%.2f MB each);"
          " threads %d, then %d" % (before, with_them, IDLE, (with_them - before) / IDLE, threads_before,
                                    threads_with_them))


def trust_ca_beside(exe):
    """proxy_trust_ca.exe of the build tree that holds `exe`."""
    folder = os.path.dirname(os.path.abspath(exe))
    while folder != os.path.dirname(folder):
        candidate = os.path.join(folder, "tests", "proxy", "proxy_trust_ca.exe")
        if os.path.isfile(candidate):
            return candidate
        folder = os.path.dirname(folder)
    raise SystemExit("proxy_trust_ca.exe not found above %s: name it after the proxy" % exe)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    exe = args[0]
    if "--handshakes-only" in sys.argv[2:]:
        with tempfile.TemporaryDirectory(prefix="corvalen-bench-") as tmp, Stack(exe, tmp) as st:
            print_handshakes(handshakes(st))
            print_idle(*idle_connections(st))
        return
    run(exe, args[1] if len(args) > 1 else None)


def run(exe, trust_ca=None, site_trust=None):
    """The figures of the module's description. `site_trust(ca_file)`: puts the
    targets' CA where the fetch server as installed looks (the system's trust
    store); without it the fetch server gets a hashed folder of its own."""
    trust_ca = trust_ca or trust_ca_beside(exe)
    results = {}
    with tempfile.TemporaryDirectory(prefix="corvalen-bench-") as tmp:
        for sub in ("sealed", "https-channel"):
            os.makedirs(os.path.join(tmp, sub))
        with Stack(exe, os.path.join(tmp, "sealed"), site_trust=site_trust) as st:
            t = st.https.port
            direct_mbps = curl_speed(["--cacert", st.ca_test, "https://localhost:%d/bytes/%d" % (t, BIG)])
            ctx = ssl.create_default_context(cafile=st.ca_test)
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", t), timeout=TIMEOUT),
                                server_hostname="localhost")
            direct = (direct_mbps,) + timed_gets(s, b"GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n")
            s.close()
            results["sealed"] = measure(st)
            handshake_rows = handshakes(st)
            idle = idle_connections(st)
        with Stack(exe, os.path.join(tmp, "https-channel"), sealed=False, front=https_front(trust_ca),
                   site_trust=site_trust) as st:
            results["https://"] = measure(st)

    print("the fetch server's trust store: %s" % ("the system's, as installed (the targets' CA added to it)"
                                                  if site_trust else "a hashed CA folder of the test's own"))
    print("%-52s %10s %12s %12s" % ("path", "64 MB MB/s", "GET median", "GET p95"))
    print("%-52s %10.0f %9.3f ms %9.3f ms" % (("direct HTTPS",) + direct))
    names = {"sealed": "sealed http:// channel", "https://": "unsealed https:// channel (nginx TLS)"}
    for channel in ("sealed", "https://"):
        for kind in ("HTTPS", "HTTP"):
            mbps, med, p95 = results[channel][kind]
            print("%-52s %10.0f %9.3f ms %9.3f ms" % ("tunnel %s target, %s" % (kind, names[channel]), mbps, med, p95))
    for kind in ("HTTPS", "HTTP"):
        sealed, plain = results["sealed"][kind], results["https://"][kind]
        print("%s targets: sealed / unsealed https:// channel throughput %.2f x (target at least 0.8); "
              "small GET median %+.3f ms (target at most +0.3)" % (kind, sealed[0] / plain[0], sealed[1] - plain[1]))
    print("sealed channel: tunnel HTTPS / tunnel HTTP throughput: %.2f (target at least 0.5)"
          % (results["sealed"]["HTTPS"][0] / results["sealed"]["HTTP"][0]))
    print_handshakes(handshake_rows)
    print_idle(*idle)


if __name__ == "__main__":
    main()

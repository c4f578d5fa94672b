"""The lines of tools/bench_tunnel.py a user feels (not a test: it prints
figures). Run by bench_tunnel.py inside its own namespace (bench_namespace):

Page loads: one page with 60 sub-resources (about 2 MB, tests/harness/page_site)
over HTTP and HTTPS (HTTP/2 when direct), loaded in headless Chromium, load
event time; cold (a new browser and profile) and warm (the same browser
again: every resource revalidated), for
  direct      Chromium -> site
  tunnel      Chromium -> python27.exe (Wine) -> fetch server on nginx + PHP-FPM -> site
  sealed      the same on a sealed channel (HTTPS: TLS ended with the local CA)
  tinyproxy   Chromium -> tinyproxy -> site (HTTPS through CONNECT)
each with and without a delay line of 100 ms round trip (delay_line, TUN
devices) on the leg that crosses the network: browser -> site when direct,
tinyproxy -> site, proxy -> fetch server for the tunnel (the fetch server
reaches the site over loopback, as a host near the site would). The fetch
servers run as installed: their default trust store (the system's CA folder,
here a private copy holding the site's CA too), ports 80 and 443; only
CORVALEN_FETCH_ALLOW_PRIVATE is set, as the site is on loopback. An HTTP
tunnel carries no HTTPS (only sealed or https:// channels do). Rounds
alternate the paths (A/B/A/B); the table shows medians, as ratios to direct.

Request rates: small GETs through the proxy (tunnel, sealed) and tinyproxy
at 1 / 8 / 32 / 128 connections, alternating, with the 99th percentile, beside
three floors: the fetch server asked directly, the proxy answering its own
page, and the same PHP-FPM pool running an empty script; then
250 simultaneous GETs: the time to the last answer and the proxy's peak
memory, and the same GETs as envelopes straight to the fetch server (the
floor under the tunnel). With a second build of the proxy (`proxy_b`), its
tunnel runs in the same alternation as "tunnel B": before and after a
change, side by side.
"""
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

from tests.harness import bench_namespace, concurrent_gets, delay_line, page_loads, page_site
from tests.harness import chromium as chromium_pages
from tests.harness import fetch_servers as ws
from tests.harness.fetch_servers import keygen
from tests.harness.loopback import free_port, wait_for_port
from tests.harness.wine_proxy import Proxy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEAR_NAME, FAR_NAME = page_site.NAMES
PATHS = ("direct", "tunnel", "sealed", "tinyproxy")
DELAYS = ("100 ms RTT", "no delay")
CONNECTIONS = (1, 8, 32, 128)
SIMULTANEOUS = 250
FPM_WORKERS = 16


class Setup:
    """Everything the user lines need, stopped in reverse order."""

    def __init__(self, proxy_exe, wine, proxy_b=None):
        self.stops = []
        try:
            self._start(proxy_exe, wine, proxy_b)
        except BaseException:
            self.stop()  # what did start must not outlive the failure
            raise

    def _start(self, proxy_exe, wine, proxy_b):
        self.work = tempfile.mkdtemp(prefix="corvalen-lines-", dir="/tmp")
        self.stops.append(lambda: shutil.rmtree(self.work, ignore_errors=True))
        self.hosts_dir = bench_namespace.private_hosts({NEAR_NAME: "127.0.0.1", FAR_NAME: delay_line.FAR})
        self.stops.append(lambda: shutil.rmtree(self.hosts_dir, ignore_errors=True))
        self.site = page_site.PageSite()
        self.stops.append(self.site.stop)
        bench_namespace.SystemTrust.add(self.site.ca_file, "site")
        self.delay = delay_line.DelayLine(50)
        self.stops.append(self.delay.stop)

        shutil.copy(os.path.join(ROOT, "fetchserver", "index.php"), os.path.join(self.work, "index.php"))
        secret, public = keygen()
        plain_env = {"CORVALEN_FETCH_ALLOW_PRIVATE": "1"}
        self.hosts = {}
        for kind, env in (("tunnel", plain_env), ("sealed", dict(plain_env, CORVALEN_FETCH_KEY=secret))):
            host = ws.start("nginx-fpm", self.work, env, workers=FPM_WORKERS,
                            also_listen=(delay_line.SERVER_ADDRESS,))
            self.stops.append(host.stop)
            self.hosts[kind] = host
        # The floor of PHP-FPM itself: the same nginx and pool with a script that only says hello.
        empty_root = os.path.join(self.work, "empty")
        os.makedirs(empty_root)
        with open(os.path.join(empty_root, "index.php"), "w") as f:
            f.write("<?php echo 'hello';\n")
        self.empty_php = ws.start("nginx-fpm", empty_root, {}, workers=FPM_WORKERS)
        self.stops.append(self.empty_php.stop)
        # One proxy per path and delay: the channel's address says which way it goes.
        self.proxies = {}
        for kind, fragment in (("tunnel", ""), ("sealed", "#key=" + public)):
            port = self.hosts[kind].port
            for delay, address in (("no delay", "127.0.0.1"), ("100 ms RTT", delay_line.FAR)):
                proxy = Proxy(proxy_exe, wine, "http://%s:%d/index.php%s" % (address, port, fragment))
                self.stops.append(proxy.stop)
                self.proxies[(kind, delay)] = proxy
        if proxy_b:
            proxy = Proxy(proxy_b, wine, "http://127.0.0.1:%d/index.php" % self.hosts["tunnel"].port)
            self.stops.append(proxy.stop)
            self.proxies[("tunnel B", "no delay")] = proxy
        for proxy in self.proxies.values():
            proxy.wait()
        self.tiny, self.tiny_port = start_tinyproxy(self.work)
        self.stops.append(lambda: (self.tiny.terminate(), self.tiny.wait(10)))
        self.home = self._browser_home()

    def _browser_home(self):
        """An NSS database trusting the site's CA and the proxies' local CAs."""
        cas = []
        for (kind, delay), proxy in self.proxies.items():
            if kind == "sealed":
                path = os.path.join(self.work, "local-ca-%d.crt" % proxy.port)
                with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                        "http://127.0.0.1:%d/ca.crt" % proxy.port, timeout=30) as answer, open(path, "wb") as f:
                    f.write(answer.read())
                cas.append(path)
        home = chromium_pages.make_home(self.work, self.site.ca_file)
        nssdb = "sql:" + os.path.join(home, ".pki", "nssdb")
        for i, ca in enumerate(cas):
            subprocess.run(["certutil", "-A", "-d", nssdb, "-n", "corvalen-local-ca-%d" % i, "-t", "C,,", "-i", ca],
                           check=True, timeout=60, capture_output=True)
        return home

    def stop(self):
        for stop in reversed(self.stops):
            try:
                stop()
            except Exception as e:  # noqa: BLE001 - the others must still stop
                print("cleanup: %r" % e)


def start_tinyproxy(workdir, max_clients=1024):
    port = free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 600\nMaxClients %d\nAllow 127.0.0.1\n"
                "LogLevel Critical\nLogFile \"%s\"\nPidFile \"%s\"\nDisableViaHeader Yes\n" % (
                    port, max_clients, os.path.join(workdir, "tinyproxy.log"), os.path.join(workdir, "tinyproxy.pid")))
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, 20, proc)
    return proc, port


def _browser(setup, path, delay):
    far = delay != "no delay"
    name = FAR_NAME if far and path in ("direct", "tinyproxy") else NEAR_NAME
    if path == "direct":
        return page_loads.Browser(setup.home, resolve={name: delay_line.FAR if far else "127.0.0.1"}), name
    if path == "tinyproxy":
        return page_loads.Browser(setup.home, proxy_port=setup.tiny_port), name
    return page_loads.Browser(setup.home, proxy_port=setup.proxies[(path, delay)].port), name


def page_loads_table(setup, rounds, failures):
    """{(scheme, path, delay): (cold ms median, warm ms median)}."""
    times = {}
    combos = [(scheme, path, delay) for scheme in ("http", "https") for delay in DELAYS for path in PATHS
              if not (scheme == "https" and path == "tunnel")]
    for r in range(rounds):
        started = time.monotonic()
        # Each round visits every combination; the order turns so none always goes first.
        for scheme, path, delay in combos[r % len(PATHS):] + combos[:r % len(PATHS)]:
            try:
                browser, name = _browser(setup, path, delay)
            except page_loads.LoadFailed as e:
                failures.append(("browser", scheme, path, delay, str(e)))
                continue
            url = "%s://%s/index.html" % (scheme, name)
            try:
                loads = [browser.load(url) for _ in range(2)]
            except page_loads.LoadFailed as e:
                failures.append((scheme, path, delay, str(e)))
                continue
            finally:
                browser.close()
            wrong = [l for l in loads if l["scheme"] != scheme + ":" or l["resources"] < page_site.RESOURCES]
            if wrong:
                failures.append((scheme, path, delay, wrong))
                continue
            times.setdefault((scheme, path, delay), []).append((loads[0]["load"], loads[1]["load"]))
        print("page loads: round %d of %d took %.0f s" % (r + 1, rounds, time.monotonic() - started), flush=True)
    return {k: (statistics.median(c for c, _ in v), statistics.median(w for _, w in v), len(v))
            for k, v in times.items()}


def print_page_loads(table, rounds, page_bytes, rtt_ms):
    print("\nPage loads in headless Chromium: 60 sub-resources, %.1f MB, load event; medians of %d alternating "
          "rounds;\nthe delay line measured %.1f ms per round trip. Direct in ms, the others as ratios to direct "
          "(their ms in brackets)." % (page_bytes / 1e6, rounds, rtt_ms))
    labels = {("http", "direct"): "HTTP direct", ("http", "tunnel"): "HTTP tunnel (nginx + FPM)",
              ("http", "sealed"): "HTTP sealed", ("http", "tinyproxy"): "HTTP tinyproxy",
              ("https", "direct"): "HTTPS direct (HTTP/2)", ("https", "sealed"): "HTTPS sealed, fetch server as installed",
              ("https", "tinyproxy"): "HTTPS tinyproxy (CONNECT)"}
    columns = [(d, i) for d in DELAYS for i in (0, 1)]
    print("%-40s %19s %19s %19s %19s" % ("path", "100 ms RTT cold", "warm", "no delay cold", "warm"))
    for scheme in ("http", "https"):
        for path in PATHS:
            if (scheme, path) not in labels:
                continue
            cells = []
            for delay, i in columns:
                got, base = table.get((scheme, path, delay)), table.get((scheme, "direct", delay))
                if got is None or base is None:
                    cells.append("failed")
                elif path == "direct":
                    cells.append("%.0f ms" % got[i])
                else:
                    cells.append("%.2fx (%.0f)" % (got[i] / base[i], got[i]))
            print("%-40s %19s %19s %19s %19s" % ((labels[(scheme, path)],) + tuple(cells)))
    print("(no HTTPS line for the unsealed tunnel: the proxy carries HTTPS only over sealed or https:// channels)")


def ratio(table, scheme, path, delay, i):
    got, base = table.get((scheme, path, delay)), table.get((scheme, "direct", delay))
    return got[i] / base[i] if got and base else float("nan")


def request_rates(setup, rounds, failures):
    """{(path, connections): (req/s median, p99 median)} and the simultaneous GETs' figures."""
    url, host = "http://%s/small.txt" % NEAR_NAME, NEAR_NAME
    ports = {"tunnel": setup.proxies[("tunnel", "no delay")].port,
             "sealed": setup.proxies[("sealed", "no delay")].port, "tinyproxy": setup.tiny_port}
    if ("tunnel B", "no delay") in setup.proxies:
        ports["tunnel B"] = setup.proxies[("tunnel B", "no delay")].port
    rates = {}
    for n in CONNECTIONS:
        for _ in range(rounds):
            for path, port in ports.items():
                per_second, p99, failed = concurrent_gets.rate(port, url, host, n)
                if failed:
                    failures.append(("rate", path, n, "%d failed" % failed))
                rates.setdefault((path, n), []).append((per_second, p99))
            # The floors under the tunnel: the proxy answering its own page (no
            # fetch server), PHP-FPM with an empty script, the fetch server asked directly.
            proxy_port = ports["tunnel"]
            floors = (("proxy page", proxy_port, "/ca.crt", "127.0.0.1:%d" % proxy_port),
                      ("empty PHP", setup.empty_php.port, "/index.php", "127.0.0.1:%d" % setup.empty_php.port))
            for path, port, target, host_field in floors:
                per_second, p99, failed = concurrent_gets.rate(port, target, host_field, n)
                if failed:
                    failures.append(("rate", path, n, "%d failed" % failed))
                rates.setdefault((path, n), []).append((per_second, p99))
            per_second, p99, failed = concurrent_gets.rate_envelopes(setup.hosts["tunnel"].port, "/index.php", url,
                                                                     host, n)
            if failed:
                failures.append(("rate", "fetch server alone", n, "%d failed" % failed))
            rates.setdefault(("fetch server", n), []).append((per_second, p99))
    rates = {k: (statistics.median(r for r, _ in v), statistics.median(p for _, p in v)) for k, v in rates.items()}
    burst = {}
    fetch_port = setup.hosts["tunnel"].port
    for _ in range(rounds):
        for path, port in ports.items():
            pid = setup.proxies[(path, "no delay")].pid() if path != "tinyproxy" else setup.tiny.pid
            reset = concurrent_gets.peak_memory_reset(pid)
            seconds, ok = concurrent_gets.simultaneous(port, url, host, SIMULTANEOUS)
            if ok != SIMULTANEOUS:
                failures.append(("simultaneous", path, "%d of %d answered 200" % (ok, SIMULTANEOUS)))
            entry = burst.setdefault(path, {"seconds": [], "peak": 0.0, "reset": reset})
            entry["seconds"].append(seconds)
            entry["peak"] = max(entry["peak"], concurrent_gets.peak_memory_mb(pid))
            time.sleep(0.5)
        # The floor under the tunnel's figure: the same GETs as envelopes
        # straight to its fetch server, no proxy.
        seconds, ok = concurrent_gets.simultaneous_envelopes(fetch_port, "/index.php", url, host, SIMULTANEOUS)
        if ok != SIMULTANEOUS:
            failures.append(("simultaneous", "fetch server alone", "%d of %d answered 200" % (ok, SIMULTANEOUS)))
        burst.setdefault("fetch server", {"seconds": [], "peak": float("nan"), "reset": False})["seconds"].append(seconds)
        time.sleep(0.5)
    return rates, burst


def print_request_rates(rates, burst):
    print("\nSmall GETs (5 bytes, from nginx on loopback) through each proxy, wrk with N kept-alive connections, "
          "medians of alternating runs;\nthe proxy's fetch servers on nginx + PHP-FPM (%d workers), no delay."
          % FPM_WORKERS)
    paths = [p for p in ("tunnel", "tunnel B", "sealed", "tinyproxy") if (p, CONNECTIONS[0]) in rates]
    print("%-18s %s" % ("connections", "".join("%28s" % n for n in CONNECTIONS)))
    floors = ["fetch server", "proxy page", "empty PHP"]
    for path in paths + floors:
        print("%-18s %s" % (path, "".join("%14.0f/s p99 %5.1f ms" % rates[(path, n)] for n in CONNECTIONS)))
    for path in paths[:-1] + floors:
        print("%-18s %s" % (path + "/tiny", "".join(
            "%14.2fx p99 %5.2fx  " % (rates[(path, n)][0] / rates[("tinyproxy", n)][0],
                                       rates[(path, n)][1] / rates[("tinyproxy", n)][1]) for n in CONNECTIONS)))
    print("(fetch server: the tunnel's fetch server alone, asked for the same GET's envelope, no proxy;\n"
          " proxy page: the tunnel's proxy answering its own page /ca.crt, no fetch server;\n"
          " empty PHP: the same nginx and PHP-FPM pool running a script that only echoes a word)")
    print("%d simultaneous GETs (connections opened first, requests sent at once), median time to the last answer,"
          " peak resident memory:" % SIMULTANEOUS)
    tiny = statistics.median(burst["tinyproxy"]["seconds"])
    for path in paths:
        entry = burst[path]
        seconds = statistics.median(entry["seconds"])
        print("  %-10s %8.0f ms  %5.2fx tinyproxy  peak %6.1f MB%s" % (
            path, seconds * 1000, seconds / tiny, entry["peak"], "" if entry["reset"] else " (lifetime peak)"))
    alone = statistics.median(burst["fetch server"]["seconds"])
    print("  the tunnel's fetch server alone (the same GETs as envelopes, no proxy): %.0f ms, %.2fx tinyproxy"
          % (alone * 1000, alone / tiny))


def print_targets(table, rates, burst):
    def verdict(ok):
        return "met" if ok else "NOT met"
    print("\nTargets (issue 21):")
    for i, name in ((1, "warm"), (0, "cold")):
        r = ratio(table, "https", "sealed", "100 ms RTT", i)
        print("  HTTPS page, sealed, as installed, 100 ms RTT, %s: %.2fx direct HTTP/2 (target <= 1.5): %s"
              % (name, r, verdict(r <= 1.5)))
    for i, name in ((1, "warm"), (0, "cold")):
        r = ratio(table, "http", "tunnel", "100 ms RTT", i)
        print("  HTTP page, tunnel, 100 ms RTT, %s: %.2fx direct (target <= 1.05): %s" % (name, r, verdict(r <= 1.05)))
    r = rates[("tunnel", 32)][0] / rates[("tinyproxy", 32)][0]
    p = rates[("tunnel", 32)][1] / rates[("tinyproxy", 32)][1]
    print("  requests/s at 32: %.2fx tinyproxy (target >= 0.5): %s; p99 %.2fx (target <= 3): %s"
          % (r, verdict(r >= 0.5), p, verdict(p <= 3)))
    t = statistics.median(burst["tunnel"]["seconds"]) / statistics.median(burst["tinyproxy"]["seconds"])
    m = burst["tunnel"]["peak"]
    print("  %d simultaneous GETs: %.2fx tinyproxy's time (target <= 2): %s; %.0f MB (target <= 64): %s"
          % (SIMULTANEOUS, t, verdict(t <= 2), m, verdict(m <= 64)))


def run(proxy_exe, wine, rounds=5, rate_rounds=3, proxy_b=None):
    """Runs the user lines and prints them; returns the failures."""
    failures = []
    print("\nuser lines: load average at the start %.1f / %.1f / %.1f on %d cores" % (os.getloadavg() + (os.cpu_count(),)))
    setup = Setup(proxy_exe, wine, proxy_b)
    try:
        rtt = setup.delay.round_trip_ms()
        print("\ndelay line: 50 ms each way, TCP connect across it %.1f ms (one round trip)" % rtt)
        if not 95 <= rtt <= 130:
            failures.append(("delay line", "round trip %.1f ms, not about 100" % rtt))
        table = page_loads_table(setup, rounds, failures)
        rates, burst = request_rates(setup, rate_rounds, failures)
        page_bytes = setup.site.page_bytes()
    finally:
        setup.stop()
    print("load average at the end %.1f / %.1f / %.1f" % os.getloadavg())
    print_page_loads(table, rounds, page_bytes, rtt)
    print_request_rates(rates, burst)
    print_targets(table, rates, burst)
    print("user lines: %d failures" % len(failures))
    for f in failures[:10]:
        print("  ", f)
    return failures

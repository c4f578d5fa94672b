"""The local proxy under Wine against clients that mean it harm: 256
connections that each send one header line every 10 s (and come back when
the proxy closes them) while curl still gets its page through the proxy; a
page whose name was pointed at 127.0.0.1 (DNS rebinding) asking for the
proxy's own pages; failed requests whose site names must stay out of
corvalen.log unless proxy.ini asks for them. Run by CTest in the windows
tree after wine_up:
  slow_clients_e2e_test.py --proxy python27.exe --fetchserver fetchserver/ --wine tools/wine-run.sh
"""
import glob
import os
import secrets
import selectors
import socket
import sys
import threading
import time
import unittest

from tests.harness import targets, wire
from tests.harness.fetch_servers import php_server
from tests.harness.wine_proxy import Proxy
from tests.harness.wire import curl_via_proxy
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}

ATTACKERS = 256
LINE_EVERY = 10.0    # seconds between two header lines of one connection
HEAD_DEADLINE = 30.0  # the proxy's bound on a whole request head


def setUpModule():
    ENV["target"] = targets.TargetServer()
    ENV["php"] = php_server(ARGS.fetchserver)
    ENV["proxy"] = Proxy(ARGS.proxy, ARGS.wine, fetchserver=ENV["php"].url()).wait()
    ENV["proxy_hosts"] = Proxy(ARGS.proxy, ARGS.wine, fetchserver=ENV["php"].url(),
                               extra_ini="[log]\r\nhosts = 1\r\n").wait()


def tearDownModule():
    for key in ("proxy", "proxy_hosts", "php", "target"):
        if key in ENV:
            ENV[key].stop()


class SlowLoris:
    """ATTACKERS connections that each send one header line every LINE_EVERY
    seconds and never finish their heads; a connection the proxy closes is
    opened again at the next tick. Records how long each connection lived."""

    def __init__(self, port, count=ATTACKERS):
        self.port = port
        self.count = count
        self.sel = selectors.DefaultSelector()
        self.opened = {}      # socket -> (time opened, lines sent)
        self.lifetimes = []   # (seconds from open to the proxy's close, lines sent)
        self.connects = 0
        self.refused = 0      # connections the proxy answered with 503 at once
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _open(self, now):
        s = socket.socket()
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\n")
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.connects += 1
        self.opened[s] = [now, 1]
        self.sel.register(s, selectors.EVENT_READ)

    def _closed(self, s, now):
        opened_at, lines = self.opened.pop(s)
        self.sel.unregister(s)
        s.close()
        with self.lock:
            self.lifetimes.append((now - opened_at, lines))

    def _run(self):
        next_tick = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_tick:
                for s in list(self.opened):
                    try:
                        s.send(b"X-Slow-%d: x\r\n" % self.opened[s][1])
                        self.opened[s][1] += 1
                    except OSError:
                        self._closed(s, now)
                for _ in range(self.count - len(self.opened)):
                    self._open(time.monotonic())
                next_tick = now + LINE_EVERY
            for key, _ in self.sel.select(timeout=max(0.0, min(0.5, next_tick - time.monotonic()))):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.1 503"):
                    self.refused += 1
                if not data or data.startswith(b"HTTP/"):
                    self._closed(s, time.monotonic())
        for s in list(self.opened):
            s.close()

    def open_count(self):
        return len(self.opened)

    def longest_closed(self):
        with self.lock:
            return max((t for t, _ in self.lifetimes), default=0.0)


class SlowHeads(unittest.TestCase):
    def test_slow_header_connections_do_not_lock_out_the_browser(self):
        port = ENV["proxy"].port
        url = ENV["target"].url("/small")
        self.assertEqual(curl_via_proxy(port, url), ("200", b"hello"))
        attack = SlowLoris(port)
        attack.thread.start()
        try:
            start = time.monotonic()
            results = []
            # Through the attack, past the time a head may take and a few
            # line ticks, the browser's requests keep getting their pages.
            for at in (3, 12, 22, 33, 44):
                time.sleep(max(0.0, start + at - time.monotonic()))
                t0 = time.monotonic()
                code, body = curl_via_proxy(port, url)
                results.append((at, code, body[:60], round(time.monotonic() - t0, 1)))
            print("curl during the attack (start s, status, body, seconds): %r" % results, file=sys.stderr)
            print("attacker connections: %d opened, %d open at the end, %d refused with 503, longest closed "
                  "one lived %.1f s" % (attack.connects, attack.open_count(), attack.refused,
                                       attack.longest_closed()), file=sys.stderr)
            for at, code, body, _ in results:
                self.assertEqual((code, body), ("200", b"hello"), "curl at %d s into the attack" % at)
            # The whole head has a deadline: however steadily its lines come,
            # no connection outlives it (by more than the poll's slack).
            open_since = [time.monotonic() - opened for opened, _ in list(attack.opened.values())]
            self.assertLess(max(open_since + [attack.longest_closed()]), HEAD_DEADLINE + 3)
        finally:
            attack.stop.set()
            attack.thread.join(30)


    def test_a_head_sent_line_by_line_ends_at_its_deadline(self):
        # Few enough that none is pushed out by newer ones: the deadline ends them.
        attack = SlowLoris(ENV["proxy"].port, count=8)
        attack.thread.start()
        try:
            time.sleep(HEAD_DEADLINE + 5)
        finally:
            attack.stop.set()
            attack.thread.join(30)
        first = sorted(attack.lifetimes)[:8]
        print("lifetimes of heads sent line by line (s, lines): %r" % first, file=sys.stderr)
        self.assertEqual(len(first), 8, "every connection was closed")
        for lived, lines in first:
            self.assertGreater(lived, HEAD_DEADLINE - 1)
            self.assertLess(lived, HEAD_DEADLINE + 3)
            self.assertGreaterEqual(lines, 3)


class LocalPages(unittest.TestCase):
    def exchange(self, host):
        data, _ = wire.raw_exchange(ENV["proxy"].port, ("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                                                      % host).encode())
        return data

    def test_only_the_proxys_own_name_gets_its_pages(self):
        port = ENV["proxy"].port
        own = self.exchange("127.0.0.1:%d" % port)
        self.assertTrue(own.startswith(b"HTTP/1.1 200 "), own[:200])
        self.assertIn("SHA-256".encode(), own)
        for host in ("evil.example:%d" % port, "evil.example", "[::1]:%d" % port, "127.0.0.1"):
            data = self.exchange(host)
            self.assertTrue(data.startswith(b"HTTP/1.1 400 "), (host, data[:200]))
            self.assertNotIn(b"SHA-256", data, host)
            self.assertNotIn(b"BEGIN CERTIFICATE", data, host)
            self.assertNotIn(b"AppData", data, host)


def log_lines():
    """The lines of corvalen.log and its older half in the Wine prefix's
    application data (shared by every proxy the tests start)."""
    prefix = os.environ.get("WINEPREFIX", "")
    lines = []
    for name in ("corvalen.log.1", "corvalen.log"):
        for path in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", "Corvalen", name)):
            with open(path, "rb") as f:
                lines += f.read().decode("utf-8", "replace").splitlines()
    return lines


class LogKeepsNoSites(unittest.TestCase):
    def test_failed_requests_leave_reasons_not_site_names(self):
        hidden = "hidden-%s.invalid" % secrets.token_hex(6)
        named = "named-%s.invalid" % secrets.token_hex(6)
        before = set(log_lines())  # each line carries its time and process
        for proxy, host in ((ENV["proxy"], hidden), (ENV["proxy_hosts"], named)):
            code, _ = curl_via_proxy(proxy.port, "http://%s/private/path?q=1" % host)
            self.assertEqual(code, "502", host)

        def new_text():
            return "\n".join(line for line in log_lines() if line not in before)
        deadline = time.monotonic() + 10
        while named not in new_text() and time.monotonic() < deadline:
            time.sleep(0.2)
        text = new_text()
        self.assertIn(named, text, "with [log] hosts = 1 the site is named")
        self.assertNotIn(hidden, text)
        self.assertNotIn(hidden.split(".")[0], text)
        self.assertIn("GET http://(host):80: 502", text, "the line is there, with its reason")
        self.assertNotIn("/private/path", text)


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "fetchserver": REQUIRED, "wine": REQUIRED})

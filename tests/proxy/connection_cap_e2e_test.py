"""The local proxy under Wine at its limit of open browser connections: as
many kept-alive connections as it holds, each quiet after one GET, and then
one more: the new one is served, in the place of the one quiet the longest,
and the others stay open and usable; the workers that served them end once
idle, and closed together, the connections end without a thread each. A module of its own: under Wine 8, the
end of a proxy process that held a thousand connections was seen to take the
other Wine processes of the run with it. Run by CTest in the windows tree
after wine_up:
  connection_cap_e2e_test.py --proxy python27.exe --fetchserver fetchserver/ --wine tools/wine-run.sh
"""
import concurrent.futures
import selectors
import socket
import sys
import time
import unittest

from tests.harness.fetch_servers import php_server
from tests.harness.targets import TargetServer
from tests.harness.wine_proxy import Proxy
from tests.harness.wire import curl_via_proxy
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
ENV = {}


def setUpModule():
    ENV["target"] = TargetServer()
    ENV["php"] = php_server(ARGS.fetchserver)
    ENV["proxy"] = Proxy(ARGS.proxy, ARGS.wine, fetchserver=ENV["php"].url()).wait()


def tearDownModule():
    for key in ("proxy", "php", "target"):
        if key in ENV:
            ENV[key].stop()


CONNECTION_CAP = 1024  # browser connections the proxy holds at once (main_win.cpp)


def kept_alive_get(port, url):
    """A connection that did one GET and stays open, as a browser keeps it."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url.encode())
    data = b""
    while not data.endswith(b"\r\n\r\nhello"):
        piece = s.recv(4096)
        if not piece:
            break
        data += piece
    return s, data


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class ConnectionCap(unittest.TestCase):
    def test_at_the_cap_a_new_connection_takes_the_place_of_the_longest_quiet_one(self):
        proxy = ENV["proxy"]
        url = ENV["target"].url("/small")
        conns = []
        try:
            start = time.monotonic()
            # The first goes quiet before the others come, which come many at
            # once, as from a browser's pages.
            conns.append(kept_alive_get(proxy.port, url))
            time.sleep(1.0)
            with concurrent.futures.ThreadPoolExecutor(32) as pool:
                conns += pool.map(lambda _: kept_alive_get(proxy.port, url), range(CONNECTION_CAP - 1))
            filled = time.monotonic() - start
            for i, (s, data) in enumerate(conns):
                self.assertTrue(data.startswith(b"HTTP/1.1 200 ") and data.endswith(b"hello"), (i, data[:200]))
            conns = [s for s, _ in conns]
            # Quiet connections are closed after 30 s: the oldest must still
            # be open on its own account when the new one comes.
            self.assertLess(filled, 25, "opening the connections took too long to tell eviction from time-out")
            time.sleep(1.0)  # every connection has gone quiet and waits without a thread
            code, body = curl_via_proxy(proxy.port, url)
            self.assertEqual((code, body), ("200", b"hello"), "a new connection at the cap is served")
            time.sleep(0.5)
            closed = []
            sel = selectors.DefaultSelector()
            for i, s in enumerate(conns):
                sel.register(s, selectors.EVENT_READ, i)
            for key, _ in sel.select(timeout=0.5):
                if key.fileobj.recv(4096) == b"":
                    closed.append(key.data)
            sel.close()
            print("%d kept-alive connections opened in %.1f s; closed by the proxy for the new one: %r"
                  % (CONNECTION_CAP, filled, closed[:20]), file=sys.stderr)
            self.assertEqual(closed, [0], "only the connection quiet the longest gave way")
            # The others are still served, the newest and one from the middle.
            for i in (CONNECTION_CAP - 1, CONNECTION_CAP // 2):
                conns[i].sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % url.encode())
                data = b""
                while not data.endswith(b"hello"):
                    piece = conns[i].recv(4096)
                    if not piece:
                        break
                    data += piece
                self.assertTrue(data.startswith(b"HTTP/1.1 200 "), (i, data[:200]))
            # Quiet again, and the workers that served the burst above end
            # once idle for a while (the proxy's helper threads stay).
            idle_deadline = time.monotonic() + 15.0
            while threads_of(proxy.pid()) >= 8 and time.monotonic() < idle_deadline:
                time.sleep(0.1)
            self.assertLess(threads_of(proxy.pid()), 8, "idle workers did not end")
            # The browser closes them all at once (a page left): each ends
            # without a thread of its own.
            for s in conns:
                s.close()
            conns = []
            most = 0
            deadline = time.monotonic() + 3.0
            while time.monotonic() < deadline:
                most = max(most, threads_of(proxy.pid()))
                time.sleep(0.01)
            print("threads of the proxy while %d quiet connections closed: at most %d" % (CONNECTION_CAP - 1, most),
                  file=sys.stderr)
            self.assertLess(most, 8, "a thread per closed connection")
        finally:
            for s in conns:
                (s if isinstance(s, socket.socket) else s[0]).close()


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "fetchserver": REQUIRED, "wine": REQUIRED})

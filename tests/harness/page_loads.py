"""Page-load times in Debian's headless Chromium, driven through the DevTools
protocol on a pipe (--remote-debugging-pipe: no port, no WebSocket library).

A Browser is one Chromium with a new profile (empty cache, no connections),
optionally through an HTTP proxy, trusting the CAs of an NSS database made
by chromium_pages.make_home. load(url) navigates from about:blank and
returns the page's own figures: the load event's time from the start of
the navigation (Navigation Timing), the scheme it ended on, the protocol of
the page's connection, and how many sub-resources it fetched.
"""
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

from tests.harness.chromium import FLAGS, chromium

# HTTPS upgrades would turn the http:// page into an https:// one behind our back.
EXTRA_FLAGS = ["--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable", "--remote-debugging-pipe",
               "--disk-cache-size=104857600", "--no-default-browser-check", "about:blank"]

FIGURES = ("JSON.stringify({load: performance.getEntriesByType('navigation')[0].loadEventStart,"
           " scheme: location.protocol, hop: performance.getEntriesByType('navigation')[0].nextHopProtocol,"
           " resources: performance.getEntriesByType('resource').length})")


class LoadFailed(Exception):
    pass


def _above_4(fd):
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 5)
    os.close(fd)
    return moved


class Browser:
    def __init__(self, home, proxy_port=None, resolve=None, timeout=90):
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="corvalen-profile-", dir="/tmp")
        to_chromium_r, self._to_chromium = os.pipe()
        self._from_chromium, from_chromium_w = os.pipe()
        # The child's ends above 4, so that putting them at 3 and 4 moves neither over the other.
        to_chromium_r, from_chromium_w = (_above_4(fd) for fd in (to_chromium_r, from_chromium_w))
        cmd = [chromium()] + FLAGS + ["--user-data-dir=" + self.profile] + EXTRA_FLAGS[:-1]
        if proxy_port:
            cmd += ["--proxy-server=127.0.0.1:%d" % proxy_port, "--proxy-bypass-list=<-loopback>"]
        if resolve:
            cmd.append("--host-resolver-rules=" + ", ".join("MAP %s %s" % kv for kv in resolve.items()))
        cmd.append(EXTRA_FLAGS[-1])
        env = dict(os.environ, HOME=home)
        env.pop("DISPLAY", None)

        def pipes_at_3_and_4():  # where --remote-debugging-pipe expects them (os.dup2 leaves them inheritable)
            os.dup2(to_chromium_r, 3)
            os.dup2(from_chromium_w, 4)
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=pipes_at_3_and_4, close_fds=False,
                                     start_new_session=True)
        os.close(to_chromium_r)
        os.close(from_chromium_w)
        self._next_id = 0
        self._buffer = b""
        self._events = []
        try:
            self.session = self._attach()
            self._call("Page.enable", session=self.session)
        except BaseException:
            self.close()
            raise

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._to_chromium, json.dumps(message).encode() + b"\0")
        return self._next_id

    def _receive(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._from_chromium], [], [], left)[0]:
                raise LoadFailed("Chromium did not answer in time")
            data = os.read(self._from_chromium, 1 << 20)
            if not data:
                raise LoadFailed("Chromium closed its DevTools pipe")
            self._buffer += data
        message, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(message)

    def _call(self, method, params=None, session=None):
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise LoadFailed("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def _wait_event(self, method, deadline):
        while True:
            for i, event in enumerate(self._events):
                if event["method"] == method and event.get("sessionId") == self.session:
                    del self._events[i]
                    return event
            self._events.append(self._receive(deadline))

    def _attach(self):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            pages = [t for t in self._call("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            if pages:
                return self._call("Target.attachToTarget", {"targetId": pages[0]["targetId"],
                                                            "flatten": True})["sessionId"]
            time.sleep(0.05)
        raise LoadFailed("Chromium opened no page")

    def _navigate(self, url):
        self._events.clear()
        answer = self._call("Page.navigate", {"url": url}, self.session)
        if answer.get("errorText"):
            raise LoadFailed("%s: %s" % (url, answer["errorText"]))
        self._wait_event("Page.loadEventFired", time.monotonic() + self.timeout)

    def load(self, url):
        """Loads url (from about:blank) and returns its figures (a dict)."""
        self._navigate("about:blank")
        self._navigate(url)
        result = self._call("Runtime.evaluate", {"expression": FIGURES, "returnByValue": True}, self.session)
        return json.loads(result["result"]["value"])

    def close(self):
        if self.proc.poll() is None:
            try:
                self._send("Browser.close")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for fd in (self._to_chromium, self._from_chromium):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

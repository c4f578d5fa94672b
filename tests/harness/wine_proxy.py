"""python27.exe under Wine, laid out as the main program deploys it: a
package folder of its own (proxy.ini, certs/) under /tmp, listening on a
loopback port picked free."""
import os
import shutil
import signal
import subprocess
import time

from tests.harness.loopback import free_port, wait_for_port
from tests.harness.proc_status import thread_count
from tests.harness.run_dir import short_run_dir
from tests.harness.wine import wine_command


def settled_thread_count(pid, quiet=3.0, limit=30.0):
    """The thread count once it has not changed for `quiet` seconds (the
    proxy's idle workers end after 2 s), or after `limit` seconds."""
    deadline = time.monotonic() + limit
    last, since = thread_count(pid), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.25)
        now = thread_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def stop_process(proc, seconds=15):
    """Ends one process: SIGTERM, then SIGKILL if it does not go."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(seconds)


def stop_group(proc, seconds=15):
    """Ends a process started in a session of its own, with everything it
    started (Wine's helpers, a launcher's children)."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(seconds)
    except ProcessLookupError:
        proc.wait(seconds)


class Proxy:
    """python27.exe (`exe`) under `wine` (tools/wine-run.sh) with its
    proxy.ini for `fetchserver` (the channel address, with a #key= fragment
    for a sealed channel), `password`, `timeout` and `extra_ini` lines.
    With `appdata`, a Linux folder, as its %APPDATA% (the local CA and the
    log go there; proxies on one folder share the CA). `launch=False` only
    lays out the folder, for a caller that starts several proxies at once;
    wait() takes that launch then.

    The proxy stays in the caller's session: one of its own would also be a
    scheduler autogroup of its own, which on a busy machine doubles the
    tunnel's small-request latency in the benchmark. With `appdata`, cmd
    stands between and starts the proxy: the two get a session of their own
    and end together as a process group."""

    def __init__(self, exe, wine, fetchserver, password="", timeout=None, extra_ini="", appdata=None, launch=True):
        self.dir = short_run_dir("proxy")
        self.exe = os.path.join(self.dir, "python27.exe")
        shutil.copy(exe, self.exe)
        os.makedirs(os.path.join(self.dir, "certs"))
        self.port = free_port()
        lines = ["[php]", "enable = 1", "listen = 127.0.0.1:%d" % self.port, "fetchserver = %s" % fetchserver]
        if password:
            lines.append("password = %s" % password)
        if timeout is not None:
            lines.append("timeout = %d" % timeout)
        with open(os.path.join(self.dir, "proxy.ini"), "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n" + extra_ini)
        self.proc = None
        self.own_group = appdata is not None
        if launch:
            self.proc = subprocess.Popen(wine_command(wine, self.exe, appdata), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=self.own_group)

    def wait(self, launch=None, seconds=60):
        """Until the proxy listens; raises when its launch ends first."""
        wait_for_port(self.port, seconds, launch or self.proc)
        return self

    def pid(self):
        """The program's process: tools/wine-run.sh execs Wine, which becomes
        python27.exe (without `appdata`; with it, cmd is in between)."""
        return self.proc.pid

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        (stop_group if self.own_group else stop_process)(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)

"""The whole HTTPS road on loopback, for tests and the benchmark:

  client --(CONNECT, TLS with the local CA)--> python27.exe under Wine
         --(sealed fetch envelope over HTTP)--> fetchserver/index.php on `php -S`
         --(HTTPS, verified against a test CA)--> a Python HTTPS target

The test CA and the target's certificate are made with openssl; the fetch
server, as installed, reads its CAs from a hashed folder, here one holding
the test CA (CORVALEN_FETCH_CAPATH). Everything listens on
127.0.0.1 on ports picked free, and stops with the Stack.
"""
import os
import subprocess

from tests.harness import fetch_servers, wire
from tests.harness.pki import hashed_ca_folder, make_pki
from tests.harness.targets import SiteHandler, TargetServer
from tests.harness.wine import WINE_RUN
from tests.harness.wine_proxy import Proxy, stop_group

TIMEOUT = wire.TIMEOUT


class Stack:
    """`sealed`: the fetch server holds a channel key and the proxy's channel
    address carries it (HTTPS passes only sealed channels or https:// ones).
    `front(stack, php_port)`: starts something in front of the fetch server and
    returns the channel address the proxy uses instead (e.g. an https:// one).
    `site_trust(ca_file)`: adds the test CA to the trust store the fetch server
    finds by default, which then gets no setting for it."""

    def __init__(self, proxy_exe, tmp, workers=8, sealed=True, front=None, site_trust=None):
        self.tmp = tmp
        self.procs = []
        self.stoppable = []
        try:
            self._start(proxy_exe, workers, sealed, front, site_trust)
        except BaseException:
            self.stop()  # what did start must not outlive the failure
            raise

    def _start(self, proxy_exe, workers, sealed, front, site_trust):
        target = make_pki(self.tmp, "target")
        stranger = make_pki(self.tmp, "stranger")  # a CA the fetch server does not know
        self.ca_test = target.ca_crt
        self.https = self.add(TargetServer(handler=SiteHandler, cert=target.crt, key=target.key))
        self.stranger = self.add(TargetServer(handler=SiteHandler, cert=stranger.crt, key=stranger.key))
        self.http = self.add(TargetServer(handler=SiteHandler))

        extra = {}
        if site_trust:
            site_trust(self.ca_test)
        else:
            extra["CORVALEN_FETCH_CAPATH"] = hashed_ca_folder(os.path.join(self.tmp, "trusted"), self.ca_test)
        public = None
        if sealed:
            extra["CORVALEN_FETCH_KEY"], public = fetch_servers.keygen()
        self.php = self.add(fetch_servers.php_server(workers=workers, extra_env=extra))
        self.php_port = self.php.port
        address = self.php.url() + ("#key=" + public if public else "")
        if front:
            address = front(self, self.php_port)

        self.proxy = self.add(Proxy(proxy_exe, WINE_RUN, address).wait())
        self.port = self.proxy.port
        self.package = self.proxy.dir
        self.local_ca = os.path.join(self.tmp, "local-ca.crt")
        r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", str(TIMEOUT), "-o", self.local_ca,
                            "-w", "%{http_code}", "http://127.0.0.1:%d/ca.crt" % self.port],
                           capture_output=True, timeout=TIMEOUT + 5)
        if r.stdout != b"200":
            raise RuntimeError("the proxy did not hand out its CA: %r %r" % (r.stdout, r.stderr))

    def add(self, server):
        """Keeps a server to stop with the stack (in reverse order)."""
        self.stoppable.append(server)
        return server

    def spawn(self, cmd, env):
        """Starts a process of the stack's own in a session of its own."""
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.procs.append(p)
        return p

    def stop(self):
        for server in reversed(self.stoppable):
            server.stop()
        self.stoppable = []
        for p in reversed(self.procs):
            stop_group(p)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def curl(stack, *args, cacert=None, check=True, proxy=True):
    """curl through the stack's proxy, trusting its local CA (or `cacert`)."""
    return wire.curl(stack.port, cacert or stack.local_ca, *args, check=check, proxy=proxy)

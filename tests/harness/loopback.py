"""Loopback ports and the small servers the tests put between the proxy and
its peers: free ports and waiting for a listener, a listener that serves
each connection on a thread of its own, and the byte pump of forwarders,
TLS fronts and recording middleboxes."""
import socket
import ssl
import threading
import time


def free_port():
    """A loopback port nothing listens on now (bound once, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something accepts on the loopback port now."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for_port(port, timeout=60.0, proc=None):
    """Until something accepts on the loopback port; raises when `proc` ends
    first or nothing listens within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process ended before listening on %d (code %s)" % (port, proc.returncode))
        if listening(port):
            return
        time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


class LoopbackServer:
    """Listens on a loopback port of its own choosing and hands every
    connection to `_serve(conn)` on a thread of its own. Subclasses set
    what `_serve` needs before calling __init__."""

    def __init__(self, backlog=64):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self.sock.close()


def pump(src, dst, block=1 << 16, passing=None):
    """Copies src to dst until src ends or either side fails, then shuts
    both down. `passing(data)` may look at or change every block on the
    way. shutdown() ends the connection even while the other direction's
    thread is still inside recv()."""
    try:
        while True:
            data = src.recv(block)
            if not data:
                break
            if passing is not None:
                data = passing(data)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass


def relay(a, b, block=1 << 16, a_to_b=None, b_to_a=None):
    """Pumps both ways, b to a on a thread of its own, and closes both
    sockets once the direction a to b ends (which shuts down both)."""
    threading.Thread(target=pump, args=(b, a, block, b_to_a), daemon=True).start()
    pump(a, b, block, a_to_b)
    for s in (a, b):
        try:
            s.close()
        except OSError:
            pass


def forward(conn, port, timeout, **relaying):
    """Connects to a loopback port and relays conn to it (see `relay`);
    closes conn when that port does not answer."""
    try:
        up = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        conn.close()
        return
    relay(conn, up, **relaying)


class TcpForwarder(LoopbackServer):
    """Passes every connection on to another loopback port: a second way to a
    server, as a NAT or a second address of a host would be. The other port
    may be set after the forwarder listens (`backend`)."""

    def __init__(self, backend=None):
        self.backend = backend
        super().__init__()

    def _serve(self, c):
        forward(c, self.backend, timeout=30, block=1 << 16)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class TlsFront(LoopbackServer):
    """TLS in front of a plain server: an https fetch server for the proxy."""

    def __init__(self, backend_port, cert, key):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.backend = backend_port
        super().__init__()

    def _serve(self, c):
        try:
            c.settimeout(30)
            tls = self.ctx.wrap_socket(c, server_side=True)
        except OSError:
            c.close()
            return
        forward(tls, self.backend, timeout=30, block=1 << 20)

    def url(self, host="127.0.0.1"):
        return "https://%s:%d/index.php" % (host, self.port)

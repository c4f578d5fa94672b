"""tls_connect_server.exe under Wine: the TLS layer's CONNECT endpoint that
ends TLS with certificates from a local CA kept in a folder of its own; it
prints "port N" once it listens and logs each certificate and handshake."""
import os
import re
import subprocess
import time

from tests.harness import wire
from tests.harness.wine import WINE_RUN, windows_path

TIMEOUT = 20


class Server:
    """One run of the server on the CA folder `folder`/ca."""

    def __init__(self, exe, folder):
        self.folder = folder
        self.ca_dir = os.path.join(folder, "ca")
        os.makedirs(self.ca_dir, exist_ok=True)
        port_file = os.path.join(folder, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.proc = subprocess.Popen(
            ["bash", WINE_RUN, exe, windows_path(self.ca_dir), windows_path(port_file)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.port = None
        deadline = time.time() + 60
        while self.port is None and time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line.strip())
            m = re.match(r"port (\d+)$", line.strip())
            if m:
                self.port = int(m.group(1))
        if self.port is None:
            self.proc.kill()
            raise AssertionError("server did not start: %r" % self.lines)
        self.ca_line = self.lines[0]
        self.ca_file = os.path.join(self.ca_dir, "ca.crt")

    def stop(self):
        try:
            curl(self, "https://stop.test/quit", check=False)
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.lines += [l.strip() for l in self.proc.stdout.read().splitlines()]
        self.proc.stdout.close()


def curl(server, *args, cacert=None, check=True):
    """curl through the server, trusting its CA (or `cacert`)."""
    return wire.curl(server.port, cacert or server.ca_file, *args, check=check, timeout=TIMEOUT)

#!/usr/bin/env python3
"""A server that accepts connections and never answers, and never hangs up:
what a filtered network or an overloaded host looks like to a client.

As a module: SilentServer() listens on a loopback port of its own choosing.
As a script: silent_server.py [--host H] [--port P] listens there, prints
"port=N" once it listens and one line "accepted N" for every connection."""
import argparse
import socket
import sys
import threading


class SilentServer:
    def __init__(self, host="127.0.0.1", port=0, on_accept=None):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.address = "%s:%d" % self.sock.getsockname()
        self.accepted = 0
        self.held = []  # open connections, read from and never answered
        self.on_accept = on_accept
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            self.accepted += 1
            if self.on_accept:
                self.on_accept(self.accepted)

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    try:
        server = SilentServer(a.host, a.port, lambda n: print("accepted %d" % n, flush=True))
    except OSError:
        return 1  # the port is taken: the caller tries again
    print("port=%s" % server.address.rsplit(":", 1)[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    sys.exit(main())

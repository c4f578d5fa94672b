#!/usr/bin/env python3
"""The benchmark's delay line (tests/harness/delay_line.py), for real: TUN
devices in a network namespace of the test's own (it runs itself again
under unshare -n, so no other test sees its devices). Needs root and
/dev/net/tun; skipped otherwise."""
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from tests.harness import delay_line

INSIDE = "CORVALEN_DELAY_LINE_TEST_INSIDE"


def connect_ms(address, port):
    t0 = time.perf_counter()
    socket.create_connection((address, port), timeout=10).close()
    return (time.perf_counter() - t0) * 1000


class Listener:
    """Accepts on `address`; echoes every connection back after noting the peer."""

    def __init__(self, address):
        self.sock = socket.socket()
        self.sock.bind((address, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.peers = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            self.peers.append(peer[0])
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        self.sock.close()


class DelayLineTest(unittest.TestCase):
    def setUp(self):
        self.line = delay_line.DelayLine(50)
        self.addCleanup(self.line.stop)
        self.far = Listener(delay_line.SERVER_ADDRESS)
        self.addCleanup(self.far.close)

    def test_the_leg_across_the_line_takes_a_round_trip_and_loopback_none(self):
        near = Listener("127.0.0.1")
        self.addCleanup(near.close)
        across = sorted(connect_ms(delay_line.FAR, self.far.port) for _ in range(5))[2]
        local = sorted(connect_ms("127.0.0.1", near.port) for _ in range(5))[2]
        self.assertGreaterEqual(across, 99.0)
        self.assertLess(across, 400.0, "the forwarder holds packets far longer than it should")
        self.assertLess(local, 50.0, "loopback must not cross the line")
        self.assertEqual(self.far.peers[0], delay_line.NEAR_SEEN_FROM_FAR)

    def test_bytes_cross_both_ways_intact(self):
        # Full-size segments both ways: a checksum left wrong by the address exchange drops them all.
        payload = os.urandom(4 << 20)
        with socket.create_connection((delay_line.FAR, self.far.port), timeout=30) as s:
            threading.Thread(target=s.sendall, args=(payload,), daemon=True).start()
            got = bytearray()
            while len(got) < len(payload):
                data = s.recv(1 << 20)
                if not data:
                    break
                got += data
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(payload).hexdigest())

    def test_the_devices_go_with_the_forwarder(self):
        self.line.stop()
        for device in (delay_line.NEAR_DEVICE, delay_line.FAR_DEVICE):
            shown = subprocess.run(["ip", "link", "show", device], capture_output=True)
            self.assertNotEqual(shown.returncode, 0, device + " outlived its forwarder")


def main():
    if os.environ.get(INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        unittest.main()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("skipped: needs root and /dev/net/tun")
        return 77  # reported as skipped by CTest, never as passed
    return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                           env=dict(os.environ, **{INSIDE: "1"}))


if __name__ == "__main__":
    sys.exit(main())

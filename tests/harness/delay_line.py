#!/usr/bin/env python3
"""A delay line for one network leg, built from two TUN devices and a
user-space forwarder (this kernel has no netem): every IPv4 packet that
crosses it is held `one_way_ms` in each direction, so a TCP connection
across it sees a round trip of twice that, with the kernel's own TCP
(handshake, slow start, windows) at both ends. No bandwidth limit.

Run it in a network namespace of its own (unshare -n), as root:

    near side   10.201.0.1 on corvd-near; 10.202.0.2 (FAR) routed into it
    far side    10.202.0.1 on corvd-far;  10.201.0.2 routed into it

A client connects to FAR (10.202.0.2:port); a server listening on
SERVER_ADDRESS (10.202.0.1, or 0.0.0.0) accepts it, seeing the client as
10.201.0.2. The forwarder carries a packet from one device to the other
with its addresses exchanged for the other side's pair. The pairs are
chosen so that both have the same one's-complement sum, so the IP and TCP
checksums stay right untouched.

The devices are not persistent: they vanish with the forwarder's process,
whatever ends it. As a program it starts a delay line, measures the round
trip once and prints it:  delay_line.py [ONE_WAY_MS]
"""
import collections
import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

NEAR_DEVICE, FAR_DEVICE = "corvd-near", "corvd-far"
NEAR_LOCAL, FAR = "10.201.0.1", "10.202.0.2"          # the client's side
SERVER_ADDRESS, NEAR_SEEN_FROM_FAR = "10.202.0.1", "10.201.0.2"  # the server's side
MTU = 1500  # what a path across the Internet carries

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
PR_SET_PDEATHSIG = 1


def _words_sum(*addresses):
    total = 0
    for a in addresses:
        packed = socket.inet_aton(a)
        total += (packed[0] << 8 | packed[1]) + (packed[2] << 8 | packed[3])
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


# Exchanging the addresses leaves every checksum right only if both pairs sum alike.
assert _words_sum(NEAR_LOCAL, FAR) == _words_sum(SERVER_ADDRESS, NEAR_SEEN_FROM_FAR)

_NEAR_TO_FAR = socket.inet_aton(NEAR_SEEN_FROM_FAR) + socket.inet_aton(SERVER_ADDRESS)
_FAR_TO_NEAR = socket.inet_aton(FAR) + socket.inet_aton(NEAR_LOCAL)


def _open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def _ip(*args):
    subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=20)


def _sysctl(path, value):
    with open("/proc/sys/" + path, "w") as f:
        f.write(value)


def _configure():
    for device, local, routed in ((NEAR_DEVICE, NEAR_LOCAL, FAR), (FAR_DEVICE, SERVER_ADDRESS, NEAR_SEEN_FROM_FAR)):
        _ip("link", "set", device, "mtu", str(MTU), "up")
        _ip("addr", "add", local + "/32", "dev", device)
        _ip("route", "add", routed + "/32", "dev", device, "src", local)
        _sysctl("net/ipv4/conf/%s/rp_filter" % device, "0")
    _sysctl("net/ipv4/conf/all/rp_filter", "0")


def forward(one_way_ms, ready_fd=None):
    """Creates the devices, configures them and forwards until killed."""
    near, far = _open_tun(NEAR_DEVICE), _open_tun(FAR_DEVICE)
    _configure()
    if ready_fd is not None:
        os.write(ready_fd, b"ready\n")
        os.close(ready_fd)
    hold = one_way_ms / 1000.0
    # Packets wait in arrival order; with one delay for all, the head is due first.
    queues = {near: collections.deque(), far: collections.deque()}
    out = {near: far, far: near}
    swap = {near: _NEAR_TO_FAR, far: _FAR_TO_NEAR}
    while True:
        now = time.monotonic()
        for src, queue in queues.items():
            while queue and queue[0][0] <= now:
                _, packet = queue.popleft()
                try:
                    os.write(out[src], packet)
                except OSError:
                    pass  # the kernel drops it, as a router would
        due = [q[0][0] for q in queues.values() if q]
        wait = max(0.0, min(due) - time.monotonic()) if due else None
        readable, _, _ = select.select([near, far], [], [], wait)
        stamp = time.monotonic() + hold
        for fd in readable:
            while True:
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if len(packet) >= 20 and packet[0] >> 4 == 4:
                    queues[fd].append((stamp, packet[:12] + swap[fd] + packet[20:]))


class DelayLine:
    """The forwarder as a child process; stop() (or the end of this process
    group) removes the devices with it."""

    def __init__(self, one_way_ms=50):
        self.one_way_ms = one_way_ms
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--forward", str(one_way_ms),
                                      str(write_end)], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end, "rb") as ready:
            line = ready.readline()
        if line != b"ready\n":
            self.stop()
            raise RuntimeError("the delay line did not start (needs root, /dev/net/tun and a network namespace)")

    def round_trip_ms(self, samples=5):
        """The median time of a TCP connect across the line (one round trip)."""
        server = socket.socket()
        server.bind((SERVER_ADDRESS, 0))
        server.listen(16)
        port = server.getsockname()[1]
        times = []
        try:
            for _ in range(samples):
                t0 = time.perf_counter()
                client = socket.create_connection((FAR, port), timeout=10)
                times.append((time.perf_counter() - t0) * 1000)
                client.close()
                server.accept()[0].close()
        finally:
            server.close()
        times.sort()
        return times[len(times) // 2]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--forward":
        # Its owner ends it (Ctrl-C included); should the owner die first, so does it.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        forward(float(sys.argv[2]), int(sys.argv[3]))
        return 0
    one_way = float(sys.argv[1]) if len(sys.argv) > 1 else 50.0
    line = DelayLine(one_way)
    try:
        print("delay line: %.0f ms each way, TCP connect across it %.1f ms (one round trip)"
              % (one_way, line.round_trip_ms()))
    finally:
        line.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Many small GETs at once through an HTTP proxy, for the benchmark:

  rate()         wrk with N kept-alive connections asking without pause for
                 a few seconds: requests per second, 99th percentile, errors
  rate_envelopes()  the same, straight to an unsealed fetch server without a
                 password: the envelope the proxy would send for that GET
  simultaneous() N connections opened first, then N requests sent at once
                 from one thread (no client threads to wait on): the time
                 until the last answer is in, and how many came back 200
  simultaneous_envelopes()  the same, straight to a fetch server: the
                 envelopes the proxy would send for those GETs (the floor
                 under the proxy's figure)
"""
import re
import selectors
import socket
import subprocess
import tempfile
import time

from tests.harness import proc_status, wire

WRK_SCRIPT = """
wrk.path = "%s"
wrk.headers["Host"] = "%s"
"""

# The same envelope every time: without a password the fetch server keeps no nonces.
WRK_ENVELOPE_SCRIPT = """
wrk.method = "POST"
wrk.path = "%s"
wrk.headers["Content-Type"] = "application/x-corvalen-fetch"
wrk.body = "%s"
"""

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def _ms(text):
    number, unit = re.match(r"([\d.]+)([a-z]+)", text).groups()
    return float(number) * _UNITS[unit]


def rate(proxy_port, url, host, connections, seconds=3):
    """(requests per second, p99 in ms, failed requests) of wrk asking `url` through the proxy."""
    return _wrk(proxy_port, WRK_SCRIPT % (url, host), connections, seconds)


def rate_envelopes(fetch_port, fetch_path, url, host, connections, seconds=3):
    """rate() for the fetch server alone, asked for the envelope of a GET of `url`."""
    body = wire.envelope(url, method="GET", fields=(("Host", host),))
    lua_bytes = "".join("\\%d" % b for b in body)  # every byte escaped: the envelope's CR LF stay
    return _wrk(fetch_port, WRK_ENVELOPE_SCRIPT % (fetch_path, lua_bytes), connections, seconds)


def _wrk(port, lua, connections, seconds):
    with tempfile.NamedTemporaryFile("w", suffix=".lua", prefix="corvalen-wrk-", dir="/tmp") as script:
        script.write(lua)
        script.flush()
        out = subprocess.run(["wrk", "-t", str(min(2, connections)), "-c", str(connections), "-d", "%ds" % seconds,
                              "--latency", "--timeout", "10s", "-s", script.name,
                              "http://127.0.0.1:%d" % port], capture_output=True, text=True,
                             timeout=seconds + 60).stdout
    per_second = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if not per_second or not p99:
        raise RuntimeError("wrk said: " + out[-800:])
    # A server that closes a connection after its answer shows as a read error (wrk
    # opens another): not a failed request. Failed: no connection, no answer, not 2xx/3xx.
    failed = sum(int(n) for n in re.findall(r"(?:connect|timeout) (\d+)", out))
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    failed += int(non_2xx.group(1)) if non_2xx else 0
    return float(per_second.group(1)), _ms(p99.group(1)), failed


def _answer_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    if re.search(rb"\r\ntransfer-encoding:\s*chunked", head, re.I):
        return body.endswith(b"\r\n0\r\n\r\n") or body == b"0\r\n\r\n"
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    return length is not None and len(body) >= int(length.group(1))


def simultaneous(proxy_port, url, host, count, timeout=60):
    """(seconds from sending the first request to the last answer, answers with status 200)."""
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode()
    return _at_once(proxy_port, [request] * count, timeout, lambda answer: answer.startswith(b"HTTP/1.1 200"))


def simultaneous_envelopes(fetch_port, fetch_path, url, host, count, timeout=60):
    """simultaneous() for the fetch server alone: each connection posts the
    envelope of one GET of `url` (a nonce of its own) and reads the answer."""
    requests = []
    for _ in range(count):
        body = wire.envelope(url, method="GET", fields=(("Host", host),))
        requests.append(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-corvalen-fetch\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (fetch_path.encode(), len(body), body))
    # The fetch server's own answer says 200; the target's status travels inside.
    return _at_once(fetch_port, requests, timeout,
                    lambda answer: answer.startswith(b"HTTP/1.1 200") and b"CFP/1 200 " in answer)


def _at_once(port, requests, timeout, answered):
    count = len(requests)
    socks = []
    selector = selectors.DefaultSelector()
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(s)
        t0 = time.perf_counter()
        for s, request in zip(socks, requests):
            s.sendall(request)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, bytearray())
        ok, open_ = 0, count
        deadline = time.monotonic() + timeout
        while open_ and time.monotonic() < deadline:
            for key, _ in selector.select(1.0):
                data = key.data
                try:
                    piece = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    piece = b""
                data += piece
                if not piece or _answer_complete(bytes(data)):
                    ok += _answer_complete(bytes(data)) and answered(bytes(data))
                    selector.unregister(key.fileobj)
                    open_ -= 1
        return time.perf_counter() - t0, ok
    finally:
        selector.close()
        for s in socks:
            s.close()


def peak_memory_reset(pid):
    """Restarts the peak resident count of a process (VmHWM); False where the kernel does not allow it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_memory_mb(pid):
    return proc_status.peak_rss_kb(pid) / 1024.0

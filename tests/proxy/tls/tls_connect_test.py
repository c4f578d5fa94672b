#!/usr/bin/env python3
"""The TLS layer under Wine, end to end: tls_connect_server (a CONNECT endpoint
that ends TLS with certificates from the local CA) against curl and Python's
ssl module on Linux.

Usage: tls_connect_test.py PATH/TO/tls_connect_server.exe
Run after wine_up (tools/wine-env.sh) in the same shell.
"""
import base64
import concurrent.futures
import hashlib
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from tests.harness import wire
from tests.harness.checks import check
from tests.harness.tls_connect_server import TIMEOUT, Server, curl
from tests.harness.wire import read_response


def pattern(n):
    """The bytes tls_connect_server sends for /bytes/N."""
    out = bytearray(n)
    x = 12345
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def tunnel(server, host, cafile=None, alpn=("h2", "http/1.1"), port=443):
    """CONNECT through the test server, then TLS trusting `cafile` (its own CA by default)."""
    return wire.tunnel(server.port, host, port, cafile or server.ca_file, alpn)


def s_client(server, host, *args):
    """One TLS handshake by openssl s_client through CONNECT; its report as text."""
    cmd = ["openssl", "s_client", "-proxy", "127.0.0.1:%d" % server.port, "-connect", "%s:443" % host,
           "-servername", host, "-CAfile", server.ca_file, "-tls1_2"] + list(args)
    r = subprocess.run(cmd, input=b"", capture_output=True, timeout=TIMEOUT)
    return r.stdout.decode(errors="replace")


def session_ticket(report):
    """The ticket bytes from s_client's "TLS session ticket:" hex dump."""
    dump = report.split("TLS session ticket:", 1)[1].split("\n\n", 1)[0]
    hex_bytes = re.findall(r"^\s*[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){1,16})", dump, re.M)
    return bytes.fromhex("".join(h.replace("-", " ") for h in hex_bytes))


def client_hello(report):
    """The ClientHello bytes from s_client's -msg trace."""
    section = report.split("ClientHello", 1)[1]
    lines = []
    for line in section.splitlines()[1:]:
        if line.startswith(("<<<", ">>>")):
            break
        lines.append(line)
    return bytes.fromhex(" ".join(lines))


def check_resumption(server, tmp):
    """Session tickets under Wine, where they are sealed with CNG's AES-GCM: a ticket
    resumes the session; the same ticket with one byte changed (the adversary's
    try) is not honoured and costs a full, verified handshake."""
    saved = os.path.join(tmp, "session.pem")
    first = s_client(server, "ticket.test", "-sess_out", saved)
    check("New, TLSv1.2" in first and "Verify return code: 0 (ok)" in first, "a full handshake issues a session")
    ticket = session_ticket(first)
    check(len(ticket) > 40, "the server sent a session ticket (%d bytes)" % len(ticket))
    again = s_client(server, "ticket.test", "-sess_in", saved)
    check("Reused, TLSv1.2" in again, "the ticket resumes the session")

    pem = open(saved).read()
    body = "".join(l for l in pem.splitlines() if l and not l.startswith("-----"))
    der = base64.b64decode(body)
    at = der.find(ticket)
    check(at >= 0, "the ticket is found in the saved session")
    for offset in (0, 20, len(ticket) - 1):  # key name, sealed state, tag
        bent = bytearray(der)
        bent[at + offset] ^= 0x01
        bent_file = os.path.join(tmp, "bent.pem")
        with open(bent_file, "w") as f:
            f.write("-----BEGIN SSL SESSION PARAMETERS-----\n")
            f.write(base64.encodebytes(bytes(bent)).decode())
            f.write("-----END SSL SESSION PARAMETERS-----\n")
        report = s_client(server, "ticket.test", "-sess_in", bent_file, "-msg")
        bent_ticket = bytes(bent[at:at + len(ticket)])
        check(bent_ticket in client_hello(report), "the changed ticket (byte %d) is offered" % offset)
        check("New, TLSv1.2" in report and "Verify return code: 0 (ok)" in report,
              "a ticket changed at byte %d gets a full handshake with the certificate checked" % offset)


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="corvalen-tls-") as tmp:
        first = Server(exe, os.path.join(tmp, "one"))
        other = Server(exe, os.path.join(tmp, "two"))
        try:
            check(first.ca_line.startswith("ca created "), "the first run makes a CA: " + first.ca_line)
            key_mode = os.stat(os.path.join(first.ca_dir, "ca-store.pem")).st_mode & 0o777
            crt_mode = os.stat(first.ca_file).st_mode & 0o777
            check(key_mode & 0o007 == 0, "ca-store.pem is not readable by other users (mode %o)" % key_mode)
            check(crt_mode & 0o004 != 0, "ca.crt is readable by all (mode %o)" % crt_mode)
            check(open(first.ca_file, "rb").read() != open(other.ca_file, "rb").read(),
                  "two installations get different CAs")

            r = curl(first, "https://site.test/hello")
            check(r.stdout.startswith(b"host=site.test method=GET path=/hello length=0 "),
                  "curl trusting the CA gets the page: %r" % r.stdout[:80])
            for url, host in (("https://127.0.0.1:8443/ip", "127.0.0.1"), ("https://[::1]/v6", "[::1]")):
                r = curl(first, url)
                check(r.stdout.startswith(("host=%s " % host).encode()), "IP literal %s: %r" % (host, r.stdout[:60]))

            r = curl(first, "https://site.test/hello", cacert=other.ca_file, check=False)
            check(r.returncode == 60 and b"certificate" in r.stderr,
                  "curl trusting another CA fails with a certificate error (exit %d: %s)" %
                  (r.returncode, r.stderr.decode(errors="replace").strip()))
            try:
                tunnel(first, "site.test", cafile=other.ca_file).close()
                check(False, "Python ssl trusting another CA must fail")
            except ssl.SSLCertVerificationError as e:
                check(True, "Python ssl trusting another CA fails: %s" % e.verify_message)

            s = tunnel(first, "site.test")
            cert = s.getpeercert()
            check(s.selected_alpn_protocol() == "http/1.1", "ALPN settles on http/1.1")
            check(cert["subjectAltName"] == (("DNS", "site.test"),), "SAN names the host: %r" % (cert["subjectAltName"],))
            issuer = dict(x[0] for x in cert["issuer"])
            check(issuer["commonName"].startswith("Corvalen Local CA "), "issuer is the local CA")
            site_der = s.getpeercert(binary_form=True)
            # Several requests on one connection.
            for i in range(3):
                s.sendall(b"GET /keep/%d HTTP/1.1\r\nHost: site.test\r\n\r\n" % i)
                _, body = read_response(s)
                check(body.startswith(b"host=site.test method=GET path=/keep/%d " % i), "request %d on one connection" % i)
            s.close()
            s = tunnel(first, "127.0.0.1")
            check(s.getpeercert()["subjectAltName"] == (("IP Address", "127.0.0.1"),), "SAN of an IP is an address")
            s.close()

            report = s_client(first, "site.test", "-groups", "P-256:X25519")
            check("Server Temp Key: X25519" in report,
                  "the server picks X25519 even when the client lists P-256 first")
            check_resumption(first, tmp)

            upload = os.urandom(1 << 20)
            up_file = os.path.join(tmp, "up.bin")
            with open(up_file, "wb") as f:
                f.write(upload)
            r = curl(first, "--data-binary", "@" + up_file, "https://site.test/post")
            check(("length=%d sha256=%s" % (len(upload), hashlib.sha256(upload).hexdigest())).encode() in r.stdout,
                  "a 1 MB POST body arrives byte-exact")
            r = curl(first, "https://site.test/bytes/1048576")
            check(r.stdout == pattern(1 << 20), "a 1 MB answer arrives byte-exact")

            def one_client(i):
                t = tunnel(first, "c%d.test" % (i % 5))
                t.sendall(b"POST /many/%d HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" % i)
                _, body = read_response(t)
                t.close()
                return body
            with concurrent.futures.ThreadPoolExecutor(20) as pool:
                bodies = list(pool.map(one_client, range(20)))
            check(all(b.startswith(b"host=c%d.test method=POST path=/many/%d length=5 " % (i % 5, i))
                      for i, b in enumerate(bodies)), "20 clients at once")

            # Plain text after CONNECT: a clear answer and a closed connection.
            raw = socket.create_connection(("127.0.0.1", first.port), timeout=TIMEOUT)
            raw.sendall(b"CONNECT ws.test:80 HTTP/1.1\r\n\r\n")
            raw.sendall(b"GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            got = b""
            started = time.time()
            while True:
                chunk = raw.recv(65536)
                if not chunk:
                    break
                got += chunk
            raw.close()
            check(b"HTTP/1.1 400" in got and b"only TLS" in got and time.time() - started < TIMEOUT,
                  "plain text after CONNECT gets 400 and a closed connection")
        finally:
            first.stop()
            other.stop()

        times = [int(l.split()[2]) for l in first.lines if l.startswith("cert ")]
        print("site certificate fetch times (us), in order:", times)
        check(any(l.startswith("cert site.test ") for l in first.lines), "certificate fetches are logged")

        ca_before = open(first.ca_file, "rb").read()
        again = Server(exe, first.folder)
        try:
            check(again.ca_line == first.ca_line.replace("created", "loaded"),
                  "the next run loads the same CA: " + again.ca_line)
            check(open(again.ca_file, "rb").read() == ca_before, "ca.crt is unchanged")
            s = tunnel(again, "site.test")
            check(s.getpeercert(binary_form=True) != site_der,
                  "the next run issues its own site certificate (none was kept on disk)")
            s.close()
        finally:
            again.stop()
    print("all TLS checks passed")


if __name__ == "__main__":
    main()

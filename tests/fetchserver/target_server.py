#!/usr/bin/env python3
"""Targets for the fetch server's PHPUnit tests, on a loopback port: prints
the port on its first line, then serves until stdin closes. Raw sockets, so
that an answer can be framed as no library would frame it.

  /small                 200 "hello"
  /marked/<n>            n bytes of marked blocks (see marked_body), Content-Length
  /both-framing/<n>      the same body chunked, with a Content-Length of 1024 beside
                         Transfer-Encoding: chunked, and a Set-Cookie
  /two-lengths           two Content-Length fields that disagree
  /trickle/<n>/<ms>      n marked blocks of 64 KiB, one every <ms> milliseconds
  /drip                  a head, then one byte a second for a minute
  /head                  the request head as received, as the body
  /echo                  length and SHA-256 of the request body
"""
import hashlib
import socket
import sys
import threading
import time

BLOCK = 4096


def marked_body(n):
    """Blocks of 4 KiB, each starting with "PLAINTEXT-MARK-<number>;": a leak
    of any block shows in a recording; the same in tests/fetchserver/Harness.php."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += (b"PLAINTEXT-MARK-%08d;" % i).ljust(BLOCK, b".")
        i += 1
    return bytes(out[:n])


def read_head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = c.recv(65536)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head + b"\r\n\r\n", rest


def read_body(c, head, rest):
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = rest
    while len(body) < length:
        piece = c.recv(1 << 20)
        if not piece:
            break
        body += piece
    return body


def answer(c, status, fields, body):
    head = b"HTTP/1.1 %s\r\n" % status + b"".join(b"%s: %s\r\n" % f for f in fields) + b"\r\n"
    c.sendall(head + body)


def serve(c):
    with c:
        head, rest = read_head(c)
        if head is None:
            return
        path = head.split(b" ")[1].decode()
        parts = path.strip("/").split("/")
        if parts[0] == "small":
            answer(c, b"200 OK", [(b"Content-Length", b"5")], b"hello")
        elif parts[0] == "marked":
            body = marked_body(int(parts[1]))
            answer(c, b"200 OK", [(b"Content-Length", b"%d" % len(body))], body)
        elif parts[0] == "both-framing":
            n = int(parts[1])
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\nSet-Cookie: session=PLAINTEXT-COOKIE-7f3a\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            body = marked_body(n)
            for at in range(0, n, 65536):
                piece = body[at:at + 65536]
                c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
            c.sendall(b"0\r\n\r\n")
        elif parts[0] == "two-lengths":
            answer(c, b"200 OK", [(b"Content-Length", b"5"), (b"Content-Length", b"50")], b"hello")
        elif parts[0] == "trickle":
            blocks, pause = int(parts[1]), int(parts[2]) / 1000.0
            body = marked_body(blocks * 65536)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
            try:
                for at in range(0, len(body), 65536):
                    c.sendall(body[at:at + 65536])
                    time.sleep(pause)
            except OSError:
                pass
        elif parts[0] == "drip":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n")
            try:
                for _ in range(60):
                    c.sendall(b"d")
                    time.sleep(1)
            except OSError:
                pass
        elif parts[0] == "late":
            # The whole request read, the head only after the given milliseconds.
            read_body(c, head, rest)
            time.sleep(int(parts[1]) / 1000.0)
            try:
                answer(c, b"200 OK", [(b"Content-Length", b"4")], b"late")
            except OSError:
                pass
        elif parts[0] == "head":
            answer(c, b"200 OK", [(b"Content-Length", b"%d" % len(head))], head)
        elif parts[0] == "echo":
            body = read_body(c, head, rest)
            text = b"length=%d sha256=%s" % (len(body), hashlib.sha256(body).hexdigest().encode())
            answer(c, b"200 OK", [(b"Content-Length", b"%d" % len(text))], text)
        else:
            answer(c, b"404 Not Found", [(b"Content-Length", b"0")], b"")


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print(s.getsockname()[1], flush=True)

    def accept():
        while True:
            c, _ = s.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()

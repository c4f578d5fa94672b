"""A web site for page-load figures: one page with 60 sub-resources (4 style
sheets, 6 scripts, 50 images; about 2 MB) on nginx, over HTTP on port 80
and HTTPS on port 443 with HTTP/2, under the names site.bench and
site-far.bench (certificate from a CA of its own, made with openssl).
Every answer says "Cache-Control: no-cache": a second load of the page
revalidates each resource (61 requests answered 304), so warm loads count
round trips rather than the cache's luck. /small.txt is a 5-byte answer for
request-rate figures.

nginx listens on all addresses: it needs a network namespace of its own
(ports 80 and 443; run files in a short folder under /tmp).
"""
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import time
import zlib

from tests.harness.run_dir import short_run_dir

NAMES = ("site.bench", "site-far.bench")
RESOURCES = 60

NGINX_SITE = """
%(user)s
worker_processes 1;
daemon off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  keepalive_requests 100000;
  server {
    listen 80;
    listen 443 ssl http2;
    ssl_certificate %(crt)s;
    ssl_certificate_key %(key)s;
    root %(root)s;
    add_header Cache-Control no-cache;
  }
}
"""


def _png(width, height, rng):
    """An RGB image of noise, stored uncompressed: its size is what it weighs."""
    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


def _write_site(root):
    rng = random.Random(21)
    head, body = [], []
    for i in range(4):
        with open(os.path.join(root, "style%d.css" % i), "w") as f:
            f.write("".join(".c%d_%d{color:#%s}\n" % (i, j, rng.randbytes(3).hex()) for j in range(1000)))
        head.append('<link rel="stylesheet" href="style%d.css">' % i)
    for i in range(6):
        with open(os.path.join(root, "script%d.js" % i), "w") as f:
            f.write("".join("var v%d_%d = '%s';\n" % (i, j, rng.randbytes(24).hex()) for j in range(680)))
        body.append('<script src="script%d.js"></script>' % i)
    for i in range(50):
        side = 182 if i < 10 else 75  # 10 of about 100 KB, 40 of about 17 KB
        with open(os.path.join(root, "image%d.png" % i), "wb") as f:
            f.write(_png(side, side, rng))
        body.insert(0, '<img src="image%d.png" width="%d" height="%d">' % (i, side, side))
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write('<!DOCTYPE html><html><head><meta charset="utf-8"><title>bench page</title>%s</head>'
                '<body><p id="t">bench page</p>%s</body></html>' % ("".join(head), "".join(body)))
    with open(os.path.join(root, "small.txt"), "w") as f:
        f.write("hello")


def _openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def _make_certificate(folder):
    ca_key, ca_crt = os.path.join(folder, "site-ca.key"), os.path.join(folder, "site-ca.crt")
    key, csr, crt, ext = (os.path.join(folder, "site" + e) for e in (".key", ".csr", ".crt", ".ext"))
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n" % ",".join("DNS:" + n for n in NAMES))
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
             "-out", ca_crt, "-days", "3", "-subj", "/CN=Corvalen bench site CA",
             "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign")
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=" + NAMES[0])
    _openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
             "-days", "3", "-extfile", ext)
    return ca_crt, crt, key


class PageSite:
    def __init__(self):
        self.dir = short_run_dir("site")
        self.root = os.path.join(self.dir, "www")
        os.makedirs(self.root)
        _write_site(self.root)
        self.ca_file, crt, key = _make_certificate(self.dir)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_SITE % dict(dir=self.dir, crt=crt, key=key, root=self.root,
                                      user="user root;" if os.geteuid() == 0 else ""))
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"), "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self._wait()

    def page_bytes(self):
        return sum(os.path.getsize(os.path.join(self.root, n)) for n in os.listdir(self.root) if n != "small.txt")

    def _wait(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", 443), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        with open(os.path.join(self.dir, "error.log"), errors="replace") as f:
            log = f.read()[-1500:]
        self.stop()
        raise RuntimeError("the bench site's nginx did not start: " + log)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

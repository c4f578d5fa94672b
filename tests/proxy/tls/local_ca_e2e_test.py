#!/usr/bin/env python3
"""The local CA of real proxies (python27.exe under Wine), each set of them on
an application-data folder of its own (APPDATA set for the proxy alone), so
every case starts from a state it made itself:

- eight proxies started at once on an empty folder end with one CA: every
  /ca.crt is the same, every site certificate verifies against it, and the
  folder holds that CA and nothing else;
- the CA is made when first needed: two CONNECTs at once as the first
  requests after a start on an empty folder get site certificates of the one
  CA then written to disk and served at /ca.crt;
- nothing on disk holds the CA key as a plain PEM, and the CA is for server
  authentication only, good for a few years (openssl, strict X.509 rules);
- a site visited through the proxy leaves its name nowhere on disk;
- a CA of an earlier version (ca.key and ca.crt, plain PEM) is served as it
  was, its key sealed and ca.key gone.

Usage (after wine_up): local_ca_e2e_test.py --proxy python27.exe
    --start-together tls_start_together.exe --wine tools/wine-run.sh
"""
import concurrent.futures
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import time
import unittest

from tests.harness.run_dir import short_run_dir
from tests.harness.wine import windows_path, wine_command
from tests.harness.wine_proxy import Proxy as WineProxy, stop_group
from tests.harness.wire import connect
from tests.harness.e2e_main import REQUIRED, run_module

ARGS = None
TIMEOUT = 60
STARTED_AT_ONCE = 8
PEM_KEY = re.compile(rb"-----BEGIN [A-Z ]*PRIVATE KEY-----")


class Proxy(WineProxy):
    """python27.exe in a package folder of its own, laid out for a launch
    of several at once. No fetch server answers: the CA and the TLS
    handshake of a CONNECT are the proxy's own."""

    def __init__(self):
        super().__init__(ARGS.proxy, ARGS.wine, "http://127.0.0.1:9/index.php", launch=False)

    def ca_pem(self):
        """The CA certificate at /ca.crt; None when the proxy has none."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT) as s:
            s.sendall(b"GET /ca.crt HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.port)
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        return body if head.startswith(b"HTTP/1.1 200") else None

    def site_cert(self, host, cafile):
        """The site certificate (DER) of a CONNECT to host:443, verified by
        Python's ssl module against `cafile` (chain, name, purpose)."""
        raw = connect(self.port, host, 443)
        ctx = ssl.create_default_context(cafile=cafile)
        with ctx.wrap_socket(raw, server_hostname=host) as tls:
            return tls.getpeercert(binary_form=True)

    def unchecked_site_cert(self, host):
        """The site certificate (DER) of a CONNECT to host:443, taken
        without checking it (for a CA not known yet)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with ctx.wrap_socket(connect(self.port, host, 443), server_hostname=host) as tls:
            return tls.getpeercert(binary_form=True)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl"] + list(args), input=stdin, capture_output=True, timeout=60)


def files_under(folder):
    for base, _, names in os.walk(folder):
        for name in names:
            yield os.path.join(base, name)


class LocalCa(unittest.TestCase):
    def setUp(self):
        self.tmp = short_run_dir("local-ca")
        self.appdata = os.path.join(self.tmp, "appdata")
        self.corvalen = os.path.join(self.appdata, "Corvalen")
        os.makedirs(self.appdata)
        self.launches, self.proxies = [], []

    def tearDown(self):
        for launch in self.launches:
            stop_group(launch)
        for p in self.proxies:
            shutil.rmtree(p.dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, count):
        """`count` proxies on this case's application-data folder, let go at
        the same moment (each made suspended, then all resumed)."""
        started = [Proxy() for _ in range(count)]
        self.proxies += started
        launch = subprocess.Popen(
            wine_command(ARGS.wine, ARGS.start_together, self.appdata, [windows_path(p.exe) for p in started]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.launches.append(launch)
        return [p.wait(launch) for p in started]

    def stop_all(self):
        while self.launches:
            stop_group(self.launches.pop())

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_proxies_started_at_once_on_an_empty_folder_serve_one_ca(self):
        proxies = self.start(STARTED_AT_ONCE)
        with concurrent.futures.ThreadPoolExecutor(STARTED_AT_ONCE) as pool:
            served = list(pool.map(lambda p: p.ca_pem(), proxies))
        cas = set(pem for pem in served if pem is not None)
        fingerprints = sorted(openssl("x509", "-noout", "-fingerprint", "-sha256", stdin=pem).stdout for pem in cas)
        self.assertTrue(served.count(None) == 0 and len(cas) == 1,
                        "%d proxies started at once: %d serve no CA, the others %d different CAs %s" % (
                            len(proxies), served.count(None), len(cas), fingerprints))
        ca = self.write("ca.crt", served[0])
        for i, p in enumerate(proxies):
            der = p.site_cert("race%d.test" % i, ca)
            leaf = self.write("leaf%d.pem" % i, ssl.DER_cert_to_PEM_cert(der).encode())
            r = openssl("verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", ca, leaf)
            self.assertEqual(r.returncode, 0, "proxy %d: %s" % (i, r.stdout + r.stderr))
        names = sorted(os.listdir(self.corvalen))
        self.assertEqual([n for n in names if n not in ("corvalen.log", "corvalen.log.1")], ["ca-store.pem", "ca.crt"],
                         "one CA on disk, no temporary files")
        with open(os.path.join(self.corvalen, "ca.crt"), "rb") as f:
            self.assertEqual(f.read(), served[0], "the user's copy of the certificate is the one served")
        with open(os.path.join(self.corvalen, "ca-store.pem"), "rb") as f:
            self.assertTrue(f.read().startswith(served[0]), "the store holds the served certificate")
        with open(os.path.join(self.corvalen, "corvalen.log"), "rb") as f:
            self.assertEqual(f.read().count(b"local CA created"), 1, "one proxy made the CA")

    def test_a_connect_as_the_first_request_of_a_fresh_start_gets_a_site_certificate_of_the_new_ca(self):
        # The CA is made when it is first needed; here that is a CONNECT, not
        # the CA page. Two CONNECTs at once: both wait for the one CA.
        proxy = self.start(1)[0]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            ders = list(pool.map(lambda host: proxy.unchecked_site_cert(host), ("first.test", "second.test")))
        with open(os.path.join(self.corvalen, "ca.crt"), "rb") as f:
            on_disk = f.read()
        ca = self.write("ca.crt", on_disk)
        for der in ders:
            leaf = self.write("leaf.pem", ssl.DER_cert_to_PEM_cert(der).encode())
            r = openssl("verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", ca, leaf)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(proxy.ca_pem(), on_disk, "the CA page serves the CA the CONNECT made")
        with open(os.path.join(self.corvalen, "corvalen.log"), "rb") as f:
            self.assertEqual(f.read().count(b"local CA created"), 1)

    def test_the_ca_key_is_never_plain_on_disk_and_the_ca_serves_servers_only(self):
        proxy = self.start(1)[0]
        pem = proxy.ca_pem()
        self.assertIsNotNone(pem)
        for path in files_under(self.corvalen):
            with open(path, "rb") as f:
                data = f.read()
            self.assertIsNone(PEM_KEY.search(data), "%s holds a PEM private key" % path)
        text = openssl("x509", "-noout", "-text", stdin=pem).stdout.decode()
        self.assertRegex(text, r"X509v3 Extended Key Usage: *\n *TLS Web Server Authentication\n")
        self.assertRegex(text, r"X509v3 Key Usage: critical\n *Certificate Sign, CRL Sign\n")
        dates = openssl("x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601", stdin=pem).stdout.decode()
        start, end = (time.mktime(time.strptime(v.strip(), "%Y-%m-%d %H:%M:%SZ"))
                      for v in re.findall(r"=(.*)", dates))
        years = (end - start) / (365.25 * 86400)
        self.assertTrue(2.9 < years < 3.1, "the CA is good for %.2f years" % years)
        ca = self.write("ca.crt", pem)
        for purpose, ok in (("sslserver", True), ("sslclient", False), ("smimesign", False)):
            leaf = self.write("leaf.pem", ssl.DER_cert_to_PEM_cert(proxy.site_cert("purpose.test", ca)).encode())
            r = openssl("verify", "-x509_strict", "-purpose", purpose, "-CAfile", ca, leaf)
            self.assertEqual(r.returncode == 0, ok, "%s: %s" % (purpose, r.stdout + r.stderr))

    def test_a_visited_host_leaves_no_name_on_disk(self):
        proxy = self.start(1)[0]
        ca = self.write("ca.crt", proxy.ca_pem())
        host = "hidden-%s.test" % secrets.token_hex(6)
        proxy.site_cert(host, ca)
        proxy.site_cert(host, ca)  # a second visit, as a browser makes
        self.stop_all()  # whatever it keeps for the next run is written by now
        for folder in (proxy.dir, self.appdata):
            for path in files_under(folder):
                self.assertNotIn(host.encode(), path.encode(), "a file is named after the host")
                with open(path, "rb") as f:
                    self.assertNotIn(host.encode(), f.read(), "%s names the host" % path)
        self.assertEqual(os.listdir(os.path.join(proxy.dir, "certs")), [], "nothing in certs")

    def test_a_ca_of_an_earlier_version_is_served_as_before_with_its_key_sealed(self):
        os.makedirs(self.corvalen)
        key, crt = os.path.join(self.corvalen, "ca.key"), os.path.join(self.corvalen, "ca.crt")
        r = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "3650", "-subj", "/CN=Corvalen Local CA 0A1B2C3D/O=Corvalen",
                    "-addext", "basicConstraints=critical,CA:true,pathlen:0",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(crt, "rb") as f:
            trusted = f.read()
        proxy = self.start(1)[0]
        self.assertEqual(proxy.ca_pem(), trusted, "the CA browsers trust is served as before")
        self.assertFalse(os.path.exists(key), "ca.key (plain PEM) is gone")
        with open(os.path.join(self.corvalen, "ca-store.pem"), "rb") as f:
            store = f.read()
        self.assertTrue(store.startswith(trusted))
        self.assertIsNone(PEM_KEY.search(store), "the store holds the key sealed")
        self.write("ca.crt", trusted)
        proxy.site_cert("kept.test", os.path.join(self.tmp, "ca.crt"))
        self.stop_all()
        again = self.start(1)[0]
        self.assertEqual(again.ca_pem(), trusted, "the next run loads the sealed key")
        with open(os.path.join(self.corvalen, "corvalen.log"), "rb") as f:
            log = f.read()
        self.assertEqual(log.count(b"now sealed"), 1, log[-2000:])
        self.assertNotIn(b"local CA created", log)


if __name__ == "__main__":
    run_module({"proxy": REQUIRED, "start-together": REQUIRED, "wine": REQUIRED})

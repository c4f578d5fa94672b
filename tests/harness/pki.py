"""Test certificates, made with openssl: a CA with a server certificate for
localhost and 127.0.0.1 it signed, a certificate no CA signed, and the hashed
CA folder the fetch server as installed reads its CAs from."""
import collections
import os
import shutil
import subprocess

Pki = collections.namedtuple("Pki", "ca_crt ca_der crt key")

_NEW_KEY = {"ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "rsa": ["-newkey", "rsa:2048"]}
# An RSA key may carry the TLS key exchange; an EC key only signs.
_SERVER_KEY_USAGE = {"ec": "critical,digitalSignature", "rsa": "critical,digitalSignature,keyEncipherment"}


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)


def make_pki(folder, name, key_type="ec"):
    """A CA (`name`-ca.crt, and .der for the Wine prefix's ROOT store) and a
    server certificate for localhost and 127.0.0.1 signed by it (`name`.crt,
    `name`.key). `key_type` is "ec" (P-256) or "rsa" (2048 bits)."""
    path = lambda ext: os.path.join(folder, name + ext)  # noqa: E731
    ca_key, ca_crt, ca_der = path("-ca.key"), path("-ca.crt"), path("-ca.der")
    key, csr, crt, ext = path(".key"), path(".csr"), path(".crt"), path(".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=%s\nextendedKeyUsage=serverAuth\n" % _SERVER_KEY_USAGE[key_type])
    openssl("req", "-x509", *_NEW_KEY[key_type], "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "3",
            "-subj", "/CN=Corvalen test CA " + name,
            "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("x509", "-in", ca_crt, "-outform", "der", "-out", ca_der)
    openssl("req", *_NEW_KEY[key_type], "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
            "-days", "3", "-extfile", ext)
    return Pki(ca_crt, ca_der, crt, key)


def self_signed(folder, name):
    """A certificate for 127.0.0.1 and localhost that no CA signed (RSA):
    (`name`.crt, `name`.key)."""
    crt, key = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    openssl("req", "-x509", *_NEW_KEY["rsa"], "-nodes", "-keyout", key, "-out", crt, "-days", "3",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost")
    return crt, key


def hashed_ca_folder(folder, ca_crt, system="/etc/ssl/certs"):
    """A hashed CA folder ("openssl rehash") like the system's, whose CAs it
    holds too, with `ca_crt` added: what the fetch server as installed reads
    its CAs from (CORVALEN_FETCH_CAPATH names one instead of the system's)."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(system) if os.path.isdir(system) else []:
        if name.endswith(".pem"):
            os.symlink(os.path.realpath(os.path.join(system, name)), os.path.join(folder, name))
    shutil.copy(ca_crt, os.path.join(folder, os.path.basename(ca_crt)))
    openssl("rehash", folder)
    return folder

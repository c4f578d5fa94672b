"""The maker's side of the release key (Ed25519, Debian's python3-nacl): key
files and the two signature files the programs check (common/release_signature.h
describes their form).

Key files are hex text: release.key the 32-byte secret seed (owner-only),
release.pub the 32-byte public key.

Every signature file carries a serial number and an expiry. The serial is by
default the signing time in seconds, so that a later signature always has a
higher one; the programs refuse a file whose serial is below the highest they
have accepted, and any file once its expiry (by default 30 days after signing)
has passed."""
import hashlib
import os
import sys
import time

try:
    import nacl.signing
except ImportError:  # an interpreter of its own (pyenv, venv) does not see Debian's python3-nacl
    sys.path.append("/usr/lib/python3/dist-packages")
    import nacl.signing

LIST_HEADER = b"Corvalen list.txt v2\n"
MANIFEST_HEADER = b"Corvalen update.exe v2\n"
SIGNATURE_PREFIX = b"ed25519 "
DEFAULT_VALID_DAYS = 30


class Freshness:
    """Serial number and expiry (seconds since 1970 UTC) of one signature."""

    def __init__(self, serial=None, expires=None, valid_days=DEFAULT_VALID_DAYS, now=None):
        now = int(time.time()) if now is None else int(now)
        self.serial = now if serial is None else int(serial)
        self.expires = now + int(valid_days * 86400) if expires is None else int(expires)
        if self.serial < 0 or self.expires < 0:
            raise SystemExit("serial and expiry are not negative")

    def lines(self):
        return ("serial %d\nexpires %d\n" % (self.serial, self.expires)).encode("ascii")

    def describe(self):
        return "serial %d, valid until %s UTC" % (
            self.serial, time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(self.expires)))


def make_key_pair(folder):
    """Writes folder/release.key (mode 0600, never overwritten) and folder/release.pub."""
    os.makedirs(folder, exist_ok=True)
    secret_path = os.path.join(folder, "release.key")
    public_path = os.path.join(folder, "release.pub")
    key = nacl.signing.SigningKey.generate()
    # Created owner-only from the start, and never over an existing key.
    fd = os.open(secret_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(key.encode().hex() + "\n")
    with open(public_path, "w") as f:
        f.write(key.verify_key.encode().hex() + "\n")
    return secret_path, public_path


def load_signing_key(path):
    with open(path) as f:
        seed = bytes.fromhex(f.read().strip())
    if len(seed) != 32:
        raise SystemExit("%s is not a release key (64 hex digits)" % path)
    return nacl.signing.SigningKey(seed)


def signature_line(key, message):
    return SIGNATURE_PREFIX + key.sign(message).signature.hex().encode("ascii") + b"\n"


def signed(key, text):
    """A signature file: the signed text, then the signature line over it."""
    return text + signature_line(key, text)


def list_manifest_text(list_bytes, freshness):
    return LIST_HEADER + freshness.lines() + (
        "length %d\nsha256 %s\n" % (len(list_bytes), hashlib.sha256(list_bytes).hexdigest())).encode("ascii")


def list_signature_file(key, list_bytes, freshness=None):
    return signed(key, list_manifest_text(list_bytes, freshness or Freshness()))


def manifest_text(length, sha256_hex, release, freshness):
    return MANIFEST_HEADER + freshness.lines() + (
        "length %d\nsha256 %s\nrelease %s\n" % (length, sha256_hex, release)).encode("ascii")


def release_signature_file(key, image, release, freshness=None):
    text = manifest_text(len(image), hashlib.sha256(image).hexdigest(), release, freshness or Freshness())
    return signed(key, text)


def add_freshness_arguments(parser):
    parser.add_argument("--serial", type=int,
                        help="serial number of the signatures (default: the signing time in seconds); "
                             "never below one already published")
    parser.add_argument("--valid-days", type=float, default=DEFAULT_VALID_DAYS,
                        help="days until the signatures expire (default %d)" % DEFAULT_VALID_DAYS)


def freshness_from_arguments(a):
    if a.valid_days <= 0:
        raise SystemExit("--valid-days must be above 0")
    return Freshness(serial=a.serial, valid_days=a.valid_days)

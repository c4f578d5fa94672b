"""The maker's side of the release key (Ed25519, Debian's python3-nacl): key
files and the two signature files the programs check (common/release_signature.h
describes their form).

Key files are hex text: release.key the 32-byte secret seed (owner-only),
release.pub the 32-byte public key."""
import hashlib
import os
import sys

try:
    import nacl.signing
except ImportError:  # an interpreter of its own (pyenv, venv) does not see Debian's python3-nacl
    sys.path.append("/usr/lib/python3/dist-packages")
    import nacl.signing

LIST_CONTEXT = b"Corvalen list.txt v1\n"
MANIFEST_HEADER = b"Corvalen update.exe v1\n"
SIGNATURE_PREFIX = b"ed25519 "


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


def list_signature_file(key, list_bytes):
    return signature_line(key, LIST_CONTEXT + list_bytes)


def manifest_text(length, sha256_hex, release):
    return MANIFEST_HEADER + ("length %d\nsha256 %s\nrelease %s\n" % (length, sha256_hex, release)).encode("ascii")


def release_signature_file(key, image, release):
    text = manifest_text(len(image), hashlib.sha256(image).hexdigest(), release)
    return text + signature_line(key, text)

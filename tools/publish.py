#!/usr/bin/env python3
"""Lays out a content-server folder from a build of the main program, signed
with the release key:

    python3 -m tools.publish --exe build/windows/app/shell/CorvalenProxy.exe --out DIR [--list list.txt]
                             [--key release.key] [--serial N] [--valid-days DAYS]

(from the checkout's root) writes into DIR/corvalen/:
  update.exe      the program, byte for byte
  update.exe.sig  its manifest (serial, expiry, length, SHA-256, release number =
                  the program's own file version) and the release key's signature over it
  md5.txt         its MD5 digest: exactly 32 upper-case hex characters, nothing else
  list.txt        the given channel list, else tools/content/corvalen/list.txt when that exists
  list.txt.sig    the list's manifest (serial, expiry, length, SHA-256) and the
                  release key's signature over it

Both signatures carry the serial --serial (default: the signing time in
seconds) and expire --valid-days after signing (default 30): publish again
before then (a list changed or re-signed on its own: sign_list.py).

The key is --key, else the development key of the build tree
(build/windows/release-key/release.key), which only that build accepts."""
import argparse
import hashlib
import os
import sys

from tools import pe_version, release_signing

HERE = os.path.dirname(os.path.abspath(__file__))

DEFAULT_LIST = os.path.join(HERE, "content", "corvalen", "list.txt")
DEFAULT_KEY = os.path.join(HERE, "..", "build", "windows", "release-key", "release.key")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def publish(exe, out, channel_list=None, key=None, freshness=None):
    # Everything is checked before anything is written.
    with open(exe, "rb") as f:
        image = f.read()
    if image[:2] != b"MZ":
        raise SystemExit("publish: %s is not a Windows executable" % exe)
    try:
        release = pe_version.file_version(image)
    except pe_version.NotVersioned as e:
        raise SystemExit("publish: %s has no file version to sign (%s)" % (exe, e))
    if channel_list and not os.path.isfile(channel_list):
        raise SystemExit("publish: channel list %s not found" % channel_list)
    key_path = key or DEFAULT_KEY
    if not os.path.isfile(key_path):
        raise SystemExit("publish: release key %s not found (make one with tools/make_release_key.py)" % key_path)
    signing_key = release_signing.load_signing_key(key_path)
    freshness = freshness or release_signing.Freshness()
    source = channel_list or (DEFAULT_LIST if os.path.isfile(DEFAULT_LIST) else None)

    folder = os.path.join(out, "corvalen")
    os.makedirs(folder, exist_ok=True)
    # The program and its signature before its digest: a client never sees a
    # digest (and offers the update) without the program it describes.
    write(os.path.join(folder, "update.exe"), image)
    write(os.path.join(folder, "update.exe.sig"), release_signing.release_signature_file(signing_key, image, release, freshness))
    digest = hashlib.md5(image).hexdigest().upper()
    write(os.path.join(folder, "md5.txt"), digest.encode("ascii"))
    if source:
        with open(source, "rb") as f:
            list_bytes = f.read()
        write(os.path.join(folder, "list.txt"), list_bytes)
        write(os.path.join(folder, "list.txt.sig"), release_signing.list_signature_file(signing_key, list_bytes, freshness))
    return digest


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--exe", required=True, help="the main program to publish")
    p.add_argument("--out", required=True, help="the content server's folder")
    p.add_argument("--list", help="the channel list to publish")
    p.add_argument("--key", help="the release key (secret key file) to sign with")
    release_signing.add_freshness_arguments(p)
    a = p.parse_args()
    freshness = release_signing.freshness_from_arguments(a)
    digest = publish(a.exe, a.out, a.list, a.key, freshness)
    print("published %s (md5 %s) to %s; %s" % (a.exe, digest, os.path.join(a.out, "corvalen"), freshness.describe()))


if __name__ == "__main__":
    sys.exit(main())

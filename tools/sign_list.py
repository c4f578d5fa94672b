#!/usr/bin/env python3
"""Signs a channel list on its own (publish.py signs the one it publishes):

    python3 -m tools.sign_list --list DIR/corvalen/list.txt [--key release.key] [--serial N] [--valid-days DAYS]

writes list.txt.sig beside it: the list's manifest (serial, expiry, length,
SHA-256 of its exact bytes) and the release key's signature over it. The
serial is by default the signing time in seconds, the expiry 30 days on. Run
it again before the expiry, also for an unchanged list. The key is --key, else
the build tree's development key."""
import argparse
import sys

from tools import publish, release_signing


def sign_list(list_path, key=None, freshness=None):
    key = release_signing.load_signing_key(key or publish.DEFAULT_KEY)
    with open(list_path, "rb") as f:
        data = f.read()
    freshness = freshness or release_signing.Freshness()
    publish.write(list_path + ".sig", release_signing.list_signature_file(key, data, freshness))
    return freshness


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", required=True)
    p.add_argument("--key")
    release_signing.add_freshness_arguments(p)
    a = p.parse_args()
    freshness = sign_list(a.list, a.key, release_signing.freshness_from_arguments(a))
    print("signed %s: %s" % (a.list, freshness.describe()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

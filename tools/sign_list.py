#!/usr/bin/env python3
"""Signs a channel list on its own (publish.py signs the one it publishes):

    sign_list.py --list DIR/corvalen/list.txt [--key release.key]

writes list.txt.sig beside it, the release key's signature over the list's
exact bytes. The key is --key, else the build tree's development key."""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import publish  # noqa: E402
import release_signing  # noqa: E402


def sign_list(list_path, key=None):
    key = release_signing.load_signing_key(key or publish.DEFAULT_KEY)
    with open(list_path, "rb") as f:
        data = f.read()
    publish.write(list_path + ".sig", release_signing.list_signature_file(key, data))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--list", required=True)
    p.add_argument("--key")
    a = p.parse_args()
    sign_list(a.list, a.key)
    return 0


if __name__ == "__main__":
    sys.exit(main())

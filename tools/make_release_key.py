#!/usr/bin/env python3
"""Makes a release key pair (Ed25519):

    python3 -m tools.make_release_key --out DIR

writes DIR/release.key, the secret key, readable by its owner only, and
DIR/release.pub, the public key the build embeds (CORVALEN_RELEASE_PUBKEY).
An existing key is never overwritten. Keep release.key offline: whoever holds
it can publish programs and channel lists that every installed copy accepts."""
import argparse
import os
import sys

from tools import release_signing


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, help="folder for release.key and release.pub")
    a = p.parse_args()
    if os.path.exists(os.path.join(a.out, "release.key")):
        print("make_release_key: %s already holds a release.key; not overwritten" % a.out, file=sys.stderr)
        return 1
    secret, public = release_signing.make_key_pair(a.out)
    print("secret key: %s (owner-only; keep it offline)\npublic key: %s" % (secret, public))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""tools/publish.py lays out a content folder the program and the Updater accept,
signed with the release key that tools/make_release_key.py makes.

    CORVALEN_MAIN_EXE=build/windows/app/shell/CorvalenProxy.exe test_publish.py"""
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = os.path.join(ROOT, "tools", "publish.py")
MAKE_KEY = os.path.join(ROOT, "tools", "make_release_key.py")
DEFAULT_LIST = os.path.join(ROOT, "tools", "content", "corvalen", "list.txt")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import pe_version  # noqa: E402
import release_signing  # noqa: E402
from release_signing import nacl  # noqa: E402


def run(*args, tool=PUBLISH):
    return subprocess.run([sys.executable, tool, *args], capture_output=True, timeout=30)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PublishTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.exe = os.path.join(self.dir, "CorvalenProxy.exe")
        shutil.copyfile(os.environ["CORVALEN_MAIN_EXE"], self.exe)
        self.image = read(self.exe)
        self.release = pe_version.file_version(self.image)
        keys = os.path.join(self.dir, "keys")
        r = run("--out", keys, tool=MAKE_KEY)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.key = os.path.join(keys, "release.key")
        self.verify_key = nacl.signing.VerifyKey(bytes.fromhex(read(os.path.join(keys, "release.pub")).decode()))

    def tearDown(self):
        self.tmp.cleanup()

    def test_layout_digest_and_lists(self):
        own_list = os.path.join(self.dir, "mine.txt")
        with open(own_list, "wb") as f:
            f.write("上海|http://a.example/|x|1G|fast\r\n".encode("gbk"))
        cases = [("given list", ["--list", own_list], read(own_list))]
        if os.path.isfile(DEFAULT_LIST):
            cases.append(("default list", [], read(DEFAULT_LIST)))
        for name, extra, expected_list in cases:
            with self.subTest(name):
                out = os.path.join(self.dir, "content " + name)
                r = run("--exe", self.exe, "--out", out, "--key", self.key, *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                folder = os.path.join(out, "corvalen")
                self.assertEqual(sorted(os.listdir(folder)),
                                 ["list.txt", "list.txt.sig", "md5.txt", "update.exe", "update.exe.sig"])
                self.assertEqual(read(os.path.join(folder, "update.exe")), self.image)
                digest = read(os.path.join(folder, "md5.txt"))
                self.assertRegex(digest, re.compile(rb"\A[0-9A-F]{32}\Z"))
                self.assertEqual(digest.decode(), hashlib.md5(self.image).hexdigest().upper())
                self.assertEqual(read(os.path.join(folder, "list.txt")), expected_list)
                self.check_signatures(folder, expected_list)

    def check_signatures(self, folder, expected_list):
        """The signature files as common/release_signature.h reads them, under the key's public half."""
        line = read(os.path.join(folder, "list.txt.sig"))
        self.assertRegex(line, re.compile(rb"\Aed25519 [0-9a-f]{128}\n\Z"))
        self.verify_key.verify(b"Corvalen list.txt v1\n" + expected_list, bytes.fromhex(line[8:-1].decode()))
        manifest, _, signature = read(os.path.join(folder, "update.exe.sig")).rpartition(b"ed25519 ")
        self.assertEqual(manifest.decode(), "Corvalen update.exe v1\nlength %d\nsha256 %s\nrelease %s\n"
                         % (len(self.image), hashlib.sha256(self.image).hexdigest(), self.release))
        self.verify_key.verify(manifest, bytes.fromhex(signature.decode().strip()))
        with self.assertRaises(nacl.exceptions.BadSignatureError):
            self.verify_key.verify(manifest.replace(self.release.encode(), b"9.9.9.9"),
                                   bytes.fromhex(signature.decode().strip()))

    def test_release_number_is_the_programs_file_version(self):
        # The build's CORVALEN_RELEASE_VERSION, four parts.
        self.assertRegex(self.release, r"\A\d+\.\d+\.\d+\.\d+\Z")
        unversioned = os.path.join(self.dir, "unversioned.exe")
        with open(unversioned, "wb") as f:
            f.write(b"MZ" + bytes(range(256)) * 40)
        with self.assertRaises(pe_version.NotVersioned):
            pe_version.file_version(read(unversioned))
        out = os.path.join(self.dir, "content")
        r = run("--exe", unversioned, "--out", out, "--key", self.key)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"no file version", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "corvalen", "update.exe")))

    def test_key_pair_secret_is_owner_only_and_never_overwritten(self):
        keys = os.path.dirname(self.key)
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        before = read(self.key)
        r = run("--out", keys, tool=MAKE_KEY)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(read(self.key), before)
        # The secret and the public half belong together.
        signing = release_signing.load_signing_key(self.key)
        self.assertEqual(signing.verify_key.encode().hex() + "\n", read(os.path.join(keys, "release.pub")).decode())

    def test_refuses_what_is_no_program(self):
        page = os.path.join(self.dir, "page.html")
        with open(page, "wb") as f:
            f.write(b"<html></html>")
        out = os.path.join(self.dir, "content")
        for args in (["--exe", page, "--out", out, "--key", self.key],
                     ["--exe", self.exe, "--out", out, "--key", self.key, "--list", page + ".missing"],
                     ["--exe", self.exe, "--out", out, "--key", self.key + ".missing"]):
            with self.subTest(args=args):
                self.assertNotEqual(run(*args).returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(out, "corvalen", "update.exe")))


if __name__ == "__main__":
    unittest.main()

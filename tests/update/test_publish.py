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
import time
import unittest

from tools import pe_version, release_signing
from tools.release_signing import nacl

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PUBLISH = "tools.publish"
MAKE_KEY = "tools.make_release_key"
SIGN_LIST = "tools.sign_list"
DEFAULT_LIST = os.path.join(ROOT, "tools", "content", "corvalen", "list.txt")


def run(*args, tool=PUBLISH):
    """The tool as run by hand: python3 -m tools.NAME from the checkout's root."""
    return subprocess.run([sys.executable, "-m", tool, *args], cwd=ROOT, capture_output=True, timeout=30)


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

    def signed_text(self, path):
        """The signed text of a signature file, after checking its signature line under the key."""
        text, _, signature = read(path).rpartition(b"ed25519 ")
        self.assertRegex(signature, re.compile(rb"\A[0-9a-f]{128}\n\Z"))
        self.verify_key.verify(text, bytes.fromhex(signature.decode().strip()))
        with self.assertRaises(nacl.exceptions.BadSignatureError):
            self.verify_key.verify(text.replace(b"serial ", b"serial 9"), bytes.fromhex(signature.decode().strip()))
        return text.decode()

    def freshness(self, text):
        """Serial and expiry of a signed text, which must be of the current format."""
        m = re.match(r"\ACorvalen (?:list\.txt|update\.exe) v2\nserial (\d+)\nexpires (\d+)\n", text)
        self.assertTrue(m, text)
        return int(m.group(1)), int(m.group(2))

    def check_signatures(self, folder, expected_list, serial=None, valid_days=30):
        """The signature files as common/release_signature.h reads them, under the key's public half."""
        list_text = self.signed_text(os.path.join(folder, "list.txt.sig"))
        release_text = self.signed_text(os.path.join(folder, "update.exe.sig"))
        serial_now, expires = self.freshness(list_text)
        self.assertEqual(self.freshness(release_text), (serial_now, expires), "one serial and expiry for both")
        if serial is None:
            self.assertLessEqual(abs(serial_now - time.time()), 120, "the signing time is the serial")
            signed_at = serial_now
        else:
            self.assertEqual(serial_now, serial)
            signed_at = time.time()
        self.assertLessEqual(abs(expires - signed_at - valid_days * 86400), 120)
        self.assertEqual(list_text, "Corvalen list.txt v2\nserial %d\nexpires %d\nlength %d\nsha256 %s\n"
                         % (serial_now, expires, len(expected_list), hashlib.sha256(expected_list).hexdigest()))
        self.assertEqual(release_text, "Corvalen update.exe v2\nserial %d\nexpires %d\nlength %d\nsha256 %s\n"
                         "release %s\n" % (serial_now, expires, len(self.image), hashlib.sha256(self.image).hexdigest(),
                                           self.release))

    def test_serial_and_validity_are_the_makers_choice(self):
        out = os.path.join(self.dir, "content")
        r = run("--exe", self.exe, "--out", out, "--key", self.key, "--serial", "424242", "--valid-days", "7")
        self.assertEqual(r.returncode, 0, r.stderr)
        folder = os.path.join(out, "corvalen")
        self.check_signatures(folder, read(os.path.join(folder, "list.txt")), serial=424242, valid_days=7)
        for bad in (["--valid-days", "0"], ["--serial", "-1"]):
            with self.subTest(bad=bad):
                self.assertNotEqual(run("--exe", self.exe, "--out", out, "--key", self.key, *bad).returncode, 0)

    def test_sign_list_re_signs_an_unchanged_list_with_a_later_serial(self):
        out = os.path.join(self.dir, "content")
        self.assertEqual(run("--exe", self.exe, "--out", out, "--key", self.key, "--serial", "100").returncode, 0)
        list_path = os.path.join(out, "corvalen", "list.txt")
        r = run("--list", list_path, "--key", self.key, "--valid-days", "2", tool=SIGN_LIST)
        self.assertEqual(r.returncode, 0, r.stderr)
        serial, expires = self.freshness(self.signed_text(list_path + ".sig"))
        self.assertGreater(serial, 100)
        self.assertLessEqual(abs(expires - time.time() - 2 * 86400), 120)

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

"""The real main program under Xvfb and Wine, against the dev content server on
the address the build was configured with: the channel table shows the sample
list (signed with the build's release key) when the window opens, each
location as the list gives it (without the line break before it), and "刷新"
refills it (with the list as it is now) instead of adding to it. A list whose
signature does not hold (one byte changed, no list.txt.sig, another key), has
expired or carries a serial below one the program accepted before leaves the
table empty and the status line says why."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from tests.harness import gui

from tools import release_signing

MAIN_EXE = os.environ["CORVALEN_MAIN_EXE"]
PROBE = gui.Probe(os.environ["CORVALEN_WINPROBE"])
SHOTS = os.environ.get("CORVALEN_SHOTS", "screenshots")
CONTENT_SERVER = os.environ["CORVALEN_CONTENT_SERVER_PY"]
SAMPLE = os.environ["CORVALEN_SAMPLE_CONTENT"]
ADDRESS = os.environ.get("CORVALEN_CONTENT_ADDRESS", "127.0.0.1:18080")
SIGNING_KEY = os.environ["CORVALEN_SIGNING_KEY"]
IDC_STATUS = "1005"
SIGNATURE_INVALID = "通道列表签名无效"
SIGNATURE_MISSING = "通道列表缺少签名"
LIST_EXPIRED = "通道列表已过期"
LIST_OLDER = "通道列表比已接受过的旧"


def sign(list_path, key_path=SIGNING_KEY, freshness=None):
    """list.txt.sig beside the list, by the given release key (serial: now, valid 30 days)."""
    with open(list_path, "rb") as f:
        data = f.read()
    with open(list_path + ".sig", "wb") as f:
        f.write(release_signing.list_signature_file(release_signing.load_signing_key(key_path), data, freshness))


def expected_rows(list_bytes):
    """The rows a list gives: one per line, at most one per record, fields by position."""
    text = list_bytes.split(b"\0", 1)[0].decode("gbk")
    lines = text.count("\n") + (1 if text and not text.endswith("\n") else 0)
    records = [r for r in text.split("<BR>") if r][:lines]
    rows = []
    for record in records:
        fields = [f for f in record.split("|") if f][:5]
        if fields:
            fields[0] = fields[0].lstrip("\r\n")  # the line break after the "<BR>" before
        rows.append(fields + [""] * (5 - len(fields)))
    return rows


def escaped(rows):
    """As winprobe prints cells: CR, LF and TAB escaped."""
    return [[c.replace("\r", "\\r").replace("\n", "\\n").replace("\t", "\\t") for c in row] for row in rows]


class ContentServer:
    """tools/content_server.py on host:port; counts the requests for list.txt it logs."""

    def __init__(self, root, host, port, seconds=60):
        # Another run may hold the port for a while: wait for it, bounded.
        self.proc = gui.start_on_fixed_port(
            [sys.executable, CONTENT_SERVER, "--root", root, "--host", host, "--port", str(port), "--verbose"],
            seconds=seconds, stderr=subprocess.PIPE)
        self.list_requests = 0
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stderr:
            if "GET /corvalen/list.txt" in line:
                self.list_requests += 1

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


class ChannelListGuiTest(unittest.TestCase):
    def setUp(self):
        host, _, port = ADDRESS.partition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.skipTest("the build's content server %s is not a local one" % ADDRESS)
        self.root = tempfile.mkdtemp(prefix="corvalen-content-")
        shutil.copytree(SAMPLE, self.root, dirs_exist_ok=True)
        self.list_path = os.path.join(self.root, "corvalen", "list.txt")
        sign(self.list_path)
        self.server = ContentServer(self.root, host, int(port or 80))
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            PROBE.run("key", gui.MAIN_TITLE, "esc")
            if not gui.wait_exit(self.proc, 20):
                self.proc.kill()
        self.server.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def refresh(self):
        """Presses 刷新 and waits until the list has been fetched once more."""
        before = self.server.list_requests
        PROBE.must("click", gui.MAIN_TITLE, "刷新")
        self.assertTrue(gui.wait_until(lambda: self.server.list_requests > before, 30), "no request for list.txt")

    def rows_become(self, want, seconds=30):
        got = []

        def same():
            nonlocal got
            code, out = PROBE.run("cells", gui.MAIN_TITLE)
            got = [line.split("\t") for line in out.splitlines()] if code == 0 else None
            return got == want

        gui.wait_until(same, seconds)
        return got

    def status_line(self):
        return PROBE.must("text", gui.MAIN_TITLE, IDC_STATUS).strip()

    def test_sample_list_shown_and_refresh_refills(self):
        list_path = self.list_path
        with open(list_path, "rb") as f:
            sample = expected_rows(f.read())
        self.assertGreaterEqual(len(sample), 2, "the sample list should hold several channels")

        self.proc, _ = gui.start_program(MAIN_EXE)
        self.assertTrue(PROBE.wait(gui.MAIN_TITLE, 60), "main window did not appear")
        self.assertEqual(self.rows_become(escaped(sample)), escaped(sample))
        gui.screenshot(os.path.join(SHOTS, "channel_list.png"))
        # Every line of the sample ends in "<BR>" CR LF: no location starts with it.
        with open(list_path, "rb") as f:
            self.assertGreaterEqual(f.read().count(b"<BR>\r\n"), 2)
        locations = [row[0] for row in PROBE.cells()]
        self.assertEqual(len(locations), len(sample))
        for location in locations:
            self.assertTrue(location and not location.startswith(("\\r", "\\n")), "location %r" % location)

        # The same list again: the same table, not a doubled one.
        self.refresh()
        self.assertEqual(self.rows_become(escaped(sample)), escaped(sample))

        # The list changes on the server: the table shows the new list only.
        changed = "新加坡|http://192.0.2.30/index.php|丙|每天2G|慢<BR>\r\n".encode("gbk")
        with open(list_path, "ab") as f:
            f.write(changed)
        sign(list_path)
        with open(list_path, "rb") as f:
            now = expected_rows(f.read())
        self.assertEqual(len(now), len(sample) + 1)
        self.refresh()
        self.assertEqual(self.rows_become(escaped(now)), escaped(now))
        gui.screenshot(os.path.join(SHOTS, "channel_list_refreshed.png"))

        # The server goes away: a refresh leaves the table empty, without a message box.
        self.server.stop()
        PROBE.must("click", gui.MAIN_TITLE, "刷新")
        self.assertEqual(self.rows_become([]), [])
        self.assertNotEqual(PROBE.run("box", "信息：")[0], 0, "no message box is shown")

    def test_list_whose_signature_fails_leaves_the_table_empty(self):
        with open(self.list_path, "rb") as f:
            signed = f.read()
        sample = escaped(expected_rows(signed))
        other_key = os.path.join(self.root, "other-key")
        release_signing.make_key_pair(other_key)

        def one_byte_changed():
            at = signed.index(b"http://") + 7  # a digit of the first channel's address
            with open(self.list_path, "wb") as f:
                f.write(signed[:at] + bytes([signed[at] ^ 1]) + signed[at + 1:])

        def no_signature_file():
            os.remove(self.list_path + ".sig")

        def other_keys_signature():
            sign(self.list_path, os.path.join(other_key, "release.key"))

        def expired():
            now = int(time.time())
            sign(self.list_path, freshness=release_signing.Freshness(serial=now, expires=now - 1))

        def lower_serial():
            # Below the serial of the list accepted just before (its signing time).
            sign(self.list_path, freshness=release_signing.Freshness(serial=int(time.time()) - 3600))

        def old_format():
            with open(self.list_path + ".sig", "wb") as f:
                key = release_signing.load_signing_key(SIGNING_KEY)
                f.write(release_signing.signature_line(key, b"Corvalen list.txt v1\n" + signed))

        cases = [("one byte changed", one_byte_changed, SIGNATURE_INVALID),
                 ("no list.txt.sig", no_signature_file, SIGNATURE_MISSING),
                 ("signed with another key", other_keys_signature, SIGNATURE_INVALID),
                 ("expired", expired, LIST_EXPIRED),
                 ("serial below the accepted", lower_serial, LIST_OLDER),
                 ("the old signature format", old_format, SIGNATURE_INVALID)]
        self.proc, _ = gui.start_program(MAIN_EXE)
        self.assertTrue(PROBE.wait(gui.MAIN_TITLE, 60), "main window did not appear")
        for name, spoil, reason in cases:
            with self.subTest(name):
                # From a filled table each time: the signed list first.
                with open(self.list_path, "wb") as f:
                    f.write(signed)
                sign(self.list_path)
                self.refresh()
                self.assertEqual(self.rows_become(sample), sample)
                self.assertEqual(self.status_line(), "")
                spoil()
                self.refresh()
                self.assertEqual(self.rows_become([]), [])
                self.assertTrue(gui.wait_until(lambda: self.status_line() == reason, 20),
                                "status line: %r" % self.status_line())
                self.assertNotEqual(PROBE.run("box", "信息：")[0], 0, "no message box is shown")
                gui.screenshot(os.path.join(SHOTS, "channel_list_refused_%s.png" % name.replace(" ", "_")))


if __name__ == "__main__":
    unittest.main()

"""The real main program under Xvfb and Wine with a content server that accepts
the connection and never answers: the window shows at once with the loading
text and keeps answering, its buttons start nothing while the list is fetched,
the request gives up after the receive bound with an empty table, and Esc
during the wait ends the program at once and removes ServiceDir.

Prints the time from the start of the process to the visible window, with the
dev content server and with the silent one, side by side."""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from tests.harness import gui

MAIN_EXE = os.environ["CORVALEN_MAIN_EXE"]
PROBE = gui.Probe(os.environ["CORVALEN_WINPROBE"])
SHOTS = os.environ.get("CORVALEN_SHOTS", "screenshots")
ADDRESS = os.environ.get("CORVALEN_CONTENT_ADDRESS", "127.0.0.1:18080")
CONTENT_SERVER = os.environ["CORVALEN_CONTENT_SERVER_PY"]
SAMPLE = os.environ["CORVALEN_SAMPLE_CONTENT"]
SILENT_SERVER = os.path.join(HERE, "..", "harness", "silent_server.py")
SIGNING_KEY = os.environ["CORVALEN_SIGNING_KEY"]

from tools import release_signing

LOADING = "正在获取通道列表…"
RECEIVE_BOUND = 20  # seconds: kReceiveTimeoutMs of common/request_bounds.h
BUTTONS = {1002: "刷新", 1003: "使用", 1004: "更新"}
STATUS = 1005

timings = {}


class SilentContentServer:
    """silent_server.py on the content server's address; counts the connections."""

    def __init__(self, host, port):
        self.proc = gui.start_on_fixed_port(
            [sys.executable, SILENT_SERVER, "--host", host, "--port", str(port)], ready=("port=",), seconds=60)

    def connections(self):
        # Each connection is announced by one line; read those that are there.
        count = getattr(self, "_count", 0)
        while select.select([self.proc.stdout], [], [], 0.1)[0]:
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("accepted"):
                count = int(line.split()[1])
        self._count = count
        return count

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def start_and_time_window():
    """Starts the program; returns (process, folder, seconds from its start to
    its visible window). The probe is already waiting when the program starts."""
    folder = tempfile.mkdtemp(prefix="corvalen-gui-")
    # An unpacked service from an earlier run, which closing must remove.
    os.makedirs(os.path.join(folder, "service"))
    with open(os.path.join(folder, "service", "proxy.ini"), "wb") as f:
        f.write(b"[php]\r\n")
    waiter = subprocess.Popen(["wine", PROBE.exe, "wait-visible", gui.MAIN_TITLE, "30000"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # the probe is up and polling
    start = time.time()
    proc, folder = gui.start_program(MAIN_EXE, folder)
    found = waiter.wait(timeout=60) == 0
    shown = time.time() - start
    if not found:
        proc.kill()
        raise AssertionError("the main window was not shown within 30 s")
    return proc, folder, shown


def text_of(control_id):
    return PROBE.must("text", gui.MAIN_TITLE, control_id).rstrip("\n")


class WindowAtOnceTest(unittest.TestCase):
    def setUp(self):
        host, _, port = ADDRESS.partition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.skipTest("the build's content server %s is not a local one" % ADDRESS)
        self.host, self.port = host, int(port or 80)
        self.server = None
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            PROBE.run("close", gui.MAIN_TITLE)
            if not gui.wait_exit(self.proc, 20):
                self.proc.kill()
        if self.server:
            self.server.stop()

    def answers_within_a_second(self):
        out = PROBE.must("ping", gui.MAIN_TITLE, 1000)
        return int(out.strip().split("=")[1])

    def test_1_normal_start_fills_the_table(self):
        root = tempfile.mkdtemp(prefix="corvalen-content-")
        shutil.copytree(SAMPLE, root, dirs_exist_ok=True)
        list_path = os.path.join(root, "corvalen", "list.txt")
        with open(list_path, "rb") as f:
            signature = release_signing.list_signature_file(release_signing.load_signing_key(SIGNING_KEY), f.read())
        with open(list_path + ".sig", "wb") as f:
            f.write(signature)
        self.server = ContentServer(root, self.host, self.port)
        self.proc, folder, shown = start_and_time_window()
        timings["dev content server"] = shown
        self.assertTrue(gui.wait_until(lambda: len(PROBE.cells()) >= 2, 30), "the sample list did not arrive")
        self.assertEqual(text_of(STATUS), "")
        for cid in BUTTONS:
            self.assertEqual(PROBE.must("enabled", gui.MAIN_TITLE, cid).strip(), "1")

    def test_2_silent_server_window_answers_and_request_gives_up(self):
        self.server = SilentContentServer(self.host, self.port)
        self.proc, folder, shown = start_and_time_window()
        started = time.time() - shown
        timings["silent content server"] = shown
        self.assertLessEqual(shown, 2.0, "the window took %.2f s to show" % shown)
        self.assertEqual(text_of(STATUS), LOADING)
        self.assertTrue(gui.wait_until(lambda: self.server.connections() == 1, 10), "list.txt was not requested")

        # The window answers, its table can be read, its buttons are off.
        self.assertLessEqual(self.answers_within_a_second(), 1000)
        self.assertEqual(PROBE.cells(), [])
        for cid in BUTTONS:
            self.assertEqual(PROBE.must("enabled", gui.MAIN_TITLE, cid).strip(), "0", BUTTONS[cid])
        gui.screenshot(os.path.join(SHOTS, "window_at_once_loading.png"))

        # A click on 刷新 meanwhile starts no second request.
        PROBE.must("click", gui.MAIN_TITLE, "刷新")
        time.sleep(1.5)
        self.assertEqual(self.server.connections(), 1)
        self.assertLessEqual(self.answers_within_a_second(), 1000)

        # After the receive bound the request ends like an unreachable server's.
        self.assertTrue(gui.wait_until(lambda: text_of(STATUS) == "", RECEIVE_BOUND + 15),
                        "the request did not end")
        gave_up = time.time() - started
        self.assertLessEqual(gave_up, RECEIVE_BOUND + 15)
        self.assertEqual(PROBE.cells(), [])
        self.assertEqual(PROBE.run("box", "信息：")[0], 1, "no message box is shown")
        for cid in BUTTONS:
            self.assertEqual(PROBE.must("enabled", gui.MAIN_TITLE, cid).strip(), "1", BUTTONS[cid])
        print("\nsilent content server: the refresh gave up %.1f s after the start" % gave_up, flush=True)

        # 刷新 works again: a second connection.
        PROBE.must("click", gui.MAIN_TITLE, "刷新")
        self.assertTrue(gui.wait_until(lambda: self.server.connections() == 2, 10))
        self.assertEqual(text_of(STATUS), LOADING)

    def test_3_esc_during_the_wait_closes_at_once(self):
        self.server = SilentContentServer(self.host, self.port)
        self.proc, folder, _ = start_and_time_window()
        self.assertTrue(gui.wait_until(lambda: self.server.connections() == 1, 10))
        self.assertEqual(text_of(STATUS), LOADING)
        self.assertTrue(os.path.isdir(os.path.join(folder, "service")))

        # Timed from before the probe starts: the figure includes the probe's own start.
        pressed = time.time()
        PROBE.must("key", gui.MAIN_TITLE, "esc")
        self.assertTrue(gui.wait_exit(self.proc, 10), "Esc did not end the program")
        ended = time.time() - pressed
        print("\nEsc during the wait: the process ended %.2f s later" % ended, flush=True)
        self.assertLessEqual(ended, 2.0)
        self.assertEqual(self.proc.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(folder, "service")), "ServiceDir was removed")


class ContentServer:
    """tools/content_server.py on the content server's address."""

    def __init__(self, root, host, port):
        self.proc = gui.start_on_fixed_port(
            [sys.executable, CONTENT_SERVER, "--root", root, "--host", host, "--port", str(port)], seconds=60)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def print_timings():
    if timings:
        print("\ntime from process start to visible window:")
        for name, seconds in timings.items():
            print("  %-22s %.2f s" % (name, seconds))


if __name__ == "__main__":
    try:
        outcome = unittest.main(exit=False, verbosity=2).result
    finally:
        print_timings()
    sys.exit(0 if outcome.wasSuccessful() else 1)

"""The real main program under Xvfb and Wine: the window appears with its title,
outer size 402 x 314, centred on the screen, with its controls; Esc closes it and
the process ends."""
import os
import unittest

from tests.harness import gui

MAIN_EXE = os.environ["CORVALEN_MAIN_EXE"]
PROBE = gui.Probe(os.environ["CORVALEN_WINPROBE"])
SHOTS = os.environ.get("CORVALEN_SHOTS", "screenshots")


class MainWindowTest(unittest.TestCase):
    def test_window_geometry_controls_and_esc(self):
        proc, folder = gui.start_program(MAIN_EXE)
        try:
            self.assertTrue(PROBE.wait(gui.MAIN_TITLE, 60), "main window did not appear")
            left, top, right, bottom, sw, sh = PROBE.rect()
            self.assertEqual((right - left, bottom - top), (402, 314))
            self.assertEqual((left, top), ((sw - 402) // 2, (sh - 314) // 2))
            # The three buttons and the empty status label (ids 1002..1005), once
            # the start-up refresh (nothing answers here) has ended.
            self.assertTrue(PROBE.wait_idle(), "the start-up refresh did not end")
            for cid, caption in ((1002, "刷新"), (1003, "使用"), (1004, "更新"), (1005, "")):
                self.assertEqual(PROBE.must("text", gui.MAIN_TITLE, cid).strip("\n"), caption)
            gui.screenshot(os.path.join(SHOTS, "main_window.png"))

            # Typed from inside Wine: a key sent to the X window (xdotool) closes the
            # window on its press, and its release then finds no window; Wine keeps
            # the key down and hands it to the next program's window.
            PROBE.must("key", gui.MAIN_TITLE, "esc")
            self.assertTrue(gui.wait_exit(proc, 30), "Esc did not end the program")
            self.assertEqual(proc.returncode, 0)
        finally:
            if proc.poll() is None:
                proc.kill()


if __name__ == "__main__":
    unittest.main()

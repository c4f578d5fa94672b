#!/usr/bin/env python3
"""The whole update under Wine, driven as a person would (through winprobe.exe):
the first build of the main program runs from a folder whose path holds a blank,
the content server publishes the second build, "更新" is pressed and answered Yes.

Scenarios: the update completes (fast, then slowed down for a screenshot of the
Updater's window); the server answers 404 for update.exe; it closes the
connection half-way; it stops sending half-way and keeps the connection open
(the old program must run again within the receive bound plus 10 s); the
published program is not what the build's release key signed (one
byte changed). Every failure leaves the old program byte-identical and running
again, and no newexe.dat. An update whose update.exe.sig is missing (or the
server down), of another key, expired or names an older release is not offered at all: one box
says why, no update.date is written and the Updater is not started. Prints the
time from Yes to the new version's window and the size of each executable.

  e2e_update.py --v1 EXE --v2 EXE --updater EXE --probe EXE --server HOST:PORT --key RELEASE_KEY
                --shots DIR [scenario ...]

RELEASE_KEY is the secret key whose public half the build embeds."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from tests.harness import gui
from tests.harness.loopback import listening
from tests.harness.run_dir import short_run_dir
from tools import publish, release_signing



MAIN_TITLE = "Corvalen代理切换程序 Ver.20231024"
OFFER = "程序有更新，是否更新主程序？"
LATEST = "当前版本已经最新！"
OPEN_URL_ERROR = "不能打开该URL!"
READ_ERROR = "读文件出错!"
UPDATER_CLASS = "CorvalenUpdaterWindow"
RUN_ALONE = "请不要单独执行此程序！"
MISSING_TARGET = "缺少要更新的程序路径，没有更改任何文件！"
RECEIVE_BOUND_SECONDS = 20  # kReceiveTimeoutMs of common/request_bounds.h
VERIFY_FAILED = "更新文件校验失败，没有更改任何文件！"
NO_SIGNATURE = "没有取得更新文件的签名，不提供更新。"
INVALID_SIGNATURE = "服务器上的更新签名无效，不提供更新。"
EXPIRED = "服务器上的更新签名已过期，不提供更新。"

# name: (server fault, rate in bytes/s or None for no server, message the Updater shows)
SCENARIOS = {
    "complete": ("", 0, None),
    "complete-slow": ("", -1, None),  # rate set from the image size
    "404": ("404", 0, OPEN_URL_ERROR),
    "half": ("half", 0, READ_ERROR),
    # Half the new version, then silence on an open connection.
    "stall": ("stall", 0, READ_ERROR),
    # No server: nothing is signed, nothing offered.
    "down": (None, None, None),
    # What the release key did not sign (see lay_out): the Updater refuses it.
    "one-byte-changed": ("", 0, VERIFY_FAILED),
    # Not offered: the main program says why and starts nothing (see lay_out).
    "other-key": ("", 0, None),
    "no-signature": ("", 0, None),
    "expired": ("", 0, None),
    "older-release": ("", 0, None),
    # The Updater started by hand: without arguments, and with a download address only.
    "alone": ("updater", (), RUN_ALONE),
    "one-argument": ("updater", ("http://127.0.0.1:{port}/corvalen/update.exe",), MISSING_TARGET),
}


# The box of the main program for an update it does not offer.
NOT_OFFERED = {"other-key": INVALID_SIGNATURE, "no-signature": NO_SIGNATURE, "down": NO_SIGNATURE,
               "expired": EXPIRED, "older-release": LATEST}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("  ok:", what, flush=True)


class Probe(gui.Probe):
    def must(self, *args, timeout=90):
        try:
            return super().must(*args, timeout=timeout).strip()
        except AssertionError as e:
            raise Failure(str(e)) from None

    def window(self, title, ms, not_pid=0):
        out = self.must("wait-window", title, ms, not_pid)
        fields = dict(f.split("=", 1) for f in out.split(" ", 1))
        return int(fields["pid"]), fields.get("path", "")

    def answer(self, caption, button, ms=30000):
        return self.must("answer", caption, button, ms).split("=", 1)[1]


class Server:
    """The dev content server on the program's fixed content server address, or
    fault_server.py there when the server is to misbehave or go slowly."""

    def __init__(self, root, port, fault, rate):
        if fault or rate:
            args = [sys.executable, os.path.join(HERE, "fault_server.py"), "--root", root, "--port", str(port),
                    "--lifetime", "240"]
            args += ["--fault", fault] if fault else []
            args += ["--rate", str(rate), "--delay", "2"] if rate else []
        else:
            args = [sys.executable, os.path.join(HERE, "..", "..", "tools", "content_server.py"), "--root", root,
                    "--port", str(port)]
        # The fixed port may still be held by an earlier run for a moment.
        self.proc = gui.start_on_fixed_port(args, seconds=30, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.stdin.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_path(windows_path, unix_path):
    return windows_path.replace("\\", "/").lower().endswith(os.path.abspath(unix_path).lower())


def lay_out(name, a, root):
    """Publishes what the scenario offers into root; returns the program installed first."""
    if name == "older-release":
        publish.publish(a.v1, root, key=a.key)
        return a.v2
    key = a.key
    if name == "other-key":
        key_dir = os.path.join(root, "..", "other-key")
        release_signing.make_key_pair(key_dir)
        key = os.path.join(key_dir, "release.key")
    freshness = None
    if name == "expired":
        now = int(time.time())
        freshness = release_signing.Freshness(serial=now, expires=now - 1)
    publish.publish(a.v2, root, key=key, freshness=freshness)
    update_exe = os.path.join(root, "corvalen", "update.exe")
    if name == "one-byte-changed":
        image = bytearray(read(update_exe))
        image[len(image) // 2] ^= 0x01
        with open(update_exe, "wb") as f:
            f.write(image)
    if name == "no-signature":
        os.remove(update_exe + ".sig")
    return a.v1


def run_updater_alone(name, a, probe, port):
    _, args, message = SCENARIOS[name]
    print("scenario", name, flush=True)
    folder = os.path.join(a.work, name, "program dir")
    shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
    os.makedirs(folder)
    updater = os.path.join(folder, "update.date")
    shutil.copyfile(a.updater, updater)
    root = os.path.join(a.work, name, "content")
    publish.publish(a.v2, root, key=a.key)
    server = Server(root, port, None, 0)
    proc = subprocess.Popen(["wine", updater, *[x.format(port=port) for x in args]], cwd=folder,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(probe.answer("信息：", "ok") == message, "the Updater says %s" % message)
        proc.wait(timeout=30)
        check(True, "the Updater has ended")
        check(os.listdir(folder) == ["update.date"], "no file was created or removed")
    finally:
        if proc.poll() is None:
            proc.kill()
        server.stop()


def run_not_offered(name, probe, pid, install, exe, old):
    """After "更新": one box says why, nothing is offered, written or started."""
    message = probe.answer("信息：", "ok", 60000)
    check(message == NOT_OFFERED[name], "the program says %s" % message)
    check(probe.run("box", "提示")[0] != 0, "no offer is shown")
    time.sleep(2)  # time enough for an Updater to show up, were one started
    check(probe.window(MAIN_TITLE, 5000)[0] == pid, "the first process still runs, alone")
    check(probe.run("wait-class", UPDATER_CLASS, 1000)[0] != 0, "no Updater window")
    check(not os.path.exists(os.path.join(install, "update.date")), "no update.date was written")
    check(read(exe) == old, "the executable is unchanged")
    probe.must("close", MAIN_TITLE)
    check(probe.run("wait-gone", MAIN_TITLE, 30000)[0] == 0, "the program closes")
    return {}


def run_scenario(name, a, probe, port):
    fault, rate, message = SCENARIOS[name]
    if fault == "updater":
        return run_updater_alone(name, a, probe, port)
    print("scenario", name, flush=True)
    base = os.path.join(a.work, name)
    shutil.rmtree(base, ignore_errors=True)
    install = os.path.join(base, "Corvalen 安装 dir")
    os.makedirs(install)
    root = os.path.join(base, "content")
    installed = lay_out(name, a, root)
    old, v2, updater = read(installed), read(a.v2), read(a.updater)
    exe = os.path.join(install, "CorvalenProxy.exe")
    shutil.copyfile(installed, exe)
    if rate == -1:
        rate = max(len(v2) // 4, 20000)  # about four seconds for the download
    server = Server(root, port, fault, rate) if rate is not None else None
    if server is None:
        check(not listening(port), "nothing listens on port %d" % port)
    first = subprocess.Popen(["wine", exe], cwd=install, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = {}
    try:
        pid1, path1 = probe.window(MAIN_TITLE, 60000)
        check(same_path(path1, exe), "the first version runs from %s" % path1)
        check(probe.wait_idle(MAIN_TITLE), "the start-up refresh has ended")
        probe.must("click", MAIN_TITLE, "更新")
        if name in NOT_OFFERED:
            return run_not_offered(name, probe, pid1, install, exe, old)
        # The check reads and hashes the program and makes two requests: on a
        # loaded machine that may take a while.
        offer = probe.answer("提示", "yes", 60000)
        check(offer == OFFER, "the update is offered (%s)" % offer)
        yes = time.time()
        if name == "complete-slow":
            out = probe.must("wait-class", UPDATER_CLASS, 20000).split()
            x, y, w, h = map(int, out[1:5])
            info = dict(f.split("=") for f in out[5:])
            check((w, h) == (380, 99), "the Updater's window is 380 x 99 (%d x %d at %d, %d)" % (w, h, x, y))
            screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, timeout=10)
            sw, sh = map(int, screen.stdout.split())
            check((x, y) == ((sw - 380) // 2, (sh - 99) // 2), "centred on the %d x %d screen" % (sw, sh))
            check(info["caption"] == "0" and int(info["style"], 16) & 0x00C00000 != 0x00C00000,
                  "it has no caption and no title bar (style %s)" % info["style"])
            check(info["progress"] == "20", "its bar stands at 20 before the first block (%s)" % info["progress"])
            time.sleep(3.5)  # two seconds before the first byte, then the download runs
            os.makedirs(a.shots, exist_ok=True)
            shot = os.path.join(a.shots, "updater_slow_download.png")
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", shot],
                           check=True, timeout=30)
            subprocess.run(["import", "-window", "root", os.path.join(a.shots, "updater_slow_download_screen.png")],
                           check=True, timeout=30)
            print("  screenshot:", shot, flush=True)
        if message:
            check(probe.answer("信息：", "ok", 60000) == message, "the Updater says %s" % message)
        pid2, path2 = probe.window(MAIN_TITLE, 60000, pid1)
        result["seconds"] = time.time() - yes
        check(first.wait(timeout=30) is not None, "the first process has ended")
        check(same_path(path2, exe), "a program runs again from the install folder")
        check(read(os.path.join(install, "update.date")) == updater, "update.date holds the Updater byte for byte")
        check(not os.path.exists(os.path.join(install, "newexe.dat")), "no newexe.dat is left")
        if message:
            check(read(exe) == old, "the old executable is unchanged")
            if fault == "stall":
                check(result["seconds"] <= RECEIVE_BOUND_SECONDS + 10,
                      "the old program runs again %.1f s after Yes" % result["seconds"])
        else:
            check(read(exe) == v2, "the executable is now the second version")
            # The running program finds itself up to date: its file is the published one.
            check(probe.wait_idle(MAIN_TITLE), "the new version's start-up refresh has ended")
            probe.must("click", MAIN_TITLE, "更新")
            check(probe.answer("信息：", "ok") == LATEST, "the new version reports itself as the latest")
            print("  time from Yes to the new version's window: %.2f s" % result["seconds"], flush=True)
        probe.must("close", MAIN_TITLE)
        check(probe.run("wait-gone", MAIN_TITLE, 30000)[0] == 0, "the program closes")
    finally:
        if first.poll() is None:
            first.kill()
        if server:
            server.stop()
    return result


def main():
    p = argparse.ArgumentParser()
    for opt in ("--v1", "--v2", "--updater", "--probe", "--server", "--key", "--shots"):
        p.add_argument(opt, required=True)
    p.add_argument("scenarios", nargs="*", default=list(SCENARIOS))
    a = p.parse_args()
    port = int(a.server.rsplit(":", 1)[1]) if ":" in a.server else 80
    if a.server.rsplit(":", 1)[0] not in ("127.0.0.1", "localhost"):
        print("e2e_update: the build's content server %s is not on loopback" % a.server)
        return 1
    # The installed programs live in a short folder: the Updater writes the new
    # program beside the old one, and a path of the build tree may leave it
    # no room under MAX_PATH.
    a.work = short_run_dir("update-e2e")
    probe = Probe(a.probe)
    failed = []
    for name in a.scenarios:
        try:
            run_scenario(name, a, probe, port)
        except (Failure, subprocess.TimeoutExpired) as e:
            print("  FAILED:", e, flush=True)
            failed.append(name)
            os.makedirs(a.shots, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(a.shots, "e2e_failed_%s.png" % name)], timeout=30,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            probe.run("close", MAIN_TITLE)
    for label, path in (("main program", a.v1), ("main program (second build)", a.v2), ("Updater", a.updater)):
        print("size of %s: %d bytes" % (label, os.path.getsize(path)))
    if failed:
        print("failed scenarios:", ", ".join(failed))
        print("the scenarios' folders are kept in", a.work)
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

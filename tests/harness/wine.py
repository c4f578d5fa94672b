"""Windows programs under the project's Wine harness (tools/wine-run.sh,
after wine_up of tools/wine-env.sh): their commands, and Linux paths as
Wine sees them (drive Z: is the Linux root)."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE_RUN = os.path.join(ROOT, "tools", "wine-run.sh")


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_command(wine_run, exe, appdata=None, args=()):
    """The command that runs `exe` (with `args`) under Wine
    (tools/wine-run.sh); with `appdata`, a Linux folder, as the program's
    %APPDATA% (the local CA and the log go there). Wine sets APPDATA itself
    for a program started from Linux, so cmd sets it for the program it
    starts."""
    if appdata is None:
        return ["bash", wine_run, exe] + list(args)
    words = [windows_path(appdata), windows_path(exe)] + list(args)
    if any(c in w for w in words for c in " &^|<>()%\""):
        raise ValueError("cmd would need quoting: %r" % words)
    return ["bash", wine_run, "cmd", "/c", "set APPDATA=%s&& %s" % (words[0], " ".join(words[1:]))]


def trust_ca(wine_run, trust_ca_exe, ca_der):
    """Puts a test CA (DER file) into the Wine prefix's ROOT store with
    proxy_trust_ca.exe, so WinHTTP accepts an https fetch server it signed."""
    trusted = subprocess.run(["bash", wine_run, trust_ca_exe, windows_path(ca_der)], capture_output=True,
                             timeout=120)
    if trusted.returncode != 0:
        raise RuntimeError("cannot trust the test CA: %r" % trusted.stdout)

"""The benchmark's own network and mount namespace: private ports (80, 443,
the proxy's), a TUN delay line, and host names and CAs of its own, none of
which outlive the run or reach the machine's.

enter() runs the calling program again inside `unshare -n -m` with the
loopback up and the Wine harness started there (the wineserver makes the
proxies' sockets, so it must live in the namespace), and ends the harness
when the program ends, Ctrl-C included. Inside, private_hosts() lays a
hosts file over /etc/hosts and SystemTrust a copy of the system's CA folder
over /etc/ssl/certs, so that the fetch server runs as installed (its
default trust store) and still trusts the test site's CA.
"""
import os
import shutil
import subprocess
import sys
import tempfile

FLAG = "CORVALEN_BENCH_NAMESPACE"
OUTER_MOUNTS = "CORVALEN_BENCH_OUTER_MOUNTS"  # the mount namespace the run was started in
SYSTEM_CAS = "/etc/ssl/certs"
SYSTEM_BUNDLE = os.path.join(SYSTEM_CAS, "ca-certificates.crt")


def enter(root):
    """Returns in the namespace; outside it, runs this program there and exits with its code."""
    if os.environ.get(FLAG) == "1":
        return
    if os.geteuid() != 0:
        raise SystemExit("the benchmark needs root for its namespace (unshare), ports 80/443 and TUN devices")
    # The wineserver wine_up starts keeps its stderr, where it lists what was open when it ends.
    script = ('ip link set lo up && source "%s/tools/wine-env.sh" && trap "wine_down >/dev/null 2>&1" EXIT && '
              '{ wine_up >/dev/null 2>&1 || { echo "the Wine harness did not start" >&2; exit 1; }; } && '
              '%s=1 "$@"' % (root, FLAG))
    cmd = ["unshare", "-n", "-m", "--propagation", "private", "bash", "-c", script, "bench",
           sys.executable] + sys.argv
    # Run again by its file's path: the checkout's root on the path keeps the
    # package imports (tests.harness, tools) of a run with "python3 -m".
    env = dict(os.environ, PYTHONPATH=root, **{OUTER_MOUNTS: os.readlink("/proc/self/ns/mnt")})
    try:
        code = subprocess.call(cmd, env=env)
    except KeyboardInterrupt:
        code = 130
    sys.exit(code)


def _require_private_mounts():
    if os.environ.get(FLAG) != "1" or os.readlink("/proc/self/ns/mnt") == os.environ.get(OUTER_MOUNTS):
        raise RuntimeError("refusing to change /etc outside the benchmark's own mount namespace")


def _mounted_at(path):
    """True when something is mounted at `path` in this mount namespace (a bind mount included)."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def private_hosts(entries):
    """/etc/hosts with `entries` ({name: address}) added, for this namespace only."""
    _require_private_mounts()
    folder = tempfile.mkdtemp(prefix="corvalen-hosts-", dir="/tmp")
    path = os.path.join(folder, "hosts")
    with open("/etc/hosts") as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text + "\n" + "".join("%s %s\n" % (a, n) for n, a in entries.items()))
    subprocess.run(["mount", "--bind", path, "/etc/hosts"], check=True)
    return folder


class SystemTrust:
    """A copy of the system's CA folder over /etc/ssl/certs; add() puts a CA
    into it (hashed folder and bundle) as an administrator would."""

    def __init__(self):
        _require_private_mounts()
        self.copy = tempfile.mkdtemp(prefix="corvalen-cas-", dir="/tmp")
        os.rmdir(self.copy)
        shutil.copytree(SYSTEM_CAS, self.copy, symlinks=True)
        # The bundle is a link into /etc/ssl/certs' parent tree: make it a file of the copy's own.
        if os.path.islink(os.path.join(self.copy, "ca-certificates.crt")):
            os.unlink(os.path.join(self.copy, "ca-certificates.crt"))
            shutil.copy(SYSTEM_BUNDLE, os.path.join(self.copy, "ca-certificates.crt"))
        subprocess.run(["mount", "--bind", self.copy, SYSTEM_CAS], check=True)

    @staticmethod
    def add(ca_file, name):
        _require_private_mounts()
        if not _mounted_at(SYSTEM_CAS):
            raise RuntimeError("no private copy of the CA folder is mounted")
        shutil.copy(ca_file, os.path.join(SYSTEM_CAS, "corvalen-bench-%s.pem" % name))
        with open(ca_file) as f, open(SYSTEM_BUNDLE, "a") as bundle:
            bundle.write(f.read())
        subprocess.run(["openssl", "rehash", SYSTEM_CAS], check=True, capture_output=True)

    def stop(self):
        shutil.rmtree(self.copy, ignore_errors=True)

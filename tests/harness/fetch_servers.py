"""The fetch server on the web servers channel hosts use: php -S, nginx with
PHP-FPM, Apache 2.4 with mod_php (Debian 12 packages). Each runs as a private
instance on a loopback port, with the configuration kept in tests/servers/
(shared with the PHPUnit harness) and its socket, pid, log and temporary files in a
short folder of its own under /tmp (run_dir); no system service is involved.
"""
import os
import shutil
import signal
import subprocess
import time

from tests.harness.loopback import free_port, wait_for_port
from tests.harness.run_dir import short_run_dir

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONFIGS = os.path.join(ROOT, "tests", "servers")
FETCHSERVER = os.path.join(ROOT, "fetchserver")
KINDS = ("php-s", "nginx-fpm", "apache")


def _render(template, values):
    with open(os.path.join(CONFIGS, template)) as f:
        text = f.read()
    for name, value in values.items():
        text = text.replace("@%s@" % name, value)
    return text


def _stop_group(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
        except ProcessLookupError:
            pass


class _Instance:
    """Common part: a run folder, the fetch server's environment variables.
    A subclass starts its processes in launch()."""

    def __init__(self, docroot, env, workers, kind):
        self.kind = kind
        self.docroot = os.path.abspath(docroot)
        self.env = dict(env)
        self.workers = workers
        # PHP-FPM's socket is in there: a short path, whatever the checkout's.
        self.run = short_run_dir(kind)
        os.makedirs(os.path.join(self.run, "tmp"))
        # Apache's and nginx's workers may run as another user than the test.
        os.chmod(os.path.join(self.run, "tmp"), 0o1777)
        self.port = free_port()
        self.procs = []

    def url(self, script="index.php"):
        return "http://127.0.0.1:%d/%s" % (self.port, script)

    def log_tail(self):
        out = []
        for name in sorted(os.listdir(self.run)):
            if name.endswith(".log"):
                with open(os.path.join(self.run, name), errors="replace") as f:
                    out.append("%s: %s" % (name, f.read()[-2000:]))
        return "\n".join(out)

    def stop(self):
        for p in reversed(self.procs):
            _stop_group(p)
        shutil.rmtree(self.run, ignore_errors=True)


class PhpBuiltIn(_Instance):
    """php -S with `workers` processes (a process group of its own); `ini`
    adds -d settings, `prefix` a command that runs php (e.g. in a mount
    namespace of its own)."""

    def __init__(self, docroot, env, workers=2, ini=(), prefix=()):
        super().__init__(docroot, env, workers, "php-s")
        self.ini = list(ini)
        self.prefix = list(prefix)

    def launch(self):
        full = {k: v for k, v in os.environ.items() if not k.startswith("CORVALEN_FETCH_")}
        full.update(self.env)
        full["PHP_CLI_SERVER_WORKERS"] = str(self.workers)
        # The script's own temporary files (the record of used nonces).
        full["TMPDIR"] = os.path.join(self.run, "tmp")
        options = ["output_buffering=0", "memory_limit=64M", "opcache.enable_cli=1"] + self.ini
        self.procs.append(subprocess.Popen(
            self.prefix + ["php"] + [a for o in options for a in ("-d", o)] +
            ["-S", "127.0.0.1:%d" % self.port, "-t", self.docroot],
            env=full, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        wait_for_port(self.port, 20, self.procs[0])


class NginxFpm(_Instance):
    """`also_listen`: addresses nginx listens on besides 127.0.0.1, on the same port."""

    def __init__(self, docroot, env, workers=2, also_listen=()):
        super().__init__(docroot, env, workers, "nginx-fpm")
        self.also_listen = tuple(also_listen)

    def launch(self):
        root = os.geteuid() == 0
        values = {"RUN": self.run, "PORT": str(self.port), "DOCROOT": self.docroot, "WORKERS": str(self.workers),
                  "EXTRA": ""}
        fpm_conf = os.path.join(self.run, "php-fpm.conf")
        with open(fpm_conf, "w") as f:
            f.write(_render("nginx/php-fpm.conf", dict(values, USER="user = root\ngroup = root" if root else "")))
        params = "\n".join("            fastcgi_param %s \"%s\";" % (k, v) for k, v in sorted(self.env.items()))
        nginx_conf = os.path.join(self.run, "nginx.conf")
        text = _render("nginx/nginx.conf", dict(values, USER="user root;" if root else "", PARAMS=params))
        own = "listen 127.0.0.1:%d;" % self.port
        text = text.replace(own, own + "".join("\n        listen %s:%d;" % (a, self.port) for a in self.also_listen))
        with open(nginx_conf, "w") as f:
            f.write(text)
        fpm = [fpm_binary(), "--nodaemonize", "--fpm-config", fpm_conf, "--prefix", self.run]
        if root:
            fpm.append("--allow-to-run-as-root")
        self.procs.append(subprocess.Popen(fpm, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        _wait_for_file(os.path.join(self.run, "php-fpm.sock"), self.procs[0], self)
        self.procs.append(subprocess.Popen(
            ["nginx", "-p", self.run, "-c", nginx_conf, "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        wait_for_port(self.port, 20, self.procs[1])


class Apache(_Instance):
    def __init__(self, docroot, env, workers=2):
        super().__init__(docroot, env, workers, "apache")

    def launch(self):
        user = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
        setenv = "\n".join("        SetEnv %s \"%s\"" % (k, v) for k, v in sorted(self.env.items()))
        conf = os.path.join(self.run, "apache2.conf")
        with open(conf, "w") as f:
            f.write(_render("apache/apache2.conf", {"RUN": self.run, "PORT": str(self.port), "DOCROOT": self.docroot,
                                                    "WORKERS": str(self.workers), "USER": user, "SETENV": setenv}))
        # Apache stops its children on SIGTERM to the parent (-DFOREGROUND).
        self.procs.append(subprocess.Popen(["apache2", "-f", conf, "-DFOREGROUND"], env={"PATH": os.environ["PATH"]},
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        wait_for_port(self.port, 20, self.procs[0])


def fpm_binary():
    for name in ("php-fpm", "php-fpm8.2"):
        path = shutil.which(name) or (os.path.exists("/usr/sbin/" + name) and "/usr/sbin/" + name)
        if path:
            return path
    raise RuntimeError("php-fpm is not installed (tools/setup.sh installs it)")


def _wait_for_file(path, proc, instance, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError("%s did not appear\n%s" % (path, instance.log_tail()))


def start(kind, docroot, env, workers=2, **options):
    """A fetch server of the given kind serving `docroot` (`options`: those of its class)."""
    cls = {"php-s": PhpBuiltIn, "nginx-fpm": NginxFpm, "apache": Apache}[kind]
    instance = cls(docroot, env, workers=workers, **options)
    try:
        instance.launch()
    except BaseException:
        instance.stop()  # what did start must not outlive the failure
        raise
    return instance


def fetch_env(password=None, allow_private=True, ports="*", extra=None):
    """The fetch server's settings the tests mostly want: private targets
    allowed and every port (the targets listen on ports of their own)."""
    env = {"CORVALEN_FETCH_PORTS": ports}
    if password is not None:
        env["CORVALEN_FETCH_PASSWORD"] = password
    if allow_private:
        env["CORVALEN_FETCH_ALLOW_PRIVATE"] = "1"
    env.update(extra or {})
    return env


def php_server(docroot=FETCHSERVER, password=None, allow_private=True, workers=8, ports="*", extra_env=None, ini=(),
               prefix=()):
    """php -S serving `docroot` with the settings of fetch_env."""
    return start("php-s", docroot, fetch_env(password, allow_private, ports, extra_env), workers=workers, ini=ini,
                 prefix=prefix)


def keygen(fetchserver=FETCHSERVER):
    """A new channel key pair from the fetch server's keygen: (secret, public)."""
    out = subprocess.run(["php", os.path.join(fetchserver, "index.php"), "keygen"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    lines = dict(line.split(": ", 1) for line in out.splitlines() if ": " in line)
    return lines["secret"], lines["public"]

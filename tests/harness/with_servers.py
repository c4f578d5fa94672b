"""Runs one test command with the test servers up, then stops them.

    python3 -m tests.harness.with_servers [--content-server SCRIPT] -- COMMAND...

The command finds the servers through the environment:
  CORVALEN_TEST_HTTP     host:port of the recording server
  CORVALEN_TEST_HTTPS    host:port of the same server behind TLS (self-signed certificate)
  CORVALEN_TEST_PROXY    host:port of the forward proxy
  CORVALEN_TEST_CLOSED   host:port where nothing listens
  CORVALEN_TEST_SILENT   host:port of a server that accepts and never answers
  CORVALEN_TEST_CONTENT  host:port of the dev content server (with --content-server)
  CORVALEN_TEST_CONTENT_DIR  its root folder, as a Windows path (Z:\\...) for Wine
The command's exit status is ours; it is given at most 240 s.
"""

import argparse
import os
import subprocess
import sys
import tempfile

from tests.harness import http_servers
from tests.harness.loopback import free_port
from tests.harness.silent_server import SilentServer
from tests.harness.wine import windows_path


def start_content_server(script, root):
    proc = subprocess.Popen([sys.executable, script, "--root", root, "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()  # "serving ROOT on HOST:PORT"
    if not line.startswith("serving "):
        proc.kill()
        raise RuntimeError("content server did not start: %r" % line)
    return proc, line.split()[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--content-server")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    with tempfile.TemporaryDirectory(prefix="corvalen-servers-") as folder:
        plain = http_servers.start_recording()
        secure = http_servers.start_https(folder)
        proxy = http_servers.start_proxy()
        env = dict(os.environ)
        env["CORVALEN_TEST_HTTP"] = plain.address
        env["CORVALEN_TEST_HTTPS"] = secure.address
        env["CORVALEN_TEST_PROXY"] = proxy.address
        env["CORVALEN_TEST_CLOSED"] = "127.0.0.1:%d" % free_port()
        silent = SilentServer()
        env["CORVALEN_TEST_SILENT"] = silent.address
        content = None
        if args.content_server:
            root = os.path.join(folder, "content")
            os.makedirs(os.path.join(root, "corvalen"))
            content, address = start_content_server(args.content_server, root)
            env["CORVALEN_TEST_CONTENT"] = address
            env["CORVALEN_TEST_CONTENT_DIR"] = windows_path(root)
        try:
            return subprocess.run(command, env=env, timeout=240).returncode
        except subprocess.TimeoutExpired:
            print("with_servers: the command took longer than 240 s", file=sys.stderr)
            return 1
        finally:
            if content:
                content.terminate()
                content.wait(timeout=10)
            silent.close()
            for server in (plain, secure, proxy):
                server.stop()


if __name__ == "__main__":
    sys.exit(main())

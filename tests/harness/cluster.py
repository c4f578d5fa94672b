"""A channel on several fetch-server nodes, on loopback: a redis-server
with a password, nginx + PHP-FPM nodes (fetch_servers), each reached
through a relay that counts its requests, and an nginx balancer in front of
them as fetchserver/README.md describes it. Run files go under a short
folder in /tmp. Used by tests/cluster/cluster_e2e_test.py and
tools/bench_cluster.py.
"""
import os
import secrets
import signal
import socket
import subprocess
import threading

from tests.harness import fetch_servers
from tests.harness.loopback import LoopbackServer, free_port, relay, wait_for_port

BALANCER_CONF = """
worker_processes 1;
pid {run}/balancer.pid;
error_log {run}/balancer-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {run}/lb-body;
    proxy_temp_path {run}/lb-proxy;
    fastcgi_temp_path {run}/lb-fastcgi;
    uwsgi_temp_path {run}/lb-uwsgi;
    scgi_temp_path {run}/lb-scgi;
    upstream fetch_nodes {{
{servers}
    }}
    server {{
        listen 127.0.0.1:{port};
        client_max_body_size 0;
        client_body_timeout 120s;
        send_timeout 120s;
        location = /index.php {{
            proxy_pass http://fetch_nodes;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For $remote_addr;
            proxy_request_buffering off;
            proxy_buffering off;
            proxy_read_timeout 120s;
            proxy_send_timeout 120s;
            # Only a node that took no connection is tried again: a POST
            # that reached a node is never sent to another.
            proxy_next_upstream error timeout;
        }}
    }}
}}
"""


class Redis:
    """redis-server on a loopback port and a Unix socket (`socket`), with a
    password, no persistence. `run` is a short folder under /tmp
    (short_run_dir): the socket's path must stay within 107 bytes."""

    def __init__(self, run):
        self.folder = os.path.join(run, "redis")
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.socket = os.path.join(self.folder, "redis.sock")
        self.password = secrets.token_hex(12)
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--requirepass", self.password,
             "--unixsocket", self.socket, "--unixsocketperm", "700",
             "--dir", self.folder, "--save", "", "--appendonly", "no", "--logfile", os.path.join(self.folder, "redis.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(self.port, 20, self.proc)

    def url(self):
        return "tcp://127.0.0.1:%d?auth=%s" % (self.port, self.password)

    def cli(self, *args):
        return subprocess.run(["redis-cli", "-p", str(self.port), "--no-auth-warning", "-a", self.password]
                              + list(args), capture_output=True, text=True, timeout=20).stdout

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)


class CountingRelay(LoopbackServer):
    """The way from the balancer to one node: counts the connections (the
    balancer opens one per request), keeps what each sent up and how many
    are open."""

    def __init__(self, backend):
        self.backend = backend
        self.lock = threading.Lock()
        self.requests = []  # bytes sent up, per connection
        self.open = 0
        super().__init__(backlog=256)

    def count(self):
        with self.lock:
            return len(self.requests)

    def _serve(self, conn):
        sent = bytearray()
        with self.lock:
            self.requests.append(sent)
            self.open += 1
        try:
            try:
                up = socket.create_connection(("127.0.0.1", self.backend), timeout=120)
            except OSError:
                conn.close()
                return
            conn.settimeout(120)

            def keep(data):
                with self.lock:
                    sent.extend(data)
                return data
            relay(conn, up, a_to_b=keep)
        finally:
            with self.lock:
                self.open -= 1


class Balancer:
    """nginx in front of the given ports."""

    def __init__(self, run, ports, name="balancer"):
        self.port = free_port()
        servers = "\n".join("        server 127.0.0.1:%d max_fails=1 fail_timeout=30s;" % p for p in ports)
        conf = os.path.join(run, name + ".conf")
        with open(conf, "w") as f:
            f.write(BALANCER_CONF.format(run=run, port=self.port, servers=servers).replace(
                "balancer.pid", name + ".pid").replace("balancer-error", name + "-error"))
        self.proc = subprocess.Popen(["nginx", "-p", run, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_for_port(self.port, 20, self.proc)

    def url(self):
        return "http://127.0.0.1:%d/index.php" % self.port

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)


def start_node(run, fetchserver, env, workers):
    return fetch_servers.start("nginx-fpm", fetchserver, env, workers=workers)

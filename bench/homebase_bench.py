#!/usr/bin/env python3
"""Registrations per second and their latency at the home base, on SQLite
and on PostgreSQL, with 1, 4 and 16 registrants at once.

Every registration carries a fresh key, as a member's does every six
minutes, so each one waits for its ping-back: a stand-in member (a small TLS
server in a process of its own) answers /pinganon/ on each registrant's
address. The members table holds --members fresh members beforehand, as a
large network's does. The home base runs under PHP's built-in server with
--workers workers; PostgreSQL is a throwaway cluster with fsync on, SQLite
a file in WAL mode (both flush every commit).

    python3 bench/homebase_bench.py [--seconds 10] [--clients 1,4,16] [--engines sqlite,pgsql]
        [--members 10000] [--workers 16] [--addresses 64]

Needs php-cli, php-sqlite3, php-pgsql, postgresql and openssl (make deps).
"""

import argparse
import asyncio
import http.client
import itertools
import os
import random
import re
import shlex
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLUSTER = os.path.join(ROOT, "tests", "support", "postgres-cluster.sh")
HOME_ADDR = "127.0.0.2"


def free_port(addr="127.0.0.1"):
    with socket.socket() as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def wait_accepts(addr, port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((addr, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing accepts on {addr}:{port}")


# --- the stand-in member ----------------------------------------------------

def serve_member(cert, key, listen):
    """Answers a home base's ping-back on each addr:port in listen."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)

    async def answer(reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            # As a member answers: any other request is not a ping.
            if re.match(rb"GET http://marrowfen/pinganon/[0-9a-f]{8} HTTP/1\.[01]\r\n", head):
                writer.write(b"HTTP/1.0 200 Ok\n\npinged\n")
            else:
                writer.write(b"HTTP/1.0 500 not anon\n\n")
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, ssl.SSLError):
            pass
        finally:
            writer.close()

    async def main():
        for addr, port in listen:
            await asyncio.start_server(answer, addr, port, ssl=context, backlog=256)
        print("ready", flush=True)
        await asyncio.Event().wait()

    asyncio.run(main())


# --- the databases ----------------------------------------------------------

PREFILL = r"""
$db = new PDO(getenv('HOMEBASE_DATABASE'), getenv('HOMEBASE_DATABASE_USER') ?: null,
    getenv('HOMEBASE_DATABASE_PASSWORD') ?: null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->beginTransaction();
$s = $db->prepare('INSERT INTO members (addr, port, key, registered, pinged, first_seen, registrations, seq)
    VALUES (?, ?, ?, ?, ?, ?, 1, ?)');
$now = time();
for ($i = 0; $i < (int)$argv[1]; $i++) {
    $t = $now - mt_rand(0, 600);
    $s->execute([sprintf('10.%d.%d.%d', $i >> 16, ($i >> 8) & 255, $i & 255), 8081, mt_rand(), $t, $t, $t, $i + 1]);
}
$db->commit();
"""


def php_env(settings):
    env = dict(os.environ)
    env.update(settings)
    return env


class Engine:
    def __init__(self, name, work):
        self.name = name
        self.cluster = None
        if name == "sqlite":
            self.settings = {"HOMEBASE_DATABASE": "sqlite:" + os.path.join(work, "members.sqlite")}
        else:
            # Its own directory: the server's user cannot enter the bench's.
            self.cluster = tempfile.mkdtemp(prefix="homebase-bench-pg-")
            subprocess.run([CLUSTER, "start", self.cluster, str(os.getpid())], check=True,
                           env=php_env({"POSTGRES_FSYNC": "on"}))
            with open(os.path.join(self.cluster, "password")) as f:
                password = f.read().strip()
            self.settings = {"HOMEBASE_DATABASE": f"pgsql:host={self.cluster};dbname=postgres",
                             "HOMEBASE_DATABASE_USER": "homebase", "HOMEBASE_DATABASE_PASSWORD": password}

    def create(self, members):
        env = php_env(self.settings)
        subprocess.run(["php", os.path.join(ROOT, "homebase", "bin", "create-database.php")], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["php", "-r", PREFILL, str(members)], env=env, check=True)

    def close(self):
        if self.cluster:
            subprocess.run([CLUSTER, "stop", self.cluster], check=False)


def start_home_base(engine, workers, log):
    port = free_port(HOME_ADDR)
    env = php_env(engine.settings)
    env.update({"PHP_CLI_SERVER_WORKERS": str(workers), "HOMEBASE_RATE_LIMIT": "100000000",
                "HOMEBASE_BUSY_MS": "10000"})
    proc = subprocess.Popen(["php", "-S", f"{HOME_ADDR}:{port}", "-t", os.path.join(ROOT, "homebase", "public")],
                            env=env, stdout=log, stderr=log, start_new_session=True)
    wait_accepts(HOME_ADDR, port)
    return proc, port


# --- the registrants --------------------------------------------------------

def run_case(port, members, clients, seconds):
    """[latency of each registration in seconds], failures, elapsed."""
    turn = itertools.count()
    lock = threading.Lock()
    latencies, failures = [], []
    start = time.monotonic()
    deadline = start + seconds

    def registrant():
        mine = []
        while time.monotonic() < deadline:
            with lock:
                addr, member_port = members[next(turn) % len(members)]
            key = random.getrandbits(31)
            began = time.perf_counter()
            conn = http.client.HTTPConnection(HOME_ADDR, port, timeout=30, source_address=(addr, 0))
            try:
                conn.request("GET", f"/anon.php?port={member_port}&key={key:08x}")
                reply = conn.getresponse()
                body = reply.read()
                if reply.status != 200:
                    failures.append(f"{reply.status} {body[:60]!r}")
                    continue
            except OSError as e:
                failures.append(str(e))
                continue
            finally:
                conn.close()
            mine.append(time.perf_counter() - began)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=registrant) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return latencies, failures, time.monotonic() - start


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--clients", default="1,4,16")
    parser.add_argument("--engines", default="sqlite,pgsql")
    parser.add_argument("--members", type=int, default=10000)
    parser.add_argument("--workers", type=int, default=16)
    parser.add_argument("--addresses", type=int, default=64)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="homebase-bench-")
    cert, key = os.path.join(work, "member.pem"), os.path.join(work, "member.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-subj", "/CN=member", "-days", "1", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    members = [(f"127.0.10.{i + 1}", free_port(f"127.0.10.{i + 1}")) for i in range(args.addresses)]
    listen = ",".join(f"{a}:{p}" for a, p in members)
    member = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve-member", cert, key, listen],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    engines, results = [], []
    try:
        if member.stdout.readline().strip() != "ready":
            raise RuntimeError("the stand-in member did not start")
        for name in args.engines.split(","):
            engine = Engine(name, work)
            engines.append(engine)
            engine.create(args.members)
            with open(os.path.join(work, f"{name}.log"), "w") as log:
                home, port = start_home_base(engine, args.workers, log)
                try:
                    run_case(port, members, 4, 1)  # warm-up
                    for clients in (int(c) for c in args.clients.split(",")):
                        latencies, failures, elapsed = run_case(port, members, clients, args.seconds)
                        results.append((name, clients, len(latencies) / elapsed, percentile(latencies, 50),
                                        percentile(latencies, 99), len(failures)))
                        if failures:
                            print(f"{name}, {clients} at once: {len(failures)} failed, e.g. {failures[0]}",
                                  file=sys.stderr)
                finally:
                    os.killpg(home.pid, 9)
                    home.wait()
    finally:
        os.killpg(member.pid, 9)
        member.wait()
        for engine in engines:
            engine.close()
        subprocess.run(["rm", "-rf", work], check=False)

    print("command: " + " ".join(shlex.quote(a) for a in ["python3", "bench/homebase_bench.py"] + sys.argv[1:]))
    print(f"{args.members} members listed beforehand, {args.workers} PHP workers, every registration pinged back")
    print(f"{'engine':<8} {'at once':>7} {'reg/s':>8} {'p50 ms':>8} {'p99 ms':>8} {'failed':>6}")
    for name, clients, rate, p50, p99, failed in results:
        print(f"{name:<8} {clients:>7} {rate:>8.1f} {p50 * 1000:>8.1f} {p99 * 1000:>8.1f} {failed:>6}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--serve-member":
        serve_member(sys.argv[2], sys.argv[3], [(a, int(p)) for a, p in (x.split(":") for x in sys.argv[4].split(","))])
    else:
        main()

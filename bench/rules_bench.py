#!/usr/bin/env python3
"""How much a long access rule list costs each request: the same requests
through marrowfen with no rules and with N rules that all have to be tried
(none matches), on loopback. Prints the median and 90th percentile time of
one request for each, in milliseconds.

    python3 bench/rules_bench.py --binary build/marrowfen [--rules 10000] [--requests 400]

On the development machine (RelWithDebInfo build, 300 requests) a request
took 1.4 ms (median) with no rules and 3.3 ms with 10,000 two-condition rules.
"""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ORIGIN_HOST = "127.0.0.2"
BODY = b"x" * 100


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def origin_server():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((ORIGIN_HOST, 0))
    listener.listen(128)
    reply = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY

    def serve(conn):
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                data += chunk
            conn.sendall(reply)

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return listener.getsockname()[1]


def rule_block(count):
    rules = []
    for i in range(count):
        # Two conditions each, so that every rule costs two tests.
        rules.append("array(array('Host', 'is', 'h%d.invalid'), array('Url Path', 'is', '/nowhere/%d/'), "
                     "'Block', 'rule %d')," % (i, i, i))
    return "<?php $config = array('access' => array(\n%s\n)); ?>\n" % "\n".join(rules)


def wait_port(port, proc, limit=20.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def one_request(port, url):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    elapsed = (time.perf_counter() - start) * 1000
    if not data.endswith(BODY):
        raise RuntimeError("unexpected answer: %r" % data[:80])
    return elapsed


def measure(binary, rules, requests, origin_port):
    home = tempfile.mkdtemp(prefix="marrowfen-rules-")
    try:
        os.makedirs(os.path.join(home, "cache"))
        os.symlink(os.path.abspath(binary), os.path.join(home, "marrowfen"))
        with open(os.path.join(home, "cache", "config.php"), "w") as f:
            f.write(rule_block(rules))
        open(os.path.join(home, "cache", "startWanted.txt"), "w").close()
        port = free_port()
        proc = subprocess.Popen([os.path.join(home, "marrowfen"), str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_port(port, proc):
                raise RuntimeError("marrowfen did not start")
            times = []
            for i in range(requests):
                # A fresh path each time: nothing comes from the cache.
                times.append(one_request(port, "http://%s:%d/page/%d" % (ORIGIN_HOST, origin_port, i)))
            return times
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/marrowfen")
    parser.add_argument("--rules", type=int, default=10000)
    parser.add_argument("--requests", type=int, default=400)
    args = parser.parse_args()
    origin_port = origin_server()
    print("%-12s %10s %10s" % ("rules", "median ms", "p90 ms"))
    for count in (0, args.rules):
        times = sorted(measure(args.binary, count, args.requests, origin_port))
        p90 = times[int(len(times) * 0.9)]
        print("%-12d %10.3f %10.3f" % (count, statistics.median(times), p90))
    return 0


if __name__ == "__main__":
    sys.exit(main())

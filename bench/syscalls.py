#!/usr/bin/env python3
"""System calls per request: strace -c -f on the server while a fixed number
of keep-alive requests pass, for marrowfen (100 B relayed, 100 B hit, 1 MB
relayed, 1 MB hit) and for nginx serving the same files itself."""

import argparse
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time
import shutil

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


def read_response(sock, buffered):
    """Reads one response with a Content-Length body; answers what followed it."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the head ended")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200") and not head.startswith(b"HTTP/1.0 200"):
        raise RuntimeError(f"unexpected answer: {head[:80]!r}")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if not m:
        raise RuntimeError("answer without Content-Length")
    length = int(m.group(1))
    while len(rest) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed in the body")
        rest += chunk
    return rest[length:]


def run_requests(target, origin_port, path, count, clients):
    """count requests over `clients` keep-alive connections, each waiting for
    its answer before it asks again."""
    request = bench.request_bytes(target, origin_port, path)
    socks = [socket.create_connection((target.host, target.port)) for _ in range(clients)]
    sel = selectors.DefaultSelector()
    state = {}
    sent = 0
    for s in socks:
        s.setblocking(False)
        if sent < count:
            s.sendall(request)
            sent += 1
            state[s] = b""
            sel.register(s, selectors.EVENT_READ)
    done = 0
    while done < count:
        for key, _ in sel.select(timeout=10):
            s = key.fileobj
            s.setblocking(True)
            try:
                state[s] = read_response(s, state[s])
            finally:
                s.setblocking(False)
            done += 1
            if sent < count:
                s.sendall(request)
                sent += 1
            else:
                sel.unregister(s)
    for s in socks:
        s.close()


def strace_counts(pids, action):
    """Runs action() under strace -c -f attached to pids; answers
    {syscall: calls}."""
    out = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False).name
    argv = ["strace", "-c", "-f", "-o", out]
    for p in pids:
        argv += ["-p", str(p)]
    tracer = subprocess.Popen(argv, stderr=subprocess.PIPE, text=True)
    attached = 0
    while attached < len(pids):
        line = tracer.stderr.readline()
        if not line:
            raise RuntimeError("strace ended before it attached")
        if "attached" in line:
            attached += 1
    try:
        action()
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    counts = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    os.unlink(out)
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--baseline", help="an earlier marrowfen binary, counted the same way")
    ap.add_argument("--requests", type=int, default=4000)
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--pin", type=int, default=None, help="first of four cores, as bench.py's")
    args = ap.parse_args()
    bench.prepare(args.pin)
    work = tempfile.mkdtemp(prefix="marrowfen-syscalls-")
    os.chmod(work, 0o755)
    servers = []
    try:
        origin = bench.start_origin(work)
        servers.append(origin)
        base = f"http://{bench.ORIGIN_HOST}:{origin.port}"
        targets = [bench.Target("nginx", origin, False)]
        # "/ncr/" is kept out of the cache by a No cache rule as well.
        rule = "array(array('Url Path', 'is', '/ncr/'), 'No cache', '')"
        # Hits come from memory; "disk" is the same build with the memory
        # cache off, so its hit rows read the files.
        for name, binary, settings in (("marrowfen", args.binary, ()),
                                       ("marrowfen-disk", args.binary, (("memoryCacheMegs", "0"),)),
                                       ("marrowfen-before", args.baseline, ())):
            if binary:
                srv = bench.start_marrowfen(work, binary, name, extra_rules=[rule], settings=settings)
                servers.append(srv)
                targets.append(bench.Target(name, srv, True))
        cases = [("100 B relayed", "/nc/100b"), ("100 B relayed, No cache rule", "/ncr/100b"),
                 ("100 B hit", "/c/100b"), ("1 MB relayed", "/nc/1m"), ("1 MB hit", "/c/1m")]
        print(f"# system calls per request: strace -c -f, {args.requests} requests over {args.clients} "
              "keep-alive connections")
        for label, path in cases:
            for t in targets:
                # Warm: the hit cases find their copy stored, every case its
                # upstream connections open.
                run_requests(t, origin.port, path, 200, args.clients)
                pids = bench.process_tree(t.server.pid)
                if t is targets[0]:
                    pids = pids[1:] or pids  # nginx's worker, not its master
                counts = strace_counts(pids, lambda: run_requests(t, origin.port, path, args.requests,
                                                                  args.clients))
                total = sum(counts.values()) / args.requests
                shown = sorted(((n / args.requests, name) for name, n in counts.items()), reverse=True)
                detail = ", ".join(f"{name} {per:.2f}" for per, name in shown if per >= 0.05)
                kind = " (nginx serves the file)" if t is targets[0] else ""
                print(f"| {label} | {t.name}{kind} | {total:.2f} | {detail} |")
    finally:
        for s in reversed(servers):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

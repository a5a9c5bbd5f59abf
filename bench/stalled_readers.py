#!/usr/bin/env python3
"""Memory of the proxy under clients that stop reading, and the 1 MB relay
throughput beside it.

For each binary, in a fresh process: resident memory at start, with N clients
that each request an 8 MB body and never read it, and again some seconds
after they have gone. Then wrk rounds on a 1 MB body through every binary,
interleaved, reported as medians and the median of the per-round ratios to
the first binary.

    bench/stalled_readers.py --binary build/marrowfen [--binary OTHER ...]
        [--clients 1000] [--rounds 5] [--seconds 5] [--pin 10]

Loopback only; nginx serves the bodies. Pins (--pin FIRST, default 10): proxy
on FIRST, nginx and this script on FIRST+1, wrk on FIRST+2 and FIRST+3.
"""

import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

BODY = 8 * 1000 * 1000


def start_proxy(work, binary, name):
    """A fresh proxy; a port taken by someone else meanwhile means another try."""
    for attempt in range(3):
        try:
            return bench.start_marrowfen(work, binary, f"{name}-{attempt}")
        except RuntimeError as e:
            print(f"  {e}; trying again", file=sys.stderr)
    raise RuntimeError(f"{binary} did not start")


def settle(pid, limit=30.0, quiet=2.0):
    """Samples resident memory until it has not grown for `quiet` seconds."""
    deadline = time.time() + limit
    best, since = bench.rss_kb(pid), time.time()
    while time.time() < deadline and time.time() - since < quiet:
        time.sleep(0.25)
        now = bench.rss_kb(pid)
        if now > best:
            best, since = now, time.time()
    return best


def stalled_memory(work, binary, name, origin_port, clients):
    proxy = start_proxy(work, binary, name)
    try:
        time.sleep(0.5)
        start_kb = bench.rss_kb(proxy.pid)
        request = (f"GET http://{bench.ORIGIN_HOST}:{origin_port}/nc/8m HTTP/1.1\r\n"
                   f"Host: {bench.ORIGIN_HOST}:{origin_port}\r\n\r\n").encode()
        socks = []
        for _ in range(clients):
            s = socket.socket()
            # Small buffers: the body must pile up in the proxy, not in this kernel.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((proxy.host, proxy.port))
            s.sendall(request)
            socks.append(s)
        loaded_kb = settle(proxy.pid)
        for s in socks:
            s.close()
        # The loop goes idle after its 5-second wait; give it two of them.
        time.sleep(11)
        after_kb = bench.rss_kb(proxy.pid)
        return start_kb, loaded_kb, after_kb
    finally:
        proxy.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", action="append", required=True)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--skip-memory", action="store_true")
    ap.add_argument("--pin", type=int, default=10, help="first of four cores to use")
    args = ap.parse_args()
    bench.prepare(args.pin, pin_script=True)
    bench.SIZES["8m"] = BODY

    work = tempfile.mkdtemp(prefix="marrowfen-stalled-")
    os.chmod(work, 0o755)
    origin = None
    try:
        origin = bench.start_origin(work)
        print(f"# {args.clients} clients that never read an 8 MB body; resident memory in MB")
        print("| binary | at start | with the stalled clients | per client (KB) | 11 s after they left |")
        print("|---|---|---|---|---|")
        for i, binary in enumerate([] if args.skip_memory else args.binary):
            start, loaded, after = stalled_memory(work, binary, f"mem{i}", origin.port, args.clients)
            per = (loaded - start) / args.clients
            print(f"| {binary} | {start / 1024:.1f} | {loaded / 1024:.1f} | {per:.0f} | {after / 1024:.1f} |")

        proxies = []
        for i, binary in enumerate(args.binary):
            p = start_proxy(work, binary, f"rate{i}")
            proxies.append((binary, p))
        url = f"http://{bench.ORIGIN_HOST}:{origin.port}/nc/1m"
        rates = {b: [] for b in args.binary}
        ratios = {b: [] for b in args.binary}
        cpu = {b: [] for b in args.binary}
        cpu_ratios = {b: [] for b in args.binary}
        first = args.binary[0]
        for r in range(args.rounds):
            shift = r % len(proxies)
            round_rates, round_cpu = {}, {}
            for binary, p in proxies[shift:] + proxies[:shift]:
                before = bench.cpu_ticks(p.pid)
                mbs, errors, requests = wrk_mbs(work, p.port, url, args.seconds)
                ticks = bench.cpu_ticks(p.pid) - before
                if errors or mbs != mbs or not requests:
                    print(f"  round {r}: {binary}: {errors} errors, left out", file=sys.stderr)
                    continue
                round_rates[binary] = mbs
                rates[binary].append(mbs)
                # CPU milliseconds of the proxy per 1 MB response.
                round_cpu[binary] = ticks * 1000.0 / os.sysconf("SC_CLK_TCK") / requests
                cpu[binary].append(round_cpu[binary])
            for b, v in round_rates.items():
                if round_rates.get(first):
                    ratios[b].append(v / round_rates[first])
                if round_cpu.get(first):
                    cpu_ratios[b].append(round_cpu[b] / round_cpu[first])
            print(f"  round {r}: " + ", ".join(f"{b}: {round_rates.get(b, 0):.0f} MB/s "
                                                f"{round_cpu.get(b, 0):.3f} ms CPU/response"
                                                for b in args.binary), file=sys.stderr)
        print(f"\n# 1 MB bodies, wrk -c10, {args.rounds} rounds of {args.seconds} s (each proxy on its own core)")
        print("| binary | median MB/s | median ratio to the first | CPU ms per response | median ratio to the first |")
        print("|---|---|---|---|---|")
        for b in args.binary:
            med = statistics.median(rates[b]) if rates[b] else float("nan")
            ratio = statistics.median(ratios[b]) if ratios[b] else float("nan")
            cpu_med = statistics.median(cpu[b]) if cpu[b] else float("nan")
            cpu_ratio = statistics.median(cpu_ratios[b]) if cpu_ratios[b] else float("nan")
            print(f"| {b} | {med:.0f} | {ratio:.3f} | {cpu_med:.3f} | {cpu_ratio:.3f} |")
        for _, p in proxies:
            p.stop()
    finally:
        if origin:
            origin.stop()
        shutil.rmtree(work, ignore_errors=True)


def wrk_mbs(work, port, url, seconds):
    """MB/s of wrk -c10 through the proxy, the number of failed responses, and of responses."""
    script = os.path.join(work, "wrk-stalled.lua")
    host = url.split("/")[2]
    with open(script, "w") as f:
        f.write(f'wrk.path = "{url}"\nwrk.headers["Host"] = "{host}"\n'
                'wrk.headers["Proxy-Connection"] = "keep-alive"\n')
    argv = bench.PIN["load"] + ["wrk", "-t", "2", "-c", "10", "-d", f"{seconds}s", "-s", script,
            f"http://{bench.PROXY_HOST}:{port}/"]
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", out)
    scale = {"B": 1e-6, "KB": 1024e-6, "MB": 1.048576, "GB": 1073.741824}
    mbs = float(m.group(1)) * scale[m.group(2)] if m else float("nan")
    m = re.search(r"(\d+) requests in", out)
    requests = int(m.group(1)) if m else 0
    errors = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", out))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return mbs, errors, requests


if __name__ == "__main__":
    main()

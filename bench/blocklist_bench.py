#!/usr/bin/env python3
"""What a long block list costs: 100 B throughput through marrowfen with no
rules, 10,000 and 100,000 Host rules that do not match the request, and
100,000 of which one (an Allow rule at the end) matches. Each figure is the
median of per-round ratios to the rule-free instance, rounds interleaved,
every process pinned. Also prints each instance's resident memory and the
time it took to read its config.php.

    python3 bench/blocklist_bench.py --binary build/marrowfen [--rounds 5] [--seconds 10]
        [--proxy-core 2] [--origin-core 3] [--load-cores 4,5]

Needs nginx and wrk (bench/run.sh installs them).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

CASES = [("no rules", 0, False), ("10,000 rules", 10000, False), ("100,000 rules", 100000, False),
         ("100,000, one matches", 100000, True)]


def write_config(path, port, count, one_matches):
    lines = ['<?php', '$config = array(', f'  "port" => "{port}",', '  "maxCacheMegs" => "2000",',
             '  "access" => array(']
    for i in range(count):
        lines.append(f'    array(array("Host", "is", "nomatch{i}.invalid"), "Block", ""),')
    if one_matches:
        lines.append(f'    array(array("Host", "is", "{bench.ORIGIN_HOST}"), "Allow", ""),')
    lines += ['  ),', ');', '?>']
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def start_proxy(work, binary, name, count, one_matches, core):
    prog = os.path.join(work, name.replace(" ", "-").replace(",", ""))
    cache = os.path.join(prog, "cache")
    os.makedirs(cache)
    os.symlink(os.path.abspath(binary), os.path.join(prog, "marrowfen"))
    port = bench.free_port()
    write_config(os.path.join(cache, "config.php"), port, count, one_matches)
    open(os.path.join(cache, "startWanted.txt"), "w").close()
    # Reading the file alone, as -testConfig does it.
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", core, os.path.join(prog, "marrowfen"), "-testConfig"],
                   stdout=subprocess.DEVNULL, check=True)
    read_s = time.perf_counter() - start
    proc = bench.Process(name, ["taskset", "-c", core, os.path.join(prog, "marrowfen"), str(port)], prog,
                         bench.PROXY_HOST, port)
    return proc, read_s


def wrk(url, port, cores, seconds, work):
    script = os.path.join(work, "wrk-proxy.lua")
    host = url.split("/")[2]
    with open(script, "w") as f:
        f.write(f'wrk.path = "{url}"\nwrk.headers["Host"] = "{host}"\n'
                'wrk.headers["Proxy-Connection"] = "keep-alive"\n')
    argv = ["taskset", "-c", cores, "wrk", "-t", "2", "-c", "50", "-d", f"{seconds}s", "-s", script,
            f"http://{bench.PROXY_HOST}:{port}/"]
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", out))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    return rps, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/marrowfen")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--proxy-core", default="2")
    ap.add_argument("--origin-core", default="3")
    ap.add_argument("--load-cores", default="4,5")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="marrowfen-blocklist-")
    os.chmod(work, 0o755)
    servers = []
    try:
        origin = bench.start_origin(work)
        servers.append(origin)
        subprocess.run(["taskset", "-a", "-p", "-c", args.origin_core, str(origin.pid)],
                       stdout=subprocess.DEVNULL)
        url = f"http://{bench.ORIGIN_HOST}:{origin.port}/nc/100b"
        proxies, read_times, memory = [], {}, {}
        for name, count, one in CASES:
            proc, read_s = start_proxy(work, args.binary, name, count, one, args.proxy_core)
            servers.append(proc)
            proxies.append((name, proc))
            read_times[name] = read_s
            memory[name] = bench.rss_kb(proc.pid) / 1024.0
        rates = {name: [] for name, _ in proxies}
        ratios = {name: [] for name, _ in proxies}
        for r in range(args.rounds):
            order = proxies[r % len(proxies):] + proxies[:r % len(proxies)]
            round_rates = {}
            for name, proc in order:
                rps, errors = wrk(url, proc.port, args.load_cores, args.seconds, work)
                if errors:
                    print(f"  round {r}: {name}: {errors} errors, left out", file=sys.stderr)
                    continue
                round_rates[name] = rps
                rates[name].append(rps)
            base = round_rates.get("no rules")
            for name, rps in round_rates.items():
                if base:
                    ratios[name].append(rps / base)
        print(f"# 100 B through marrowfen, {args.rounds} rounds of {args.seconds} s, 50 clients;"
              f" proxy on core {args.proxy_core}, origin on {args.origin_core}, wrk on {args.load_cores}")
        print("| rules | req/s (median) | ratio to no rules (median of rounds) | RSS MB | config read s |")
        print("|---|---|---|---|---|")
        for name, _ in proxies:
            rps = statistics.median(rates[name]) if rates[name] else float("nan")
            ratio = statistics.median(ratios[name]) if ratios[name] else float("nan")
            print(f"| {name} | {rps:.0f} | {ratio:.2f} | {memory[name]:.1f} | {read_times[name]:.3f} |")
    finally:
        for s in reversed(servers):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

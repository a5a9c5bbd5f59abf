#!/usr/bin/env python3
"""Loopback benchmark: the origin served directly against marrowfen and two
other forward proxies. Figures are taken round by round, interleaved across
the targets, and reported as medians with their ratio to direct."""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ORIGIN_HOST = "127.0.0.2"
PROXY_HOST = "127.0.0.1"
SIZES = {"100b": 100, "10k": 10 * 1000, "1m": 1000 * 1000, "100m": 100 * 1000 * 1000}


def free_port(host=PROXY_HOST):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(host, port, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def process_tree(pid):
    """A process and its direct children."""
    pids = [pid]
    try:
        out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
        pids += [int(p) for p in out.split()]
    except OSError:
        pass
    return pids


def rss_kb(pid):
    """Resident memory of a process and its children, in kilobytes."""
    total = 0
    pids = process_tree(pid)
    for p in pids:
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# taskset prefixes: the server under test, the origin, the load generator.
PIN = {"server": [], "origin": [], "load": []}


def set_pinning(base):
    if base is None or not shutil.which("taskset"):
        return
    PIN["server"] = ["taskset", "-c", str(base)]
    PIN["origin"] = ["taskset", "-c", str(base + 1)]
    PIN["load"] = ["taskset", "-c", f"{base + 2},{base + 3}"]


def pin_self(base):
    """This script shares the origin's core, away from the server and the load."""
    if base is not None:
        os.sched_setaffinity(0, {base + 1})


def prepare(base, pin_script=False):
    """Pinning from core base on, and every descriptor the hard limit allows
    (thousands of clients); pin_script: this script's own core too."""
    set_pinning(base)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if pin_script:
        pin_self(base)


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


class Process:
    def __init__(self, name, argv, cwd, host, port, env=None, pin="server"):
        self.name, self.host, self.port = name, host, port
        self.log = open(os.path.join(cwd, f"{name}.out"), "wb")
        argv = PIN[pin] + argv
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        if not wait_port(host, port):
            self.stop()
            raise RuntimeError(f"{name} did not start; see {self.log.name}")

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
        self.log.close()


def start_origin(work):
    root = os.path.join(work, "www")
    os.makedirs(root)
    block = bytes(range(256)) * 4096
    for name, size in SIZES.items():
        with open(os.path.join(root, name), "wb") as f:
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)
    port = free_port(ORIGIN_HOST)
    temp = os.path.join(work, "nginx-temp")
    os.makedirs(temp)
    conf = os.path.join(work, "nginx.conf")
    user = "user root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 600;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  server {{
    listen {ORIGIN_HOST}:{port};
    location /nc/ {{ alias {root}/; add_header Cache-Control "no-store"; }}
    location /c/ {{ alias {root}/; expires 1h; }}
  }}
}}
""")
    return Process("nginx", ["nginx", "-c", conf, "-p", work], work, ORIGIN_HOST, port, pin="origin")


def start_marrowfen(work, binary, name, rules=0):
    name = name if not os.path.exists(os.path.join(work, name)) else f"{name}-{time.monotonic_ns()}"
    prog = os.path.join(work, name)
    cache = os.path.join(prog, "cache")
    os.makedirs(cache)
    os.symlink(os.path.abspath(binary), os.path.join(prog, "marrowfen"))
    port = free_port()
    lines = ['<?php', '$config = array(', f'  "port" => "{port}",', '  "maxCacheMegs" => "2000",',
             '  "access" => array(']
    for i in range(rules):
        lines.append(f'    array(array("Host", "is", "nomatch{i}.invalid"), "Block", ""),')
    lines += ['  ),', ');', '?>']
    with open(os.path.join(cache, "config.php"), "w") as f:
        f.write("\n".join(lines) + "\n")
    open(os.path.join(cache, "startWanted.txt"), "w").close()
    return Process(name, [os.path.join(prog, "marrowfen"), str(port)], prog, PROXY_HOST, port)


def start_squid(work, caching, fresh=False):
    name = "squid-cache" if caching else "squid"
    if fresh:
        name = f"{name}-{time.monotonic_ns()}"
    d = os.path.join(work, name)
    os.makedirs(d)
    os.chmod(d, 0o777)
    port = free_port()
    conf = os.path.join(d, "squid.conf")
    cache_lines = ("cache allow all\ncache_mem 512 MB\nmaximum_object_size_in_memory 2 MB\n"
                   "refresh_pattern . 0 20% 4320\n") if caching else "cache deny all\ncache_mem 8 MB\n"
    user = "cache_effective_user proxy\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""http_port {PROXY_HOST}:{port}
http_access allow all
{cache_lines}access_log none
cache_store_log none
cache_log {d}/cache.log
pid_filename {d}/squid.pid
coredump_dir {d}
{user}shutdown_lifetime 0 seconds
via off
forwarded_for delete
max_filedescriptors 16384
""")
    return Process(name, ["squid", "-N", "-f", conf], d, PROXY_HOST, port)


def start_tinyproxy(work):
    d = os.path.join(work, "tinyproxy")
    os.makedirs(d)
    os.chmod(d, 0o777)
    port = free_port()
    conf = os.path.join(d, "tinyproxy.conf")
    user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"""{user}Port {port}
Listen {PROXY_HOST}
Timeout 600
MaxClients 2000
Allow 127.0.0.1
LogLevel Critical
LogFile "{d}/tinyproxy.log"
PidFile "{d}/tinyproxy.pid"
DisableViaHeader Yes
""")
    return Process("tinyproxy", ["tinyproxy", "-d", "-c", conf], d, PROXY_HOST, port)


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def run_wrk(work, target, url, clients, seconds):
    """Answers (requests per second, p99 in ms, MB/s, errors)."""
    out = wrk_output(work, target, url, clients, seconds)
    return parse_wrk(out)[:4]


def wrk_output(work, target, url, clients, seconds, timeout=None):
    argv = PIN["load"] + ["wrk", "-t", str(min(4, clients)), "-c", str(clients), "-d", f"{seconds}s", "--latency"]
    if timeout:
        argv += ["--timeout", timeout]
    if target.proxy:
        script = os.path.join(work, "wrk-proxy.lua")
        host = url.split("/")[2]
        with open(script, "w") as f:
            f.write(f'wrk.path = "{url}"\nwrk.headers["Host"] = "{host}"\n'
                    'wrk.headers["Proxy-Connection"] = "keep-alive"\n')
        argv += ["-s", script, f"http://{PROXY_HOST}:{target.port}/"]
    else:
        argv.append(url)
    return subprocess.run(argv, capture_output=True, text=True).stdout


def latency(out, pct):
    m = re.search(pct + r"%\s+([\d.]+)(us|ms|s|m)\b", out)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def parse_wrk(out):
    """Answers (requests per second, p99 in ms, MB/s, errors, requests, timeouts)."""
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"99%\s+([\d.]+)(us|ms|s|m)\b", out)
    p99 = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    m = re.search(r"Transfer/sec:\s+([\d.]+)([KMG]?B)", out)
    scale = {"B": 1e-6, "KB": 1024e-6, "MB": 1.048576, "GB": 1073.741824}
    mbs = float(m.group(1)) * scale[m.group(2)] if m else float("nan")
    errors = 0
    for pattern in (r"Non-2xx or 3xx responses:\s+(\d+)", r"Socket errors:.*?(\d+)"):
        for hit in re.findall(pattern, out):
            errors += int(hit)
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    timeouts = 0
    if m:
        errors = sum(int(x) for x in m.groups()) + sum(int(x) for x in re.findall(r"Non-2xx or 3xx responses:\s+(\d+)", out))
        timeouts = int(m.group(4))
    m = re.search(r"(\d+) requests in", out)
    requests = int(m.group(1)) if m else 0
    return rps, p99, mbs, errors, requests, timeouts


def wrk_errors(out):
    """wrk's own lines about failed requests."""
    return "; ".join(line.strip() for line in out.splitlines() if "errors" in line or "Non-2xx" in line)


def run_curl(target, url):
    argv = PIN["load"] + ["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{size_download}", url]
    if target.proxy:
        argv[len(PIN["load"]) + 1:len(PIN["load"]) + 1] = ["-x", f"http://{PROXY_HOST}:{target.port}"]
    out = subprocess.run(argv, capture_output=True, text=True).stdout.split()
    seconds, size = float(out[0]), int(out[1])
    return seconds if size == SIZES["100m"] else float("nan")


def run_curl_many(target, base, count=100):
    """Milliseconds for one curl invocation fetching `count` small URLs in turn:
    what a client gains when the proxy keeps its connection."""
    urls = [f"{base}/nc/100b?{i}" for i in range(count)]
    argv = PIN["load"] + ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\n"]
    if target.proxy:
        argv += ["-x", f"http://{PROXY_HOST}:{target.port}"]
    for url in urls:
        argv += [url, "-o", "/dev/null"]
    start = time.perf_counter()
    out = subprocess.run(argv, capture_output=True, text=True).stdout.split("\n")
    millis = (time.perf_counter() - start) * 1000.0
    codes = [line.split() for line in out if line.strip()]
    if len(codes) != count or any(c[0] != "200" for c in codes):
        print(f"  {target.name}: curl x{count} failed: {out[:3]}", file=sys.stderr)
        return float("nan"), float("nan")
    return millis, sum(int(c[1]) for c in codes)


def idle_memory(target, count=1000):
    """Extra resident memory (MB) with `count` idle client connections open."""
    base = rss_kb(target.server.pid)
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.connect((target.host, target.port))
        socks.append(s)
    time.sleep(1.0)
    loaded = rss_kb(target.server.pid)
    for s in socks:
        s.close()
    return (loaded - base) / 1024.0


def slow_reader_peak(target, origin_port, seconds=8.0):
    """Peak resident memory (MB) of the server while a client reads a 100 MB
    body at about 4 MB/s."""
    s = socket.create_connection((target.host, target.port))
    if target.proxy:
        s.sendall(f"GET http://{ORIGIN_HOST}:{origin_port}/nc/100m HTTP/1.1\r\n"
                  f"Host: {ORIGIN_HOST}:{origin_port}\r\n\r\n".encode())
    else:
        s.sendall(f"GET /nc/100m HTTP/1.1\r\nHost: {ORIGIN_HOST}\r\n\r\n".encode())
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    peak = 0
    end = time.time() + seconds
    while time.time() < end:
        if not s.recv(40000):
            break
        time.sleep(0.01)
        peak = max(peak, rss_kb(target.server.pid))
    s.close()
    return peak / 1024.0


def cpu_ticks(pid):
    """utime + stime of a process and its children, in clock ticks."""
    total = 0
    pids = process_tree(pid)
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def open_idle(target, count):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.connect((target.host, target.port))
        socks.append(s)
    return socks


def request_bytes(target, origin_port, path):
    if target.proxy:
        return (f"GET http://{ORIGIN_HOST}:{origin_port}{path} HTTP/1.1\r\nHost: {ORIGIN_HOST}:{origin_port}\r\n"
                "Proxy-Connection: keep-alive\r\n\r\n").encode()
    return f"GET {path} HTTP/1.1\r\nHost: {ORIGIN_HOST}\r\n\r\n".encode()


def memory_per_connection(target, origin_port, count=1000):
    """Extra resident kB per client connection after one request on each."""
    time.sleep(0.5)
    base = rss_kb(target.server.pid)
    socks = open_idle(target, count)
    request = request_bytes(target, origin_port, "/nc/100b")
    for s in socks:
        s.sendall(request)
    for s in socks:
        s.settimeout(10)
        got = b""
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < SIZES["100b"]:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    time.sleep(1.0)
    loaded = rss_kb(target.server.pid)
    for s in socks:
        s.close()
    return (loaded - base) / count


def loop_section(work, args, base, origin, direct, marrowfen, squid, binary, baseline=None):
    """The loop's mechanism: one client in sequence, idle connections beside
    the load, CPU per request, memory per connection, a 4000-client crowd."""
    targets = [t for t in (direct, marrowfen, baseline, squid) if t]
    url = f"{base}/nc/100b"
    res = {}

    def add(key, name, value):
        res.setdefault((key, name), []).append(value)

    for r in range(args.rounds):
        order = targets[r % len(targets):] + targets[:r % len(targets)]
        for t in order:
            out = wrk_output(work, t, url, 1, args.seconds)
            rps, _, _, err, _, _ = parse_wrk(out)
            if err:
                print(f"  round {r}: {t.name} one client: {err} errors", file=sys.stderr)
            else:
                add("one client req/s", t.name, rps)
                add("one client p50 ms", t.name, latency(out, "50"))

            before = cpu_ticks(t.server.pid)
            out = wrk_output(work, t, url, 50, args.seconds)
            rps, p99, _, err, requests, _ = parse_wrk(out)
            used = cpu_ticks(t.server.pid) - before
            if err or not requests:
                print(f"  round {r}: {t.name} 50 clients: {err} errors", file=sys.stderr)
                continue
            add("100b 50 clients req/s", t.name, rps)
            add("CPU us per request", t.name, used * 1e6 / os.sysconf("SC_CLK_TCK") / requests)

            for idle in (1000, 5000):
                socks = open_idle(t, idle)
                try:
                    out = wrk_output(work, t, url, 50, args.seconds)
                finally:
                    for s in socks:
                        s.close()
                irps, _, _, err, _, _ = parse_wrk(out)
                if err:
                    print(f"  round {r}: {t.name} {idle} idle: {err} errors", file=sys.stderr)
                    continue
                add(f"100b with {idle} idle req/s", t.name, irps)
                add(f"{idle} idle / own rate with none", t.name, irps / rps)
                time.sleep(0.5)

            out = wrk_output(work, t, url, 4000, args.seconds, timeout="5s")
            crps, _, _, err, _, timeouts = parse_wrk(out)
            add("4000 clients req/s", t.name, crps)
            add("4000 clients p99 ms", t.name, latency(out, "99"))
            add("4000 clients time-outs", t.name, timeouts)
            time.sleep(0.5)

    # Memory per connection: a fresh process for each figure.
    for t in targets:
        if t is direct:
            continue
        for _ in range(min(args.rounds, 3)):
            if t is marrowfen or t is baseline:
                srv = start_marrowfen(work, binary if t is marrowfen else args.baseline, f"{t.name}-fresh")
            else:
                srv = start_squid(work, caching=False, fresh=True)
            try:
                add("memory kB per connection", t.name, memory_per_connection(Target(t.name, srv, True), origin.port))
            finally:
                srv.stop()

    def ratio_rows(key, higher_is_better=True):
        cells = []
        per_round = {}
        for t in targets:
            vals = res.get((key, t.name), [])
            per_round[t.name] = vals
        for t in targets:
            vals = per_round[t.name]
            v = median(vals)
            cell = (f"{v:.1f}" if abs(v) >= 10 else f"{v:.3f}") if v == v else "n/a"
            d = per_round.get("direct", [])
            if t is not direct and d and vals:
                ratios = [(a / b if higher_is_better else b / a) for a, b in zip(vals, d) if a and b]
                if ratios:
                    cell += f" ({median(ratios):.2f})"
            cells.append(cell)
        return cells

    print("\n## Event loop (100 B, no caching; per-round ratios to direct in brackets)")
    print("| figure | " + " | ".join(t.name for t in targets) + " |")
    print("|---" * (len(targets) + 1) + "|")
    rows = [("one client req/s", True), ("one client p50 ms", False), ("100b 50 clients req/s", True),
            ("100b with 1000 idle req/s", True), ("1000 idle / own rate with none", None),
            ("100b with 5000 idle req/s", True), ("5000 idle / own rate with none", None),
            ("CPU us per request", False), ("memory kB per connection", None),
            ("4000 clients req/s", True), ("4000 clients p99 ms", False), ("4000 clients time-outs", None)]
    for key, hib in rows:
        if hib is None:
            cells = []
            for t in targets:
                v = median(res.get((key, t.name), []))
                cells.append(f"{v:.2f}" if v == v else "n/a")
        else:
            cells = ratio_rows(key, hib)
        print(f"| {key} | " + " | ".join(cells) + " |")


class Target:
    def __init__(self, name, server, proxy):
        self.name, self.server, self.proxy = name, server, proxy
        self.host, self.port = server.host, server.port


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def print_table(title, figures, targets, results, higher_is_better):
    print(f"\n## {title}")
    names = [t.name for t in targets]
    print("| figure | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for fig in figures:
        cells = []
        direct = median(results.get((fig, "direct"), []))
        for t in targets:
            v = median(results.get((fig, t.name), []))
            cell = f"{v:.1f}" if v == v else "n/a"
            if t.name != "direct" and direct == direct and v == v and v and direct:
                ratio = v / direct if higher_is_better.get(fig, True) else direct / v
                cell += f" ({ratio:.2f})"
            cells.append(cell)
        print(f"| {fig} | " + " | ".join(cells) + " |")


def print_baseline_ratios(figures, results, higher_is_better):
    """The steadier figure on a shared machine: the ratio of marrowfen to
    marrowfen-before taken inside each round, then its median and spread."""
    print("\n## marrowfen against marrowfen-before, median of per-round ratios (above 1: better)")
    print("| figure | ratio | lowest | highest |")
    print("|---|---|---|---|")
    for fig in figures:
        after = results.get((fig, "marrowfen"), [])
        before = results.get((fig, "marrowfen-before"), [])
        ratios = []
        for a, b in zip(after, before):
            if a == a and b == b and a and b:
                ratios.append(a / b if higher_is_better.get(fig, True) else b / a)
        if ratios:
            print(f"| {fig} | {median(ratios):.2f} | {min(ratios):.2f} | {max(ratios):.2f} |")
        else:
            print(f"| {fig} | n/a | | |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--skip", default="", help="comma-separated sections to skip: relay,memory,cache,rules,loop")
    ap.add_argument("--only", default="", help="comma-separated sections to run (all when empty)")
    ap.add_argument("--pin", type=int, default=None,
                    help="first of four cores: server, origin, and two for the load generator")
    ap.add_argument("--no-tinyproxy", action="store_true")
    ap.add_argument("--baseline", help="a second marrowfen binary (an earlier build) measured beside the first")
    ap.add_argument("--only-marrowfen", action="store_true", help="leave the other proxies out")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    only = set(filter(None, args.only.split(",")))
    if only:
        skip = {"relay", "memory", "cache", "rules", "loop"} - only
    prepare(args.pin)

    work = tempfile.mkdtemp(prefix="marrowfen-bench-")
    os.chmod(work, 0o755)
    servers = []
    try:
        origin = start_origin(work)
        servers.append(origin)
        base = f"http://{ORIGIN_HOST}:{origin.port}"
        direct = Target("direct", origin, False)
        mf = start_marrowfen(work, args.binary, "marrowfen")
        servers.append(mf)
        marrowfen = Target("marrowfen", mf, True)
        relay_targets = [direct, marrowfen]
        squid = None
        before = None
        if args.baseline:
            before_srv = start_marrowfen(work, args.baseline, "marrowfen-before")
            servers.append(before_srv)
            before = Target("marrowfen-before", before_srv, True)
            relay_targets.append(before)
        if not args.only_marrowfen:
            squid_srv = start_squid(work, caching=False)
            servers.append(squid_srv)
            squid = Target("squid", squid_srv, True)
            relay_targets.append(squid)
            if not args.no_tinyproxy and not skip >= {"relay", "memory"}:
                tiny_srv = start_tinyproxy(work)
                servers.append(tiny_srv)
                relay_targets.append(Target("tinyproxy", tiny_srv, True))
        print(f"# marrowfen benchmark, loopback, {args.rounds} rounds of {args.seconds} s, medians;"
              " ratios to direct in brackets")

        if "relay" not in skip:
            results = {}

            def add(figure, t, value):
                results.setdefault((figure, t.name), []).append(value)

            def curl_many(r, t):
                millis, connects = run_curl_many(t, base)
                add("curl 100 URLs ms", t, millis)
                add("curl 100 URLs connects", t, connects)

            def small(size):
                def step(r, t):
                    ticks = cpu_ticks(t.server.pid)
                    out = wrk_output(work, t, f"{base}/nc/{size}", 50, args.seconds)
                    ticks = cpu_ticks(t.server.pid) - ticks
                    rps, p99, _, err, requests, _ = parse_wrk(out)
                    # The steadiest figure on a busy machine.
                    cpu = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / requests if requests else float("nan")
                    if err or not requests:
                        # Left out, but kept in line with the other targets' rounds.
                        print(f"  round {r}: {t.name} {size}: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                        rps = p99 = cpu = float("nan")
                    add(f"{size} req/s", t, rps)
                    add(f"{size} p99 ms", t, p99)
                    add(f"{size} CPU us per request", t, cpu)
                return step

            def large(r, t):
                out = wrk_output(work, t, f"{base}/nc/1m", 10, args.seconds)
                _, _, mbs, err, _, _ = parse_wrk(out)
                if err:
                    print(f"  round {r}: {t.name} 1m: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                    mbs = float("nan")
                add("1m MB/s", t, mbs)
                add("100m download s", t, run_curl(t, f"{base}/nc/100m"))

            for r in range(args.rounds):
                # A different order each round, so that drift favours nobody;
                # each figure is taken from every target in turn, so that the
                # runs compared in a round lie seconds apart.
                order = relay_targets[r % len(relay_targets):] + relay_targets[:r % len(relay_targets)]
                for step in (curl_many, small("100b"), small("10k"), large):
                    for t in order:
                        step(r, t)
            figures = ["100b req/s", "100b p99 ms", "100b CPU us per request", "10k req/s", "10k p99 ms",
                       "10k CPU us per request", "1m MB/s", "100m download s", "curl 100 URLs ms",
                       "curl 100 URLs connects"]
            lower_better = {"100b p99 ms": False, "10k p99 ms": False, "100m download s": False,
                            "100b CPU us per request": False, "10k CPU us per request": False,
                            "curl 100 URLs ms": False, "curl 100 URLs connects": False}
            print_table("Relay (no caching)", figures, relay_targets, results, lower_better)
            if args.baseline:
                print_baseline_ratios(figures, results, lower_better)

        if "memory" not in skip:
            print("\n## Memory (MB)")
            print("| target | +RSS with 1000 idle clients | peak RSS, slow 100 MB reader |")
            print("|---|---|---|")
            for t in relay_targets:
                extra = idle_memory(t)
                peak = slow_reader_peak(t, origin.port)
                print(f"| {t.name} | {extra:.1f} | {peak:.1f} |")

        if "cache" not in skip:
            cache_targets = [direct, marrowfen] + ([before] if before else [])
            if not args.only_marrowfen:
                squid_cache_srv = start_squid(work, caching=True)
                servers.append(squid_cache_srv)
                cache_targets.append(Target("squid-cache", squid_cache_srv, True))
            for t in cache_targets[1:]:
                for size in ("100b", "10k", "1m"):
                    for _ in range(3):
                        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://{PROXY_HOST}:{t.port}",
                                        f"{base}/c/{size}"])
            results = {}
            for r in range(args.rounds):
                order = cache_targets[r % len(cache_targets):] + cache_targets[:r % len(cache_targets)]
                for size, clients in (("100b", 50), ("10k", 50), ("1m", 10)):
                    for t in order:
                        out = wrk_output(work, t, f"{base}/c/{size}", clients, args.seconds)
                        rps, p99, mbs, err, _, _ = parse_wrk(out)
                        if err:
                            print(f"  round {r}: {t.name} {size} hit: {err} errors: {wrk_errors(out)}",
                                  file=sys.stderr)
                            rps = p99 = mbs = float("nan")
                        if size == "1m":
                            results.setdefault(("1m hit MB/s", t.name), []).append(mbs)
                        else:
                            results.setdefault((f"{size} hit req/s", t.name), []).append(rps)
                            results.setdefault((f"{size} hit p99 ms", t.name), []).append(p99)
            figures = ["100b hit req/s", "100b hit p99 ms", "10k hit req/s", "10k hit p99 ms", "1m hit MB/s"]
            lower_better = {"100b hit p99 ms": False, "10k hit p99 ms": False}
            print_table("Cache hits", figures, cache_targets, results, lower_better)
            if before:
                print_baseline_ratios(figures, results, lower_better)

        if "loop" not in skip:
            loop_section(work, args, base, origin, direct, marrowfen, squid, args.binary, before)

        if "rules" not in skip:
            ruled_srv = start_marrowfen(work, args.binary, "marrowfen-10000-rules", rules=10000)
            servers.append(ruled_srv)
            ruled = Target("marrowfen-10000-rules", ruled_srv, True)
            rule_targets = [direct, marrowfen, ruled]
            results = {}
            for r in range(args.rounds):
                for t in rule_targets:
                    rps, p99, _, _ = run_wrk(work, t, f"{base}/nc/100b", 50, args.seconds)
                    results.setdefault(("100b req/s", t.name), []).append(rps)
                    results.setdefault(("100b p99 ms", t.name), []).append(p99)
            print_table("Access rules", ["100b req/s", "100b p99 ms"], rule_targets, results,
                        {"100b p99 ms": False})
    finally:
        for s in reversed(servers):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

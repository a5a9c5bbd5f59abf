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


def has_ipv6():
    """Whether ::1 can be bound here: the IPv6 rows need it."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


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


# taskset prefixes: the server under test, the origin, the load generator;
# the four-core rows use cores base..base+3 for the server, two more for
# their origin and four for the load.
PIN = {"server": [], "origin": [], "load": [], "server4": [], "origin4": [], "load4": []}
CORES = {}


def set_pinning(base):
    if base is None or not shutil.which("taskset"):
        return
    CORES.update(server=str(base), server4=f"{base}-{base + 3}")
    PIN["server"] = ["taskset", "-c", str(base)]
    PIN["origin"] = ["taskset", "-c", str(base + 1)]
    PIN["load"] = ["taskset", "-c", f"{base + 2},{base + 3}"]
    if base + 9 >= os.cpu_count():
        print(f"# fewer than {base + 10} cores: the four-core rows run unpinned", file=sys.stderr)
        CORES.pop("server4")
        return
    PIN["server4"] = ["taskset", "-c", CORES["server4"]]
    PIN["origin4"] = ["taskset", "-c", f"{base + 4},{base + 5}"]
    PIN["load4"] = ["taskset", "-c", f"{base + 6}-{base + 9}"]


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
    def __init__(self, name, argv, cwd, host, port, env=None, pin="server", repin=False):
        self.name, self.host, self.port = name, host, port
        self.log = open(os.path.join(cwd, f"{name}.out"), "wb")
        argv = PIN[pin] + argv
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=self.log, stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        if not wait_port(host, port):
            self.stop()
            raise RuntimeError(f"{name} did not start; see {self.log.name}")
        # A server that binds its own threads to cores is moved back onto
        # its own, every thread of every process of it.
        cores = CORES.get(pin)
        if repin and cores:
            for p in process_tree(self.proc.pid):
                subprocess.run(["taskset", "-a", "-p", "-c", cores, str(p)], capture_output=True)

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


def start_origin(work, name="nginx", workers=1, pin="origin"):
    """nginx serving the bodies: "/nc/" uncacheable, "/c/" for an hour;
    "/status" counts the requests it has served."""
    work = os.path.join(work, name)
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
    # The same port on ::1 for the IPv6 rows.
    listen6 = f"\n    listen [::1]:{port};" if has_ipv6() else ""
    with open(conf, "w") as f:
        f.write(f"""{user}
worker_processes {workers};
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
    listen {ORIGIN_HOST}:{port};{listen6}
    location /nc/ {{ alias {root}/; add_header Cache-Control "no-store"; }}
    location /ncr/ {{ alias {root}/; add_header Cache-Control "no-store"; }}
    location /c/ {{ alias {root}/; expires 1h; }}
    location = /status {{ stub_status; }}
  }}
}}
""")
    return Process(name, ["nginx", "-c", conf, "-p", work], work, ORIGIN_HOST, port, pin=pin)


def origin_requests(origin):
    """Requests the origin has served so far, this question included."""
    try:
        with socket.create_connection((origin.host, origin.port), timeout=5) as s:
            s.sendall(f"GET /status HTTP/1.0\r\nHost: {origin.host}\r\n\r\n".encode())
            text = b""
            while chunk := s.recv(4096):
                text += chunk
        m = re.search(rb"\n\s*(\d+)\s+(\d+)\s+(\d+)\s*\n", text)
        return int(m.group(3)) if m else -1
    except OSError:
        return -1


def origin_share(origin, before, requests):
    """Origin requests per client request since before (an origin_requests
    answer): 1 when every request was relayed, 0 when all were hits."""
    after = origin_requests(origin)
    if before < 0 or after < 0 or not requests:
        return float("nan")
    return (after - before - 1) / requests


def start_marrowfen(work, binary, name, rules=0, pin="server", extra_rules=(), workers=1, settings=()):
    name = name if not os.path.exists(os.path.join(work, name)) else f"{name}-{time.monotonic_ns()}"
    prog = os.path.join(work, name)
    cache = os.path.join(prog, "cache")
    os.makedirs(cache)
    os.symlink(os.path.abspath(binary), os.path.join(prog, "marrowfen"))
    port = free_port()
    # The origins stand on 127.0.0.2 and above.
    lines = ['<?php', '$config = array(', f'  "port" => "{port}",', '  "maxCacheMegs" => "2000",',
             '  "loopbackTargets" => "127.0.0.0/8, ::1",', f'  "workers" => "{workers}",']
    lines += [f'  "{key}" => "{value}",' for key, value in settings]
    lines += ['  "access" => array(']
    for i in range(rules):
        lines.append(f'    array(array("Host", "is", "nomatch{i}.invalid"), "Block", ""),')
    lines += [f"    {rule}," for rule in extra_rules]
    lines += ['  ),', ');', '?>']
    with open(os.path.join(cache, "config.php"), "w") as f:
        f.write("\n".join(lines) + "\n")
    open(os.path.join(cache, "startWanted.txt"), "w").close()
    return Process(name, [os.path.join(prog, "marrowfen"), str(port)], prog, PROXY_HOST, port, pin=pin)


def start_squid(work, caching, fresh=False, workers=1, pin="server"):
    name = "squid-cache" if caching else "squid"
    if workers > 1:
        name = f"{name}-{workers}"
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
    # An access-log line per request, as marrowfen and Traffic Server write.
    with open(conf, "w") as f:
        f.write(f"""http_port {PROXY_HOST}:{port}
http_access allow all
{cache_lines}access_log stdio:{d}/access.log
cache_store_log none
cache_log {d}/cache.log
pid_filename {d}/squid.pid
coredump_dir {d}
{user}shutdown_lifetime 0 seconds
via off
forwarded_for delete
max_filedescriptors 16384
workers {workers}
""")
    # -N keeps one process; workers need the master, in the foreground, and
    # a service name of their own for their shared memory.
    argv = ["squid", "-N", "-f", conf] if workers == 1 else ["squid", "--foreground", "-n", re.sub("[^a-z0-9]", "", name), "-f", conf]
    srv = Process(name, argv, d, PROXY_HOST, port, pin=pin)
    if workers > 1:
        # The port answers before every worker has come up.
        deadline = time.time() + 30
        while len(process_tree(srv.pid)) < workers + 1 and time.time() < deadline:
            time.sleep(0.1)
    return srv


def start_ats(work, threads=1, pin="server"):
    """Traffic Server as a forward proxy with its cache on (RAM cache in
    front of a disk file), `threads` event threads, an ASCII access log."""
    name = f"trafficserver-{threads}" if threads > 1 else "trafficserver"
    if os.path.exists(os.path.join(work, name)):
        name = f"{name}-{time.monotonic_ns()}"
    d = os.path.join(work, name)
    dirs = {sub: os.path.join(d, sub) for sub in ("etc", "log", "run", "cache")}
    for sub in dirs.values():
        os.makedirs(sub)
    for sub in [d] + list(dirs.values()):
        os.chmod(sub, 0o777)
    port = free_port()
    with open(os.path.join(d, "runroot.yaml"), "w") as f:
        f.write("prefix: /usr\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\n"
                "includedir: /usr/include\nlibdir: /usr/lib/trafficserver\n"
                "libexecdir: /usr/lib/trafficserver/modules\n"
                f"sysconfdir: {dirs['etc']}\ndatadir: {dirs['cache']}\nlocalstatedir: {d}\n"
                f"runtimedir: {dirs['run']}\nlogdir: {dirs['log']}\ncachedir: {dirs['cache']}\n")
    records = {
        "http.server_ports": f"STRING {port}",
        "exec_thread.autoconfig": "INT 0", "exec_thread.limit": f"INT {threads}",
        # It would bind its threads to cores of its own choice.
        "exec_thread.affinity": "INT 0",
        "accept_threads": "INT 0", "task_threads": "INT 1", "cache.threads_per_disk": "INT 1",
        "url_remap.remap_required": "INT 0", "reverse_proxy.enabled": "INT 0",
        "http.cache.http": "INT 1", "cache.ram_cache.size": "INT 536870912",
        "http.insert_request_via_str": "INT 0", "http.insert_response_via_str": "INT 0",
        "http.insert_client_ip": "INT 0", "http.insert_squid_x_forwarded_for": "INT 0",
        "http.keep_alive_no_activity_timeout_in": "INT 600", "http.keep_alive_no_activity_timeout_out": "INT 600",
        "http.transaction_no_activity_timeout_in": "INT 600",
        "net.connections_throttle": "INT 30000", "net.max_connections_in": "INT 30000",
        "log.logging_enabled": "INT 3", "log.max_space_mb_headroom": "INT 10",
        "diags.debug.enabled": "INT 0",
        # Stays the user that started it.
        "admin.user_id": "STRING #-1",
    }
    etc = dirs["etc"]
    with open(os.path.join(etc, "records.config"), "w") as f:
        f.write("".join(f"CONFIG proxy.config.{k} {v}\n" for k, v in records.items()))
    with open(os.path.join(etc, "storage.config"), "w") as f:
        f.write(f"{dirs['cache']} 256M\n")
    with open(os.path.join(etc, "ip_allow.yaml"), "w") as f:
        f.write(f"ip_allow:\n  - apply: in\n    ip_addrs: {PROXY_HOST}\n    action: allow\n    methods: ALL\n")
    with open(os.path.join(etc, "logging.yaml"), "w") as f:
        f.write("logging:\n  formats:\n    - name: squid\n"
                "      format: '%<cqtq> %<ttms> %<chi> %<crc>/%<pssc> %<psql> %<cqhm> %<cquc> %<caun>"
                " %<phr>/%<shn> %<psct>'\n"
                "  logs:\n    - filename: access\n      format: squid\n      mode: ascii\n")
    for empty in ("remap.config", "plugin.config", "cache.config", "hosting.config", "parent.config",
                  "socks.config", "splitdns.config", "ssl_multicert.config", "volume.config", "sni.yaml",
                  "strategies.yaml"):
        open(os.path.join(etc, empty), "w").close()
    shutil.copytree("/etc/trafficserver/body_factory", os.path.join(etc, "body_factory"))
    return Process(name, ["traffic_server", f"--run-root={d}"], d, PROXY_HOST, port, pin=pin, repin=True)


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


# Each request of a wrk thread gets a query of its own: a proxy may hold
# back identical uncacheable requests behind each other.
DISTINCT_LUA = """
local made = 0
function setup(thread)
  made = made + 1
  thread:set("tid", made)
end
function init(args)
  n = 0
end
function request()
  n = n + 1
  return wrk.format(nil, wrk.path .. "?" .. tid .. "-" .. n)
end
"""


def wrk_output(work, target, url, clients, seconds, timeout=None, distinct=False, load="load", proxy_host=PROXY_HOST):
    argv = PIN[load] + ["wrk", "-t", str(min(4, clients)), "-c", str(clients), "-d", f"{seconds}s", "--latency"]
    if timeout:
        argv += ["--timeout", timeout]
    script = os.path.join(work, "wrk.lua")
    lines = []
    if target.proxy:
        host = url.split("/")[2]
        lines += [f'wrk.path = "{url}"', f'wrk.headers["Host"] = "{host}"',
                  'wrk.headers["Proxy-Connection"] = "keep-alive"']
        url = f"http://{proxy_host}:{target.port}/"
    with open(script, "w") as f:
        f.write("\n".join(lines) + "\n" + (DISTINCT_LUA if distinct else ""))
    argv += ["-s", script, url]
    return subprocess.run(argv, capture_output=True, text=True).stdout


def latency(out, pct):
    m = re.search(pct + r"%\s+([\d.]+)(us|ms|s|m)\b", out)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def parse_wrk(out):
    """Answers (requests per second, p99 in ms, MB/s, errors, requests, timeouts)."""
    # A run that failed (the server went away, wrk could not connect) prints
    # no rate: it counts as an error, not the end of the whole bench.
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        return float("nan"), float("nan"), float("nan"), 1, 0, 0
    rps = float(m.group(1))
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


def round_order(targets, r):
    """Round r's order: rotated by one place each round, so that every
    target, direct included, comes first in turn."""
    k = r % len(targets)
    return targets[k:] + targets[:k]


def warm_up(work, targets, url, seconds=2, clients=50, load="load", distinct=False):
    """A short run on each target before the rounds: a server's first
    seconds (pages faulted in, buffers grown) say nothing of its pace."""
    for t in targets:
        wrk_output(work, t, url(t) if callable(url) else url, clients, seconds, distinct=distinct, load=load)


def loop_section(work, args, base, origin, direct, marrowfen, peers, binary, baseline=None):
    """The loop's mechanism: one client in sequence, idle connections beside
    the load, CPU per request, memory per connection, a 4000-client crowd."""
    targets = [t for t in [direct, marrowfen, baseline] + peers if t]
    url = f"{base}/nc/100b"
    res = {}

    def add(key, name, value):
        res.setdefault((key, name), []).append(value)

    warm_up(work, targets, url, distinct=True)
    for r in range(args.rounds):
        for t in round_order(targets, r):
            out = wrk_output(work, t, url, 1, args.seconds, distinct=True)
            rps, _, _, err, _, _ = parse_wrk(out)
            if err:
                print(f"  round {r}: {t.name} one client: {err} errors", file=sys.stderr)
                rps = float("nan")
            add("one client req/s", t.name, rps)
            add("one client p50 ms", t.name, latency(out, "50") if rps == rps else float("nan"))

            before = cpu_ticks(t.server.pid)
            out = wrk_output(work, t, url, 50, args.seconds, distinct=True)
            rps, p99, _, err, requests, _ = parse_wrk(out)
            used = cpu_ticks(t.server.pid) - before
            cpu = used * 1e6 / os.sysconf("SC_CLK_TCK") / requests if requests else float("nan")
            if err or not requests:
                print(f"  round {r}: {t.name} 50 clients: {err} errors", file=sys.stderr)
                rps = cpu = float("nan")
            add("100b 50 clients req/s", t.name, rps)
            add("CPU us per request", t.name, cpu)

            # The idle counts in the other order every other round: the
            # first run after a quiet spell is not favoured.
            for idle in (1000, 5000) if r % 2 == 0 else (5000, 1000):
                socks = open_idle(t, idle)
                try:
                    out = wrk_output(work, t, url, 50, args.seconds, distinct=True)
                finally:
                    for s in socks:
                        s.close()
                irps, _, _, err, _, _ = parse_wrk(out)
                if err:
                    print(f"  round {r}: {t.name} {idle} idle: {err} errors", file=sys.stderr)
                    irps = float("nan")
                add(f"100b with {idle} idle req/s", t.name, irps)
                add(f"{idle} idle / own rate with none", t.name, irps / rps if rps == rps else float("nan"))
                time.sleep(0.5)

            out = wrk_output(work, t, url, 4000, args.seconds, timeout="5s", distinct=True)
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
            srv = t.fresh()
            try:
                add("memory kB per connection", t.name, memory_per_connection(Target(t.name, srv, True), origin.port))
            finally:
                srv.stop()

    figures = ["one client req/s", "one client p50 ms", "100b 50 clients req/s", "100b with 1000 idle req/s",
               "1000 idle / own rate with none", "100b with 5000 idle req/s", "5000 idle / own rate with none",
               "CPU us per request", "memory kB per connection", "4000 clients req/s", "4000 clients p99 ms",
               "4000 clients time-outs"]
    lower_better = {"one client p50 ms": False, "CPU us per request": False, "4000 clients p99 ms": False,
                    "memory kB per connection": False}
    no_ratio = {"1000 idle / own rate with none", "5000 idle / own rate with none", "memory kB per connection",
                "4000 clients time-outs"}
    print_table("Event loop (100 B, no caching)", figures, targets, res, lower_better, no_ratio)
    if baseline:
        print_baseline_ratios(figures, res, lower_better)


class Target:
    def __init__(self, name, server, proxy, fresh=None):
        self.name, self.server, self.proxy = name, server, proxy
        self.host, self.port = server.host, server.port
        # Starts another process configured like this one.
        self.fresh = fresh


def median(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def round_ratios(values, direct, higher_is_better=True):
    """The ratio to direct inside each round (rounds with a figure left out
    are skipped): the two runs compared lie seconds apart."""
    return [(v / d if higher_is_better else d / v) for v, d in zip(values, direct) if v == v and d == d and v and d]


def print_table(title, figures, targets, results, higher_is_better, no_ratio=()):
    """Medians, and in brackets the median of the per-round ratios to direct
    (above 1: better than direct)."""
    print(f"\n## {title}; median, (median of per-round ratios to direct)")
    names = [t.name for t in targets]
    print("| figure | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for fig in figures:
        cells = []
        direct = results.get((fig, "direct"), [])
        for t in targets:
            vals = results.get((fig, t.name), [])
            v = median(vals)
            cell = (f"{v:.1f}" if abs(v) >= 10 else f"{v:.3g}") if v == v else "n/a"
            ratios = round_ratios(vals, direct, higher_is_better.get(fig, True))
            if t.name != "direct" and fig not in no_ratio and ratios:
                cell += f" ({median(ratios):.2f})"
            cells.append(cell)
        print(f"| {fig} | " + " | ".join(cells) + " |")


def print_baseline_ratios(figures, results, higher_is_better):
    """The steadier figure on a shared machine: the ratio of marrowfen to
    marrowfen-before taken inside each round, then its median and spread."""
    print("\n## marrowfen against marrowfen-before, median of per-round ratios (above 1: better)")
    print("| figure | ratio | lowest | highest |")
    print("|---|---|---|---|")
    for fig in figures:
        ratios = round_ratios(results.get((fig, "marrowfen"), []), results.get((fig, "marrowfen-before"), []),
                              higher_is_better.get(fig, True))
        if ratios:
            print(f"| {fig} | {median(ratios):.2f} | {min(ratios):.2f} | {max(ratios):.2f} |")
        else:
            print(f"| {fig} | n/a | | |")


def check_shares(results, figure, targets, relayed):
    """A relayed row must reach the origin once per request, a hit row never:
    a stored copy would be revalidated, not relayed."""
    for t in targets:
        if t.name == "direct":
            continue
        share = median(results.get((figure, t.name), []))
        if share == share and (share < 0.99 if relayed else share > 0.01):
            print(f"  WARNING: {t.name}: {figure} = {share:.3f}, rows of it are not what they say", file=sys.stderr)


def cores4_section(work, args, binary):
    """Four cores for the server, 200 keep-alive clients: nginx with four
    workers serving the files, marrowfen with four workers and as one
    process, Traffic Server with four threads, Squid with four workers, all
    caching."""
    servers = []
    results = {}
    try:
        origin = start_origin(work, "nginx-origin4", workers=2, pin="origin4")
        servers.append(origin)
        direct_srv = start_origin(work, "nginx-direct4", workers=4, pin="server4")
        servers.append(direct_srv)
        targets = [Target("direct", direct_srv, False)]
        starts = [("marrowfen-4", lambda: start_marrowfen(work, binary, "marrowfen-4workers", pin="server4", workers=4)),
                  ("marrowfen", lambda: start_marrowfen(work, binary, "marrowfen-4cores", pin="server4"))]
        if args.baseline:
            starts.append(("marrowfen-before",
                           lambda: start_marrowfen(work, args.baseline, "marrowfen-before-4cores", pin="server4")))
        if not args.only_marrowfen:
            starts += [("trafficserver-4", lambda: start_ats(work, threads=4, pin="server4")),
                       ("squid-cache-4", lambda: start_squid(work, caching=True, workers=4, pin="server4"))]
        for name, start in starts:
            srv = start()
            servers.append(srv)
            targets.append(Target(name, srv, True))

        def url(t, path):
            srv = t.server if not t.proxy else origin
            return f"http://{srv.host}:{srv.port}{path}"

        for t in targets[1:]:
            for _ in range(3):
                subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://{PROXY_HOST}:{t.port}",
                                url(t, "/c/100b")])
        warm_up(work, targets, lambda t: url(t, "/c/100b"), clients=200, load="load4")
        rows = (("100b hit", "/c/100b", False), ("100b relayed", "/nc/100b", True))
        for r in range(args.rounds):
            for label, path, distinct in rows:
                for t in round_order(targets, r):
                    before = origin_requests(origin)
                    out = wrk_output(work, t, url(t, path), 200, args.seconds, distinct=distinct, load="load4")
                    rps, p99, _, err, requests, _ = parse_wrk(out)
                    share = origin_share(origin, before, requests)
                    if err or not requests:
                        print(f"  round {r}: {t.name} {label}: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                        rps = p99 = share = float("nan")
                    results.setdefault((f"{label} req/s", t.name), []).append(rps)
                    results.setdefault((f"{label} p99 ms", t.name), []).append(p99)
                    if t.proxy:
                        results.setdefault((f"{label} origin requests per request", t.name), []).append(share)
        figures = ["100b hit req/s", "100b hit p99 ms", "100b hit origin requests per request", "100b relayed req/s",
                   "100b relayed p99 ms", "100b relayed origin requests per request"]
        lower_better = {"100b hit p99 ms": False, "100b relayed p99 ms": False}
        no_ratio = {"100b hit origin requests per request", "100b relayed origin requests per request"}
        print_table("Four cores, 200 keep-alive clients (direct: nginx with 4 workers)", figures, targets, results,
                    lower_better, no_ratio)
        check_shares(results, "100b hit origin requests per request", targets, False)
        check_shares(results, "100b relayed origin requests per request", targets, True)
        if args.baseline:
            print_baseline_ratios(figures, results, lower_better)
    finally:
        for s in reversed(servers):
            s.stop()
    return results


def ipv6_section(work, args, origin, direct, marrowfen):
    """The 100 B relayed and hit rows twice: over IPv4 as everywhere else, and
    with the client, the proxy and the origin all on ::1."""
    families = (("IPv4", f"http://{ORIGIN_HOST}:{origin.port}", PROXY_HOST),
                ("IPv6", f"http://[::1]:{origin.port}", "[::1]"))
    rows = (("100b relayed", "/nc/100b", True), ("100b hit", "/c/100b", False))
    for _, base, proxy_host in families:
        for _ in range(3):
            subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://{proxy_host}:{marrowfen.port}",
                            f"{base}/c/100b"])
    targets = [direct, marrowfen]
    results = {}
    for r in range(args.rounds):
        for family, base, proxy_host in families:
            for label, path, distinct in rows:
                for t in round_order(targets, r):
                    out = wrk_output(work, t, f"{base}{path}", 50, args.seconds, distinct=distinct,
                                     proxy_host=proxy_host)
                    rps, p99, _, err, _, _ = parse_wrk(out)
                    if err:
                        print(f"  round {r}: {t.name} {label} {family}: {err} errors: {wrk_errors(out)}",
                              file=sys.stderr)
                        rps = p99 = float("nan")
                    results.setdefault((f"{label} {family} req/s", t.name), []).append(rps)
                    results.setdefault((f"{label} {family} p99 ms", t.name), []).append(p99)
    figures = [f"{label} {family} {what}" for label, _, _ in rows for family, _, _ in families
               for what in ("req/s", "p99 ms")]
    print_table("IPv4 and IPv6 (IPv6: client, proxy and origin on ::1; 50 keep-alive clients)", figures, targets,
                results, {f: False for f in figures if f.endswith("p99 ms")})


def ratio_cell(results, figure, name, higher_is_better=True):
    ratios = round_ratios(results.get((figure, name), []), results.get((figure, "direct"), []), higher_is_better)
    return f"{median(ratios):.2f}" if ratios else "-"


def print_summary(relay, cache, cores4, columns):
    """The figures of the sections in one table: shares of direct."""
    if not (relay or cache or cores4):
        return
    print("\n## Summary: share of direct (median of per-round ratios); CPU in µs per request")
    print("| | direct | " + " | ".join(label for label, _, _ in columns) + " |")
    print("|---" * (len(columns) + 2) + "|")
    rows = []
    if relay:
        rows += [("100 B relayed", relay, "100b req/s", 1), ("10 KB relayed", relay, "10k req/s", 1)]
    if cache:
        rows += [("100 B hit", cache, "100b hit req/s", 2), ("10 KB hit", cache, "10k hit req/s", 2)]
    for label, res, fig, which in rows:
        direct = median(res.get((fig, "direct"), []))
        cells = [ratio_cell(res, fig, names[which - 1]) if names[which - 1] else "-" for _, *names in columns]
        print(f"| {label} | {direct / 1000:.1f}k req/s | " + " | ".join(cells) + " |")
    if relay:
        fig = "100b CPU us per request"
        cells = []
        for _, name, _ in columns:
            v = median(relay.get((fig, name), [])) if name else float("nan")
            cells.append(f"{v:.1f}" if v == v else "-")
        print(f"| CPU per 100 B relayed | {median(relay.get((fig, 'direct'), [])):.1f} | " + " | ".join(cells) + " |")
    if cores4:
        four = {"marrowfen": "marrowfen-4", "marrowfen-before": "marrowfen-before", "trafficserver": "trafficserver-4",
                "squid": "squid-cache-4"}
        cells = []
        for _, name, _ in columns:
            n = four.get(name)
            cells.append(f"{ratio_cell(cores4, '100b hit req/s', n)} / {ratio_cell(cores4, '100b relayed req/s', n)}"
                         if n else "-")
        print("| 4 cores, 200 clients: 100 B hits / relayed (marrowfen: 4 workers) | 1.0 | " + " | ".join(cells) + " |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=10)
    sections = ["relay", "memory", "cache", "cores4", "loop", "rules", "ipv6"]
    ap.add_argument("--skip", default="", help="comma-separated sections to skip: " + ",".join(sections))
    ap.add_argument("--only", default="", help="comma-separated sections to run (all when empty)")
    ap.add_argument("--pin", type=int, default=None,
                    help="first of four cores: server, origin, and two for the load generator (ten for cores4)")
    ap.add_argument("--no-tinyproxy", action="store_true")
    ap.add_argument("--baseline", help="a second marrowfen binary (an earlier build) measured beside the first")
    ap.add_argument("--only-marrowfen", action="store_true", help="leave the other proxies out")
    args = ap.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    only = set(filter(None, args.only.split(",")))
    if only:
        skip = set(sections) - only
    prepare(args.pin)

    work = tempfile.mkdtemp(prefix="marrowfen-bench-")
    os.chmod(work, 0o755)
    servers = []
    relay_res = cache_res = cores4_res = None
    try:
        origin = start_origin(work)
        servers.append(origin)
        base = f"http://{ORIGIN_HOST}:{origin.port}"
        direct = Target("direct", origin, False)

        def started(name, start, proxy=True):
            srv = start()
            servers.append(srv)
            return Target(name, srv, proxy, fresh=start)

        marrowfen = started("marrowfen", lambda: start_marrowfen(work, args.binary, "marrowfen"))
        relay_targets = [direct, marrowfen]
        peers = []
        tinyproxy = None
        before = None
        if args.baseline:
            before = started("marrowfen-before", lambda: start_marrowfen(work, args.baseline, "marrowfen-before"))
            relay_targets.append(before)
        ats = None
        if not args.only_marrowfen:
            # Traffic Server has one cache for both: the relayed rows ask for
            # what it may not store.
            ats = started("trafficserver", lambda: start_ats(work, threads=1))
            squid = started("squid", lambda: start_squid(work, caching=False, fresh=True))
            peers = [ats, squid]
            relay_targets += peers
            if not args.no_tinyproxy and not skip >= {"relay", "memory"}:
                tinyproxy = started("tinyproxy", lambda: start_tinyproxy(work))
                relay_targets.append(tinyproxy)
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
                    asked = origin_requests(origin)
                    out = wrk_output(work, t, f"{base}/nc/{size}", 50, args.seconds, distinct=True)
                    ticks = cpu_ticks(t.server.pid) - ticks
                    rps, p99, _, err, requests, _ = parse_wrk(out)
                    share = origin_share(origin, asked, requests)
                    # The steadiest figure on a busy machine.
                    cpu = ticks * 1e6 / os.sysconf("SC_CLK_TCK") / requests if requests else float("nan")
                    if err or not requests:
                        # Left out, but kept in line with the other targets' rounds.
                        print(f"  round {r}: {t.name} {size}: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                        rps = p99 = cpu = share = float("nan")
                    add(f"{size} req/s", t, rps)
                    add(f"{size} p99 ms", t, p99)
                    add(f"{size} CPU us per request", t, cpu)
                    add(f"{size} origin requests per request", t, share)
                return step

            def large(r, t):
                out = wrk_output(work, t, f"{base}/nc/1m", 10, args.seconds, distinct=True)
                _, _, mbs, err, _, _ = parse_wrk(out)
                if err:
                    print(f"  round {r}: {t.name} 1m: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                    mbs = float("nan")
                add("1m MB/s", t, mbs)
                add("100m download s", t, run_curl(t, f"{base}/nc/100m"))

            warm_up(work, relay_targets, f"{base}/nc/100b", distinct=True)
            for r in range(args.rounds):
                # Each figure is taken from every target in turn, so that the
                # runs compared in a round lie seconds apart.
                order = round_order(relay_targets, r)
                for step in (curl_many, small("100b"), small("10k"), large):
                    for t in order:
                        step(r, t)
            figures = ["100b req/s", "100b p99 ms", "100b CPU us per request", "100b origin requests per request",
                       "10k req/s", "10k p99 ms", "10k CPU us per request", "10k origin requests per request",
                       "1m MB/s", "100m download s", "curl 100 URLs ms", "curl 100 URLs connects"]
            lower_better = {"100b p99 ms": False, "10k p99 ms": False, "100m download s": False,
                            "100b CPU us per request": False, "10k CPU us per request": False,
                            "curl 100 URLs ms": False, "curl 100 URLs connects": False}
            no_ratio = {"100b origin requests per request", "10k origin requests per request"}
            print_table("Relay (no caching)", figures, relay_targets, results, lower_better, no_ratio)
            for fig in no_ratio:
                check_shares(results, fig, relay_targets, True)
            if args.baseline:
                print_baseline_ratios(figures, results, lower_better)
            relay_res = results

        if "memory" not in skip:
            print("\n## Memory (MB)")
            print("| target | +RSS with 1000 idle clients | peak RSS, slow 100 MB reader |")
            print("|---|---|---|")
            for t in relay_targets:
                extra = idle_memory(t)
                peak = slow_reader_peak(t, origin.port)
                print(f"| {t.name} | {extra:.1f} | {peak:.1f} |")

        if "cache" not in skip:
            # The hit rows of marrowfen come from its memory cache (up to
            # 256 kB bodies; 1 MB from the file); "marrowfen-disk" reads the
            # files for every size.
            disk = started("marrowfen-disk", lambda: start_marrowfen(work, args.binary, "marrowfen-disk",
                                                                     settings=(("memoryCacheMegs", "0"),)))
            cache_targets = [direct, marrowfen, disk] + ([before] if before else [])
            if not args.only_marrowfen:
                cache_targets.append(ats)
                cache_targets.append(started("squid-cache", lambda: start_squid(work, caching=True)))
            for t in cache_targets[1:]:
                for size in ("100b", "10k", "1m"):
                    for _ in range(3):
                        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"http://{PROXY_HOST}:{t.port}",
                                        f"{base}/c/{size}"])
            warm_up(work, cache_targets, f"{base}/c/100b")
            results = {}
            for r in range(args.rounds):
                order = round_order(cache_targets, r)
                for size, clients in (("100b", 50), ("10k", 50), ("1m", 10)):
                    for t in order:
                        asked = origin_requests(origin)
                        out = wrk_output(work, t, f"{base}/c/{size}", clients, args.seconds)
                        rps, p99, mbs, err, requests, _ = parse_wrk(out)
                        share = origin_share(origin, asked, requests)
                        if err:
                            print(f"  round {r}: {t.name} {size} hit: {err} errors: {wrk_errors(out)}",
                                  file=sys.stderr)
                            rps = p99 = mbs = share = float("nan")
                        if size == "1m":
                            results.setdefault(("1m hit MB/s", t.name), []).append(mbs)
                        else:
                            results.setdefault((f"{size} hit req/s", t.name), []).append(rps)
                            results.setdefault((f"{size} hit p99 ms", t.name), []).append(p99)
                        if t.proxy:
                            results.setdefault((f"{size} hit origin requests per request", t.name), []).append(share)
            figures = ["100b hit req/s", "100b hit p99 ms", "10k hit req/s", "10k hit p99 ms", "1m hit MB/s",
                       "100b hit origin requests per request", "10k hit origin requests per request",
                       "1m hit origin requests per request"]
            lower_better = {"100b hit p99 ms": False, "10k hit p99 ms": False}
            no_ratio = {f for f in figures if "origin" in f}
            print_table("Cache hits", figures, cache_targets, results, lower_better, no_ratio)
            for fig in no_ratio:
                check_shares(results, fig, cache_targets, False)
            if before:
                print_baseline_ratios(figures, results, lower_better)
            cache_res = results

        if "cores4" not in skip:
            cores4_res = cores4_section(work, args, args.binary)

        if "loop" not in skip:
            loop_section(work, args, base, origin, direct, marrowfen, peers, args.binary, before)

        if "rules" not in skip:
            ruled = started("marrowfen-10000-rules",
                            lambda: start_marrowfen(work, args.binary, "marrowfen-10000-rules", rules=10000))
            rule_targets = [direct, marrowfen, ruled]
            results = {}
            for r in range(args.rounds):
                for t in round_order(rule_targets, r):
                    out = wrk_output(work, t, f"{base}/nc/100b", 50, args.seconds, distinct=True)
                    rps, p99, _, err, _, _ = parse_wrk(out)
                    if err:
                        print(f"  round {r}: {t.name} rules: {err} errors: {wrk_errors(out)}", file=sys.stderr)
                        rps = p99 = float("nan")
                    results.setdefault(("100b req/s", t.name), []).append(rps)
                    results.setdefault(("100b p99 ms", t.name), []).append(p99)
            print_table("Access rules", ["100b req/s", "100b p99 ms"], rule_targets, results,
                        {"100b p99 ms": False})

        if "ipv6" not in skip:
            if has_ipv6():
                ipv6_section(work, args, origin, direct, marrowfen)
            else:
                print("# no ::1 on this machine: the IPv6 rows are left out", file=sys.stderr)

        columns = [("marrowfen", "marrowfen", "marrowfen")]
        if before:
            columns.append(("marrowfen-before", "marrowfen-before", "marrowfen-before"))
        if not args.only_marrowfen:
            columns += [("Traffic Server, 1 thread", "trafficserver", "trafficserver"), ("Squid", "squid", "squid-cache")]
            if tinyproxy:
                columns.append(("Tinyproxy", "tinyproxy", None))
        print_summary(relay_res, cache_res, cores4_res, columns)
    finally:
        for s in reversed(servers):
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

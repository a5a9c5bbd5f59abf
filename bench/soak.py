#!/usr/bin/env python3
"""Soak: a million requests over 1,000 keep-alive clients through the built
binary, with a mix of body sizes, cache hits, misses and refusals. Resident
memory and open descriptors of the server are sampled throughout; the run
fails on any error, on memory that keeps growing, or on descriptors that are
not back at their start value once the clients have gone.

    bench/soak.py --binary build/marrowfen [--requests 1000000] [--clients 1000]

Loopback only; nginx serves the bodies. Stops by itself: wrk runs in chunks
of --chunk seconds until the requests are done, at most --max-chunks times.
Pins (--pin FIRST, default 10): proxy on FIRST, nginx and this script on
FIRST+1, wrk on FIRST+2 and FIRST+3.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

# Path, weight, expected status. Cached paths are hits after their first
# request; "nc" paths are never stored; the refused host meets a Block rule.
MIX = [
    ("/c/100b", 35, 200),
    ("/c/10k", 20, 200),
    ("/nc/100b", 20, 200),
    ("/nc/10k", 13, 200),
    ("/nc/1m", 2, 200),
    ("refused", 10, 403),
]

LUA = """
local paths = {%(paths)s}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; refused = 0; bad = 0; n = 0 end
function request()
  n = n + 1
  local p = paths[(n * 7919) %% #paths + 1]
  return wrk.format("GET", p, {["Host"] = "origin", ["Proxy-Connection"] = "keep-alive"})
end
function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 403 then refused = refused + 1 else bad = bad + 1 end
end
function done(summary, latency, requests)
  local o, r, b = 0, 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); r = r + t:get("refused"); b = b + t:get("bad") end
  io.write(string.format("STATUS ok=%%d refused=%%d bad=%%d\\n", o, r, b))
end
"""


def start_proxy(work, binary):
    prog = os.path.join(work, "soak")
    cache = os.path.join(prog, "cache")
    os.makedirs(cache)
    os.symlink(os.path.abspath(binary), os.path.join(prog, "marrowfen"))
    port = bench.free_port()
    with open(os.path.join(cache, "config.php"), "w") as f:
        f.write(f"""<?php
$config = array(
  "port" => "{port}",
  "maxCacheMegs" => "200",
  "access" => array(
    array(array("Host", "is", "refused.invalid"), "Block", "Not here"),
  ),
);
?>
""")
    open(os.path.join(cache, "startWanted.txt"), "w").close()
    return bench.Process("soak", [os.path.join(prog, "marrowfen"), str(port)], prog, bench.PROXY_HOST, port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--requests", type=int, default=1000000)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--chunk", type=int, default=15, help="seconds per wrk run")
    ap.add_argument("--max-chunks", type=int, default=20)
    ap.add_argument("--pin", type=int, default=10, help="first of four cores to use")
    args = ap.parse_args()
    bench.prepare(args.pin, pin_script=True)

    work = tempfile.mkdtemp(prefix="marrowfen-soak-")
    os.chmod(work, 0o755)
    origin = proxy = None
    failed = []
    try:
        origin = bench.start_origin(work)
        proxy = start_proxy(work, args.binary)
        base = f"http://{bench.ORIGIN_HOST}:{origin.port}"
        paths = []
        for path, weight, _ in MIX:
            url = "http://refused.invalid/x" if path == "refused" else base + path
            paths += [f'"{url}"'] * weight
        script = os.path.join(work, "soak.lua")
        with open(script, "w") as f:
            f.write(LUA % {"paths": ", ".join(paths)})

        time.sleep(1.0)
        start_fds, start_rss = bench.descriptors(proxy.pid), bench.rss_kb(proxy.pid)
        samples = []  # (seconds since start, rss kB, descriptors)
        t0 = time.time()
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append((time.time() - t0, bench.rss_kb(proxy.pid), bench.descriptors(proxy.pid)))
                stop.wait(1.0)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        total = ok = refused = bad = 0
        socket_errors = [0, 0, 0, 0]  # connect, read, write, timeout
        chunks = 0
        while total < args.requests and chunks < args.max_chunks:
            chunks += 1
            argv = bench.PIN["load"] + ["wrk", "-t", "4", "-c", str(args.clients), "-d", f"{args.chunk}s",
                    "--timeout", "10s", "-s", script, f"http://{bench.PROXY_HOST}:{proxy.port}/"]
            out = subprocess.run(argv, capture_output=True, text=True).stdout
            m = re.search(r"(\d+) requests in", out)
            done = int(m.group(1)) if m else 0
            m = re.search(r"STATUS ok=(\d+) refused=(\d+) bad=(\d+)", out)
            if m:
                ok += int(m.group(1))
                refused += int(m.group(2))
                bad += int(m.group(3))
            m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
            errs = [int(x) for x in m.groups()] if m else [0, 0, 0, 0]
            for i in range(4):
                socket_errors[i] += errs[i]
            total += done
            rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
            print(f"chunk {chunks}: {done} requests, {rps.group(1) if rps else '?'} req/s, socket errors {errs}, "
                  f"rss {bench.rss_kb(proxy.pid) / 1024:.1f} MB, fds {bench.descriptors(proxy.pid)}", flush=True)
        # The clients are gone; the server closes its side and goes idle.
        time.sleep(12)
        stop.set()
        sampler.join()
        end_fds, end_rss = bench.descriptors(proxy.pid), bench.rss_kb(proxy.pid)

        loaded = [s for s in samples if s[0] > 5]
        third = max(1, len(loaded) // 3)
        early = max(s[1] for s in loaded[:third]) if loaded else 0
        late = max(s[1] for s in loaded[-third:]) if loaded else 0
        print(f"\n# soak: {args.clients} keep-alive clients, {chunks} wrk runs of {args.chunk} s")
        # A refusal page ends its connection, which wrk counts as a read error.
        c_err, r_err, w_err, t_err = socket_errors
        errors = bad + c_err + w_err + t_err + max(0, r_err - refused)
        print(f"requests: {total} (200: {ok}, 403 refused: {refused}, other statuses: {bad})")
        print(f"socket errors: connect {c_err}, read {r_err} (closes after the {refused} refusals), "
              f"write {w_err}, timeout {t_err}; errors: {errors}")
        print(f"resident memory MB: start {start_rss / 1024:.1f}, peak in first third {early / 1024:.1f}, "
              f"peak in last third {late / 1024:.1f}, max {max(s[1] for s in samples) / 1024:.1f}, "
              f"12 s after {end_rss / 1024:.1f}")
        print(f"descriptors: start {start_fds}, max {max(s[2] for s in samples)}, 12 s after {end_fds}")
        if total < args.requests:
            failed.append(f"only {total} requests in {chunks} runs")
        if errors:
            failed.append("errors")
        if late > early * 1.10 + 4096:
            failed.append("memory grew")
        if end_fds != start_fds:
            failed.append("descriptors not back at their start value")
        if proxy.proc.poll() is not None:
            failed.append("server ended")
        print("result: " + ("FAILED: " + ", ".join(failed) if failed else "ok"))
    finally:
        if proxy:
            proxy.stop()
        if origin:
            origin.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

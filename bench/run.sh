#!/usr/bin/env bash
# Compares marrowfen with the origin served directly and with other
# forward proxies (Traffic Server, Squid, Tinyproxy), on loopback only.
# Installs what it needs (make bench-deps), builds the release binary, then
# prints a table per section and a summary: medians, and the median of the
# ratios to direct taken inside each round.
#
#   bench/run.sh [--rounds N] [--seconds S] [--only SECTION[,SECTION]] [--pin FIRST_CORE]
#                [--only-marrowfen] [--baseline BINARY | --baseline-rev REVISION]
#
# Defaults: 5 rounds of 10 s, the targets in a rotated order each round.
# Sections: relay, memory, cache, cores4 (four cores for the server, 200
# clients: hits and relayed, nginx with four workers as direct), loop (one
# client in sequence, idle connections held open beside the load, CPU per
# request, memory per connection, 4,000 concurrent clients), rules.
# --pin N puts the server on core N, the origin on N+1, the load on N+2 and
# N+3; cores4 uses N..N+9. The whole table, away from cores 0-3:
#   bench/run.sh --pin 4
#
# --baseline measures an earlier marrowfen binary beside this one, in the
# same rounds, and prints the median of the per-round ratios between the
# two; --baseline-rev first builds that binary from a git revision, with the
# same build type, in a temporary worktree that is removed afterwards.
# Before and after the framing work, for example:
#   bench/run.sh --baseline-rev 69994f9 --only relay,cache --only-marrowfen --rounds 5 --pin 2
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
baseline_rev=""
while [ $# -gt 0 ]; do
    case "$1" in
        --baseline-rev) baseline_rev="$2"; shift 2 ;;
        --baseline-rev=*) baseline_rev="${1#*=}"; shift ;;
        *) args+=("$1"); shift ;;
    esac
done

make bench-deps >/dev/null
# The packaged services must not hold ports or run in the background.
for svc in nginx squid tinyproxy trafficserver; do
    (systemctl stop "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
done

make build >/dev/null

if [ -n "$baseline_rev" ]; then
    rev=$(git rev-parse --verify "$baseline_rev^{commit}")
    scratch=$(mktemp -d /tmp/marrowfen-baseline-XXXXXX)
    cleanup() {
        git worktree remove --force "$scratch/src" >/dev/null 2>&1 || true
        rm -rf "$scratch"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    git worktree add --detach "$scratch/src" "$rev" >/dev/null
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/CMakeCache.txt)
    cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$scratch/build" --target marrowfen -j "${JOBS:-$(nproc)}" >/dev/null
    args+=(--baseline "$scratch/build/marrowfen")
    # Not exec: the trap removes the worktree once the bench has ended.
    python3 bench/bench.py --binary build/marrowfen "${args[@]}"
    exit
fi
exec python3 bench/bench.py --binary build/marrowfen "${args[@]}"

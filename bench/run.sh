#!/usr/bin/env bash
# Compares marrowfen with the origin served directly and with two other
# forward proxies, on loopback only. Installs what it needs, builds the
# release binary, then prints one table of medians.
#
#   bench/run.sh [--rounds N] [--seconds S] [--only SECTION[,SECTION]] [--pin FIRST_CORE]
#
# Sections: relay, memory, cache, loop (one client in sequence, idle
# connections held open beside the load, CPU per request, memory per
# connection, 4,000 concurrent clients), rules.
set -euo pipefail
cd "$(dirname "$0")/.."

packages="nginx wrk squid tinyproxy curl python3"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    sudo_cmd=""
    [ "$(id -u)" = 0 ] || sudo_cmd=sudo
    $sudo_cmd apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q $missing
fi
# The packaged services must not hold ports or run in the background.
for svc in nginx squid tinyproxy; do
    (systemctl stop "$svc" || service "$svc" stop) >/dev/null 2>&1 || true
done

make build >/dev/null
exec python3 bench/bench.py --binary build/marrowfen "$@"

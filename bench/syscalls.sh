#!/usr/bin/env bash
# System calls per request (strace -c -f over a fixed number of requests) for
# marrowfen and for nginx serving the same files:
#   bench/syscalls.sh [--requests N] [--clients C] [--pin FIRST_CORE] [--baseline BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
make bench-deps >/dev/null
make build >/dev/null
exec python3 bench/syscalls.py --binary build/marrowfen "$@"

#!/bin/sh
# A throwaway PostgreSQL cluster for the home base's tests and bench.
#
#   postgres-cluster.sh start DIR PID   DIR: an empty directory; PID: the
#                                       caller, whose end also ends the cluster
#   postgres-cluster.sh stop DIR        stops the cluster and removes DIR
#
# The server listens only on a Unix socket in DIR (host=DIR in a DSN) and
# takes the user "homebase" with the password in DIR/password. Set
# POSTGRES_FSYNC=on for figures that count the disk's flushes.
set -eu

command=$1
dir=$2
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
# The server refuses to run as root: as root (CI), run it as the package's
# own user.
if [ "$(id -u)" = 0 ]; then
    as="runuser -u postgres --"
else
    as=""
fi

case "$command" in
start)
    watched=$3
    [ -z "$as" ] || chown postgres: "$dir"
    $as sh -c 'umask 077; head -c 18 /dev/urandom | base64 | tr -d "/+=" > "$1/password"' sh "$dir"
    $as "$bin/initdb" -D "$dir/data" -U homebase --pwfile="$dir/password" -A scram-sha-256 -E UTF8 \
        --locale=C --no-sync > "$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    $as "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses='' -c fsync=${POSTGRES_FSYNC:-off} -c max_connections=200" \
        start > /dev/null || { cat "$dir/server.log" >&2; exit 1; }
    # A caller that dies without stopping the cluster still ends it.
    setsid sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$0" stop "$2"' \
        "$0" "$watched" "$dir" < /dev/null > /dev/null 2>&1 &
    echo $! > "$dir/watchdog.pid"
    ;;
stop)
    if [ -f "$dir/watchdog.pid" ]; then
        watchdog=$(cat "$dir/watchdog.pid")
        [ "$watchdog" = "$$" ] || kill "$watchdog" 2>/dev/null || true
    fi
    if [ -d "$dir/data" ]; then
        $as "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop > /dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start DIR PID | stop DIR" >&2
    exit 2
    ;;
esac

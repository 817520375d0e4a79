#!/usr/bin/env bash
# A private PostgreSQL server for the tests: a cluster made with initdb in DIR,
# reached only through a Unix socket in DIR (no TCP port), owned by an
# unprivileged user (the server refuses to run as root; as root the tests use
# "nobody").
#
# Usage: scripts/pg_server.sh start DIR   prints the libpq connection string
#        scripts/pg_server.sh stop DIR    stops it (fast shutdown) and removes DIR
# PG_FSYNC=on starts it with fsync on (the benchmarks' second server); the
# default is off.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: scripts/pg_server.sh start|stop DIR" >&2; exit 2; }
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || { echo "PostgreSQL's server programs are not installed" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

case $cmd in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    chmod 700 "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U recmgr_test --auth=trust -E UTF8 --locale=C \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Only the socket in DIR; fsync off unless asked: a test cluster needs no
    # power-loss safety.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=${PG_FSYNC:-off} \
          -c max_connections=200 -c shared_buffers=32MB" start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    echo "host=$dir dbname=postgres user=recmgr_test"
    ;;
  stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: scripts/pg_server.sh start|stop DIR" >&2
    exit 2
    ;;
esac

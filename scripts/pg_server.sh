#!/usr/bin/env bash
# A private PostgreSQL server for the tests: a cluster made with initdb in DIR,
# reached only through a Unix socket in DIR (no TCP port), owned by an
# unprivileged user (the server refuses to run as root; as root the tests use
# "nobody").
#
# Usage: scripts/pg_server.sh start DIR   prints the libpq connection string
#        scripts/pg_server.sh stop DIR    stops it (fast shutdown) and removes DIR
# When the server's user cannot reach DIR (as root, below a TMPDIR of mode
# 0700), or DIR is too long a path for the server's socket or holds bytes a
# connection string would have to quote, the cluster is made in a directory of
# its own under /tmp instead, named in DIR/cluster and removed by stop.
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

# The directory that holds the cluster and its socket: DIR, or the one that
# DIR/cluster names.
cluster_of() {
  if [ -f "$1/cluster" ]; then cat "$1/cluster"; else echo "$1"; fi
}

# TRUE when the cluster and its socket can live in $1: the server's user
# reaches it, its socket's path (DIR/.s.PGSQL.5432) fits a socket address,
# and the path needs no quotes in a connection string.
usable_here() {
  [ $((${#1} + 16)) -lt 108 ] || return 1
  case $1 in *[!A-Za-z0-9/._-]*) return 1 ;; esac
  as_owner test -w "$1" -a -x "$1"
}

case $cmd in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$dir"
    chmod 700 "$dir"
    home=$dir
    if ! usable_here "$dir"; then
      home=$(mktemp -d /tmp/boxsweep-pg.XXXXXX)
      echo "$home" >"$dir/cluster"
      [ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$home"
    fi
    as_owner "$bin/initdb" -D "$home/data" -U recmgr_test --auth=trust -E UTF8 --locale=C \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Only the socket in the cluster's directory; fsync off unless asked: a
    # test cluster needs no power-loss safety.
    as_owner "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$home' -c fsync=${PG_FSYNC:-off} \
          -c max_connections=200 -c shared_buffers=32MB" start >/dev/null ||
      { cat "$home/server.log" >&2; exit 1; }
    echo "host=$home dbname=postgres user=recmgr_test"
    ;;
  stop)
    home=$(cluster_of "$dir")
    if [ -f "$home/data/postmaster.pid" ]; then
      as_owner "$bin/pg_ctl" -D "$home/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    [ "$home" = "$dir" ] || rm -rf "$home"
    rm -rf "$dir"
    ;;
  *)
    echo "usage: scripts/pg_server.sh start|stop DIR" >&2
    exit 2
    ;;
esac

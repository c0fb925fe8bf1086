#!/usr/bin/env bash
# A private PostgreSQL cluster in one folder, for the service on this machine
# (scripts/run.sh --postgres), the tests and the benchmark. It listens only on
# a Unix socket inside that folder (no TCP port), so only its owner reaches it.
# Run as root, the server runs as the `postgres` user, as PostgreSQL requires.
#
#   scripts/pg-local.sh start DIR [DBNAME]   prints the service's --db address
#   scripts/pg-local.sh stop DIR [fast|immediate]
set -euo pipefail
cmd=${1:-}; dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [...]" >&2; exit 2; }
bin=$(pg_config --bindir 2>/dev/null || true)
[ -x "$bin/initdb" ] || bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$bin/initdb" ] || { echo "pg-local: PostgreSQL server programs not found (Debian package postgresql)" >&2; exit 1; }
port=5432
as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case "$cmd" in
  start)
    db=${3:-vellora}
    if [ "$(id -u)" = 0 ]; then
      chown postgres: "$dir"
      runuser -u postgres -- test -w "$dir" \
        || { echo "pg-local: the postgres user cannot reach $dir (a parent folder is closed to it)" >&2; exit 1; }
    fi
    chmod 700 "$dir"
    if [ ! -f "$dir/data/PG_VERSION" ]; then
      as_owner "$bin/initdb" -D "$dir/data" -A trust -U postgres -E UTF8 --locale=C.UTF-8 --no-instructions >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if ! as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c unix_socket_permissions=0700 -c port=$port -c max_connections=500" \
        start >/dev/null || { tail -20 "$dir/server.log" >&2; exit 1; }
    fi
    if [ "$db" != - ] && ! psql -h "$dir" -p $port -U postgres -d postgres -Atqc "SELECT 1 FROM pg_database WHERE datname = '$db'" | grep -q 1; then
      [[ "$db" =~ ^[a-z_][a-z0-9_]*$ ]] || { echo "pg-local: bad database name" >&2; exit 2; }
      psql -h "$dir" -p $port -U postgres -d postgres -qc "CREATE DATABASE $db" >/dev/null
    fi
    echo "postgresql://postgres@/${db/#-/postgres}?host=$dir&port=$port"
    ;;
  stop)
    [ -f "$dir/data/PG_VERSION" ] || exit 0
    as_owner "$bin/pg_ctl" -D "$dir/data" -m "${3:-fast}" -w stop >/dev/null 2>&1 || true
    ;;
  *) echo "usage: $0 start|stop DIR [...]" >&2; exit 2 ;;
esac

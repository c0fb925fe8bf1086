#!/usr/bin/env bash
# Installs, builds and starts the local cloud service and the desktop app
# (under Xvfb when there is no display). The service stops when the app ends.
# The service keeps its data in SQLite; with --postgres, in a private local
# PostgreSQL cluster instead (started here, stopped with the app).
#
#   scripts/run.sh [--postgres]
set -euo pipefail
cd "$(dirname "$0")/.."
store=sqlite
case "${1:-}" in
  --postgres) store=postgres ;;
  "") ;;
  *) echo "usage: $0 [--postgres]" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh
bash scripts/build.sh
data="${XDG_DATA_HOME:-$HOME/.local/share}/vellora-service"
mkdir -p "$data"
db="$data/vellora.db"
cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c"; done' EXIT
if [ "$store" = postgres ]; then
  # PostgreSQL runs as the postgres user when started by root: its folder must be reachable by it.
  pgdir="$data/postgres"
  [ "$(id -u)" = 0 ] && pgdir=/var/lib/vellora-service/postgres && mkdir -p /var/lib/vellora-service
  db=$(bash scripts/pg-local.sh start "$pgdir")
  cleanup+=("bash scripts/pg-local.sh stop '$pgdir'")
  echo "PostgreSQL in $pgdir"
fi
if [ -x build/vellora-service ]; then
  # The service also serves the page at /app/: e-mailed sign-in and reset links open there.
  build/vellora-service --db "$db" --outbox "$data/outbox" --page "$PWD/dist/index.html" &
  svc=$!
  cleanup=("kill $svc 2>/dev/null || true; wait $svc 2>/dev/null || true" "${cleanup[@]}")
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display: the app runs on Xvfb; where ImageMagick is installed (the test
  # tools bring it), a screenshot a few seconds in shows what the window shows.
  echo "no display: running under Xvfb (Ctrl+C ends the app)"
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    build/vellora & app=$!
    if command -v import >/dev/null; then
      sleep 8
      import -window root build/vellora-window.png && echo "screenshot of the window: build/vellora-window.png"
    fi
    wait $app'
else
  build/vellora
fi

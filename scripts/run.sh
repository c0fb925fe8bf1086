#!/usr/bin/env bash
# Installs, builds and starts the local cloud service and the desktop app
# (under Xvfb when there is no display). The service stops when the app ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
data="${XDG_DATA_HOME:-$HOME/.local/share}/vellora-service"
mkdir -p "$data"
if [ -x build/vellora-service ]; then
  # The service also serves the page at /app/: e-mailed sign-in and reset links open there.
  build/vellora-service --db "$data/vellora.db" --outbox "$data/outbox" --page "$PWD/dist/index.html" &
  svc=$!
  trap 'kill $svc 2>/dev/null || true' EXIT
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  # No display: the app runs on Xvfb; a screenshot of the screen a few seconds
  # in shows what the window shows.
  echo "no display: running under Xvfb (Ctrl+C ends the app)"
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
    build/vellora & app=$!
    sleep 8
    import -window root build/vellora-window.png && echo "screenshot of the window: build/vellora-window.png"
    wait $app'
else
  build/vellora
fi

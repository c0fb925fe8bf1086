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
  build/vellora-service --db "$data/vellora.db" --outbox "$data/outbox" &
  svc=$!
  trap 'kill $svc 2>/dev/null || true' EXIT
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1600x1000x24" build/vellora
else
  build/vellora
fi

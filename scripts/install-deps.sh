#!/usr/bin/env bash
# Installs every Debian and npm package the build, the app and the tests need
# (fonts included: emoji and full-width signs appear in the interface; the web
# engine's audio goes through GStreamer, whose ALSA sink the host test plays into).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
pkgs=(build-essential cmake pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libpq-dev postgresql libsodium-dev libssl-dev
  libsimdjson-dev libxxhash-dev libboost-dev
  libgtest-dev libgmock-dev googletest
  xvfb xauth x11-utils xdotool imagemagick dbus-x11 at-spi2-core
  chromium python3 curl procps fonts-noto-color-emoji fonts-dejavu-core fonts-wqy-microhei
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa
  epubcheck default-jre-headless libreoffice-writer-nogui unzip zip poppler-utils
  weasyprint fonts-liberation2 fonts-dejavu)
# Node.js may come from elsewhere than Debian (as on our build machines): take Debian's only when absent.
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

#!/usr/bin/env bash
# Installs the Debian and npm packages that are missing.
#
#   scripts/install-deps.sh           what the app and the local service need to build and run
#   scripts/install-deps.sh --tests   that, and what the tests need on top
#
# Fonts are the app's: emoji, full-width signs and technical symbols (⏻, ⟳) appear in the
# interface, and the service's PDFs are set in them. The web engine's audio goes through GStreamer.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=0
case "${1:-}" in
  --tests) tests=1 ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
export DEBIAN_FRONTEND=noninteractive
# Build and run: compiler and CMake, GTK and the web engine, the service's libraries,
# PostgreSQL (scripts/run.sh --postgres), WeasyPrint for PDFs, Xvfb where there is no display.
app=(build-essential cmake pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libcpp-httplib-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libpq-dev postgresql libsodium-dev libssl-dev
  libsimdjson-dev libxxhash-dev libboost-dev
  xvfb xauth
  fonts-noto-color-emoji fonts-noto-core fonts-dejavu-core fonts-wqy-microhei fonts-liberation2 fonts-dejavu
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-alsa
  weasyprint python3)
# The tests on top: unit tests, the host's window driven under Xvfb, the page in Chromium,
# exported files checked by their own readers, the service's stores read directly, load.
test=(libgtest-dev libgmock-dev googletest
  x11-utils xdotool imagemagick dbus-x11 at-spi2-core
  chromium curl procps
  epubcheck default-jre-headless libreoffice-writer-nogui unzip zip poppler-utils
  stress-ng ccache)
pkgs=("${app[@]}")
[ $tests = 1 ] && pkgs+=("${test[@]}")
# Node.js may come from elsewhere than Debian (as on our build machines): take Debian's only when absent.
command -v node >/dev/null && command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The page build needs esbuild alone; the test runner, its browser driver and the contrast
# checker come with --tests.
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  if [ $tests = 1 ]; then npm ci --no-audit --no-fund; else npm ci --omit=dev --no-audit --no-fund; fi
elif [ $tests = 1 ] && { [ ! -d node_modules/@playwright/test ] || [ ! -d node_modules/axe-core ]; }; then
  npm ci --no-audit --no-fund
fi

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: host and service (CTest),
# page modules (node's test runner) and the page in Chromium (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
# The page tests take CI's patience (longer waits, one retry) wherever this runs.
export CI="${CI:-1}"
bash scripts/install-deps.sh
bash scripts/build.sh
status=0
echo "== CTest (host, service, end to end)"
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=1
echo "== page layers"
node scripts/check-layers.mjs || status=1
echo "== page modules"
node --test tests/page/unit/ || status=1
echo "== page in Chromium"
if ! npx playwright test; then
  # Pointer drags lose steps when four browsers share the machine: what failed runs once more alone.
  echo "== page tests that failed, again one at a time"
  npx playwright test --last-failed --workers=1 || status=1
fi
exit $status

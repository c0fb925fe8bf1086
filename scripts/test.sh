#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: host and service (CTest),
# page modules (node's test runner) and the page in Chromium (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
# The page tests take CI's patience (longer waits, four browsers) wherever this runs.
export CI="${CI:-1}"
bash scripts/install-deps.sh --tests
bash scripts/build.sh
status=0
echo "== CTest (host, service, end to end)"
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=1
echo "== page modules"
node --test tests/page/unit/ || status=1
echo "== page in Chromium"
# One run: a test passes the first time or the suite fails.
npx playwright test || status=1
exit $status

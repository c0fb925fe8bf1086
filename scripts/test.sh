#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the page's import layers,
# host and service (CTest), page modules (node's test runner) and the page in
# Chromium (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
# The page tests take CI's patience (longer waits, more browsers) wherever this runs.
export CI="${CI:-1}"
# Each stage's time, for the figures the README gives.
stage() { echo "== $1 (at ${SECONDS} s)"; }
stage "installs"
bash scripts/install-deps.sh --tests
# Both builds go through ccache where it is: paths are taken relative to the checkout,
# so that another clone of the same sources finds the objects already compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
status=0
# The page's imports run one way, core and chrome below the features, with no circle:
# checked first, it needs nothing built.
stage "page layers and sizes"
node scripts/check-layers.mjs || status=1
# Files, functions and the service's per-thread state kept to their sizes.
node scripts/check-sizes.mjs || status=1
stage "build"
bash scripts/build.sh
# The service (both stores) and the host's own tests are built a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer. That build compiles, a little
# below the tests' priority, while the first CTest run mostly waits on services and
# windows; far below it, a machine busy with other work starved it for half an hour.
san_log=$(mktemp)
(
  cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_SANITIZE=ON "${launcher[@]}" \
    -DVELLORA_PAGE_OUT="$PWD/build-san/dist/index.html" >/dev/null &&
  nice -n 5 cmake --build build-san -j"$(nproc)" --target vellora-service host_tests bridge_unit_tests service_unit_tests service_router_tests
) >"$san_log" 2>&1 &
san_build=$!
stage "CTest (host, service, end to end)"
(cd build && ctest --output-on-failure -j"$(nproc)" --timeout 300) || status=1
stage "CTest under sanitizers (build-san)"
if wait "$san_build"; then
  # The service harness fails a test on any report in the service's log or a stop
  # that is not exit 0.
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=1
else
  cat "$san_log"
  echo "the sanitizer build failed"
  status=1
fi
stage "page modules"
node --test tests/page/unit/ || status=1
stage "page in Chromium"
# One run: a test passes the first time or the suite fails. Each browser runs on
# a core of its own (tests/page/lib/browser.sh).
npx playwright test || status=1
stage "end"
exit $status

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: host and service (CTest),
# page modules (node's test runner) and the page in Chromium (Playwright).
set -euo pipefail
cd "$(dirname "$0")/.."
# The page tests take CI's patience (longer waits, more browsers) wherever this runs.
export CI="${CI:-1}"
# Each stage's time, for the figures the README gives.
stage() { echo "== $1 (at ${SECONDS} s)"; }
stage "installs"
bash scripts/install-deps.sh --tests
stage "build"
bash scripts/build.sh
status=0
# The service (both stores) and the host's own tests are built a second time under
# AddressSanitizer and UndefinedBehaviorSanitizer. That build compiles, at a lower
# priority, while the first CTest run mostly waits on services and windows.
san_log=$(mktemp)
(
  cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORA_SANITIZE=ON \
    -DVELLORA_PAGE_OUT="$PWD/build-san/dist/index.html" >/dev/null &&
  nice -n 15 cmake --build build-san -j"$(nproc)" --target vellora-service host_tests bridge_unit_tests service_unit_tests
) >"$san_log" 2>&1 &
san_build=$!
# Each service and end-to-end test runs on cores CTest allots it (tests/cpu-pin.sh):
# a spec of the cores FIRST..LAST for --resource-spec-file.
cores_spec() {
  local f
  f=$(mktemp --suffix=.json)
  {
    printf '{"version":{"major":1,"minor":0},"local":[{"cpus":['
    for ((i = $1; i <= $2; i++)); do printf '%s{"id":"%d","slots":1}' "$([ "$i" -gt "$1" ] && echo ,)" "$i"; done
    printf ']}]}\n'
  } >"$f"
  echo "$f"
}
n=$(nproc)
stage "CTest (host, service, end to end)"
(cd build && ctest --output-on-failure -j"$n" --timeout 300 --resource-spec-file "$(cores_spec 0 $((n - 1)))") || status=1
stage "page modules"
node --test tests/page/unit/ || status=1

# With eight cores or more, the sanitizer CTest runs on the last three while the
# browsers take the others, each on its own core (tests/page/lib/browser.sh).
# Elsewhere one after the other, on every core.
san_ctest() {
  # The service harness fails a test on any report in the service's log or a stop
  # that is not exit 0.
  (cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j"$3" --timeout 600 --resource-spec-file "$(cores_spec "$1" "$2")")
}
san_status=0
if ! wait "$san_build"; then
  cat "$san_log"
  echo "the sanitizer build failed"
  san_build=
  status=1
fi
if [ "$n" -ge 8 ] && [ -n "$san_build" ]; then
  stage "CTest under sanitizers (build-san), beside the page in Chromium"
  san_out=$(mktemp)
  san_ctest $((n - 3)) $((n - 1)) 3 >"$san_out" 2>&1 &
  san_run=$!
  stage "page in Chromium"
  # One run: a test passes the first time or the suite fails.
  taskset -c 0-$((n - 4)) npx playwright test --workers 4 || status=1
  wait "$san_run" || san_status=1
  stage "CTest under sanitizers: its report"
  cat "$san_out"
else
  if [ -n "$san_build" ]; then
    stage "CTest under sanitizers (build-san)"
    san_ctest 0 $((n - 1)) "$n" || san_status=1
  fi
  stage "page in Chromium"
  npx playwright test || status=1
fi
[ "$san_status" = 0 ] || status=1
stage "end"
exit $status

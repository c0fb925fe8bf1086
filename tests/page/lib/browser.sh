#!/bin/bash
# The browser of one Playwright worker, kept on one core of those this run may
# use (the worker's index picks it): on this machine class a browser whose
# processes span every core pays for each change of its memory on all of them,
# and six such browsers ran no faster than one. $CHROMIUM names another browser.
bin=${CHROMIUM:-/usr/bin/chromium}
if [ -n "${TEST_PARALLEL_INDEX:-}" ] && command -v taskset >/dev/null 2>&1; then
  cpus=()
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status 2>/dev/null)
  IFS=, read -ra parts <<<"$list"
  for p in "${parts[@]}"; do
    if [[ $p =~ ^([0-9]+)-([0-9]+)$ ]]; then
      for ((c = BASH_REMATCH[1]; c <= BASH_REMATCH[2]; c++)); do cpus+=("$c"); done
    elif [[ $p =~ ^[0-9]+$ ]]; then
      cpus+=("$p")
    fi
  done
  if [ "${#cpus[@]}" -gt 1 ]; then
    exec taskset -c "${cpus[TEST_PARALLEL_INDEX % ${#cpus[@]}]}" "$bin" "$@"
  fi
fi
exec "$bin" "$@"

#!/bin/sh
# Runs a test on the cores CTest gave it (ctest --resource-spec-file): a test's
# processes kept on their own cores stay off the others'. On this machine class a
# process whose threads span many cores pays for every change of its memory on
# all of them. Without an allotment the test runs as it is.
cpus=
i=0
while [ "$i" -lt "${CTEST_RESOURCE_GROUP_COUNT:-0}" ]; do
  eval "g=\${CTEST_RESOURCE_GROUP_${i}_CPUS:-}"
  id=${g#id:}
  id=${id%%,*}
  cpus=${cpus:+$cpus,}$id
  i=$((i + 1))
done
if [ -n "$cpus" ] && command -v taskset >/dev/null 2>&1; then
  exec taskset -c "$cpus" "$@"
fi
exec "$@"

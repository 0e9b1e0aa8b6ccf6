#!/usr/bin/env bash
# test-e2e.sh [file ...]: runs the end-to-end test files (default: all of tests/e2e), several at once. Each
# file runs in a session of its own (X server, session bus with its Secret Service, temporary folder): the
# application is one instance per session bus, and two files on one display or keyring would meet. Most of
# a file's time is spent waiting on the application, so files run two to four at once even on few processors.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/node-env.sh

procs=$(nproc 2>/dev/null || echo 1)
jobs=$((procs / 2))
[ "$jobs" -lt 2 ] && jobs=2
[ "$jobs" -gt 4 ] && jobs=4

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  # The longest files start first, so that none of them is left running alone at the end.
  slow=(sync teamRepair store editor references)
  files=()
  for name in "${slow[@]}"; do [ -f "tests/e2e/$name.test.mjs" ] && files+=("tests/e2e/$name.test.mjs"); done
  for f in tests/e2e/*.test.mjs; do
    case " ${files[*]} " in *" $f "*) ;; *) files+=("$f") ;; esac
  done
fi

. scripts/job-pool.sh
run_file() {
  (
    . scripts/test-session.sh
    node --test "$2"
    rc=$?
    # The file's temporary folder goes with its session: look at it first.
    temp_folder_empty || rc=1
    exit "$rc"
  )
}
pool_run "$jobs" run_file "${files[@]}"

status=0
for i in "${!files[@]}"; do
  pool_status "$i"
  if [ "$rc" = 0 ]; then
    echo "e2e: ${files[$i]} passed ($(grep -cE '^ok ' "$pool_logs/$i.log") top-level tests, $secs s)"
  else
    echo "e2e: ${files[$i]} FAILED ($rc, $secs s):"
    cat "$pool_logs/$i.log"
    status=1
  fi
done
echo "e2e: ${#files[@]} files, $jobs at once"
exit "$status"

#!/usr/bin/env bash
# Sourced by the test scripts that run jobs side by side. pool_run JOBS FUNCTION ITEM...: calls
# FUNCTION INDEX ITEM for every item, at most JOBS at once, each call's output into "$pool_logs/INDEX.log".
# pool_status INDEX then sets rc and secs for that item; a job that left no status counts as failed.
pool_logs=$(mktemp -d)
trap 'rm -rf "$pool_logs"' EXIT

pool_job() {
  local i="$1" rc=0 start=$SECONDS
  shift
  "$@" >"$pool_logs/$i.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - start))" >"$pool_logs/$i.rc"
}

pool_run() {
  local jobs="$1" fn="$2" running=0 i=0 item
  shift 2
  for item in "$@"; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    pool_job "$i" "$fn" "$i" "$item" &
    running=$((running + 1))
    i=$((i + 1))
  done
  wait
}

pool_status() {
  read -r rc secs <"$pool_logs/$1.rc" 2>/dev/null || { rc=1; secs='?'; }
}

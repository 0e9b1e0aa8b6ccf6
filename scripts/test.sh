#!/usr/bin/env bash
# Sets up, builds and runs every test: native (CTest), page units (Vitest), the page's lint (ESLint), end to
# end in the real application window (WebKitWebDriver), and the engine under sanitizers with a short fuzzing run.
set -uo pipefail
cd "$(dirname "$0")/.."
# What the caller's home and temporary folder hold before anything runs (scripts/caller-folders.sh).
. scripts/caller-folders.sh
scripts/setup.sh || exit 1
scripts/build.sh test || exit 1

. scripts/node-env.sh

# The tests' own X server, session bus and temporary folder (scripts/test-session.sh).
. scripts/test-session.sh

# Processors this run may use (the affinity mask); the layers that run tests side by side take as many at once.
jobs=$(nproc 2>/dev/null || echo 1)
export VELLICOR_TEST_JOBS="$jobs"

failed=()
timings=()
# Colour codes removed; the lines that name a failure with a little of what follows, at most 150.
failure_lines() {
  sed 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" |
    grep -a -E -A6 '(FAIL|Failed|failed|Error|✗|×|not ok|Expected|Received|Timed out|timed out|\*\*\*Failed)' |
    grep -a -v -E 'dbind-WARNING|^--$' | head -150
}
# The finished children's user and system seconds so far: the shell's own "times", taken in this shell
# (a command substitution would run it in a subshell of its own).
times_file=build/.test-layer-times
child_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, a, "m"); sub("s", "", a[2]); s += a[1] * 60 + a[2] } printf "%.0f", s }' "$times_file")
}
# Each layer's output is kept, so that the end of the run can repeat what failed: CI shows only the run's tail.
logs=build/test-logs
rm -rf "$logs" && mkdir -p "$logs"
step() {
  local name="$1"; shift
  local start=$SECONDS verdict cpu cpu_start
  child_cpu; cpu_start=$cpu
  echo "=== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  if [ "${PIPESTATUS[0]}" -eq 0 ]; then verdict=passed; else verdict=FAILED; failed+=("$name"); fi
  child_cpu
  cpu=$((cpu - cpu_start))
  local wall=$((SECONDS - start))
  echo "=== $name: $verdict (wall ${wall} s, cpu ${cpu} s)"
  timings+=("$(printf '%-18s %6s s wall %7s s cpu  %s' "$name" "$wall" "$cpu" "$verdict")")
}

step native ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
step page-unit npx vitest run --config ui/vite.config.ts
step page-lint npm run --silent lint
step native-format scripts/check-format.sh
step build-settings node --test "tests/build/*.test.mjs"
step end-to-end env VELLICOR_BIN=build/src/vellicor scripts/test-e2e.sh
[ -x scripts/test-engine-sanitized.sh ] && step engine-sanitized scripts/test-engine-sanitized.sh
[ -x scripts/test-engine-tsan.sh ] && step engine-threads scripts/test-engine-tsan.sh
[ -x scripts/fuzz-engine.sh ] && step engine-fuzz scripts/fuzz-engine.sh 20
[ -x scripts/bench-smoke.sh ] && step bench-smoke scripts/bench-smoke.sh
# Real weights from the model hub against their publishers' implementations; skipped where the hub or PyPI is away.
[ -x scripts/validate-weights.sh ] && step real-weights scripts/validate-weights.sh --ci
# A test that leaves files in the temporary folder fails the run: it would leave them on a user's machine too.
step temp-folder temp_folder_empty
step caller-folders caller_folders_unchanged

echo "=== layer times on $jobs processors (total wall $SECONDS s, setup and build included)"
printf '%s\n' "${timings[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "=== $name: the lines of its output that tell what failed (all of it in $logs/$name.log)"
    failure_lines "$logs/$name.log"
  done
  echo "test layers failed: ${failed[*]}"
  exit 1
fi
echo "all test layers passed"

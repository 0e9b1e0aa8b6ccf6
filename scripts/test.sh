#!/usr/bin/env bash
# Sets up, builds and runs every test: native (CTest), page units (Vitest), the page's lint (ESLint), end to
# end in the real application window (WebKitWebDriver), and the engine under sanitizers with a short fuzzing run.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh test || exit 1

. scripts/node-env.sh

# The tests' own X server, session bus and temporary folder (scripts/test-session.sh).
. scripts/test-session.sh

failed=()
step() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

step native ctest --test-dir build --output-on-failure --timeout 300
step page-unit npx vitest run --config ui/vite.config.ts
step page-lint npm run --silent lint
step native-format scripts/check-format.sh
step build-settings node --test "tests/build/*.test.mjs"
step end-to-end env VELLICOR_BIN=build/src/vellicor node --test --test-concurrency=1 "tests/e2e/*.test.mjs"
[ -x scripts/test-engine-sanitized.sh ] && step engine-sanitized scripts/test-engine-sanitized.sh
[ -x scripts/test-engine-tsan.sh ] && step engine-threads scripts/test-engine-tsan.sh
[ -x scripts/fuzz-engine.sh ] && step engine-fuzz scripts/fuzz-engine.sh 20
[ -x scripts/bench-smoke.sh ] && step bench-smoke scripts/bench-smoke.sh
step temp-folder temp_folder_empty

if [ "${#failed[@]}" -gt 0 ]; then
  echo "test layers failed: ${failed[*]}"
  exit 1
fi
echo "all test layers passed"

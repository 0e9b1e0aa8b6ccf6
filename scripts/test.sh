#!/usr/bin/env bash
# Sets up, builds and runs every test: native (CTest), page units (Vitest), the page's lint (ESLint), end to
# end in the real application window (WebKitWebDriver), and the engine under sanitizers with a short fuzzing run.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1
scripts/build.sh test || exit 1

. scripts/node-env.sh

# The tests' own X server and session bus, whatever the caller's DISPLAY and bus: no test window appears on
# the user's screen, and the only Secret Service the tests reach is an unlocked one with a throw-away keyring
# (scripts/with-secret-service.sh). Xvfb picks a free display itself and names it once it accepts clients.
private=$(mktemp -d "${TMPDIR:-/tmp}/vellicor-test-run.XXXXXX")
xvfb_pid=""
stop_private() {
  [ -n "${bus[1]:-}" ] && exec {bus[1]}>&- && wait "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$private"
}
trap stop_private EXIT
mkfifo "$private/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$private/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display < "$private/display" || true
[ -n "$display" ] || { echo "test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY XAUTHORITY
coproc bus { exec scripts/with-secret-service.sh sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'; }
bus_pid=$bus_PID
read -r address <&"${bus[0]}" || true
[ -n "$address" ] || { echo "test: the private session bus did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$address"

# The layers' temporary folder: a fresh one, which must be empty again when they are done.
export TMPDIR="$private/tmp"
mkdir "$TMPDIR"
temp_folder_empty() {
  local left
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 2 -printf '  %P\n')
  [ -z "$left" ] && return 0
  echo "the tests left these in the temporary folder:"
  echo "$left"
  return 1
}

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
step build-settings node --test tests/build/
step end-to-end env VELLICOR_BIN=build/src/vellicor node --test --test-concurrency=1 tests/e2e/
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

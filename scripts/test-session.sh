# Sourced by scripts/test.sh: the tests' own X server and session bus, whatever the caller's DISPLAY and bus,
# so that no test window appears on the user's screen and the only Secret Service the tests reach is an
# unlocked one with a throw-away keyring (scripts/with-secret-service.sh); and a fresh temporary folder
# (TMPDIR) that temp_folder_empty checks after the tests. All of it ends with the sourcing shell.
# A session started inside another (one per end-to-end file) makes its folder beside the first, not in it:
# nested, the paths of the bus sockets made below it would pass the 107 bytes a socket's name may have.
export VELLICOR_TEST_TMP_BASE="${VELLICOR_TEST_TMP_BASE:-${TMPDIR:-/tmp}}"
private=$(mktemp -d "$VELLICOR_TEST_TMP_BASE/vellicor-test-run.XXXXXX")
xvfb_pid=""
stop_private() {
  [ -n "${bus[1]:-}" ] && exec {bus[1]}>&- && wait "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$private"
}
trap stop_private EXIT
# Interrupted, the shell still leaves through its EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM
# Xvfb picks a free display itself and names it once it accepts clients.
mkfifo "$private/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$private/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display < "$private/display" || true
[ -n "$display" ] || { echo "test: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY XAUTHORITY AT_SPI_BUS_ADDRESS
# A runtime folder of their own too: the caller's holds the sockets of its sound server and desktop
# services, and without one the sound client would make a folder of its own in the temporary folder.
export XDG_RUNTIME_DIR="$private/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
coproc bus { exec "$(dirname "${BASH_SOURCE[0]}")/with-secret-service.sh" sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'; }
bus_pid=$bus_PID
read -r address <&"${bus[0]}" || true
[ -n "$address" ] || { echo "test: the private session bus did not start" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS="$address"

# The layers' temporary folder: a fresh one, which must be empty again when they are done.
export TMPDIR="$private/tmp"
mkdir "$TMPDIR"
# Vite and ESLint keep Node.js's compile cache in the temporary folder unless told where: a tool's cache,
# not a test's leftover, kept with the project's other downloads and caches.
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
export NODE_COMPILE_CACHE="$vellicor_cache/node-compile-cache"
temp_folder_empty() {
  local left
  left=$(find "$TMPDIR" -mindepth 1 -maxdepth 2 -printf '  %P\n')
  [ -z "$left" ] && return 0
  echo "the tests left these in the temporary folder:"
  echo "$left"
  return 1
}

# Sourced by scripts/test.sh: the tests' own X server and session bus, whatever the caller's DISPLAY and bus,
# so that no test window appears on the user's screen and the only Secret Service the tests reach is an
# unlocked one with a throw-away keyring (scripts/with-secret-service.sh); and a fresh temporary folder
# (TMPDIR) that temp_folder_empty checks after the tests. All of it ends with the sourcing shell.
# The session's folder is a short one in the system's temporary folder, whatever the caller's TMPDIR: the bus
# and runtime sockets made below it must stay within the 107 bytes a socket's name may have. A session
# started inside another (one per end-to-end file) makes its folder beside the first, not in it.
export VELLICOR_TEST_TMP_BASE="${VELLICOR_TEST_TMP_BASE:-/tmp}"
private=$(mktemp -d "$VELLICOR_TEST_TMP_BASE/vellicor-test-run.XXXXXX")
export VELLICOR_TEST_SHORT_DIR="$private"
# The project's download cache stays where the caller keeps it, before HOME moves below.
. "$(dirname "${BASH_SOURCE[0]}")/cache.sh"
export VELLICOR_CACHE="$vellicor_cache"
# A home of the session's own: whatever a test starts (a window manager, a keyring, a tool) writes its
# caches and settings there, not into the caller's home.
export HOME="$private/home"
export XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" \
  XDG_STATE_HOME="$HOME/.local/state"
mkdir -p "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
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
# Its scratch folder goes in the session's own, which the command's end removes.
coproc bus { TMPDIR="$private" exec "$(dirname "${BASH_SOURCE[0]}")/with-secret-service.sh" sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'; }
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

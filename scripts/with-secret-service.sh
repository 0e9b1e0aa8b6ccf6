#!/bin/sh
# Runs a command on a private D-Bus session bus with an unlocked Secret Service (gnome-keyring) whose
# keyring lives in a throw-away home, so tests never touch the user's own keyring.
#   with-secret-service.sh CMD...              with the Secret Service
#   with-secret-service.sh --no-service CMD... on a bus where no Secret Service can be started
set -eu

mode=service
if [ "${1:-}" = "--no-service" ]; then
    mode=none
    shift
fi
if [ "$#" -eq 0 ]; then
    echo "usage: $0 [--no-service] CMD..." >&2
    exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vellicor-secrets.XXXXXX")
# The bus's and the keyring's sockets live in a short folder (the test session's own, else one in the system's
# temporary folder): below a long TMPDIR their paths would pass the 107 bytes a socket's name may have.
runtime=$(mktemp -d "${VELLICOR_TEST_SHORT_DIR:-/tmp}/vl-bus.XXXXXX")
trap 'rm -rf "$scratch" "$runtime"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config"
chmod 700 "$runtime"

# A session bus configuration without service directories: nothing can be started on demand, so the
# variant without a Secret Service really has none.
cat > "$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

cat > "$scratch/inner.sh" <<'INNER'
#!/bin/sh
set -eu
mode=$1
shift
if [ "$mode" = service ]; then
    # The password only unlocks the throw-away login keyring made here.
    printf '%s' vellicor-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    i=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1; do
        i=$((i + 1))
        if [ "$i" -gt 50 ]; then
            echo "with-secret-service: the Secret Service did not start" >&2
            exit 1
        fi
        sleep 0.1
    done
fi
status=0
"$@" || status=$?
if [ "$mode" = service ]; then
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
          awk '/uint32/ {print $2}')
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
fi
exit "$status"
INNER
chmod +x "$scratch/inner.sh"

HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_RUNTIME_DIR="$runtime" DISPLAY= \
    dbus-run-session --config-file="$scratch/bus.conf" -- "$scratch/inner.sh" "$mode" "$@"

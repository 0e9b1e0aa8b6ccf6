#!/usr/bin/env bash
# Sets up, builds and starts Vellicor. The set-up's and the build's own output goes to a log file; the
# terminal shows a few progress lines, what the set-up installs, and the log's end when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/cache.sh
mkdir -p "$vellicor_cache"
log="$vellicor_cache/start.log"
: > "$log"

step() { echo "vellicor: $*"; }
failed() {
  echo "vellicor: $1 failed; the last lines of $log:" >&2
  tail -n 30 "$log" >&2
  exit 1
}

step "checking what is installed (details in $log)"
# Lines of the set-up's own ("setup: installing …") mean something to the user.
if ! scripts/setup.sh 2>&1 | tee -a "$log" | { grep --line-buffered '^setup:' || true; }; then
  failed "the set-up"
fi
if [ -x build-release/src/vellicor ]; then
  step "building what changed"
else
  step "building the page and the program (the first build takes several minutes)"
fi
scripts/build.sh release >> "$log" 2>&1 || failed "the build"
step "starting"
exec build-release/src/vellicor "$@"

#!/usr/bin/env bash
# Sets up, builds and starts Vellicor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec build-release/src/vellicor "$@"

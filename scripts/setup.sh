#!/usr/bin/env bash
# Installs what Vellicor needs to build, run and test on Debian 12 and Ubuntu 24.04. Safe to run again: it
# installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

mapfile -t packages < <(grep -v '^\s*#' scripts/debian-packages.txt | sed '/^\s*$/d')
# One query for all of them: asking package by package costs half a second on every start.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js: the project's own, pinned (the distributions' own is too old for the page's tools).
scripts/fetch-node.sh >/dev/null
. scripts/node-env.sh

# The page's and the tests' npm packages, exactly as locked; again when the lock or the Node.js changes.
installed_for() { cat package-lock.json; node --version; }
if [ ! -f node_modules/.package-lock.json ] || ! cmp -s <(installed_for) node_modules/.vellicor-lock; then
  npm ci --no-audit --no-fund
  installed_for > node_modules/.vellicor-lock
fi

scripts/fetch-ggml.sh >/dev/null

#!/usr/bin/env bash
# build-page.sh DIR: the build settings resolved into DIR/build-settings.json (config/build-settings.json,
# each overridable by an environment variable of its name), and the page built with them into DIR/page when
# its inputs changed; DIR's native build reads both.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$#" -eq 1 ] || { echo "usage: build-page.sh DIR" >&2; exit 2; }
dir="${1%/}"
. scripts/node-env.sh
mkdir -p "$dir"
settings="$dir/build-settings.json"
node scripts/build-settings.mjs "$settings"

# The page's inputs: everything under ui/ (sources, styles, config), the package files, the installed
# packages' lock and the build settings; not the caches tools keep in node_modules folders (Vitest's results
# under ui/node_modules/.vite), which change on every test run. The page's own listing catches a page
# changed or removed by hand.
page_inputs() {
  local inputs=(ui package.json package-lock.json "$settings")
  [ -f node_modules/.package-lock.json ] && inputs+=(node_modules/.package-lock.json)
  find "${inputs[@]}" -name node_modules -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  node --version
}
page="$dir/page"
page_listing() { [ -d "$page" ] && find "$page" -type f -printf '%P %s %T@\n' | LC_ALL=C sort; true; }
stamp="$dir/page.stamp"
inputs_sum=$(page_inputs | sha256sum)
if [ ! -f "$page/index.html" ] || [ ! -f "$stamp" ] ||
   [ "$(cat "$stamp")" != "$inputs_sum"$'\n'"$(page_listing | sha256sum)" ]; then
  rm -f "$stamp"
  VELLICOR_BUILD_DIR="$dir" npm run --silent build
  printf '%s\n%s\n' "$inputs_sum" "$(page_listing | sha256sum)" > "$stamp"
fi

#!/usr/bin/env bash
# build.sh release|test: builds the page and then the program into build-release/ or build/. Each step
# does only what its inputs need, so a build with nothing changed returns at once.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTING=OFF) ;;
  test) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLICOR_TESTING=ON) ;;
  *) echo "usage: build.sh release|test" >&2; exit 2 ;;
esac
. scripts/node-env.sh
ggml="$(scripts/fetch-ggml.sh)"

# The build settings (config/build-settings.json, each overridable by an environment variable of its name)
# into the one generated file that the page's build and CMake both read.
node scripts/build-settings.mjs

# The page: everything under ui/ (sources, styles, config), the package files, the installed packages'
# lock and the build settings decide what Vite builds; dist/'s own listing catches a dist/ changed or removed by hand.
page_inputs() {
  local inputs=(ui package.json package-lock.json generated/build-settings.json)
  [ -f node_modules/.package-lock.json ] && inputs+=(node_modules/.package-lock.json)
  find "${inputs[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  node --version
}
dist_listing() { [ -d dist ] && find dist -type f -printf '%P %s %T@\n' | LC_ALL=C sort; true; }
page_stamp=node_modules/.cache/vellicor-page.stamp
inputs_sum=$(page_inputs | sha256sum)
if [ ! -f dist/index.html ] || [ ! -f "$page_stamp" ] ||
   [ "$(cat "$page_stamp")" != "$inputs_sum"$'\n'"$(dist_listing | sha256sum)" ]; then
  rm -f "$page_stamp"
  npm run --silent build
  mkdir -p "$(dirname "$page_stamp")"
  printf '%s\n%s\n' "$inputs_sum" "$(dist_listing | sha256sum)" > "$page_stamp"
fi

# Configured once per set of options; after that Ninja itself reruns CMake when a CMake file changes.
configure=(cmake -S . -B "$dir" -G Ninja -DGGML_SOURCE_DIR="$ggml" -DNODE_EXECUTABLE="$(command -v node)" "${flags[@]}")
configured="$dir/.vellicor-configure"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$configured" 2>/dev/null)" != "${configure[*]}" ]; then
  rm -f "$configured"
  "${configure[@]}" >/dev/null
  printf '%s\n' "${configure[*]}" > "$configured"
fi
cmake --build "$dir"

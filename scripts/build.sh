#!/usr/bin/env bash
# build.sh release|test: builds the page and then the program into build-release/ or build/. Each step
# does only what its inputs need, so a build with nothing changed returns at once.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
case "$kind" in
  # The release build is what start.sh runs: the program alone (the page is compiled into it). The
  # benchmarks build with the tests.
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTING=OFF); targets=(--target vellicor) ;;
  test)
    dir=build
    targets=()
    . scripts/test-build-flags.sh
    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLICOR_TESTING=ON "${test_build_flags[@]}"
      -DCMAKE_EXE_LINKER_FLAGS="$test_build_link" -DCMAKE_MODULE_LINKER_FLAGS="$test_build_link")
    ;;
  *) echo "usage: build.sh release|test" >&2; exit 2 ;;
esac
. scripts/node-env.sh
ggml="$(scripts/fetch-ggml.sh)"

# The build settings and the page, into the build folder.
scripts/build-page.sh "$dir"

# Configured once per set of options; after that Ninja itself reruns CMake when a CMake file changes.
configure=(cmake -S . -B "$dir" -G Ninja -DGGML_SOURCE_DIR="$ggml" -DNODE_EXECUTABLE="$(command -v node)" \
  -DVELLICOR_DIST_DIR="$PWD/$dir/page" "${flags[@]}")
configured="$dir/.vellicor-configure"
if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$configured" 2>/dev/null)" != "${configure[*]}" ]; then
  rm -f "$configured"
  "${configure[@]}" >/dev/null
  printf '%s\n' "${configure[*]}" > "$configured"
fi
cmake --build "$dir" "${targets[@]}"

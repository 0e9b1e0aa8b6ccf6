#!/usr/bin/env bash
# build.sh release|test: builds the page and then the program into build-release/ or build/.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
ggml="$(scripts/fetch-ggml.sh)"

npm run --silent build

case "$kind" in
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTING=OFF) ;;
  test) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLICOR_TESTING=ON) ;;
  *) echo "usage: build.sh release|test" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DGGML_SOURCE_DIR="$ggml" "${flags[@]}" >/dev/null
cmake --build "$dir"

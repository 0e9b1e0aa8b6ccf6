#!/usr/bin/env bash
# A short, bounded libFuzzer run over the model-file recogniser and the
# metadata readers. Usage: scripts/fuzz-engine.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
build=build-asan
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
instrument="$sanitize -fsanitize=fuzzer-no-link"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON -DVELLICOR_ENGINE_FUZZ=ON >/dev/null
cmake --build "$build" --target engine_model_file_fuzz make_fixtures

seeds="$build/fuzz/seeds"
corpus="$build/fuzz/corpus"
artifacts="$build/fuzz/artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"
"$build/tests/tools/make_fixtures" "$seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/tests/engine/engine_model_file_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" "$seeds"

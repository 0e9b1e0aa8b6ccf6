#!/usr/bin/env bash
# A short, bounded libFuzzer run over the model-file recogniser and the
# metadata readers. Usage: scripts/fuzz-engine.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
. scripts/engine-asan-build.sh
configure_asan_build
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

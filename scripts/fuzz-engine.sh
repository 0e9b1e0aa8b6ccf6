#!/usr/bin/env bash
# Short, bounded libFuzzer runs: arbitrary bytes through the model-file
# recogniser and the metadata readers, then mutated files of each built family
# through its load hook. Usage: scripts/fuzz-engine.sh [seconds per target] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
. scripts/engine-asan-build.sh
configure_asan_build
cmake --build "$build" --target engine_model_file_fuzz engine_family_load_fuzz make_fixtures

seeds="$build/fuzz/seeds"
corpus="$build/fuzz/corpus"
artifacts="$build/fuzz/artifacts"
family_corpus="$build/fuzz/family-corpus"
mkdir -p "$seeds" "$corpus" "$artifacts" "$family_corpus"
"$build/tests/tools/make_fixtures" "$seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/tests/engine/engine_model_file_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$corpus" "$seeds"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
TMPDIR="$scratch" "$build/tests/engine/engine_family_load_fuzz" \
  -max_total_time="$seconds" -max_len=256 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="$artifacts/" -print_final_stats=1 \
  "$family_corpus"

#!/usr/bin/env bash
# Short, bounded libFuzzer runs: arbitrary bytes through the model-file
# recogniser and the metadata readers, then mutated files of each built family
# through its load hook and the runs of those that load, each within its time and
# memory budget (past 1 GB a crash; past 20 times the unmutated model's time a
# reported finding, a crash with FUZZ_BUDGET=trap).
# Usage: scripts/fuzz-engine.sh [seconds per target] (default 30).
# With two processors or more the two targets run side by side.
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

# A model may ask for more memory than there is: the engine must meet the failed
# allocation, as it would outside the sanitizer.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fuzz_files() {
  "$build/tests/engine/engine_model_file_fuzz" \
    -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" "$seeds"
}
fuzz_families() {
  TMPDIR="$scratch" "$build/tests/engine/engine_family_load_fuzz" \
    -max_total_time="$seconds" -max_len=256 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$family_corpus"
}
if [ "${VELLICOR_TEST_JOBS:-$(nproc 2>/dev/null || echo 1)}" -ge 2 ]; then
  fuzz_files >"$build/fuzz/files.log" 2>&1 &
  files=$!
  families=0
  fuzz_families || families=$?
  files_rc=0
  wait "$files" || files_rc=$?
  cat "$build/fuzz/files.log"
  [ "$files_rc" = 0 ] && [ "$families" = 0 ]
else
  fuzz_files
  fuzz_families
fi

#!/usr/bin/env bash
# A long run of the family-load fuzzer, built for throughput: UBSan and libFuzzer's edge coverage only
# (ASan, and the comparison tracing in the front end's FFT loops, cost more than the faults they would
# add here), several workers over one corpus. Each worker logs to build-fuzz/fuzz/logs/fuzz-N.log.
# Usage: scripts/fuzz-engine-long.sh [seconds] [workers] (default 3600 and 3).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3600}"
workers="${2:-3}"
build=build-fuzz
sanitize="-fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
instrument="$sanitize -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON -DVELLICOR_ENGINE_FUZZ=ON >/dev/null
cmake --build "$build" --target engine_family_load_fuzz

corpus="$build/fuzz/family-corpus"
artifacts="$build/fuzz/artifacts"
logs="$build/fuzz/logs"
mkdir -p "$corpus" "$artifacts" "$logs"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Each worker is a process of its own and writes its own scratch file (named by its pid).
cd "$logs"
TMPDIR="$scratch" "../../tests/engine/engine_family_load_fuzz" \
  -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -max_len=256 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="../artifacts/" -print_final_stats=1 ../family-corpus
# The executions of every worker, summed.
grep -h "^Done [0-9]* runs" fuzz-*.log | awk '{n += $2} END {print "executions:", n}'

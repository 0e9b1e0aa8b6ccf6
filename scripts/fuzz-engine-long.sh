#!/usr/bin/env bash
# A long run of the family-load fuzzer, built for throughput: UBSan and libFuzzer's edge coverage only
# (ASan, the comparison tracing in the front end's FFT loops and libFuzzer's string interceptors cost
# more than the faults they would add here; ggml itself is not instrumented), several workers over one
# corpus per family. Each worker logs to build-fuzz/fuzz/<family>/logs/fuzz-N.log.
# Usage: scripts/fuzz-engine-long.sh [seconds] [workers] [family] (default 3600, 3 and every family).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-3600}"
workers="${2:-3}"
family="${3:-}"
build=build-fuzz
ignore="$PWD/$build/coverage-ignore.txt"
mkdir -p "$build"
echo "src:*/ggml-*/*" > "$ignore"
sanitize="-fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
instrument="$sanitize -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp -fsanitize-coverage-ignorelist=$ignore"
fuzzer_lib="$(clang -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  "-DVELLICOR_FUZZ_LINK=-fsanitize=fuzzer-no-link;$fuzzer_lib" \
  -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON -DVELLICOR_ENGINE_FUZZ=ON >/dev/null
cmake --build "$build" --target engine_family_load_fuzz

run="$build/fuzz/${family:-all}"
mkdir -p "$run/corpus" "$run/artifacts" "$run/logs"
# Memory-backed scratch: each worker writes its own model file (named by its pid) for every input.
scratch="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export FUZZ_FAMILY="$family"
status=0
cd "$run/logs"
TMPDIR="$scratch" "$OLDPWD/$build/tests/engine/engine_family_load_fuzz" \
  -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -max_len=256 -rss_limit_mb=2048 -timeout=10 \
  -artifact_prefix="../artifacts/" -print_final_stats=1 ../corpus || status=$?
# The executions of every worker, summed, then each row's inputs, loaded models and budget findings
# (a run over 20 times the unmutated model's processor time or 1 GB; FUZZ_BUDGET=trap ends the worker at one).
grep -h "^Done [0-9]* runs" fuzz-*.log | awk '{n += $2} END {print "executions:", n}'
grep -h "^row " fuzz-*.log | tr -d ':,' |
  awk '{i[$2] += $3; l[$2] += $5; f[$2] += $7} END {for (r in i) printf "%-28s %8d inputs %8d loaded %4d findings\n", r, i[r], l[r], f[r]}' |
  sort
grep -h "^FINDING " fuzz-*.log | sort | uniq -c | sort -rn | head -20 || true
ls ../artifacts
exit "$status"

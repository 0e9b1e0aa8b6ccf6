#!/usr/bin/env bash
# Builds the engine and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs them, as many at once as
# there are processors (each test asks for at most those); fails on any report.
# On fewer than 8 processors it leaves out the numeric references (tests that
# compare a graph's figures with a reference computation, and run whole in the
# plain layer) but for those over a batch, threads or parallel paths: the
# hostile files, statuses, batches, workers, threads and streams all run.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/engine-asan-build.sh
configure_asan_build
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${VELLICOR_TEST_JOBS:-$(nproc 2>/dev/null || echo 1)}"
leave_out=()
if [ "$jobs" -lt 8 ]; then
  names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' |
    grep -E 'Reference|TheStandardFeatures' | grep -vE 'Batch|Thread|Paths|Parallel|Concurrent|AtOnce' || true)
  if [ -n "$names" ]; then
    echo "engine-sanitized: $(wc -l <<<"$names") numeric references left to the plain layer on $jobs processors"
    leave_out=(-E "^($(sed 's/[][\\.*^$+?(){}|]/\\&/g' <<<"$names" | paste -sd '|'))\$")
  fi
fi
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" "${leave_out[@]}"

#!/usr/bin/env bash
# Builds the engine and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs them, as many at once as
# there are processors (each test asks for at most those); fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/engine-asan-build.sh
configure_asan_build
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs="${VELLICOR_TEST_JOBS:-$(nproc 2>/dev/null || echo 1)}"
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs"

#!/usr/bin/env bash
# Sourced by the sanitized test and fuzz scripts: both use one build-asan/, so they must configure it
# the same way (any difference would rebuild everything at each switch).
build=build-asan
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
instrument="$sanitize"
# The fuzzer shares this build; coverage instrumentation is inert without libFuzzer's driver, and only the
# engine's code needs it (a tenth of a test file's compile time). The front ends' transform loops are left
# out: no input steers them, and their traced comparisons cost more than the rest of a run whose model asks
# for a long odd transform.
coverage_ignore="$PWD/$build/coverage-ignore.txt"
engine_instrument="-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$coverage_ignore"
. scripts/test-build-flags.sh

# ggml is built uninstrumented here: it is third-party, and uninstrumented it compiles faster and computes
# the tests' graphs at full speed. The thread-sanitizer build keeps it instrumented, since that sanitizer
# must see ggml's own synchronisation.
configure_asan_build() {
  mkdir -p "$build"
  # Rewritten only when it changes: the compiler lists it among each file's inputs.
  local ignore="src:*/engine/common/audio/fft.cpp"
  [ "$(cat "$coverage_ignore" 2>/dev/null)" = "$ignore" ] || echo "$ignore" > "$coverage_ignore"
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DVELLICOR_INSTRUMENT="$instrument" -DVELLICOR_ENGINE_INSTRUMENT="$engine_instrument" \
    "${test_build_flags[@]}" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize $test_build_link" \
    -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON -DVELLICOR_ENGINE_FUZZ=ON >/dev/null
}

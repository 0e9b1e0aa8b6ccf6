#!/usr/bin/env bash
# Builds the engine's threaded tests with ThreadSanitizer in build-tsan/ and
# runs them: the worker threads, two models on two threads, a second thread's
# call refused by a busy session, and concurrent dumps. Fails on any report.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
sanitize="-fsanitize=thread -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON >/dev/null
cmake --build "$build" --target engine_tests engine_dump_test

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$build/tests/engine/engine_tests" --gtest_filter='ParallelFor.*:Batch.*:SessionRun.TwoModelsOnTwoThreads:SessionRun.RunComputesOnTheModelBackends:SessionRun.ASecondCallIntoABusySessionIsRefused:BindingThreads.*'
dumps="$build/tsan-dumps"
AURALITH_DUMP_DIR="$dumps" "$build/tests/engine/engine_dump_test" --gtest_filter='DumpOn.ConcurrentDumpsAreWholeFiles'

# The decoders: two batch decodes at once, and decoder blocks on one and eight threads.
cmake --build "$build" --target engine_decode_tests
"$build/tests/engine/engine_decode_tests" --gtest_filter='LmBatchThreads.*:Forms/PromptPaths.*'

# The batched recogniser run computes features on several threads at once; the
# single run computes on the session's kept thread pool with 1 and 8 threads.
cmake --build "$build" --target engine_cohere_tests
"$build/tests/engine/engine_cohere_tests" --gtest_filter='CohereRun.Batched*:CohereRun.DecoderPaths*'

# The Whisper batch: features on several threads, then the lock-step decode.
cmake --build "$build" --target engine_whisper_tests
"$build/tests/engine/engine_whisper_tests" --gtest_filter='WhisperRun.BatchRoads*'

# Parakeet: two sessions of one model decoding at once beside a second model's
# whole run, and the encoder on one and eight threads.
cmake --build "$build" --target engine_parakeet_tests
"$build/tests/engine/engine_parakeet_tests" --gtest_filter='ParakeetRun.TwoSessionsDecodeAtOnce:ParakeetNumeric.PathsThatMustAgree'

# Parakeet host decoders: several decodes of one model at once, each on its own
# per-decode CPU backend and thread pool.
cmake --build "$build" --target engine_parakeet_decoder_tests
"$build/tests/engine/engine_parakeet_decoder_tests" --gtest_filter='ParakeetGreedy.ConcurrentDecodesAgree:ParakeetGreedy.RandomNetworks*'

# The canary batch: features on several threads, the lock-step decode and the serial fallbacks.
cmake --build "$build" --target engine_canary_tests
"$build/tests/engine/engine_canary_tests" --gtest_filter='CanaryRun.Batched*'

# Parakeet multi-talker: two sessions of one model on the embedded diarizer at once.
cmake --build "$build" --target engine_parakeet_multitalker_tests
"$build/tests/engine/engine_parakeet_multitalker_tests" --gtest_filter='ParakeetMultitalkerSortformer.TwoSessionsRunAtOnce'

# Parakeet streams: two sessions of one model streaming at once, cache-aware
# chunks and buffered windows, fed in pieces of random size; and the batch:
# every utterance's features on its own worker at once, then the padded batch
# through one encoder graph.
cmake --build "$build" --target engine_parakeet_tests
"$build/tests/engine/engine_parakeet_tests" --gtest_filter='Schemes/ParakeetStreamSchemes.TwoSessionsStreamAtOnce/*:ParakeetRun.APaddedBatchEqualsEachUtteranceAlone:ParakeetRun.APromptedBatchSharesItsLanguage'

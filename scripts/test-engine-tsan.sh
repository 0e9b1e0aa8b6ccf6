#!/usr/bin/env bash
# Builds the engine's threaded tests with ThreadSanitizer in build-tsan/ and
# runs them: the worker threads, two models on two threads, a second thread's
# call refused by a busy session or a held stream, concurrent dumps, and each
# family's threaded roads. Fails on any report. The test binaries run side by
# side, as many at once as there are processors; each test asks for at most
# the processors there are.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-tsan
sanitize="-fsanitize=thread -fno-omit-frame-pointer"
jobs="${VELLICOR_TEST_JOBS:-$(nproc 2>/dev/null || echo 1)}"
. scripts/test-build-flags.sh

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" \
  "${test_build_flags[@]}" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize $test_build_link" \
  -DVELLICOR_APP=OFF -DVELLICOR_TESTING=ON >/dev/null

# Each run: the test binary, its filter, and any environment it needs.
runs=(
  "engine_tests|ParallelFor.*:Batch.*:Threads.*:SessionRun.TwoModelsOnTwoThreads:SessionRun.RunComputesOnTheModelBackends:SessionRun.ASecondCallIntoABusySessionIsRefused:BindingThreads.*|"
  "engine_dump_test|DumpOn.ConcurrentDumpsAreWholeFiles|AURALITH_DUMP_DIR=$build/tsan-dumps"
  # The decoders: two batch decodes at once, and decoder blocks on one thread and on many.
  "engine_decode_tests|LmBatchThreads.*:Forms/PromptPaths.*|"
  # The batched recogniser run computes features on several threads at once; the
  # single run computes on the session's kept thread pool with one thread and many.
  "engine_cohere_tests|CohereRun.Batched*:CohereRun.DecoderPaths*|"
  # The Whisper batch: features on several threads, then the lock-step decode.
  "engine_whisper_tests|WhisperRun.BatchRoads*|"
  # Parakeet: two sessions of one model decoding at once beside a second model's
  # whole run, and the encoder on one thread and many; two sessions of one model
  # streaming at once, cache-aware chunks and buffered windows, fed in pieces of
  # random size; and the batch: every utterance's features on its own worker at
  # once, then the padded batch through one encoder graph.
  # A feed held on one thread while the other's calls into the session are refused.
  "engine_parakeet_tests|ParakeetRun.TwoSessionsDecodeAtOnce:ParakeetNumeric.PathsThatMustAgree:Schemes/ParakeetStreamSchemes.TwoSessionsStreamAtOnce/*:Schemes/ParakeetStreamSchemes.AStreamIsHeldByOneCallAtATime/*:ParakeetRun.APaddedBatchEqualsEachUtteranceAlone:ParakeetRun.APromptedBatchSharesItsLanguage|"
  # Parakeet host decoders: several decodes of one model at once, each on its own
  # per-decode CPU backend and thread pool.
  "engine_parakeet_decoder_tests|ParakeetGreedy.ConcurrentDecodesAgree:ParakeetGreedy.RandomNetworks*|"
  # The canary batch: features on several threads, the lock-step decode, its stages failed on purpose, and the
  # serial fallbacks.
  "engine_canary_tests|CanaryRun.Batched*:CanaryRun.ALockStepBatchAnswersTheStageThatFailed|"
  # The Moonshine batches: raw samples on parallel workers, then the lock-step decode.
  "engine_moonshine_tests|MoonshineRun.Batched*|"
  "engine_moonshine_streaming_tests|MoonshineStreamingRun.Batched*|"
  # Canary-Qwen: features on several threads, the batched LM decode and the audio side of a batch.
  "engine_canary_qwen_tests|CanaryQwenBatch.*|"
  "engine_lm_decoder_tests|AudioBatch.*|"
  # Qwen3-ASR: features on several threads, then one encoder graph and the batched LM decode.
  "engine_qwen3_asr_tests|Qwen3AsrBatch.*|"
  # Voxtral realtime: one encoder graph over the batch, then the batched prefill and steps.
  "engine_voxtral_realtime_tests|VoxtralRealtimeBatch.*|"
  # Parakeet multi-talker: two sessions of one model on the embedded diarizer at once.
  "engine_parakeet_multitalker_tests|ParakeetMultitalkerSortformer.TwoSessionsRunAtOnce|"
  # ECAPA-TDNN: the Q8_0 widening on several workers, alone and inside a load.
  "engine_ecapa_tdnn_tests|EcapaWiden.*|"
  # sava: two batch steps of one model's sessions at once, each on two compute threads.
  "engine_sava_tests|SavaThreads.*:SavaStreams.OneCallManyCallsAndTheBatchStepAgree|"
  # SenseVoice: one filterbank on several threads at once, and the batch's
  # features on parallel workers before the padded graph.
  "engine_sensevoice_tests|KaldiFbank.ParallelCallsOnOneInstanceEqualSerialOnes:SenseVoiceBatch.*|"
  # GigaAM: the front end's frames on several workers, and the batch's front
  # ends at once before the padded encoder graph.
  "engine_gigaam_tests|GigaamFrontend.*:GigaamEncoder.PaddedBatchEqualsSingleRuns|"
  # MOSS: every utterance's windows on parallel workers, then the batched LM decode.
  "engine_moss_tests|MossBatch.*|"
  # Fun-ASR-Nano: the batch's filterbanks on parallel workers, then the batched LM decode.
  "engine_funasr_nano_tests|FunAsrNanoBatch.*|"
  # Voxtral: the batch's front ends on parallel workers, one encoder graph over every window, the batched LM decode.
  "engine_voxtral_tests|VoxtralThreads.*|"
  # Granite Speech 5 CTC: the batch's features on parallel workers before the padded encoder graph.
  "engine_granite5_ctc_tests|Granite5CtcRun.BatchesEqualSerialRunsOnEveryRoad|"
  # Granite Speech: the batch's stacked features on parallel workers, then the batched LM decode.
  "engine_granite_speech_tests|GraniteBatch.*|"
  # Every family record: a stream's feed held on one thread while the other's
  # calls into the session are refused; batches whose stages fail on purpose.
  "engine_testkit_tests|Families/FamilyRecord.AStreamIsHeldByOneCallAtATime/*:Families/FamilyRecord.ABatchNeverLosesAFailedStage/*|"
  # MedASR: the batch's front ends at once before the padded encoder graph, and two loads at once.
  "engine_medasr_tests|MedasrBatch.*:MedasrLoad.FoldsBatchNormPerLoadEvenInParallel|"
)
targets=()
for r in "${runs[@]}"; do targets+=("${r%%|*}"); done
cmake --build "$build" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
. scripts/job-pool.sh
run_one() {
  local bin="${2%%|*}" rest="${2#*|}"
  local filter="${rest%%|*}" vars="${rest#*|}"
  env ${vars:+"$vars"} "$build/tests/engine/$bin" --gtest_filter="$filter"
}
pool_run "$jobs" run_one "${runs[@]}"

status=0
for i in "${!runs[@]}"; do
  bin="${runs[$i]%%|*}"
  pool_status "$i"
  if [ "$rc" = 0 ]; then
    echo "tsan: $bin: $(grep -E '^\[  PASSED  \]' "$pool_logs/$i.log" || echo passed) ($secs s)"
  else
    echo "tsan: $bin FAILED ($rc):"
    cat "$pool_logs/$i.log"
    status=1
  fi
done
exit "$status"

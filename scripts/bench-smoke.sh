#!/usr/bin/env bash
# Builds the benchmarks and runs each once on a short input, so that they
# keep building and running. The figures printed here are not measurements.
set -euo pipefail
cd "$(dirname "$0")/.."

# The test command has just made the test build, which holds every benchmark: a smoke run needs no
# optimised build of its own (BENCH_BUILD_DIR names one to make).
if [ -z "${BENCH_BUILD_DIR:-}" ] && [ -f build/build.ninja ]; then
  build=build
else
  build=${BENCH_BUILD_DIR:-build-bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_APP=OFF -DVELLICOR_TESTING=OFF >/dev/null
fi
cmake --build "$build" --target bench_frontend bench_conformer bench_cohere bench_canary bench_whisper_run \
  bench_parakeet_offline bench_parakeet_decoder bench_sortformer_stream bench_parakeet_stream \
  bench_silero_vad bench_ecapa_tdnn bench_sava bench_smart_turn bench_medasr bench_lm_audio \
  bench_gigaam bench_streaming bench_granite

"$build/bench/bench_frontend" --seconds 2 --repeat 1
"$build/bench/bench_conformer" --d-model 128 --heads 4 --ff 256 --kernel 9 --frames 32 --batch 2 --repeat 1
"$build/bench/bench_cohere" --enc-layers 2 --d-model 256 --heads 4 --channels 32 --kernel 9 --dec-layers 2 \
  --vocab 512 --seconds 2 --threads 2 --probe-mib 64 --busy 1 --busy-seconds 2 --polls 50 --repeat 1
"$build/bench/bench_canary" --enc-layers 2 --d-model 256 --heads 4 --channels 32 --kernel 9 --dec-layers 2 \
  --vocab 512 --seconds 2 --threads 2 --probe-mib 64
"$build/bench/bench_whisper_run" --d-model 64 --heads 2 --layers 1 --seconds 2 --threads 2 --repeat 1 --f16-only 1 --busy 1 \
  --probe-mib 64
"$build/bench/bench_parakeet_offline" --layers 2 --d-model 128 --heads 4 --channels 32 --kernel 9 --pred 64 \
  --joint 64 --vocab 128 --seconds 2 --threads 2 --probe-mib 64
"$build/bench/bench_parakeet_decoder" --frames 20 --threads 2 --runs 5 --probe-mib 64
"$build/bench/bench_parakeet_stream" --layers 2 --d-model 128 --heads 4 --channels 32 --kernel 9 --pred 64 \
  --joint 64 --vocab 128 --seconds 2 --long-seconds 40 --threads 2 --probe-mib 64
"$build/bench/bench_sortformer_stream" --layers 1 --d-model 64 --heads 2 --channels 16 --tf-layers 1 --tf-d-model 32 \
  --tf-heads 2 --tf-ff 64 --chunk 16 --spkcache 16 --fifo 16 --period 16 --seconds 4 --threads 2
"$build/bench/bench_streaming" --layers 1 --d-model 64 --heads 2 --seconds 2 --threads 2 --repeat 1 --probe-mib 64 \
  --vx-enc-layers 1 --vx-enc-d 256 --vx-enc-heads 4 --vx-enc-ff 512 --vx-hidden 256 --vx-ff 512 --vx-heads 4 \
  --vx-kv-heads 2 --vx-head-dim 64 --vx-dec-layers 1
"$build/bench/bench_silero_vad" --frames 300 --repeat 1 --threads 1 --probe-mib 64
"$build/bench/bench_sava" --frames 64 --repeat 1 --threads 2 --probe-mib 64
"$build/bench/bench_ecapa_tdnn" --channels 64 --se 32 --attention 32 --embedding 32 --hidden 32 --labels 4 \
  --seconds 2 --threads 2 --repeat 1
"$build/bench/bench_smart_turn" --width 64 --heads 2 --layers 1 --threads 2 --repeat 1
"$build/bench/bench_medasr" --layers 2 --hidden 64 --heads 2 --kernel 8 --seconds 2 --batch 3 --batch-seconds 2 --threads 2 --repeat 1
"$build/bench/bench_lm_audio" --tiny 1
"$build/bench/bench_gigaam" --layers 1 --d-model 64 --heads 2 --seconds 2 --long-seconds 20 --threads 2 --repeat 1 \
  --batch 2 --batch-seconds 1
"$build/bench/bench_granite" --enc-layers 2 --hidden 256 --heads 2 --kernel 5 --dec-layers 1 --dec-hidden 256 \
  --nar-dec-layers 1 --seconds 1 --threads 2 --repeat 1 --batch 2 --batch-seconds 1 --probe-mib 64
node bench/editor_refs.mjs --runs 1 --keys 100 --refreshes 10
node bench/ocr.mjs --runs 1
node bench/library.mjs --runs 1
node bench/tree.mjs 1 50

# The application's start against a bare WebKitGTK window needs the program and a display. The test build
# has both; only a separate benchmark build (which has no application) needs the release program.
if [ -x "$build/src/vellicor" ]; then
  cmake --build "$build" --target app_start bare_webview
  app_start=$build/bench/app_start
else
  scripts/build.sh release
  cmake --build build-release --target app_start bare_webview
  app_start=build-release/bench/app_start
fi
if [ -n "${DISPLAY:-}" ]; then
  "$app_start" --rounds 1 --settle-ms 500 --idle-s 3
else
  xvfb-run -a -s "-screen 0 1400x900x24" "$app_start" --rounds 1 --settle-ms 500 --idle-s 3
fi

#!/usr/bin/env bash
# Real weights against their publishers' implementations: downloads (cached), converts, runs the engine and the
# reference on the same clips and writes validate/results.tsv and validate/results.md.
#   scripts/validate-weights.sh [--speech DIR] [--types f32,f16,q8_0] [--limit N] [--languages en,de]
#                               [--repeat N] [--peers] [--no-binding] [--out DIR] [--ci] [MODEL ...]
# --peers: also times whisper.cpp (pywhispercpp) and faster-whisper on the same clips (validate/speed.tsv).
# --no-binding: leaves out the check that the dictation path gives the direct call's text (speed runs).
# --ci: the test command's small layer (F16, 10 English clips, the models of ci_models below, plus
# $VELLICOR_REAL_CI_MODELS, e.g. nvidia/parakeet-ctc-0.6b where the layer has room for a 0.6 B model);
# it prints one "skipped: <why>" line and succeeds where PyPI or the model hub does not answer.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

speech="" types="f32,f16,q8_0" limit=0 languages="" repeat=1 ci=0 peers=0 binding=1 out=validate models=()
while [ $# -gt 0 ]; do
  case "$1" in
    --speech) speech="$2"; shift 2 ;;
    --types) types="$2"; shift 2 ;;
    --limit) limit="$2"; shift 2 ;;
    --languages) languages="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --ci) ci=1; shift ;;
    --peers) peers=1; shift ;;
    --no-binding) binding=0; shift ;;
    --out) out="$2"; shift 2 ;;
    -h|--help) sed -n 2,10p "$0"; exit 0 ;;
    -*) echo "validate-weights: unknown option $1" >&2; exit 2 ;;
    *) models+=("$1"); shift ;;
  esac
done
# The CI layer's models: the smallest served checkpoint of each family (at most three families).
ci_models=(openai/whisper-tiny snakers4/silero-vad)
if [ "$ci" = 1 ]; then
  types=f16 limit=10 languages=en
  [ ${#models[@]} -eq 0 ] && models=("${ci_models[@]}" ${VELLICOR_REAL_CI_MODELS:-})
fi
[ ${#models[@]} -eq 0 ] && models=(openai/whisper-tiny openai/whisper-base openai/whisper-small)

cache="${VELLICOR_CACHE:-$HOME/.cache/vellicor}"
export VELLICOR_CACHE="$cache"
# Everything the tools write stays in the cache: pip's, the hub's and torch's caches and temporary files.
export HF_HOME="$cache/huggingface" HF_HUB_CACHE="$cache/huggingface/hub" PIP_CACHE_DIR="$cache/pip"
export TORCH_HOME="$cache/torch" XDG_CACHE_HOME="$cache/xdg" MPLCONFIGDIR="$cache/xdg/matplotlib"
export TMPDIR="$cache/tmp/validate-$$" PYTHONDONTWRITEBYTECODE=1 HF_HUB_DISABLE_TELEMETRY=1
mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT

skip() {
  if [ "$ci" = 1 ]; then
    echo "skipped: $1"
    exit 0
  fi
  echo "validate-weights: $1" >&2
  exit 1
}

for tool in sox espeak-ng; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/debian-packages.txt)"
done

venv="$cache/venv-real"
stamp=$(cat tools/convert/requirements.txt tests/real/requirements.txt | sha256sum | cut -c1-16)
if [ "$(cat "$venv/.requirements" 2>/dev/null)" != "$stamp" ]; then
  python3 -m venv "$venv" >/dev/null || skip "cannot make a Python venv in $venv"
  "$venv/bin/pip" install -q --disable-pip-version-check -r tests/real/requirements.txt >"$TMPDIR/pip.log" 2>&1 ||
    skip "PyPI does not answer ($(tail -n 1 "$TMPDIR/pip.log"))"
  echo "$stamp" >"$venv/.requirements"
fi
py="$venv/bin/python"
if [ "$peers" = 1 ] && [ "$(cat "$venv/.peers" 2>/dev/null)" != "$(sha256sum <tests/real/peers/requirements.txt)" ]; then
  "$venv/bin/pip" install -q --disable-pip-version-check -r tests/real/peers/requirements.txt >"$TMPDIR/pip.log" 2>&1 ||
    skip "PyPI does not answer for the speed peers ($(tail -n 1 "$TMPDIR/pip.log"))"
  sha256sum <tests/real/peers/requirements.txt >"$venv/.peers"
fi
# Silero's weights come with its PyPI package, not from the hub.
hub_model=""
for m in "${models[@]}"; do
  case "$m" in snakers4/silero-vad | silero-vad) ;; *) hub_model=$m && break ;; esac
done
if [ -n "$hub_model" ]; then
  "$py" -c "import huggingface_hub as h; h.model_info('$hub_model')" >"$TMPDIR/hub.log" 2>&1 ||
    skip "the model hub does not answer for $hub_model ($(tail -n 1 "$TMPDIR/hub.log"))"
fi

# The runner is optimised as the application ships (the test build's -O2 leaves ggml's float products about
# 2.7 times slower), in a build folder of its own that holds the engine alone; Ninja brings it up to date
# with the sources on every run.
build="${VELLICOR_BUILD_DIR:-build-real}"
if [ ! -f "$build/build.ninja" ]; then
  ggml="$(scripts/fetch-ggml.sh)" || skip "cannot fetch the ggml source"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGGML_SOURCE_DIR="$ggml" -DVELLICOR_APP=OFF \
    -DVELLICOR_TESTING=ON >/dev/null || skip "cannot configure the engine runner's build"
fi
cmake --build "$build" --target engine_runner vellicor_quantize >/dev/null || skip "cannot build the engine runner"
export VELLICOR_QUANTIZE="$repo/$build/tests/real/vellicor_quantize"

if [ -z "$speech" ]; then
  speech="$cache/speech/real-v1"
  "$py" tests/real/make_speech.py "$speech" || skip "cannot make the speech set"
fi
[ -f "$speech/texts.tsv" ] || { echo "validate-weights: $speech has no texts.tsv" >&2; exit 2; }

args=(--speech "$speech" --types "$types" --limit "$limit" --threads 2 --repeat "$repeat"
      --runner "$repo/$build/tests/real/engine_runner" --out "$out")
[ -n "$languages" ] && args+=(--languages "$languages")
[ "$ci" = 1 ] && args+=(--check)
[ "$peers" = 1 ] && args+=(--peers)
[ "$binding" = 0 ] && args+=(--no-binding)
"$py" tests/real/validate.py "${args[@]}" "${models[@]}"

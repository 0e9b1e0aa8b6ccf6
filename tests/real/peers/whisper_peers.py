#!/usr/bin/env python3
"""Speed peers for Whisper, never references: whisper.cpp through pywhispercpp and faster-whisper (CTranslate2).

    whisper_peers.py whispercpp MODEL.bin LIST.tsv [--threads 2] [--repeat N]
    whisper_peers.py faster-whisper HUB_NAME LIST.tsv [--threads 2] [--repeat N] [--compute-type int8]

Both decode greedily without timestamps, with the clip's language, and print
"clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>text" lines and "summary<TAB>audio_s<TAB>run_s<TAB>rtf".
whisper.cpp reads a legacy ggml file (tools/convert/convert.py --format legacy); faster-whisper a
CTranslate2 folder converted from the hub's checkpoint into the cache."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[2] / "tools" / "convert"))
sys.path.insert(0, str(HERE.parent / "reference"))

from common import cache_dir  # noqa: E402
from clips import read_wav  # noqa: E402


def clips(path: str) -> list[tuple[str, str]]:
    rows = [line.rstrip("\n").split("\t") for line in open(path, encoding="utf-8") if line.strip()]
    return [(r[0], r[1] if len(r) > 1 else "") for r in rows]


def timed(transcribe, list_path: str, repeat: int) -> int:
    audio_total = run_total = 0.0
    warm = True
    for path, language in clips(list_path):
        pcm = read_wav(path)
        if warm:
            transcribe(pcm, language)  # sets up what later calls reuse
            warm = False
        best, text = None, ""
        for _ in range(repeat):
            t0 = time.perf_counter()
            text = transcribe(pcm, language)
            took = time.perf_counter() - t0
            best = took if best is None else min(best, took)
        audio_s = len(pcm) / 16000.0
        audio_total += audio_s
        run_total += best
        print(f"clip\t{path}\t{audio_s:.3f}\t{best:.4f}\t{text.strip()}", flush=True)
    print(f"summary\t{audio_total:.3f}\t{run_total:.4f}\t{run_total / audio_total if audio_total else 0:.5f}")
    return 0


def whispercpp(args) -> int:
    from pywhispercpp.model import Model

    model = Model(args.model, n_threads=args.threads, print_progress=False, print_realtime=False,
                  redirect_whispercpp_logs_to=None)

    def run(pcm, language):
        segs = model.transcribe(pcm, language=language or "en", no_timestamps=True, no_context=True,
                                temperature=0.0, temperature_inc=0.0, n_threads=args.threads)
        return "".join(s.text for s in segs)

    return timed(run, args.list, args.repeat)


def faster_whisper(args) -> int:
    import ctranslate2.converters
    from faster_whisper import WhisperModel

    folder = cache_dir() / "peers" / f"ct2-{args.model.replace('/', '--')}-{args.compute_type}"
    if not (folder / "model.bin").exists():
        ctranslate2.converters.TransformersConverter(
            args.model, copy_files=["tokenizer.json", "preprocessor_config.json"]
        ).convert(str(folder), quantization=args.compute_type, force=True)
    model = WhisperModel(str(folder), device="cpu", compute_type=args.compute_type, cpu_threads=args.threads,
                         num_workers=1)

    def run(pcm, language):
        segs, _ = model.transcribe(pcm, language=language or None, beam_size=1, temperature=0.0,
                                   condition_on_previous_text=False, without_timestamps=True, vad_filter=False)
        return "".join(s.text for s in segs)

    return timed(run, args.list, args.repeat)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("peer", choices=("whispercpp", "faster-whisper"))
    ap.add_argument("model")
    ap.add_argument("list")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--compute-type", default="int8")
    args = ap.parse_args()
    return whispercpp(args) if args.peer == "whispercpp" else faster_whisper(args)


if __name__ == "__main__":
    sys.exit(main())

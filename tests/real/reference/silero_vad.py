#!/usr/bin/env python3
"""The publisher's Silero VAD (the silero-vad package's ONNX model on onnxruntime, CPU) on the same clips.

    silero_vad.py probs MODEL LIST.tsv [--threads N] [--repeat N]
        MODEL: the hub name (the package ships the one model); LIST.tsv: "path<TAB>..." lines; prints "clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>p0 p1 ..." with
        the speech probability of every 512-sample frame (the last one zero-padded), and
        "summary<TAB>audio_s<TAB>run_s<TAB>rtf".
    silero_vad.py compare REFERENCE.txt ENGINE.txt [--threshold 0.5]
        Frame agreement of the speech/non-speech decisions of two such outputs, and the largest
        probability difference: "agreement<TAB>frames<TAB>share<TAB>max_abs_diff".

The package's own stream wrapper runs the model frame after frame, carrying the
64-sample context and the LSTM state as its VADIterator does."""

from __future__ import annotations

import argparse
import os
import sys
import time
import wave

import numpy as np

# This file's own name would hide the package on import.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(os.path.abspath(__file__))]

FRAME = 512


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16-kHz mono 16-bit PCM")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def probs(args) -> int:
    import torch
    from silero_vad import load_silero_vad

    # The package's wrapper runs onnxruntime on one thread whatever is asked.
    torch.set_num_threads(args.threads)
    model = load_silero_vad(onnx=True)
    clips = [line.rstrip("\n").split("\t") for line in open(args.list, encoding="utf-8") if line.strip()]
    audio_total = run_total = 0.0
    for fields in clips:
        path = fields[0]
        pcm = read_wav(path)
        n = (len(pcm) + FRAME - 1) // FRAME
        padded = np.zeros(n * FRAME, np.float32)
        padded[: len(pcm)] = pcm
        best = None
        out: list[float] = []
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            model.reset_states()
            out = [float(model(torch.from_numpy(padded[i * FRAME : (i + 1) * FRAME]), 16000)) for i in range(n)]
            took = time.perf_counter() - t0
            best = took if best is None else min(best, took)
        audio_s = len(pcm) / 16000.0
        audio_total += audio_s
        run_total += best or 0.0
        print(f"clip\t{path}\t{audio_s:.3f}\t{best:.4f}\t" + " ".join(f"{p:.6f}" for p in out), flush=True)
    print(f"summary\t{audio_total:.3f}\t{run_total:.4f}\t{run_total / audio_total if audio_total else 0:.5f}")
    return 0


def read_probs(path: str) -> dict[str, np.ndarray]:
    out = {}
    for line in open(path, encoding="utf-8"):
        f = line.rstrip("\n").split("\t")
        if f[0] == "clip" and len(f) >= 5:
            out[f[1]] = np.array([float(v) for v in f[4].split()], np.float64)
    return out


def compare(args) -> int:
    ref, ours = read_probs(args.reference), read_probs(args.engine)
    frames = agree = 0
    worst = 0.0
    for path, p in ref.items():
        q = ours.get(path)
        if q is None or len(q) != len(p):
            print(f"missing\t{path}", file=sys.stderr)
            frames += len(p)
            continue
        frames += len(p)
        agree += int(np.sum((p >= args.threshold) == (q >= args.threshold)))
        worst = max(worst, float(np.max(np.abs(p - q))) if len(p) else 0.0)
    print(f"agreement\t{frames}\t{agree / frames if frames else 0:.5f}\t{worst:.3e}")
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("probs")
    p.add_argument("model")
    p.add_argument("list")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeat", type=int, default=1)
    c = sub.add_parser("compare")
    c.add_argument("reference")
    c.add_argument("engine")
    c.add_argument("--threshold", type=float, default=0.5)
    args = ap.parse_args()
    return probs(args) if args.command == "probs" else compare(args)


if __name__ == "__main__":
    sys.exit(main())

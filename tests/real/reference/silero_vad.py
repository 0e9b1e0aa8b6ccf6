#!/usr/bin/env python3
"""The publisher's Silero VAD (the silero-vad package's ONNX model on onnxruntime, CPU) on the same clips.

    silero_vad.py probs MODEL LIST.tsv [--threads N] [--repeat N]
        MODEL: the hub name (the package ships the one model); LIST.tsv: "path<TAB>..." lines; prints
        "clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>p0 p1 ..." with the speech probability of every
        512-sample frame (the last one zero-padded), and "summary<TAB>audio_s<TAB>run_s<TAB>rtf".

The package's own stream wrapper runs the model frame after frame, carrying the
64-sample context and the LSTM state as its VADIterator does; the harness
(validate.py) compares the frame decisions with the engine's."""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from clips import clip_list_command, read_list, timed_clips

# This file's own name would hide the package on import.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != os.path.dirname(os.path.abspath(__file__))]

FRAME = 512


def probs(args) -> int:
    import torch
    from silero_vad import load_silero_vad

    # The package's wrapper runs onnxruntime on one thread whatever is asked.
    torch.set_num_threads(args.threads)
    model = load_silero_vad(onnx=True)

    def run(pcm: np.ndarray, _fields: list[str]) -> str:
        n = (len(pcm) + FRAME - 1) // FRAME
        padded = np.zeros(n * FRAME, np.float32)
        padded[: len(pcm)] = pcm
        model.reset_states()
        out = [float(model(torch.from_numpy(padded[i * FRAME : (i + 1) * FRAME]), 16000)) for i in range(n)]
        return " ".join(f"{p:.6f}" for p in out)

    return timed_clips(read_list(args.list), args.repeat, run)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    clip_list_command(sub, "probs")
    return probs(ap.parse_args())


if __name__ == "__main__":
    sys.exit(main())

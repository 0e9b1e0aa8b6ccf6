"""What the reference programs share: the clip list, the WAV reader, the engine's dumps and the timed loop
whose lines the harness reads ("clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>text", then
"summary<TAB>audio_s<TAB>run_s<TAB>rtf")."""

from __future__ import annotations

import argparse
import json
import time
import wave
from collections.abc import Callable
from pathlib import Path

import numpy as np

RATE = 16000


def read_wav(path: str) -> np.ndarray:
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16-kHz mono 16-bit PCM")
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def read_list(path: str) -> list[list[str]]:
    """LIST.tsv: "path<TAB>language" lines (the language may be missing)."""
    return [line.rstrip("\n").split("\t") for line in open(path, encoding="utf-8") if line.strip()]


def timed_clips(clips: list[list[str]], repeat: int, run: Callable[[np.ndarray, list[str]], str]) -> int:
    """Runs every clip `repeat` times after one warm-up call, prints each clip's text and fastest time and
    the summary."""
    audio_total = run_total = 0.0
    warm = True
    for fields in clips:
        pcm = read_wav(fields[0])
        best = None
        text = ""
        for _ in range(repeat + int(warm)):
            t0 = time.perf_counter()
            text = run(pcm, fields)
            took = time.perf_counter() - t0
            if warm:
                warm = False  # the first call sets up what later calls reuse
                continue
            best = took if best is None else min(best, took)
        audio_s = len(pcm) / float(RATE)
        audio_total += audio_s
        run_total += best or 0.0
        print(f"clip\t{fields[0]}\t{audio_s:.3f}\t{best or 0.0:.4f}\t{text}", flush=True)
    print(f"summary\t{audio_total:.3f}\t{run_total:.4f}\t{run_total / audio_total if audio_total else 0:.5f}")
    return 0


def read_dump(folder: Path, name: str) -> np.ndarray | None:
    meta = folder / f"{name}.json"
    if not meta.exists():
        return None
    shape = json.loads(meta.read_text())["shape"]
    return np.fromfile(folder / f"{name}.f32", dtype="<f4").reshape(shape)


def rel_err(ours: np.ndarray, theirs: np.ndarray) -> float:
    """Largest difference against the reference's largest magnitude."""
    if ours.shape != theirs.shape:
        return float("inf")
    return float(np.max(np.abs(ours - theirs)) / max(float(np.max(np.abs(theirs))), 1e-30))


def print_stages(folder: Path, stages: list[tuple[str, np.ndarray]], dump_name: Callable[[str], str] = str,
                 rows: int | None = None) -> None:
    """One "stage<TAB>name<TAB>rel_err" line for each stage the engine dumped, over its first `rows` rows."""
    for name, theirs in stages:
        ours = read_dump(folder, dump_name(name))
        if ours is None:
            continue
        print(f"stage\t{name}\t{rel_err(ours[:rows], theirs[:rows]):.3e}")


def clip_list_command(sub, name: str) -> argparse.ArgumentParser:
    """A command over a clip list: `NAME MODEL LIST [--threads N] [--repeat N]`."""
    p = sub.add_parser(name)
    p.add_argument("model")
    p.add_argument("list")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeat", type=int, default=1)
    return p


def reference_main(doc: str, transcribe: Callable, encoder: Callable, samples: bool = False) -> int:
    """The command line every reference takes: `transcribe MODEL LIST` and `encoder MODEL DUMP_DIR`."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    sub = ap.add_subparsers(dest="command", required=True)
    clip_list_command(sub, "transcribe")
    e = sub.add_parser("encoder")
    e.add_argument("model")
    e.add_argument("dump_dir")
    if samples:
        e.add_argument("--samples", default="")
    e.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    return transcribe(args) if args.command == "transcribe" else encoder(args)

#!/usr/bin/env python3
"""Real weights held against their publishers' implementations (driven by scripts/validate-weights.sh).

For each model and weight type: convert (cached), run the engine through its C
interface (engine_runner) and the publisher's reference on the same clips at the
same thread count, compare the encoder output on the same input features, and
write validate/results.tsv, a readable validate/results.md and per-clip
transcripts."""

from __future__ import annotations

import argparse
import filecmp
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unicodedata
import wave
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tools" / "convert"))

import convert as converter  # noqa: E402
from common import cache_dir  # noqa: E402

COLUMNS = [
    "model",
    "type",
    "utterances",
    "identical_share",
    "wer_engine",
    "wer_reference",
    "enc_rel_err",
    "rtf_engine_2t",
    "rtf_reference_2t",
    "peak_rss_ratio",
]

# Each family's reference program and the engine runner's decoding for it. A family adds its row.
REFERENCES = {
    "whisper": {"reference": HERE / "reference" / "whisper.py", "decoding": "whisper-greedy", "english_only": ".en"},
    "parakeet": {
        "reference": HERE / "reference" / "parakeet.py",
        "decoding": "default",
        "english_models": ("nvidia/parakeet-ctc-0.6b",),
    },
    # A voice-activity family: every clip, frame decisions instead of transcripts.
    "silero_vad": {"reference": HERE / "reference" / "silero_vad.py", "decoding": "vad", "threshold": 0.5},
}


def log(msg: str) -> None:
    print(f"validate: {msg}", file=sys.stderr, flush=True)


def normalise(text: str) -> list[str]:
    """Words for WER: case, accents' forms, punctuation and thousands separators set aside."""
    t = unicodedata.normalize("NFKC", text).lower()
    t = re.sub(r"(?<=\d)[,.](?=\d{3}\b)", "", t)
    t = re.sub(r"[^\w\s']|_", " ", t)
    t = re.sub(r"(?<!\w)'|'(?!\w)", " ", t)
    return t.split()


def edit_distance(a: list[str], b: list[str]) -> int:
    prev = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        cur = [i] + [0] * len(b)
        for j, y in enumerate(b, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x != y))
        prev = cur
    return prev[-1]


def wer(truths: list[str], hyps: list[str]) -> float:
    errors = words = 0
    for t, h in zip(truths, hyps):
        tw, hw = normalise(t), normalise(h)
        errors += edit_distance(tw, hw)
        words += len(tw)
    return 100.0 * errors / max(words, 1)


def duration(path: Path) -> float:
    with wave.open(str(path), "rb") as w:
        return w.getnframes() / float(w.getframerate())


def read_texts(speech: Path) -> list[dict]:
    rows = []
    for line in (speech / "texts.tsv").read_text(encoding="utf-8").splitlines():
        fields = line.split("\t")
        if len(fields) < 3 or fields[0] == "file":
            continue
        rows.append({"file": fields[0], "language": fields[1], "text": fields[2], "path": speech / fields[0]})
    return rows


def tool_stamp() -> str:
    h = hashlib.sha256()
    for p in sorted((REPO / "tools" / "convert").glob("*")):
        if p.is_file():
            h.update(p.name.encode())
            h.update(p.read_bytes())
    return h.hexdigest()[:12]


def run(args: list[str], env: dict | None = None) -> str:
    # The C interface hands out the bytes its tokens make; the references decode them with "replace".
    done = subprocess.run(args, capture_output=True, text=True, errors="replace", env=env)
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"validate: {' '.join(map(str, args[:3]))} ... failed ({done.returncode})")
    return done.stdout


def parse_clips(out: str, text_field: int) -> tuple[dict[str, str], dict[str, float], list[str]]:
    texts, times, summary = {}, {}, []
    for line in out.splitlines():
        f = line.split("\t")
        if f[0] == "clip":
            texts[f[1]] = f[text_field] if len(f) > text_field else ""
            times[f[1]] = float(f[3])
        elif f[0] == "summary":
            summary = f[1:]
    return texts, times, summary


def convert(model: str, wtype: str, models_dir: Path) -> Path:
    """The converted file, cached; a type "legacy-T" is the legacy ggml file of type T."""
    legacy = wtype.startswith("legacy-")
    base = wtype[len("legacy-") :] if legacy else wtype
    out = models_dir / tool_stamp() / f"{model.replace('/', '--')}-{base}.{'bin' if legacy else 'gguf'}"
    if not out.exists():
        log(f"converting {model} to {wtype}")
        args = [sys.executable, str(REPO / "tools" / "convert" / "convert.py"), model, str(out), "--type", base]
        run(args + (["--format", "legacy"] if legacy else []))
    return out


PEERS = HERE / "peers" / "whisper_peers.py"


def peer_rtf(args: list[str]) -> float:
    out = run([sys.executable, str(PEERS), *args])
    summary = [line.split("\t") for line in out.splitlines() if line.startswith("summary\t")]
    return float(summary[-1][3]) if summary else float("nan")


def reference_transcripts(
    model: str, family: dict, clips: list[dict], work: Path, threads: int, repeat: int, command: str = "transcribe"
):
    key = hashlib.sha256(
        (model + str(threads) + str(repeat) + "".join(str(c["path"]) + c["language"] for c in clips)).encode()
        + family["reference"].read_bytes()
    ).hexdigest()[:16]
    cached = cache_dir() / "reference" / f"{model.replace('/', '--')}-{key}.tsv"
    if not cached.exists():
        log(f"reference {model} on {len(clips)} clips")
        lst = work / "clips.tsv"
        out = run(
            [sys.executable, str(family["reference"]), command, model, str(lst), "--threads", str(threads),
             "--repeat", str(repeat)]
        )
        cached.parent.mkdir(parents=True, exist_ok=True)
        cached.write_text(out, encoding="utf-8")
    return parse_clips(cached.read_text(encoding="utf-8"), 4)


def converted(model: str, wtype: str, models_dir: Path, work: Path, check: bool, failed: list[str]) -> Path:
    gguf = convert(model, wtype, models_dir)
    if check:
        # A second conversion must give the same bytes.
        again = convert(model, wtype, work / "again")
        if not filecmp.cmp(gguf, again, shallow=False):
            failed.append(f"{model} {wtype}: a second conversion differs")
        again.unlink()
    return gguf


def frame_probs(texts: dict[str, str]) -> dict[str, list[float]]:
    return {k: [float(v) for v in t.split()] for k, t in texts.items()}


def vad_row(
    model: str, wtype: str, family: dict, clips: list[dict], work: Path, models_dir: Path, a, failed: list[str]
) -> tuple[dict, bool]:
    """Frame agreement of the speech decisions in identical_share, the largest probability difference in
    enc_rel_err, 0 for the WERs; and whether 98 % of the frames agree."""
    ref_texts, _, ref_summary = reference_transcripts(model, family, clips, work, a.threads, a.repeat, "probs")
    gguf = converted(model, wtype, models_dir, work, a.check, failed)
    log(f"engine {gguf.name} on {len(clips)} clips")
    out = run(
        [a.runner, str(gguf), str(work / "clips.tsv"), "--threads", str(a.threads), "--decoding", "vad",
         "--repeat", str(a.repeat), "--warmup"]
    )
    eng_texts, _, summary = parse_clips(out, 5)
    ref, eng = frame_probs(ref_texts), frame_probs(eng_texts)
    frames = agree = 0
    worst = 0.0
    cut = family["threshold"]
    for c in clips:
        p, q = ref.get(str(c["path"]), []), eng.get(str(c["path"]), [])
        frames += len(p)
        if len(p) != len(q):
            continue
        agree += sum((x >= cut) == (y >= cut) for x, y in zip(p, q))
        worst = max([worst] + [abs(x - y) for x, y in zip(p, q)])
    row = {
        "model": model,
        "type": wtype,
        "utterances": str(len(clips)),
        "identical_share": f"{agree / max(frames, 1):.4f}",
        "wer_engine": "0",
        "wer_reference": "0",
        "enc_rel_err": f"{worst:.2e}",
        "rtf_engine_2t": f"{float(summary[3]):.4f}",
        "rtf_reference_2t": f"{float(ref_summary[2]):.4f}",
        "peak_rss_ratio": f"{float(summary[4]) * 1024.0 / gguf.stat().st_size:.3f}",
    }
    log(" ".join(f"{k}={row[k]}" for k in COLUMNS[2:]))
    return row, agree >= 0.98 * frames


def encoder_check(model: str, family: dict, gguf: Path, clip: dict, work: Path, runner: str, threads: int) -> tuple[float, list[str]]:
    dump = work / f"dump-{gguf.stem}"
    dump.mkdir(parents=True, exist_ok=True)
    for p in dump.iterdir():
        p.unlink()
    one = work / "one.tsv"
    one.write_text(f"{clip['path']}\t{clip['language']}\n", encoding="utf-8")
    env = dict(os.environ, AURALITH_DUMP_DIR=str(dump))
    run([runner, str(gguf), str(one), "--threads", str(threads), "--decoding", family["decoding"]], env=env)
    out = run([sys.executable, str(family["reference"]), "encoder", model, str(dump), "--threads", str(threads)])
    stages = [line.split("\t")[1:] for line in out.splitlines() if line.startswith("stage\t")]
    final = [float(e) for n, e in stages if n == "enc.final"]
    for p in dump.iterdir():
        p.unlink()
    dump.rmdir()
    return (final[0] if final else float("nan")), [f"{n} {e}" for n, e in stages]


def write_tables(out: Path, rows: dict, notes: list[str], speed: list[dict]) -> None:
    ordered = sorted(rows.values(), key=lambda r: (r["model"], r["type"]))
    with open(out / "results.tsv", "w", encoding="utf-8") as f:
        f.write("\t".join(COLUMNS) + "\n")
        for r in ordered:
            f.write("\t".join(r[c] for c in COLUMNS) + "\n")
    with open(out / "results.md", "w", encoding="utf-8") as f:
        f.write("| " + " | ".join(COLUMNS) + " |\n|" + "---|" * len(COLUMNS) + "\n")
        for r in ordered:
            f.write("| " + " | ".join(r[c] for c in COLUMNS) + " |\n")
        for n in notes:
            f.write(f"\n{n}\n")
    if speed:
        with open(out / "speed.tsv", "w", encoding="utf-8") as f:
            f.write("model\trunner\trtf_2t\n")
            for r in speed:
                f.write(f"{r['model']}\t{r['peer']}\t{r['rtf']:.4f}\n")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--speech", required=True, type=Path)
    ap.add_argument("--types", default="f32,f16,q8_0")
    ap.add_argument("--limit", type=int, default=0, help="at most this many clips (0: all short ones)")
    ap.add_argument("--languages", default="", help="comma-separated languages to keep (default: all)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=1, help="runs per clip; the fastest counts")
    ap.add_argument("--out", type=Path, default=REPO / "validate")
    ap.add_argument("--runner", required=True)
    ap.add_argument("--peers", action="store_true", help="also time whisper.cpp and faster-whisper (speed only)")
    ap.add_argument("--no-binding", action="store_true", help="leave out the dictation-path check")
    ap.add_argument("--check", action="store_true", help="fail when a model parts far from its reference")
    ap.add_argument("models", nargs="+")
    a = ap.parse_args()

    a.out.mkdir(parents=True, exist_ok=True)
    # One folder per run: runs of other models may go on at the same time.
    work = cache_dir() / "validate-work" / str(os.getpid())
    work.mkdir(parents=True, exist_ok=True)
    try:
        return validate(a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def validate(a, work: Path) -> int:
    models_dir = cache_dir() / "models"
    results_path = a.out / "results.tsv"
    rows: dict[tuple[str, str], dict] = {}
    if results_path.exists():
        for line in results_path.read_text().splitlines()[1:]:
            f = line.split("\t")
            if len(f) == len(COLUMNS):
                rows[(f[0], f[1])] = dict(zip(COLUMNS, f))
    notes: list[str] = []
    failed: list[str] = []
    speed: list[dict] = []

    all_clips = read_texts(a.speech)
    langs = set(filter(None, a.languages.split(",")))
    for model in a.models:
        family_name = converter.family_of(model)
        family = REFERENCES.get(family_name or "")
        if not family:
            log(f"{model}: no reference for family {family_name}; skipped")
            continue
        clips = [c for c in all_clips if not langs or c["language"] in langs]
        if family.get("english_only") and model.endswith(family["english_only"]):
            clips = [c for c in clips if c["language"] == "en"]
        if model in family.get("english_models", ()):
            clips = [c for c in clips if c["language"] == "en"]
        if family["decoding"] == "vad":
            # The speech, silence and noise sequences first, so that a limit keeps them.
            clips = [c for c in all_clips if not langs or c["language"] in langs]
            clips.sort(key=lambda c: not c["file"].startswith("vad_"))
        if a.limit:
            clips = clips[: a.limit]
        (work / "clips.tsv").write_text(
            "".join(f"{c['path']}\t{c['language']}\n" for c in clips), encoding="utf-8"
        )
        if family["decoding"] == "vad":
            for wtype in a.types.split(","):
                row, agreed = vad_row(model, wtype, family, clips, work, models_dir, a, failed)
                rows[(model, wtype)] = row
                if a.check and not agreed:
                    failed.append(f"{model} {wtype}")
            continue
        ref_texts, _, ref_summary = reference_transcripts(model, family, clips, work, a.threads, a.repeat)
        truths = [c["text"] for c in clips]
        ref_hyps = [ref_texts.get(str(c["path"]), "") for c in clips]
        wer_ref = wer(truths, ref_hyps)
        for wtype in a.types.split(","):
            gguf = converted(model, wtype, models_dir, work, a.check, failed)
            log(f"engine {gguf.name} on {len(clips)} clips")
            t0 = time.time()
            out = run(
                [a.runner, str(gguf), str(work / "clips.tsv"), "--threads", str(a.threads), "--decoding",
                 family["decoding"], "--repeat", str(a.repeat), "--warmup"]
            )
            log(f"engine took {time.time() - t0:.1f} s")
            eng_texts, _, summary = parse_clips(out, 5)
            eng_hyps = [eng_texts.get(str(c["path"]), "") for c in clips]
            same = sum(e.strip() == r.strip() for e, r in zip(eng_hyps, ref_hyps))
            enc_err, stages = encoder_check(model, family, gguf, clips[0], work, a.runner, a.threads)
            peak_kb = float(summary[4])
            row = {
                "model": model,
                "type": wtype,
                "utterances": str(len(clips)),
                "identical_share": f"{same / max(len(clips), 1):.4f}",
                "wer_engine": f"{wer(truths, eng_hyps):.2f}",
                "wer_reference": f"{wer_ref:.2f}",
                "enc_rel_err": f"{enc_err:.2e}",
                "rtf_engine_2t": f"{float(summary[3]):.4f}",
                "rtf_reference_2t": f"{float(ref_summary[2]):.4f}",
                "peak_rss_ratio": f"{peak_kb * 1024.0 / gguf.stat().st_size:.3f}",
            }
            rows[(model, wtype)] = row
            name = f"{model.replace('/', '--')}-{wtype}"
            with open(a.out / f"{name}.transcripts.tsv", "w", encoding="utf-8") as f:
                f.write("file\tsame\ttruth\tengine\treference\n")
                for c, e, r in zip(clips, eng_hyps, ref_hyps):
                    f.write(f"{c['file']}\t{int(e.strip() == r.strip())}\t{c['text']}\t{e}\t{r}\n")
            (a.out / f"{name}.encoder.txt").write_text("\n".join(stages) + "\n")
            if a.peers and family_name == "whisper" and wtype in ("f16", "q8_0"):
                legacy = convert(model, "legacy-" + wtype, models_dir)
                common_args = [str(work / "clips.tsv"), "--threads", str(a.threads), "--repeat", str(a.repeat)]
                if not any(r["model"] == model and r["peer"] == "faster-whisper int8" for r in speed):
                    rtf = peer_rtf(["faster-whisper", model, *common_args])
                    speed.append({"model": model, "peer": "faster-whisper int8", "rtf": rtf})
                speed.append({"model": model, "peer": f"engine {wtype}", "rtf": float(row["rtf_engine_2t"])})
                speed.append({"model": model, "peer": f"whisper.cpp {wtype}", "rtf": peer_rtf(["whispercpp", str(legacy), *common_args])})
            if wtype == "f16" and not a.no_binding:
                # The application's dictation path (the binding, language only) against the direct call.
                out = run([a.runner, str(gguf), str(work / "clips.tsv"), "--threads", str(a.threads), "--binding",
                           "--decoding", family["decoding"]])
                bound = [line.split("\t") for line in out.splitlines() if line.startswith("binding\t")]
                agree = sum(b[2] == "1" for b in bound)
                notes.append(f"{model} {wtype}: dictation path gives the direct call's text on {agree} of {len(bound)} clips")
                if a.check and agree != len(bound):
                    failed.append(f"{model} {wtype} dictation path")
            differ = [c["file"] for c, e, r in zip(clips, eng_hyps, ref_hyps) if e.strip() != r.strip()]
            if differ:
                notes.append(f"{model} {wtype}: differs on {', '.join(differ)}")
            log(" ".join(f"{k}={row[k]}" for k in COLUMNS[2:]))
            write_tables(a.out, rows, notes, speed)
            # The CI layer's bounds: loose enough for audio spoken anew on another machine.
            if a.check and (same < 0.8 * len(clips) or abs(float(row["wer_engine"]) - wer_ref) > 2.0):
                failed.append(f"{model} {wtype}")

    write_tables(a.out, rows, notes, speed)
    print((a.out / "results.md").read_text())
    if failed:
        log("parts from its reference: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Speaks the real-weights speech set into a folder of 16-kHz mono WAV files.

    make_speech.py OUT_DIR

English by three piper voices (rhasspy/piper-voices from the model hub), the
other languages by espeak-ng; sox resamples and mixes. Writes OUT_DIR/texts.tsv
(file, language, text) for every clip, and OUT_DIR/segments.tsv (file, start_s,
end_s, kind, speaker) for the long clip, the dialogue and the speech, silence
and noise sequences. A folder made from the same texts is left as it is."""

from __future__ import annotations

import hashlib
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools" / "convert"))

from common import fetch  # noqa: E402

RATE = 16000
VOICES = {
    "ljspeech": "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx",
    "john": "en/en_US/john/medium/en_US-john-medium.onnx",
    "cori": "en/en_GB/cori/high/en_GB-cori-high.onnx",
}
ESPEAK = {"de": ("german.txt", "de"), "fr": ("french.txt", "fr"), "es": ("spanish.txt", "es"), "it": ("italian.txt", "it")}
VERSION = "1"


def lines(name: str) -> list[str]:
    return [s.strip() for s in (HERE / "speech" / name).read_text(encoding="utf-8").splitlines() if s.strip()]


def resample(raw: Path, rate: int | None = None) -> np.ndarray:
    """Any audio file sox reads as 16-kHz mono float samples."""
    args = ["sox", str(raw)]
    if rate:
        args = ["sox", "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16", "-c", "1", str(raw)]
    done = subprocess.run(
        args + ["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1", "-"],
        capture_output=True,
        check=True,
    )
    return np.frombuffer(done.stdout, dtype="<i2").astype(np.float32) / 32768.0


def write_wav(path: Path, pcm: np.ndarray) -> None:
    data = (np.clip(pcm, -1.0, 1.0) * 32767.0).round().astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def silence(seconds: float) -> np.ndarray:
    return np.zeros(int(seconds * RATE), dtype=np.float32)


def noise(seconds: float, seed: int, level: float = 0.02, n: int | None = None) -> np.ndarray:
    count = int(seconds * RATE) if n is None else n
    return (np.random.default_rng(seed).standard_normal(count) * level).astype(np.float32)


def stamp() -> str:
    h = hashlib.sha256(VERSION.encode())
    for name in ["english.txt", *[f for f, _ in ESPEAK.values()]]:
        h.update((HERE / "speech" / name).read_bytes())
    h.update(Path(__file__).read_bytes())
    return h.hexdigest()


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    want = stamp()
    if (out / ".stamp").exists() and (out / ".stamp").read_text() == want and (out / "texts.tsv").exists():
        return 0
    from piper import PiperVoice

    voices_dir = fetch("rhasspy/piper-voices", [p for p in VOICES.values()] + [p + ".json" for p in VOICES.values()])
    english = lines("english.txt")
    texts: list[tuple[str, str, str]] = []
    segments: list[tuple[str, float, float, str, str]] = []
    spoken: dict[tuple[str, int], np.ndarray] = {}
    scratch = out / ".scratch.raw"

    for voice, rel in VOICES.items():
        v = PiperVoice.load(voices_dir / rel, voices_dir / (rel + ".json"))
        for i, text in enumerate(english, 1):
            pcm = np.concatenate([c.audio_int16_array for c in v.synthesize(text)]).astype("<i2")
            scratch.write_bytes(pcm.tobytes())
            audio = np.concatenate([silence(0.3), resample(scratch, v.config.sample_rate), silence(0.3)])
            spoken[(voice, i)] = audio
            name = f"en_{voice}_{i:02d}.wav"
            write_wav(out / name, audio)
            texts.append((name, "en", text))

    for lang, (file, espeak_voice) in ESPEAK.items():
        for i, text in enumerate(lines(file), 1):
            subprocess.run(["espeak-ng", "-v", espeak_voice, "-s", "150", "-w", str(scratch), text], check=True)
            audio = np.concatenate([silence(0.3), resample(scratch), silence(0.3)])
            name = f"{lang}_espeak_{i:02d}.wav"
            write_wav(out / name, audio)
            texts.append((name, lang, text))
    scratch.unlink(missing_ok=True)

    def sequence(name: str, parts: list[tuple[str, np.ndarray, str, str]], language: str = "en") -> None:
        """parts: (kind, audio, speaker, text); writes the clip, its text and its segments."""
        t, said = 0.0, []
        for kind, audio, speaker, text in parts:
            seconds = len(audio) / RATE
            segments.append((name, round(t, 3), round(t + seconds, 3), kind, speaker))
            if text:
                said.append(text)
            t += seconds
        write_wav(out / name, np.concatenate([a for _, a, _, _ in parts]))
        texts.append((name, language, " ".join(said)))

    # Long form: utterances of two voices and pauses of 1 to 4 seconds, a little over three minutes.
    parts, total, k = [], 0.0, 0
    while total < 190.0:
        voice = "ljspeech" if k % 2 == 0 else "john"
        i = k % len(english) + 1
        audio = spoken[(voice, i)]
        parts.append(("speech", audio, voice, english[i - 1]))
        pause = 1.0 + (k * 7 % 4)
        parts.append(("silence", silence(pause), "", ""))
        total += len(audio) / RATE + pause
        k += 1
    sequence("long_01.wav", parts)

    # A dialogue: two voices taking turns, with short gaps.
    turns = [2, 7, 10, 5, 13, 18, 9, 14]
    parts = []
    for n, i in enumerate(turns):
        voice = "cori" if n % 2 == 0 else "john"
        parts.append(("speech", spoken[(voice, i)], voice, english[i - 1]))
        parts.append(("silence", silence(0.4), "", ""))
    sequence("dialogue_01.wav", parts)

    # Speech, silence and noise: voice activity and end of turn.
    sequence(
        "vad_01.wav",
        [
            ("silence", silence(1.5), "", ""),
            ("speech", spoken[("ljspeech", 3)], "ljspeech", english[2]),
            ("silence", silence(2.0), "", ""),
            ("noise", noise(2.0, 1), "", ""),
            ("speech", spoken[("cori", 11)], "cori", english[10]),
            ("silence", silence(3.0), "", ""),
        ],
    )
    noisy = spoken[("john", 5)] + noise(0, 3, 0.005, n=len(spoken[("john", 5)]))
    sequence(
        "vad_02.wav",
        [
            ("noise", noise(1.0, 2, 0.01), "", ""),
            ("speech", noisy, "john", english[4]),
            ("silence", silence(0.7), "", ""),
            ("speech", spoken[("john", 6)], "john", english[5]),
            ("noise", noise(2.5, 4, 0.03), "", ""),
        ],
    )

    with open(out / "texts.tsv", "w", encoding="utf-8") as f:
        f.write("file\tlanguage\ttext\n")
        for row in texts:
            f.write("\t".join(row) + "\n")
    with open(out / "segments.tsv", "w", encoding="utf-8") as f:
        f.write("file\tstart_s\tend_s\tkind\tspeaker\n")
        for name, a, b, kind, speaker in segments:
            f.write(f"{name}\t{a:.3f}\t{b:.3f}\t{kind}\t{speaker}\n")
    (out / ".stamp").write_text(want)
    return 0


if __name__ == "__main__":
    sys.exit(main())

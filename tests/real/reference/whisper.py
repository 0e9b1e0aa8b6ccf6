#!/usr/bin/env python3
"""The publisher's Whisper (transformers, PyTorch on the CPU) on the same clips as the engine.

    whisper.py transcribe MODEL LIST.tsv [--threads 2]
        LIST.tsv: "path<TAB>language" lines; prints "clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>text"
        and "summary<TAB>audio_s<TAB>run_s<TAB>rtf".
    whisper.py encoder MODEL DUMP_DIR
        Runs the encoder on the engine's own input features (DUMP_DIR/enc.mel.in.f32) and prints
        "stage<TAB>name<TAB>rel_err" for each dumped stage, the first parting one easy to see.

Decoding is greedy with the checkpoint's generation settings, the language given
per clip and the transcribe task, without timestamps: what generate() does by default."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from clips import print_stages, read_dump, read_list, reference_main, timed_clips


def load(name: str, threads: int):
    import torch
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    torch.set_num_threads(threads)
    processor = WhisperProcessor.from_pretrained(name)
    model = WhisperForConditionalGeneration.from_pretrained(name, dtype=torch.float32).eval()
    return processor, model


def transcribe(args) -> int:
    import torch

    processor, model = load(args.model, args.threads)
    multilingual = bool(getattr(model.generation_config, "is_multilingual", False))

    def run(pcm: np.ndarray, fields: list[str]) -> str:
        language = fields[1] if len(fields) > 1 else ""
        kwargs = {"do_sample": False, "num_beams": 1, "return_timestamps": False}
        if multilingual:
            kwargs["task"] = "transcribe"
            if language:
                kwargs["language"] = language
        with torch.inference_mode():
            if len(pcm) > 480000:
                # Long form: 30-second windows that follow the timestamps, as generate() requires.
                inputs = processor(pcm, sampling_rate=16000, return_tensors="pt", truncation=False,
                                   padding="longest", return_attention_mask=True)
                ids = model.generate(**inputs, **dict(kwargs, return_timestamps=True,
                                                      condition_on_prev_tokens=False))
            else:
                features = processor(pcm, sampling_rate=16000, return_tensors="pt").input_features
                ids = model.generate(features, **kwargs)
        return processor.batch_decode(ids, skip_special_tokens=True)[0].strip()

    return timed_clips(read_list(args.list), args.repeat, run)


def encoder(args) -> int:
    import torch

    _, model = load(args.model, args.threads)
    folder = Path(args.dump_dir)
    mel = read_dump(folder, "enc.mel.in")
    if mel is None:
        raise SystemExit(f"{folder}: no enc.mel.in dump")
    enc = model.model.encoder
    x = torch.from_numpy(np.ascontiguousarray(mel.T))[None]  # [1, mels, frames]
    stages: list[tuple[str, np.ndarray]] = []
    with torch.inference_mode():
        gelu = torch.nn.functional.gelu
        c1 = gelu(enc.conv1(x))
        c2 = gelu(enc.conv2(c1))
        stages.append(("enc.conv1.out", c1[0].T.numpy()))
        stages.append(("enc.conv2.out", c2[0].T.numpy()))
        h = c2.permute(0, 2, 1)
        h = h + enc.embed_positions.weight[: h.shape[1]]
        stages.append(("enc.embed.out", h[0].numpy()))
        for i, layer in enumerate(enc.layers):
            out = layer(h, attention_mask=None)
            h = out[0] if isinstance(out, tuple) else out
            stages.append((f"enc.block.{i}.out", h[0].numpy()))
        h = enc.layer_norm(h)
        stages.append(("enc.final", h[0].numpy()))
    print_stages(folder, stages)
    return 0


def main() -> int:
    return reference_main(__doc__, transcribe, encoder)


if __name__ == "__main__":
    sys.exit(main())

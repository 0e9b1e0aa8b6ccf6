#!/usr/bin/env python3
"""The publisher's Parakeet (transformers' ParakeetForCTC / ParakeetForTDT, PyTorch on the CPU) on the same clips.

    parakeet.py transcribe MODEL LIST.tsv [--threads 2] [--repeat N]
        LIST.tsv: "path<TAB>language" lines (the language is not an input of these models);
        prints "clip<TAB>path<TAB>audio_s<TAB>run_s<TAB>text" and "summary<TAB>audio_s<TAB>run_s<TAB>rtf".
    parakeet.py encoder MODEL DUMP_DIR [--samples WAV]
        Runs the encoder on the engine's own input features (DUMP_DIR/enc.mel.in) and prints
        "stage<TAB>name<TAB>rel_err" for each dumped stage over the valid frames, the first parting
        one easy to see, the encoder output as "enc.final"; with the clip's WAV also the front end's.

Decoding is generate()'s greedy search with the checkpoint's settings."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from clips import print_stages, read_dump, read_list, read_wav, reference_main, rel_err, timed_clips


def load(name: str, threads: int):
    import torch
    from transformers import AutoConfig, AutoProcessor, ParakeetForCTC, ParakeetForTDT

    torch.set_num_threads(threads)
    arch = (AutoConfig.from_pretrained(name).architectures or [""])[0]
    cls = {"ParakeetForCTC": ParakeetForCTC, "ParakeetForTDT": ParakeetForTDT}.get(arch)
    if cls is None:
        raise SystemExit(f"{name}: {arch} is not a Parakeet CTC or TDT model")
    processor = AutoProcessor.from_pretrained(name)
    model = cls.from_pretrained(name, dtype=torch.float32).eval()
    return processor, model


def transcribe(args) -> int:
    import torch

    processor, model = load(args.model, args.threads)

    def run(pcm: np.ndarray, _fields: list[str]) -> str:
        with torch.inference_mode():
            inputs = processor(pcm, sampling_rate=16000, return_tensors="pt")
            out = model.generate(**inputs)
        ids = out.sequences if hasattr(out, "sequences") else out
        return processor.batch_decode(ids, skip_special_tokens=True)[0].strip()

    return timed_clips(read_list(args.list), args.repeat, run)


def encoder(args) -> int:
    import torch

    processor, model = load(args.model, args.threads)
    folder = Path(args.dump_dir)
    mel = read_dump(folder, "enc.mel.in")  # [mels, frames]
    if mel is None:
        raise SystemExit(f"{folder}: no enc.mel.in dump")
    if args.samples:
        inputs = processor(read_wav(args.samples), sampling_rate=16000, return_tensors="pt")
        print(f"stage\tenc.mel.in\t{rel_err(mel, inputs.input_features[0].numpy().T):.3e}")
    enc = model.encoder
    x = torch.from_numpy(np.ascontiguousarray(mel.T))[None]  # [1, frames, mels]
    # The feature extractor's frames are samples / hop + 1, the last one padding.
    mask = torch.ones(1, mel.shape[1], dtype=torch.long)
    mask[0, -1] = 0
    # The valid encoder frames: what the decoders read.
    valid = int(model._get_output_attention_mask(mask).sum())
    stages: list[tuple[str, np.ndarray]] = []
    hooks = []

    def keep(name):
        def hook(_module, _inputs, output):
            h = output[0] if isinstance(output, tuple) else output
            stages.append((name, h[0].detach().numpy()))

        return hook

    hooks.append(enc.subsampling.register_forward_hook(keep("enc.pre_encode.out")))
    for i, layer in enumerate(enc.layers):
        hooks.append(layer.register_forward_hook(keep(f"enc.block.{i}.out")))
    with torch.inference_mode():
        out = enc(input_features=x, attention_mask=mask).last_hidden_state[0].numpy()
    for h in hooks:
        h.remove()
    stages.append(("enc.final", out))
    print_stages(folder, stages, lambda name: "dec.enc_out" if name == "enc.final" else name, valid)
    return 0


def main() -> int:
    return reference_main(__doc__, transcribe, encoder, samples=True)


if __name__ == "__main__":
    sys.exit(main())

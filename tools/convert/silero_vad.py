"""Silero VAD (the `silero-vad` package's 16 kHz model) to the engine's GGUF.

The publisher ships its weights inside the package; the 16 kHz network is
read from its safetensors file, whose names are the network's own (stft_conv,
conv1..conv4, lstm_cell, final_conv). Every tensor stays float32: the model is
tiny and the engine's loader takes no other type for it.
"""

from __future__ import annotations

import importlib.metadata
import sys
from pathlib import Path

import numpy as np

from common import ModelWriter

HUB_NAMES = ("snakers4/silero-vad", "silero-vad")
N_FFT = 256
HOP = 128
FRAME = 512
CONTEXT = 64
REFLECT = 64
HIDDEN = 128
STRIDES = (1, 2, 2, 1)


def package_weights() -> tuple[dict[str, np.ndarray], str]:
    from safetensors.numpy import load_file

    # Found through the distribution's file list: this module's own name
    # would shadow the package on an import.
    files = importlib.metadata.files("silero-vad") or []
    path = next((f for f in files if str(f).endswith("data/silero_vad_16k.safetensors")), None)
    if path is None:
        raise FileNotFoundError("silero_vad: the silero-vad package has no silero_vad_16k.safetensors")
    return load_file(str(path.locate())), importlib.metadata.version("silero-vad")


def tensors(sd: dict[str, np.ndarray]) -> list[tuple[str, np.ndarray]]:
    f32 = lambda a: np.ascontiguousarray(a, dtype=np.float32)  # noqa: E731
    # numpy shapes are the engine's shapes reversed (slowest first).
    out = [("frontend.stft_basis", f32(sd["stft_conv.weight"][:, 0, :]))]
    for i in range(4):
        out.append((f"enc.{i}.conv.weight", f32(sd[f"conv{i + 1}.weight"])))
        out.append((f"enc.{i}.conv.bias", f32(sd[f"conv{i + 1}.bias"])))
    out += [
        ("lstm.weight_ih", f32(sd["lstm_cell.weight_ih"])),
        ("lstm.weight_hh", f32(sd["lstm_cell.weight_hh"])),
        ("lstm.bias_ih", f32(sd["lstm_cell.bias_ih"])),
        ("lstm.bias_hh", f32(sd["lstm_cell.bias_hh"])),
        ("head.weight", f32(sd["final_conv.weight"].reshape(-1))),
        ("head.bias", f32(sd["final_conv.bias"].reshape(-1))),
    ]
    return out


def check(sd: dict[str, np.ndarray]) -> list[int]:
    basis = sd["stft_conv.weight"]
    if basis.shape != (2 * (N_FFT // 2 + 1), 1, N_FFT):
        raise ValueError(f"silero_vad: unexpected STFT basis shape {basis.shape}")
    channels = [N_FFT // 2 + 1] + [int(sd[f"conv{i}.weight"].shape[0]) for i in range(1, 5)]
    for i in range(1, 5):
        w = sd[f"conv{i}.weight"]
        if w.shape != (channels[i], channels[i - 1], 3):
            raise ValueError(f"silero_vad: conv{i}.weight has shape {w.shape}")
    if sd["lstm_cell.weight_ih"].shape != (4 * HIDDEN, channels[4]):
        raise ValueError("silero_vad: LSTM input width does not follow the encoder")
    return channels


def convert(hub_name: str, out_path: Path, wtype: str = "f32") -> None:
    sd, pkg_version = package_weights()
    channels = check(sd)
    if wtype != "f32":
        print(f"silero_vad: the loader takes float32 only; writing f32 for --type {wtype}", file=sys.stderr)
    w = ModelWriter("silero_vad")
    w.string("general.name", "silero-vad")
    w.string("general.version", pkg_version)
    w.string("stt.variant", "silero-vad-v" + ".".join(pkg_version.split(".")[:2]))
    for key, value in (
        ("stt.frontend.sample_rate", 16000),
        ("stt.frontend.n_fft", N_FFT),
        ("stt.frontend.hop_length", HOP),
        ("stt.vad.frame_samples", FRAME),
        ("stt.silero_vad.context_samples", CONTEXT),
        ("stt.silero_vad.reflect_pad", REFLECT),
        ("stt.silero_vad.lstm_hidden", HIDDEN),
    ):
        w.u32(key, value)
    w.i32_array("stt.silero_vad.encoder_channels", channels)
    w.i32_array("stt.silero_vad.encoder_strides", list(STRIDES))
    for name, array in tensors(sd):
        w.tensor(name, array)
    w.write(out_path)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: silero_vad.py OUT.gguf")
    convert(HUB_NAMES[0], Path(sys.argv[1]))

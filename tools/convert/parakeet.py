"""Parakeet checkpoints in the model hub's transformers layout to the engine's GGUF.

    nvidia/parakeet-ctc-0.6b       ParakeetForCTC: FastConformer encoder, CTC head
    nvidia/parakeet-tdt-0.6b-v3    ParakeetForTDT: the same encoder, LSTM predictor, TDT joint

The encoder attends over the whole utterance and masks its padded frames the
way transformers does ("transformers" length masking), the front end is the
checkpoint's ParakeetFeatureExtractor (Slaney mel bank, symmetric Hann window,
pre-emphasis, per-feature normalisation), and the vocabulary is tokenizer.json's
BPE pieces in id order, the blank last.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

from common import ModelWriter, fetch, load_safetensors, read_json

FILES = ["config.json", "model.safetensors", "tokenizer.json", "preprocessor_config.json", "processor_config.json"]

# transformers' encoder layer names -> the engine's (after "encoder.layers.<i>." / "enc.blocks.<i>.").
LAYER_NAMES = {
    "norm_feed_forward1": "norm_ff1",
    "feed_forward1.linear1": "ff1.linear1",
    "feed_forward1.linear2": "ff1.linear2",
    "norm_self_att": "norm_attn",
    "self_attn.q_proj": "attn.linear_q",
    "self_attn.k_proj": "attn.linear_k",
    "self_attn.v_proj": "attn.linear_v",
    "self_attn.o_proj": "attn.linear_out",
    "self_attn.relative_k_proj": "attn.linear_pos",
    "norm_conv": "norm_conv",
    "conv.pointwise_conv1": "conv.pointwise1",
    "conv.depthwise_conv": "conv.depthwise",
    "conv.pointwise_conv2": "conv.pointwise2",
    "conv.norm": "conv.bn",
    "norm_feed_forward2": "norm_ff2",
    "feed_forward2.linear1": "ff2.linear1",
    "feed_forward2.linear2": "ff2.linear2",
    "norm_out": "norm_out",
}
# Linear layers (quantisable) and convolutions (F32 or F16 only) among them.
MATRICES = {"ff1.linear1", "ff1.linear2", "ff2.linear1", "ff2.linear2"} | {
    "attn.linear_" + p for p in ("q", "k", "v", "out", "pos")
}
CONVS = {"conv.pointwise1", "conv.depthwise", "conv.pointwise2"}
# Biases the engine's single bias flag covers: the attention and feed-forward
# ones (attention_bias) and the convolution module's (convolution_bias).
LINEAR_BIASES = ["ff1.linear1", "ff1.linear2", "attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out",
                 "ff2.linear1", "ff2.linear2"]
CONV_BIASES = ["conv.pointwise1", "conv.depthwise", "conv.pointwise2"]

# Token types of tokenizer.ggml.token_type.
NORMAL, UNKNOWN, CONTROL, BYTE = 1, 2, 3, 6


def conv_type(wtype: str) -> str:
    """The loader takes convolutions in F32 or F16 only; linear weights take the asked type."""
    return "f32" if wtype == "f32" else "f16"


def feature_settings(folder: Path) -> dict:
    for name in ("preprocessor_config.json", "processor_config.json"):
        p = folder / name
        if p.exists():
            cfg = read_json(p)
            cfg = cfg.get("feature_extractor", cfg)
            if cfg.get("feature_extractor_type") == "ParakeetFeatureExtractor":
                return cfg
    raise SystemExit(f"{folder}: no ParakeetFeatureExtractor settings")


def vocabulary(folder: Path, n_tokens: int) -> tuple[list[str], list[int], list[str], int]:
    tok = read_json(folder / "tokenizer.json")
    model = tok["model"]
    if model.get("type") != "BPE":
        raise SystemExit(f"parakeet: tokenizer model {model.get('type')} is not BPE")
    pieces: list[str | None] = [None] * n_tokens
    for piece, i in model["vocab"].items():
        if not 0 <= i < n_tokens:
            raise SystemExit(f"parakeet: token id {i} outside the model's {n_tokens} tokens")
        pieces[i] = piece
    special = {a["id"] for a in tok.get("added_tokens", []) if a.get("special")}
    for a in tok.get("added_tokens", []):
        if 0 <= a["id"] < n_tokens and pieces[a["id"]] is None:
            pieces[a["id"]] = a["content"]
    missing = [i for i, p in enumerate(pieces) if p is None]
    if missing:
        raise SystemExit(f"parakeet: tokenizer.json has no piece for ids {missing[:5]}")
    unk = model["vocab"].get(model.get("unk_token") or "<unk>", -1)
    types = []
    for i, p in enumerate(pieces):
        if i == unk:
            types.append(UNKNOWN)
        elif i in special:
            types.append(CONTROL)
        elif len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
            types.append(BYTE)
        else:
            types.append(NORMAL)
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    return pieces, types, merges, unk  # type: ignore[return-value]


def take(sd: dict[str, np.ndarray], name: str) -> np.ndarray:
    if name not in sd:
        raise SystemExit(f"parakeet: the checkpoint has no tensor {name}")
    return sd.pop(name)


def add_encoder(w: ModelWriter, sd: dict[str, np.ndarray], enc: dict, wtype: str, use_bias: bool) -> None:
    for i in (0, 2, 3, 5, 6):
        w.tensor(f"enc.pre_encode.conv.{i}.weight", take(sd, f"encoder.subsampling.layers.{i}.weight"),
                 conv_type(wtype))
        w.tensor(f"enc.pre_encode.conv.{i}.bias", take(sd, f"encoder.subsampling.layers.{i}.bias"))
    w.tensor("enc.pre_encode.out.weight", take(sd, "encoder.subsampling.linear.weight"), wtype)
    w.tensor("enc.pre_encode.out.bias", take(sd, "encoder.subsampling.linear.bias"))
    d = int(enc["hidden_size"])
    heads = int(enc["num_attention_heads"])
    for layer in range(int(enc["num_hidden_layers"])):
        src, dst = f"encoder.layers.{layer}.", f"enc.blocks.{layer}."
        for hf, ours in LAYER_NAMES.items():
            if ours == "conv.bn":
                for part in ("weight", "bias", "running_mean", "running_var"):
                    w.tensor(f"{dst}conv.bn.{part}", take(sd, f"{src}conv.norm.{part}"))
                sd.pop(f"{src}conv.norm.num_batches_tracked", None)
                continue
            weight = take(sd, f"{src}{hf}.weight")
            if ours in MATRICES:
                w.tensor(f"{dst}{ours}.weight", weight, wtype)
            elif ours in CONVS:
                w.tensor(f"{dst}{ours}.weight", weight, conv_type(wtype))
            else:
                w.tensor(f"{dst}{ours}.weight", weight)
                w.tensor(f"{dst}{ours}.bias", take(sd, f"{src}{hf}.bias"))
        for part in ("u", "v"):
            bias = take(sd, f"{src}self_attn.bias_{part}")
            if bias.shape != (heads, d // heads):
                raise SystemExit(f"parakeet: {src}self_attn.bias_{part} has shape {bias.shape}")
            w.tensor(f"{dst}attn.pos_bias_{part}", bias)
        if use_bias:
            hf_of = {ours: hf for hf, ours in LAYER_NAMES.items()}
            for ours in LINEAR_BIASES + CONV_BIASES:
                name = f"{src}{hf_of[ours]}.bias"
                # One flag covers both kinds: a kind the checkpoint lacks adds zeros.
                if name in sd:
                    w.tensor(f"{dst}{ours}.bias", sd.pop(name))
                else:
                    w.tensor(f"{dst}{ours}.bias", np.zeros(output_rows(w, f"{dst}{ours}.weight"), np.float32))


def output_rows(w: ModelWriter, name: str) -> int:
    for tname, values, _, _ in w.tensors:
        if tname == name:
            return int(values.shape[0])
    raise SystemExit(f"parakeet: no tensor {name} to size a bias by")


def add_transducer(w: ModelWriter, sd: dict[str, np.ndarray], cfg: dict, wtype: str) -> None:
    P = int(cfg["decoder_hidden_size"])
    layers = int(cfg["num_decoder_layers"])
    w.tensor("pred.embed.weight", take(sd, "decoder.embedding.weight"), wtype)
    for i in range(layers):
        w.tensor(f"pred.lstm.{i}.Wx", take(sd, f"decoder.lstm.weight_ih_l{i}"), wtype)
        w.tensor(f"pred.lstm.{i}.Wh", take(sd, f"decoder.lstm.weight_hh_l{i}"), wtype)
        bias = take(sd, f"decoder.lstm.bias_ih_l{i}") + take(sd, f"decoder.lstm.bias_hh_l{i}")
        if bias.shape != (4 * P,):
            raise SystemExit(f"parakeet: decoder.lstm layer {i} bias has shape {bias.shape}")
        w.tensor(f"pred.lstm.{i}.bias", bias)
    w.tensor("joint.enc.weight", take(sd, "encoder_projector.weight"), wtype)
    w.tensor("joint.enc.bias", take(sd, "encoder_projector.bias"))
    w.tensor("joint.pred.weight", take(sd, "decoder.decoder_projector.weight"), wtype)
    w.tensor("joint.pred.bias", take(sd, "decoder.decoder_projector.bias"))
    w.tensor("joint.out.weight", take(sd, "joint.head.weight"), wtype)
    w.tensor("joint.out.bias", take(sd, "joint.head.bias"))


def convert(hub_name: str, out_path: Path, wtype: str = "f16") -> None:
    folder = fetch(hub_name, FILES)
    cfg = read_json(folder / "config.json")
    arch = (cfg.get("architectures") or [""])[0]
    if arch not in ("ParakeetForCTC", "ParakeetForTDT", "ParakeetForRNNT"):
        raise SystemExit(f"parakeet: {hub_name} is a {arch or 'model of no named class'}, not a Parakeet CTC/TDT/RNN-T")
    enc = cfg["encoder_config"]
    fe = feature_settings(folder)
    if int(enc["subsampling_factor"]) != 8 or int(enc.get("subsampling_conv_kernel_size", 3)) != 3:
        raise SystemExit("parakeet: only the 8-fold subsampling with 3x3 kernels is built")
    if enc.get("hidden_act", "silu") != "silu" or int(enc.get("num_key_value_heads", enc["num_attention_heads"])) != int(
        enc["num_attention_heads"]
    ):
        raise SystemExit("parakeet: the encoder's activation or key/value heads differ from the engine's")
    if int(fe["feature_size"]) != int(enc["num_mel_bins"]):
        raise SystemExit("parakeet: the front end's mel count differs from the encoder's")
    sd = load_safetensors(folder)
    use_bias = bool(enc.get("attention_bias", True)) or bool(enc.get("convolution_bias", True))

    w = ModelWriter("parakeet")
    w.string("general.name", hub_name.split("/")[-1])
    variant = hub_name.split("/")[-1].removeprefix("parakeet-")
    w.string("stt.variant", variant)
    for key, value in (
        ("n_layers", enc["num_hidden_layers"]),
        ("d_model", enc["hidden_size"]),
        ("n_heads", enc["num_attention_heads"]),
        ("d_ff", enc["intermediate_size"]),
        ("conv_kernel", enc["conv_kernel_size"]),
        ("subsampling_factor", enc["subsampling_factor"]),
        ("subsampling_channels", enc["subsampling_conv_channels"]),
        ("pos_emb_max_len", enc["max_position_embeddings"]),
    ):
        w.u32(f"stt.parakeet.encoder.{key}", int(value))
    w.boolean("stt.parakeet.encoder.use_bias", use_bias)
    w.boolean("stt.parakeet.encoder.xscaling", bool(enc.get("scale_input", False)))
    w.string("stt.parakeet.encoder.att_context_style", "regular")
    w.string("stt.parakeet.encoder.conv_norm_type", "batch_norm")
    # Full attention over the utterance, its padded frames masked as transformers does.
    w.string("stt.parakeet.encoder.length_masking", "transformers")

    if arch == "ParakeetForCTC":
        w.string("stt.parakeet.head_kind", "ctc")
        n_classes = int(cfg["vocab_size"])
        blank = int(cfg.get("pad_token_id", n_classes - 1))
    else:
        durations = [int(d) for d in cfg.get("durations", [])]
        w.string("stt.parakeet.head_kind", "tdt" if arch == "ParakeetForTDT" else "rnnt")
        n_classes = int(cfg["vocab_size"])
        blank = int(cfg["blank_token_id"])
        w.u32("stt.parakeet.predictor.hidden", int(cfg["decoder_hidden_size"]))
        w.u32("stt.parakeet.predictor.n_layers", int(cfg["num_decoder_layers"]))
        w.u32("stt.parakeet.predictor.vocab", n_classes)
        w.u32("stt.parakeet.joint.hidden", int(cfg["decoder_hidden_size"]))
        w.u32("stt.parakeet.joint.num_extra_outputs", len(durations) if arch == "ParakeetForTDT" else 0)
        w.string("stt.parakeet.joint.activation", cfg.get("hidden_act", "relu"))
        if arch == "ParakeetForTDT":
            w.i32_array("stt.parakeet.tdt.durations", durations)
            w.u32("stt.parakeet.tdt.max_symbols", int(cfg.get("max_symbols_per_step", 10)))
    if blank != n_classes - 1:
        raise SystemExit(f"parakeet: the blank ({blank}) is not the last of {n_classes} classes")

    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", int(fe["feature_size"]))
    w.u32("stt.frontend.sample_rate", int(fe["sampling_rate"]))
    w.u32("stt.frontend.n_fft", int(fe["n_fft"]))
    w.u32("stt.frontend.win_length", int(fe["win_length"]))
    w.u32("stt.frontend.hop_length", int(fe["hop_length"]))
    w.string("stt.frontend.window", "hann")
    w.string("stt.frontend.normalize", "per_feature")
    w.f32("stt.frontend.dither", 0.0)
    w.f32("stt.frontend.pre_emphasis", float(fe.get("preemphasis") or 0.0))
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", int(fe["sampling_rate"]) / 2)

    pieces, types, merges, unk = vocabulary(folder, n_classes - 1)
    w.string("tokenizer.ggml.model", "bpe")
    w.str_array("tokenizer.ggml.tokens", pieces)
    w.i32_array("tokenizer.ggml.token_type", types)
    if merges:
        w.str_array("tokenizer.ggml.merges", merges)
    if unk >= 0:
        w.u32("tokenizer.ggml.unknown_token_id", unk)

    add_encoder(w, sd, enc, wtype, use_bias)
    if arch == "ParakeetForCTC":
        head = take(sd, "ctc_head.weight")
        if head.shape != (n_classes, int(enc["hidden_size"]), 1):
            raise SystemExit(f"parakeet: ctc_head.weight has shape {head.shape}")
        # A row of one value takes no block type: F16 below F32.
        w.tensor("head.ctc.weight", head, "f32" if wtype == "f32" else "f16")
        w.tensor("head.ctc.bias", take(sd, "ctc_head.bias"))
    else:
        add_transducer(w, sd, cfg, wtype)
    left = sorted(k for k in sd if not k.endswith("num_batches_tracked"))
    if left:
        raise SystemExit(f"parakeet: tensors of the checkpoint left unconverted: {left[:5]}")
    w.write(out_path)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: parakeet.py HUB_NAME OUT.gguf [TYPE]")
    convert(sys.argv[1], Path(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "f16")

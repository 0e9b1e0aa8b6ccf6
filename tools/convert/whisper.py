"""OpenAI Whisper checkpoints (transformers layout) to the engine's Whisper GGUF."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from common import ModelWriter, fetch, load_safetensors, read_json

FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json", "*.safetensors"]

# Checkpoint names per block, to the engine's; both blocks end in the same feed-forward part.
FEED_FORWARD = [
    ("final_layer_norm.weight", "norm_ffn.weight"),
    ("final_layer_norm.bias", "norm_ffn.bias"),
    ("fc1.weight", "ffn.fc1.weight"),
    ("fc1.bias", "ffn.fc1.bias"),
    ("fc2.weight", "ffn.fc2.weight"),
    ("fc2.bias", "ffn.fc2.bias"),
]

ENCODER_BLOCK = [
    ("self_attn_layer_norm.weight", "norm_attn.weight"),
    ("self_attn_layer_norm.bias", "norm_attn.bias"),
    ("self_attn.q_proj.weight", "attn.q.weight"),
    ("self_attn.q_proj.bias", "attn.q.bias"),
    ("self_attn.k_proj.weight", "attn.k.weight"),
    ("self_attn.v_proj.weight", "attn.v.weight"),
    ("self_attn.v_proj.bias", "attn.v.bias"),
    ("self_attn.out_proj.weight", "attn.out.weight"),
    ("self_attn.out_proj.bias", "attn.out.bias"),
] + FEED_FORWARD

DECODER_BLOCK = [
    ("self_attn_layer_norm.weight", "norm_self.weight"),
    ("self_attn_layer_norm.bias", "norm_self.bias"),
    ("self_attn.q_proj.weight", "self_attn.q.weight"),
    ("self_attn.q_proj.bias", "self_attn.q.bias"),
    ("self_attn.k_proj.weight", "self_attn.k.weight"),
    ("self_attn.v_proj.weight", "self_attn.v.weight"),
    ("self_attn.v_proj.bias", "self_attn.v.bias"),
    ("self_attn.out_proj.weight", "self_attn.out.weight"),
    ("self_attn.out_proj.bias", "self_attn.out.bias"),
    ("encoder_attn_layer_norm.weight", "norm_cross.weight"),
    ("encoder_attn_layer_norm.bias", "norm_cross.bias"),
    ("encoder_attn.q_proj.weight", "cross_attn.q.weight"),
    ("encoder_attn.q_proj.bias", "cross_attn.q.bias"),
    ("encoder_attn.k_proj.weight", "cross_attn.k.weight"),
    ("encoder_attn.v_proj.weight", "cross_attn.v.weight"),
    ("encoder_attn.v_proj.bias", "cross_attn.v.bias"),
    ("encoder_attn.out_proj.weight", "cross_attn.out.weight"),
    ("encoder_attn.out_proj.bias", "cross_attn.out.bias"),
] + FEED_FORWARD

CONTROL, NORMAL = 3, 1


def frontend_tables(folder: Path) -> tuple[np.ndarray, np.ndarray, dict]:
    """The mel filterbank and analysis window exactly as the publisher's feature extractor builds them."""
    from transformers import WhisperFeatureExtractor
    from transformers.audio_utils import window_function

    fe = WhisperFeatureExtractor.from_pretrained(str(folder))
    bank = np.asarray(fe.mel_filters, dtype=np.float64).T  # [mels, n_fft/2+1]
    window = window_function(fe.n_fft, "hann")  # periodic, as the extractor's STFT uses
    settings = {
        "num_mels": fe.feature_size,
        "sample_rate": fe.sampling_rate,
        "n_fft": fe.n_fft,
        "hop_length": fe.hop_length,
        "chunk_length": fe.chunk_length,
        "n_samples": fe.n_samples,
        "nb_max_frames": fe.nb_max_frames,
        "dither": float(getattr(fe, "dither", 0.0)),
    }
    return bank, np.asarray(window, dtype=np.float64), settings


def vocabulary(tok: dict, vocab_size: int) -> tuple[list[str], list[int], list[str]]:
    """Pieces by id (GPT-2 byte characters), their types and the merges, from tokenizer.json."""
    pieces: list[str | None] = [None] * vocab_size
    types = [NORMAL] * vocab_size
    for piece, i in tok["model"]["vocab"].items():
        if 0 <= i < vocab_size:
            pieces[i] = piece
    for added in tok.get("added_tokens", []):
        i = added["id"]
        if 0 <= i < vocab_size:
            pieces[i] = added["content"]
            types[i] = CONTROL
    missing = [i for i, p in enumerate(pieces) if p is None]
    if missing:
        raise SystemExit(f"tokenizer.json leaves {len(missing)} ids without a piece (first {missing[0]})")
    merges = [m if isinstance(m, str) else " ".join(m) for m in tok["model"]["merges"]]
    return [p for p in pieces if p is not None], types, merges


def convert(hub_name: str, out: Path, weight_type: str) -> None:
    folder = fetch(hub_name, FILES)
    cfg = read_json(folder / "config.json")
    gen = read_json(folder / "generation_config.json")
    tok = read_json(folder / "tokenizer.json")
    weights = load_safetensors(folder)
    bank, window, fe = frontend_tables(folder)

    w = ModelWriter("whisper")
    w.string("general.name", hub_name.split("/")[-1])
    w.string("stt.variant", hub_name.split("/")[-1])
    for side, prefix in (("encoder", "encoder_"), ("decoder", "decoder_")):
        w.u32(f"stt.whisper.{side}.n_layers", cfg[f"{prefix}layers"])
        w.u32(f"stt.whisper.{side}.d_model", cfg["d_model"])
        w.u32(f"stt.whisper.{side}.n_heads", cfg[f"{prefix}attention_heads"])
        w.u32(f"stt.whisper.{side}.ffn_dim", cfg[f"{prefix}ffn_dim"])
        if side == "encoder":
            w.u32("stt.whisper.encoder.num_mel_bins", cfg["num_mel_bins"])
            w.u32("stt.whisper.encoder.max_source_positions", cfg["max_source_positions"])
        else:
            w.u32("stt.whisper.decoder.max_target_positions", cfg["max_target_positions"])
            w.u32("stt.whisper.decoder.vocab_size", cfg["vocab_size"])
        w.string(f"stt.whisper.{side}.activation", cfg["activation_function"])
    w.boolean("stt.whisper.decoder.tie_word_embeddings", cfg.get("tie_word_embeddings", True))
    w.boolean("stt.whisper.decoder.scale_embedding", cfg.get("scale_embedding", False))
    w.u32("stt.whisper.decoder_start_token_id", gen["decoder_start_token_id"])
    w.u32("stt.whisper.no_timestamps_token_id", gen["no_timestamps_token_id"])
    w.u32("stt.whisper.sot_token_id", gen["decoder_start_token_id"])
    multilingual = bool(gen.get("is_multilingual", False))
    tasks = gen.get("task_to_id") or {}
    if multilingual:
        w.u32("stt.whisper.transcribe_token_id", tasks["transcribe"])
        w.u32("stt.whisper.translate_token_id", tasks["translate"])
    if "prev_sot_token_id" in gen:
        w.u32("stt.whisper.prev_sot_token_id", gen["prev_sot_token_id"])
    w.i32_array("stt.whisper.suppress_tokens", gen.get("suppress_tokens") or [])
    w.i32_array("stt.whisper.begin_suppress_tokens", gen.get("begin_suppress_tokens") or [])

    w.string("stt.frontend.type", "mel")
    w.u32("stt.frontend.num_mels", fe["num_mels"])
    w.u32("stt.frontend.sample_rate", fe["sample_rate"])
    w.u32("stt.frontend.n_fft", fe["n_fft"])
    w.u32("stt.frontend.win_length", fe["n_fft"])
    w.u32("stt.frontend.hop_length", fe["hop_length"])
    w.string("stt.frontend.window", "hann_periodic")
    w.string("stt.frontend.normalize", "whisper_logmel")
    w.f32("stt.frontend.dither", fe["dither"])
    w.f32("stt.frontend.pre_emphasis", 0.0)
    w.f32("stt.frontend.f_min", 0.0)
    w.f32("stt.frontend.f_max", fe["sample_rate"] / 2)
    w.string("stt.frontend.pad_mode", "reflect")
    w.boolean("stt.frontend.center", True)
    w.string("stt.frontend.mel_norm", "slaney")
    w.u32("stt.frontend.chunk_length", fe["chunk_length"])
    w.u32("stt.frontend.n_samples", fe["n_samples"])
    w.u32("stt.frontend.nb_max_frames", fe["nb_max_frames"])
    w.boolean("stt.capability.lang_detect", multilingual)
    w.boolean("stt.capability.translate", multilingual)
    w.boolean("stt.capability.timestamps", True)
    # Language codes in token order: the run builds each language's token from its code.
    langs = sorted((gen.get("lang_to_id") or {"<|en|>": 0}).items(), key=lambda kv: kv[1])
    w.str_array("general.languages", [piece[2:-2] for piece, _ in langs])

    pieces, types, merges = vocabulary(tok, cfg["vocab_size"])
    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "gpt2")
    w.str_array("tokenizer.ggml.tokens", pieces)
    w.i32_array("tokenizer.ggml.token_type", types)
    w.str_array("tokenizer.ggml.merges", merges)
    w.u32("tokenizer.ggml.bos_token_id", cfg["bos_token_id"])
    w.u32("tokenizer.ggml.eos_token_id", cfg["eos_token_id"])

    matmul = weight_type
    conv = "f32" if weight_type == "f32" else "f16"

    def take(name: str) -> np.ndarray:
        for key in (name, "model." + name):
            if key in weights:
                return weights[key]
        raise SystemExit(f"{hub_name}: checkpoint has no tensor {name}")

    w.tensor("frontend.mel_filterbank", bank)
    w.tensor("frontend.window", window)
    w.tensor("enc.conv.0.weight", take("encoder.conv1.weight"), conv)
    w.tensor("enc.conv.0.bias", take("encoder.conv1.bias"))
    w.tensor("enc.conv.1.weight", take("encoder.conv2.weight"), conv)
    w.tensor("enc.conv.1.bias", take("encoder.conv2.bias"))
    w.tensor("enc.pos_emb.weight", take("encoder.embed_positions.weight"))
    w.tensor("enc.final_norm.weight", take("encoder.layer_norm.weight"))
    w.tensor("enc.final_norm.bias", take("encoder.layer_norm.bias"))
    for side, short, table, n in (
        ("encoder", "enc", ENCODER_BLOCK, cfg["encoder_layers"]),
        ("decoder", "dec", DECODER_BLOCK, cfg["decoder_layers"]),
    ):
        if side == "decoder":
            w.tensor("dec.token_embd.weight", take("decoder.embed_tokens.weight"), matmul)
            w.tensor("dec.pos_emb.weight", take("decoder.embed_positions.weight"))
            w.tensor("dec.final_norm.weight", take("decoder.layer_norm.weight"))
            w.tensor("dec.final_norm.bias", take("decoder.layer_norm.bias"))
        for b in range(n):
            for theirs, ours in table:
                values = take(f"{side}.layers.{b}.{theirs}")
                w.tensor(f"{short}.blocks.{b}.{ours}", values, matmul if values.ndim == 2 else "f32")
    w.write(out)


# The legacy ggml Whisper file: its names for the engine's, and its ftype numbers.
LEGACY_FIXED = {
    "enc.pos_emb.weight": "encoder.positional_embedding",
    "enc.conv.0.weight": "encoder.conv1.weight",
    "enc.conv.0.bias": "encoder.conv1.bias",
    "enc.conv.1.weight": "encoder.conv2.weight",
    "enc.conv.1.bias": "encoder.conv2.bias",
    "enc.final_norm.weight": "encoder.ln_post.weight",
    "enc.final_norm.bias": "encoder.ln_post.bias",
    "dec.pos_emb.weight": "decoder.positional_embedding",
    "dec.token_embd.weight": "decoder.token_embedding.weight",
    "dec.final_norm.weight": "decoder.ln.weight",
    "dec.final_norm.bias": "decoder.ln.bias",
}
LEGACY_PARTS = [
    ("norm_attn.", "attn_ln."),
    ("attn.q.", "attn.query."),
    ("attn.k.", "attn.key."),
    ("attn.v.", "attn.value."),
    ("attn.out.", "attn.out."),
    ("norm_ffn.", "mlp_ln."),
    ("ffn.fc1.", "mlp.0."),
    ("ffn.fc2.", "mlp.2."),
    ("norm_self.", "attn_ln."),
    ("self_attn.q.", "attn.query."),
    ("self_attn.k.", "attn.key."),
    ("self_attn.v.", "attn.value."),
    ("self_attn.out.", "attn.out."),
    ("norm_cross.", "cross_attn_ln."),
    ("cross_attn.q.", "cross_attn.query."),
    ("cross_attn.k.", "cross_attn.key."),
    ("cross_attn.v.", "cross_attn.value."),
    ("cross_attn.out.", "cross_attn.out."),
]
LEGACY_FTYPE = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q8_0": 7, "q5_0": 8, "q5_1": 9, "q4_k": 12, "q5_k": 13, "q6_k": 14}


def legacy_name(name: str) -> str:
    if name in LEGACY_FIXED:
        return LEGACY_FIXED[name]
    side = "encoder.blocks." if name.startswith("enc.") else "decoder.blocks."
    layer, rest = name[len("enc.blocks.") :].split(".", 1)
    for ours, theirs in LEGACY_PARTS:
        if rest.startswith(ours):
            return f"{side}{layer}.{theirs}{rest[len(ours):]}"
    raise SystemExit(f"no legacy name for {name}")


def byte_decoder() -> dict[str, int]:
    """GPT-2's printable character for each byte, backwards: legacy files keep the bytes."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = list(keep), 0
    for b in range(256):
        if b not in keep:
            keep.append(b)
            chars.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(keep, chars)}


def convert_legacy(hub_name: str, out: Path, weight_type: str) -> None:
    """The same model as a legacy ggml Whisper file, as older tools and whisper.cpp read it."""
    import struct

    from common import quantise_rows

    if weight_type not in LEGACY_FTYPE:
        raise SystemExit(f"legacy files take {', '.join(LEGACY_FTYPE)}")
    folder = fetch(hub_name, FILES)
    cfg = read_json(folder / "config.json")
    tok = read_json(folder / "tokenizer.json")
    bank, _, _ = frontend_tables(folder)
    weights = load_safetensors(folder)

    n_vocab = cfg["vocab_size"]
    eot = cfg["eos_token_id"]
    decode = byte_decoder()
    by_id = {i: p for p, i in tok["model"]["vocab"].items()}
    buf = bytearray()
    put = lambda fmt, *v: buf.extend(struct.pack("<" + fmt, *v))  # noqa: E731
    put("I", 0x67676D6C)
    d = cfg["d_model"]
    for v in (n_vocab, cfg["max_source_positions"], d, cfg["encoder_attention_heads"], cfg["encoder_layers"],
              cfg["max_target_positions"], d, cfg["decoder_attention_heads"], cfg["decoder_layers"],
              cfg["num_mel_bins"], LEGACY_FTYPE[weight_type]):
        put("i", v)
    put("ii", bank.shape[0], bank.shape[1])
    buf.extend(np.asarray(bank, dtype="<f4").tobytes())
    n_text = eot + 1 if n_vocab > 51864 else eot
    put("i", n_text)
    for i in range(n_text):
        piece = by_id[i]
        raw = bytes(decode[c] for c in piece) if all(c in decode for c in piece) else piece.encode()
        put("I", len(raw))
        buf.extend(raw)

    conv = "f32" if weight_type == "f32" else "f16"
    ggml_ids = {"f32": 0, "f16": 1, "q4_0": 2, "q4_1": 3, "q5_0": 6, "q5_1": 7, "q8_0": 8, "q4_k": 12, "q5_k": 13,
                "q6_k": 14}

    def tensor(name: str, values: np.ndarray, wtype: str, extents: list[int] | None = None) -> None:
        values = np.ascontiguousarray(values, dtype=np.float32)
        ne = extents or list(reversed(values.shape))
        lname = legacy_name(name).encode()
        put("iii", len(ne), len(lname), ggml_ids[wtype])
        for e in ne:
            put("i", e)
        buf.extend(lname)
        if wtype == "f32":
            buf.extend(values.astype("<f4").tobytes())
        elif wtype == "f16":
            buf.extend(values.astype("<f2").tobytes())
        else:
            buf.extend(quantise_rows(values, wtype).tobytes())

    def take(name: str) -> np.ndarray:
        return weights.get(name, weights.get("model." + name))

    tensor("enc.pos_emb.weight", take("encoder.embed_positions.weight"), "f32")
    tensor("enc.conv.0.weight", take("encoder.conv1.weight"), conv)
    tensor("enc.conv.0.bias", take("encoder.conv1.bias"), "f32", [1, d])
    tensor("enc.conv.1.weight", take("encoder.conv2.weight"), conv)
    tensor("enc.conv.1.bias", take("encoder.conv2.bias"), "f32", [1, d])
    tensor("enc.final_norm.weight", take("encoder.layer_norm.weight"), "f32")
    tensor("enc.final_norm.bias", take("encoder.layer_norm.bias"), "f32")
    tensor("dec.pos_emb.weight", take("decoder.embed_positions.weight"), "f32")
    tensor("dec.token_embd.weight", take("decoder.embed_tokens.weight"), weight_type)
    tensor("dec.final_norm.weight", take("decoder.layer_norm.weight"), "f32")
    tensor("dec.final_norm.bias", take("decoder.layer_norm.bias"), "f32")
    for side, short, table, n in (
        ("encoder", "enc", ENCODER_BLOCK, cfg["encoder_layers"]),
        ("decoder", "dec", DECODER_BLOCK, cfg["decoder_layers"]),
    ):
        for b in range(n):
            for theirs, ours in table:
                values = take(f"{side}.layers.{b}.{theirs}")
                wtype = weight_type if values.ndim == 2 else "f32"
                if wtype not in ("f32", "f16") and values.shape[-1] % 32:
                    wtype = "f16"
                tensor(f"{short}.blocks.{b}.{ours}", values, wtype)
    out.parent.mkdir(parents=True, exist_ok=True)
    partial = out.with_name(out.name + ".partial")
    partial.write_bytes(bytes(buf))
    partial.replace(out)

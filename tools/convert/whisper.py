"""OpenAI Whisper checkpoints (transformers layout) to the engine's Whisper GGUF."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from common import ModelWriter, fetch, load_safetensors, read_json

FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json", "*.safetensors"]

# Checkpoint names per block, to the engine's.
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
    ("final_layer_norm.weight", "norm_ffn.weight"),
    ("final_layer_norm.bias", "norm_ffn.bias"),
    ("fc1.weight", "ffn.fc1.weight"),
    ("fc1.bias", "ffn.fc1.bias"),
    ("fc2.weight", "ffn.fc2.weight"),
    ("fc2.bias", "ffn.fc2.bias"),
]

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
    ("final_layer_norm.weight", "norm_ffn.weight"),
    ("final_layer_norm.bias", "norm_ffn.bias"),
    ("fc1.weight", "ffn.fc1.weight"),
    ("fc1.bias", "ffn.fc1.bias"),
    ("fc2.weight", "ffn.fc2.weight"),
    ("fc2.bias", "ffn.fc2.bias"),
]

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

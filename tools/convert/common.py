"""What every family's converter shares: the cache, the hub download, the weight
types and a GGUF file written the same way byte for byte on every run."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]

# Weight types a converter may be asked for. Only linear weights (and the tied
# token embedding) take the quantised types; the converters keep norms, biases
# and position tables in F32 and convolutions in F16 below F16.
TYPES = ("f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "q5_0", "q5_1", "q4_k", "q5_k", "q6_k")


def cache_dir() -> Path:
    """The download and build cache, outside the repository."""
    root = os.environ.get("VELLICOR_CACHE") or os.path.join(os.path.expanduser("~"), ".cache", "vellicor")
    return Path(root)


def hub_cache() -> Path:
    return Path(os.environ.get("HF_HUB_CACHE") or cache_dir() / "huggingface" / "hub")


def fetch(hub_name: str, files: list[str] | None = None, revision: str | None = None) -> Path:
    """The checkpoint's folder in the cache, downloaded with the hub's own client."""
    from huggingface_hub import snapshot_download

    return Path(
        snapshot_download(repo_id=hub_name, revision=revision, allow_patterns=files, cache_dir=str(hub_cache()))
    )


def read_json(path: Path) -> dict:
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def load_safetensors(folder: Path) -> dict[str, np.ndarray]:
    """Every tensor of the checkpoint as float32 (the converters choose the stored type)."""
    from safetensors import safe_open

    out: dict[str, np.ndarray] = {}
    files = sorted(folder.glob("*.safetensors"))
    if not files:
        raise SystemExit(f"{folder}: no .safetensors files")
    for path in files:
        with safe_open(str(path), framework="pt") as f:
            for name in f.keys():
                out[name] = f.get_tensor(name).float().numpy()
    return out


def quantiser() -> str:
    """ggml's own quantiser, built with the tests (target vellicor_quantize)."""
    tool = os.environ.get("VELLICOR_QUANTIZE")
    if tool:
        return tool
    for build in ("build", "build-release"):
        p = REPO / build / "tests" / "real" / "vellicor_quantize"
        if p.exists():
            return str(p)
    found = shutil.which("vellicor_quantize")
    if not found:
        raise SystemExit("vellicor_quantize not found: build the tests (scripts/build.sh test) or set VELLICOR_QUANTIZE")
    return found


def quantise_rows(values: np.ndarray, ggml_type: str) -> np.ndarray:
    """Rows of `values` (innermost extent last) as ggml blocks of `ggml_type`, bytes per row."""
    rows = np.ascontiguousarray(values, dtype=np.float32).reshape(-1, values.shape[-1])
    done = subprocess.run(
        [quantiser(), ggml_type, str(rows.shape[1])], input=rows.tobytes(), capture_output=True, check=False
    )
    if done.returncode != 0:
        raise SystemExit(done.stderr.decode(errors="replace").strip() or f"vellicor_quantize failed on {ggml_type}")
    data = np.frombuffer(done.stdout, dtype=np.uint8)
    return data.reshape(*values.shape[:-1], data.size // rows.shape[0])


def block_size(ggml_type: str) -> int:
    from gguf import GGML_QUANT_SIZES, GGMLQuantizationType

    return GGML_QUANT_SIZES[GGMLQuantizationType[ggml_type.upper()]][0]


class ModelWriter:
    """Metadata and tensors in the order they are added, written as one GGUF file.

    Nothing that varies between runs (time, paths, dictionary order) reaches the
    file, so a second conversion of the same checkpoint is byte-identical."""

    def __init__(self, architecture: str):
        self.architecture = architecture
        self.kv: list[tuple[str, str, object]] = []
        self.tensors: list[tuple[str, np.ndarray, str, tuple[int, ...]]] = []
        self.notes: list[str] = []

    def u32(self, key: str, value: int) -> None:
        if not 0 <= int(value) < 2**32:
            raise SystemExit(f"{key}: {value} does not fit UINT32")
        self.kv.append((key, "u32", int(value)))

    def f32(self, key: str, value: float) -> None:
        self.kv.append((key, "f32", float(value)))

    def boolean(self, key: str, value: bool) -> None:
        self.kv.append((key, "bool", bool(value)))

    def string(self, key: str, value: str) -> None:
        self.kv.append((key, "str", str(value)))

    def i32_array(self, key: str, values: list[int]) -> None:
        self.kv.append((key, "i32[]", [int(v) for v in values]))

    def f32_array(self, key: str, values: list[float]) -> None:
        self.kv.append((key, "f32[]", [float(v) for v in values]))

    def str_array(self, key: str, values: list[str]) -> None:
        self.kv.append((key, "str[]", [str(v) for v in values]))

    def tensor(self, name: str, values: np.ndarray, ggml_type: str = "f32") -> None:
        """values in the checkpoint's (row-major) order; ggml's extents are the reverse."""
        ggml_type = ggml_type.lower()
        if ggml_type not in TYPES:
            raise SystemExit(f"{name}: unknown type {ggml_type}")
        values = np.ascontiguousarray(values, dtype=np.float32)
        if ggml_type not in ("f32", "f16", "bf16") and values.shape[-1] % block_size(ggml_type) != 0:
            # A row that the type's blocks do not divide keeps the nearest type that holds it.
            fallback = "q8_0" if values.shape[-1] % 32 == 0 else "f16"
            self.notes.append(f"{name}: rows of {values.shape[-1]} do not fit {ggml_type}; stored as {fallback}")
            ggml_type = fallback
        self.tensors.append((name, values, ggml_type, values.shape))

    def write(self, path: str | os.PathLike[str]) -> None:
        import gguf

        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_name(path.name + ".partial")
        w = gguf.GGUFWriter(str(partial), self.architecture)
        for key, kind, value in self.kv:
            if kind == "u32":
                w.add_uint32(key, value)
            elif kind == "f32":
                w.add_float32(key, value)
            elif kind == "bool":
                w.add_bool(key, value)
            elif kind == "str":
                w.add_key_value(key, value, gguf.GGUFValueType.STRING)
            elif kind == "i32[]":
                w.add_key_value(key, value, gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.INT32)
            elif kind == "f32[]":
                w.add_key_value(key, value, gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.FLOAT32)
            elif kind == "str[]":
                w.add_key_value(key, value, gguf.GGUFValueType.ARRAY, sub_type=gguf.GGUFValueType.STRING)
        for name, values, ggml_type, shape in self.tensors:
            if ggml_type == "f32":
                w.add_tensor(name, values)
            elif ggml_type == "f16":
                w.add_tensor(name, values.astype(np.float16))
            else:
                q = gguf.GGMLQuantizationType[ggml_type.upper()]
                data = quantise_rows(values, ggml_type)
                w.add_tensor(name, data, raw_shape=data.shape, raw_dtype=q)
        w.write_header_to_file()
        w.write_kv_data_to_file()
        w.write_tensors_to_file()
        w.close()
        os.replace(partial, path)
        for note in self.notes:
            print(f"note: {note}", file=sys.stderr)

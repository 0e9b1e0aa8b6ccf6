#!/usr/bin/env python3
"""Converts one public checkpoint from the model hub to the engine's GGUF file.

    tools/convert/convert.py openai/whisper-tiny whisper-tiny-f16.gguf --type f16

The hub name picks the family's converter (FAMILIES below); each converter
module has `convert(hub_name, out_path, weight_type)`."""

from __future__ import annotations

import argparse
import importlib
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import TYPES  # noqa: E402

# (hub-name prefix, converter module), first match wins. A family adds its row here.
FAMILIES: list[tuple[str, str]] = [
    ("openai/whisper-", "whisper"),
    ("nvidia/parakeet-", "parakeet"),
    ("snakers4/silero-vad", "silero_vad"),
    ("silero-vad", "silero_vad"),
]


def family_of(hub_name: str) -> str | None:
    for prefix, module in FAMILIES:
        if hub_name.startswith(prefix):
            return module
    return None


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("hub_name", help="the checkpoint's name on the model hub, e.g. openai/whisper-tiny")
    ap.add_argument("out", help="the GGUF file to write")
    ap.add_argument("--type", default="f16", choices=TYPES, help="weight type of the linear layers (default f16)")
    ap.add_argument(
        "--format", default="gguf", choices=("gguf", "legacy"), help="legacy: the old ggml file, where a family has one"
    )
    args = ap.parse_args(argv)
    module = family_of(args.hub_name)
    if module is None:
        known = ", ".join(p + "*" for p, _ in FAMILIES)
        print(f"convert: no converter for {args.hub_name} (known: {known})", file=sys.stderr)
        return 2
    try:
        family = importlib.import_module(module)
    except ModuleNotFoundError as e:
        print(f"convert: the {module} converter is not available ({e})", file=sys.stderr)
        return 2
    if args.format == "legacy":
        if not hasattr(family, "convert_legacy"):
            print(f"convert: the {module} family has no legacy file format", file=sys.stderr)
            return 2
        family.convert_legacy(args.hub_name, Path(args.out), args.type)
    else:
        family.convert(args.hub_name, Path(args.out), args.type)
    return 0


if __name__ == "__main__":
    sys.exit(main())

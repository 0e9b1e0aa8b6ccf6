#!/usr/bin/env bash
# Fails when a C or C++ file of ours differs from what .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:generated/*')
clang-format --dry-run -Werror "${files[@]}"

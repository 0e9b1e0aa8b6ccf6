#!/usr/bin/env bash
# Sourced by the sanitizer builds: what they configure alike. A report's stack needs only line tables, not
# full debug information, and lld links the many test programs faster than the default linker.
sanitizer_build_flags=(
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
)
sanitizer_link="-fuse-ld=lld"

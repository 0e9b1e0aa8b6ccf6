#!/usr/bin/env bash
# Sourced by the test builds (the plain one and the sanitizer ones): what they configure alike. A failure's
# or a report's stack needs only line tables, not full debug information (a third less compile time for the
# test files), and lld links the many test programs faster than the default linker.
test_build_flags=(
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
)
test_build_link="-fuse-ld=lld"

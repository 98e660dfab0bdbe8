#!/usr/bin/env bash
# The whole test suite built with clang's address and undefined-behaviour
# sanitizers (hosted driver copies included) and run with ctest. The
# sanitizer options the suite needs are built into its programs, so a plain
# ctest run in that build directory works the same.
#   SANITIZE_BUILD  build directory (default build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${SANITIZE_BUILD:-build-sanitize}"
CC=clang CXX=clang++ cmake -S . -B "$build" -DSMMRESET_SANITIZE=ON -DSMMRESET_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

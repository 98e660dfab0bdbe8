#!/bin/bash -eu
# Build script for a hosted continuous-fuzzing service: builds every target
# with the service's compiler and flags ($CC, $CXX, $CFLAGS, $CXXFLAGS) and
# links its fuzzing engine ($LIB_FUZZING_ENGINE), then puts each target and
# its seed corpus (NAME_fuzz_seed_corpus.zip) into $OUT. Run from the
# repository root, or with $SRC pointing at its parent.
root="$(cd "$(dirname "$0")/.." && pwd)"
: "${OUT:?OUT must name the output directory}"
build="${WORK:-/tmp}/smmreset-fuzz-build"

cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DSMMRESET_FUZZ_SANITIZERS="" \
  -DSMMRESET_FUZZ_ENGINE="${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}"
cmake --build "$build" -j"$(nproc)"

for src in "$root"/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  target="${name%_fuzz}"
  cp "$build/$name" "$OUT/$name"
  if [ -d "$root/fuzz/corpus/$target" ]; then
    (cd "$root/fuzz/corpus/$target" && zip -q -r "$OUT/${name}_seed_corpus.zip" .)
  fi
done

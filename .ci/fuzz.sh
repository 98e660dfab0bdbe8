#!/usr/bin/env bash
# Builds the fuzz targets with the machine's clang (libFuzzer, address and
# undefined-behaviour sanitizers) and runs each for a bounded time from its
# seed corpus. A crash, a sanitizer report or a leak fails the step; the
# executions of each target are printed.
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   IMAGE_BUILD   the top-level build holding smmreset_image_fuzz, the
#                 shipped image's target (default build; configured and
#                 built here when it lacks the target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
build="${FUZZ_BUILD:-build-fuzz}"

CC=clang CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
summary=()
for target in $(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||'); do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  echo "fuzz: $target for ${seconds}s"
  if "$build/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    summary+=("$target: ${runs:-?} executions")
  else
    failed=1
    tail -n 60 "$log"
    for a in "$work/$target"-*; do
      [ -e "$a" ] && { echo "fuzz: $target: reproducer $(basename "$a"):"; od -A x -t x1z "$a" | head -20; }
    done
    summary+=("$target: FAILED")
  fi
done
# The shipped image's target, from the seeds it writes and the kept corpus.
image_build="${IMAGE_BUILD:-build}"
[ -f "$image_build/CMakeCache.txt" ] || cmake -S . -B "$image_build" >/dev/null
cmake --build "$image_build" -j"$(nproc)" --target smmreset_image_fuzz >/dev/null
image_fuzz="$image_build/fuzz/image/smmreset_image_fuzz"
mkdir -p "$work/image" "$work/image-seeds"
"$image_fuzz" --write-seeds "$work/image-seeds" 2>/dev/null
log="$work/image.log"
echo "fuzz: image for ${seconds}s"
if "$image_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/image-" "$work/image" fuzz/corpus/image "$work/image-seeds" >"$log" 2>&1; then
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
  summary+=("image: ${runs:-?} executions")
else
  failed=1
  tail -n 60 "$log"
  for f in "$work"/image-finding-*.scn; do
    [ -e "$f" ] && { echo "fuzz: image: finding $(basename "$f") (replay with smmreset-sim):"; cat "$f"; }
  done
  for a in "$work"/image-crash-*; do
    [ -e "$a" ] && { echo "fuzz: image: reproducer $(basename "$a"), as a scenario:"; "$image_fuzz" --print-scenario "$a"; }
  done
  summary+=("image: FAILED")
fi
printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"

#!/usr/bin/env bash
# Builds the fuzz targets with the machine's clang (libFuzzer, address and
# undefined-behaviour sanitizers) and runs each for a bounded time from its
# seed corpus. A crash, a sanitizer report or a leak fails the step; the
# executions of each target are printed.
#   FUZZ_SECONDS  time per target (default 20)
#   FUZZ_BUILD    build directory (default build-fuzz)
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
printf 'fuzz: %s\n' "${summary[@]}"
exit "$failed"

#!/usr/bin/env bash
# Builds and runs the benchmarks once, with the driver and the C library
# interleaved at random over five repetitions, then sets the memory copy and
# zero against their goals (perf/bench_goals.py; medians).
#
#   perf/bench.sh [BUILD_DIR] [extra benchmark options...]
# Results: BUILD_DIR/perf/bench.json and BUILD_DIR/perf/bench-goals.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
shift || true
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cmake --build "$build" --target smmreset_bench -j"$(nproc)" >/dev/null
mkdir -p "$build/perf"
"$build/bench/smmreset_bench" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.1 \
  --benchmark_out="$build/perf/bench.json" --benchmark_out_format=json "$@"
python3 "$root/perf/bench_goals.py" "$build/perf/bench.json" --markdown "$build/perf/bench-goals.md"

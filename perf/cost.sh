#!/usr/bin/env bash
# The deterministic cost report and its check against perf/baseline.json.
#
#   perf/cost.sh [BUILD_DIR]                    report and check (CI)
#   perf/cost.sh [BUILD_DIR] --write-baseline   report and replace the baseline
#
# Builds smmreset-cost (and the hosted driver and image it measures) in
# BUILD_DIR (default: build), runs the probe under callgrind and the stack
# figures natively, and prints every
# figure beside its baseline and goal; the markdown tables land in
# BUILD_DIR/perf/cost.md. Fails when a figure is more than 10 % above the
# baseline: a change that means to grow a figure updates perf/baseline.json
# in the same commit (run with --write-baseline and commit the file). Fails
# too when a figure the docs mark differs from the run; --write-baseline
# rewrites those as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
mode="${2:-check}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

cmake --build "$build" --target smmreset-cost -j"$(nproc)" >/dev/null
out="$build/perf/callgrind"
rm -rf "$out" && mkdir -p "$out"
# Only the steps' own stretches are collected (the probe toggles collection);
# full names, so the report can tell the driver's objects and files apart.
valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --compress-pos=no \
  --callgrind-out-file="$out/callgrind.out" -q "$build/perf/smmreset-cost" probe --figures "$out/figures.txt"

# The driver stack's peak use per step, on the image engine and natively
# (valgrind emulates what the engine traps); the report reads these lines
# with the probe's.
"$build/perf/smmreset-cost" stack --figures "$out/stack.txt"
cat "$out/stack.txt" >> "$out/figures.txt"

args=(report --image "$build/image/SmmReset.efi" --figures "$out/figures.txt" --markdown "$build/perf/cost.md"
  --variants "$build/image/variants.txt")
# The docs' marked figures ("<!-- cost: NAME -->VALUE"): checked, or rewritten with the baseline.
for doc in README.md docs/performance.md image/README.md; do args+=(--docs "$root/$doc"); done
if [[ "$mode" == "--write-baseline" ]]; then
  args+=(--write-baseline "$root/perf/baseline.json" --write-docs)
else
  args+=(--baseline "$root/perf/baseline.json")
fi
"$build/perf/smmreset-cost" "${args[@]}" "$out"/callgrind.out.*

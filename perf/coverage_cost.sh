#!/bin/sh
# coverage_cost.sh [BUILD] [RUNS]: the cost of --coverage on the image
# engine's boot. Runs `boot` plain and with --coverage, alternating, RUNS
# times each (default 30), and prints the median wall time of each, their
# ratio (the goal: at most 2) and the machine's load while measuring. Not a
# test: the figure depends on the machine.
set -eu
B=${1:-build}; N=${2:-30}
SIM=$B/tools/smmreset-sim
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
now() { date +%s%N; }
for i in $(seq "$N"); do
  t=$(now); "$SIM" --quiet --engine image boot >/dev/null; echo $(( $(now) - t )) >>"$out/plain"
  t=$(now); "$SIM" --quiet --engine image --coverage "$out/boot.info" boot >/dev/null; echo $(( $(now) - t )) >>"$out/coverage"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
p=$(median "$out/plain"); c=$(median "$out/coverage")
echo "boot, image engine, median of $N runs each:"
echo "  plain:      $((p / 1000)) us"
echo "  --coverage: $((c / 1000)) us"
awk -v p="$p" -v c="$c" 'BEGIN { printf "  ratio:      %.2f (goal: at most 2)\n", c / p }'
echo "  load:       $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

#!/usr/bin/env bash
# Builds and runs the benchmarks once, pinned to one processor, with every
# routine's repetitions interleaved at random (the driver's beside the C
# library's and the candidates'), then sets the memory copy and zero against
# their goals (perf/bench_goals.py: medians and spread of this run, and the
# processor facts the run recorded).
#
#   perf/bench.sh [BUILD_DIR] [extra benchmark options...]
#
# The processor is the one that was idlest over the second before the run,
# or SMMRESET_BENCH_CPU. Results: BUILD_DIR/perf/bench.json and
# BUILD_DIR/perf/bench-goals.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
shift || true
case "$build" in /*) ;; *) build="$root/$build" ;; esac
cmake --build "$build" --target smmreset_bench -j"$(nproc)" >/dev/null
mkdir -p "$build/perf"

cpu="${SMMRESET_BENCH_CPU:-$(python3 - <<'EOF'
import os, time
def idle():
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                values = [int(v) for v in fields]
                times[int(name[3:])] = (values[3] + values[4], sum(values))
    return times
before = idle()
time.sleep(1)
after = idle()
allowed = os.sched_getaffinity(0)
def busy(cpu):
    total = after[cpu][1] - before[cpu][1]
    return 1 - (after[cpu][0] - before[cpu][0]) / total if total else 1
print(min((c for c in after if c in allowed), key=busy))
EOF
)}"

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$cpu" "$build/bench/smmreset_bench" --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
  --benchmark_min_time=0.05 \
  --benchmark_out="$build/perf/bench.json" --benchmark_out_format=json "$@"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/perf/bench_goals.py" "$build/perf/bench.json" --markdown "$build/perf/bench-goals.md" \
  --load "$load_before" "$load_after"

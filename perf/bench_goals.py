#!/usr/bin/env python3
"""Sets the driver's memory copy and zero against the C library's, from one
run of smmreset_bench written with --benchmark_format=json (or
--benchmark_out=FILE), and prints each ratio beside its goal.

  perf/bench_goals.py RESULTS.json [--markdown OUT.md]

With repetitions the medians are used. Goals: at 4 KiB and above the
driver's throughput is at least 0.9 of the C library's, at 64 KiB and above
at least 0.95.
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "iteration" and name in rows and rows[name].get("_median"):
            continue
        entry = {"bytes_per_second": b.get("bytes_per_second"), "time": b.get("real_time"),
                 "unit": b.get("time_unit", "ns"), "_median": b.get("run_type") == "aggregate"}
        rows[name] = entry
    return rows, data.get("context", {})


def goal_for(size):
    if size >= 64 << 10:
        return 0.95
    if size >= 4 << 10:
        return 0.9
    return None


def human(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    rows, context = load(argv[1])
    markdown = argv[argv.index("--markdown") + 1] if "--markdown" in argv else None
    lines = ["| Operation | Size | Driver (GB/s) | C library (GB/s) | Ratio | Goal | |",
             "|---|---:|---:|---:|---:|---|---|"]
    missed = 0
    for op, driver, libc in (("copy", "Copy_Driver", "Copy_Libc"), ("zero", "Zero_Driver", "Zero_Libc")):
        for size in (64, 4 << 10, 64 << 10, 1 << 20):
            d = rows.get(f"{driver}/{size}")
            c = rows.get(f"{libc}/{size}")
            if not d or not c:
                continue
            dv, cv = d["bytes_per_second"] / 1e9, c["bytes_per_second"] / 1e9
            ratio = dv / cv
            goal = goal_for(size)
            verdict = "" if goal is None else ("met" if ratio >= goal else "missed")
            missed += verdict == "missed"
            lines.append(f"| {op} | {human(size)} | {dv:.1f} | {cv:.1f} | {ratio:.2f}× | "
                         f"{'—' if goal is None else f'≥ {goal}×'} | {verdict} |")
    text = "\n".join(lines) + "\n"
    print(text)
    print(f"host: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {context.get('load_avg', '?')}")
    if markdown:
        with open(markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

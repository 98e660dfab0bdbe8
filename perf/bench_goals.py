#!/usr/bin/env python3
"""Sets the driver's memory copy and zero against the C library's and
against the general-register candidates, from one run of smmreset_bench
written with --benchmark_out=FILE --benchmark_out_format=json, and prints
each ratio beside its goal, under the processor facts the run recorded.

  perf/bench_goals.py RESULTS.json [--markdown OUT.md] [--load BEFORE AFTER]

Figures are medians over the run's repetitions, with their spread (lowest
and highest repetition); within a repetition smmreset_bench alternates the
methods batch by batch and reports medians over its rounds. Goals: at 64 B at least 0.7 of the C library's
throughput; at 256 B and 1 KiB at least 0.9 of the best general-register
candidate in the same run; at 4 KiB at least 0.9 of the C library's, from
64 KiB on at least 0.95.
"""
import json
import statistics
import sys

OPERATIONS = (("copy", "MemCopy"), ("zero", "MemZero"))
OVERLAP = "MemCopyOverlapUp"
SAME_OFFSET = "MemCopySamePageOffset"
# The driver, then each candidate alone for every length (general registers
# only); the counter names smmreset_bench gives them.
METHODS = (("driver", "driver"), ("blocks", "32-byte blocks"), ("string", "REP MOVSB/STOSB"),
           ("loop8", "8-byte loop"))
GOAL_SIZES = (64, 256, 1 << 10, 4 << 10, 64 << 10, 1 << 20)


def goal_for(size):
    """(ratio, counter) for a goal size."""
    if size >= 64 << 10:
        return 0.95, "driver_to_libc"
    if size >= 4 << 10:
        return 0.9, "driver_to_libc"
    if size >= 256:
        return 0.9, "driver_to_best"
    return 0.7, "driver_to_libc"


def load(path):
    """(benchmark, size) -> the counters of each repetition, and the context."""
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        parts = b.get("run_name", b["name"]).split("/")
        if len(parts) < 2 or not parts[1].isdigit():
            continue
        rows.setdefault((parts[0], int(parts[1])), []).append(b)
    return rows, data.get("context", {})


class Figure:
    """One counter over the repetitions: median, lowest, highest."""

    def __init__(self, reps, counter):
        values = [r[counter] for r in reps if counter in r]
        self.present = bool(values)
        if values:
            self.median = statistics.median(values)
            self.low, self.high = min(values), max(values)
            self.count = len(values)

    def text(self, suffix=""):
        if not self.present:
            return "—"
        if self.count < 2:
            return f"{self.median:.2f}{suffix}" if suffix else f"{self.median:.1f}"
        if suffix:
            return f"{self.median:.2f}{suffix} ({self.low:.2f}–{self.high:.2f})"
        return f"{self.median:.1f} ({self.low:.1f}–{self.high:.1f})"


def best_of(reps):
    """The candidate that was fastest in most repetitions ("" if none ran)."""
    labels = [r.get("label", "").removeprefix("best ") for r in reps]
    return max(set(labels), key=labels.count) if any(labels) else ""


def human(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB" if size >= 1 << 10 else f"{size} B"


def facts(context, load_text):
    return [f"Processor: family {context.get('cpu family', '?')}, model {context.get('cpu model', '?')}; "
            f"CPUID leaf 7 reports ERMS {context.get('cpuid ERMS', '?')}, FSRM {context.get('cpuid FSRM', '?')}.",
            f"Run: pinned to CPU {context.get('cpus allowed', '?')} of {context.get('num_cpus', '?')}, "
            f"load average {load_text}."]


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    rows, context = load(argv[1])
    markdown = argv[argv.index("--markdown") + 1] if "--markdown" in argv else None
    if "--load" in argv:
        at = argv.index("--load")
        load_text = f"{argv[at + 1]} before, {argv[at + 2]} after"
    else:
        load_text = " ".join(f"{v:.2f}" for v in context.get("load_avg", [])) or "?"

    goal_lines = ["| Operation | Size | Driver (GB/s) | C library (GB/s) | Driver / C library "
                  "| Best candidate (GB/s) | Driver / best | Goal | |",
                  "|---|---:|---:|---:|---:|---|---:|---|---|"]
    met = missed = 0
    for op, key in OPERATIONS:
        for size in GOAL_SIZES:
            reps = rows.get((key, size))
            if not reps:
                continue
            best = best_of(reps)
            best_label = dict(METHODS).get(best, best)
            goal, counter = goal_for(size)
            ratio = Figure(reps, counter)
            verdict = ("met" if ratio.median >= goal else "missed") if ratio.present else ""
            met += verdict == "met"
            missed += verdict == "missed"
            against = "C library" if counter == "driver_to_libc" else "best candidate"
            goal_lines.append(
                f"| {op} | {human(size)} | {Figure(reps, 'driver').text()} | {Figure(reps, 'libc').text()} | "
                f"{Figure(reps, 'driver_to_libc').text('×')} | "
                f"{f'{best_label} {Figure(reps, best).text()}' if best else '—'} | "
                f"{Figure(reps, 'driver_to_best').text('×')} | ≥ {goal}× {against} | {verdict} |")

    # Every method at every length it ran, each beside the C library.
    cand_lines = ["| Operation | Size | C library (GB/s) | " + " | ".join(label for _, label in METHODS) + " |",
                  "|---|---:|---:|" + "---:|" * len(METHODS)]
    for op, key in OPERATIONS:
        for size in sorted(s for k, s in rows if k == key):
            reps = rows[(key, size)]
            cells = []
            for name, _ in METHODS:
                rate, ratio = Figure(reps, name), Figure(reps, f"{name}_to_libc")
                cells.append(f"{rate.median:.1f} ({ratio.median:.2f}×)" if rate.present else "—")
            cand_lines.append(f"| {op} | {human(size)} | {Figure(reps, 'libc').median:.1f} | " + " | ".join(cells) + " |")

    same_lines = ["| Copy, source and destination at the same page offset | Driver (GB/s) | C library (GB/s) "
                  "| Driver / C library | Best candidate | Driver / best |",
                  "|---:|---:|---:|---:|---|---:|"]
    for size in sorted(s for k, s in rows if k == SAME_OFFSET):
        reps = rows[(SAME_OFFSET, size)]
        best = best_of(reps)
        same_lines.append(f"| {human(size)} | {Figure(reps, 'driver').text()} | {Figure(reps, 'libc').text()} | "
                          f"{Figure(reps, 'driver_to_libc').text('×')} | {dict(METHODS).get(best, best)} | "
                          f"{Figure(reps, 'driver_to_best').text('×')} |")
    overlap_lines = ["| Copy 8 bytes up, overlapping | Driver (GB/s) | memmove (GB/s) | Driver / memmove |",
                     "|---:|---:|---:|---:|"]
    for size in sorted(s for k, s in rows if k == OVERLAP):
        reps = rows[(OVERLAP, size)]
        overlap_lines.append(f"| {human(size)} | {Figure(reps, 'driver').text()} | {Figure(reps, 'libc').text()} | "
                             f"{Figure(reps, 'driver_to_libc').text('×')} |")

    repetitions = max((len(r) for r in rows.values()), default=0)
    text = "\n".join(facts(context, load_text)) + "\n"
    text += (f"Medians of {repetitions} repetitions, in brackets the lowest and highest; each repetition "
             "times the methods in alternating batches and takes the median over its rounds.\n\n")
    text += "\n".join(goal_lines) + "\n\n"
    text += "Each method alone, median GB/s and its ratio to the C library:\n\n" + "\n".join(cand_lines) + "\n"
    if len(same_lines) > 2:
        text += "\n" + "\n".join(same_lines) + "\n"
    if len(overlap_lines) > 2:
        text += "\n" + "\n".join(overlap_lines) + "\n"
    text += f"\nGoals: {met} met, {missed} missed.\n"
    print(text)
    if markdown:
        with open(markdown, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

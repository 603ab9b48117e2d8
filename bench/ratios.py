#!/usr/bin/env python3
"""Ratios of our benchmarks against their baselines, and whether each goal is met.

A benchmark program states its goals in the JSON context key "zema_goals" (bench/bench_main.h):
pairs of ours against a baseline at the same argument, by throughput or by time, and growth
between two arguments of one benchmark. A pair may name one "baseline_run" for every argument of
ours (the same work under another name) and limit its judgement to "args"; a pair marked
"report_only" is shown and never judged. With repetitions the median aggregate is used (else the
mean, else the average of the runs). The processor the program ran on (context key "processor")
heads the report: ratios against the processor's own operations differ from one model to the next.

Times are the CPU time of the runs, not the wall clock: on a machine that other builds share, a
run longer than a scheduler slice is stretched by the time other programs held its processor,
however short the code is. The rates (bytes per second) the library reports come from the same
CPU time, so times and rates of one run agree.
"""
import json
import sys
from collections import defaultdict

AGGREGATE_PREFERENCE = ("median", "mean")


def run_name(name):
    """Drops the settings a benchmark's registration adds ('X/10/min_time:0.250' -> 'X/10')."""
    return "/".join(part for part in name.split("/") if ":" not in part)


def measurements(benchmarks, metric):
    """Maps run name (e.g. 'MemCopy/4096') to (value, the statistic it comes from)."""
    key = "bytes_per_second" if metric == "throughput" else "cpu_time"
    aggregates = defaultdict(dict)
    runs = defaultdict(list)
    for entry in benchmarks:
        if key not in entry or entry.get("error_occurred"):
            continue
        name = run_name(entry.get("run_name", entry["name"]))
        if entry.get("run_type") == "aggregate":
            aggregates[name][entry.get("aggregate_name")] = entry[key]
        else:
            runs[name].append(entry[key])
    result = {}
    for name in set(aggregates) | set(runs):
        statistic = next((a for a in AGGREGATE_PREFERENCE if a in aggregates[name]), None)
        if statistic is not None:
            result[name] = (aggregates[name][statistic], statistic)
        elif runs[name]:
            result[name] = (sum(runs[name]) / len(runs[name]), f"average of {len(runs[name])} run(s)")
    return result


def errors(benchmarks):
    """Maps run name to the error a run of it stopped with: a goal on it is not met."""
    return {run_name(e.get("run_name", e["name"])): e.get("error_message", "error")
            for e in benchmarks if e.get("error_occurred")}


def split(name):
    """'MemCopy/4096' -> ('MemCopy', '4096')."""
    base, _, arg = name.partition("/")
    return base, arg


def arg_key(arg):
    return (0, int(arg)) if arg.isdigit() else (1, arg)


def bound_text(goal):
    if "min_ratio" in goal:
        return f">= {goal['min_ratio']:.2f}"
    return f"<= {goal['max_ratio']:.2f}"


def meets(goal, ratio):
    if "min_ratio" in goal:
        return ratio >= goal["min_ratio"]
    return ratio <= goal["max_ratio"]


def pair_rows(goal, benchmarks):
    metric = goal.get("metric", "time")
    values = measurements(benchmarks, metric)
    rows = []
    for name, message in errors(benchmarks).items():
        if split(name)[0] in (goal["pair"], goal.get("baseline")):
            rows.append((name, goal.get("baseline", ""), None, False, f"failed: {message}"))
    for name in sorted(values, key=lambda n: arg_key(split(n)[1])):
        ours, arg = split(name)
        if ours != goal["pair"]:
            continue
        # "baseline_run" names one baseline run for every argument of ours (same work, other name).
        baseline = goal.get("baseline_run") or (f"{goal['baseline']}/{arg}" if arg else goal["baseline"])
        if baseline not in values or values[baseline][0] <= 0 or values[name][0] <= 0:
            rows.append((name, baseline, None, False, "no baseline"))
            continue
        # Throughput: higher is better, ours over baseline; time: ours over baseline, lower is better.
        ratio = values[name][0] / values[baseline][0]
        judged = not arg.isdigit() or int(arg) >= goal.get("from_arg", 0)
        # "args" limits the goal to the arguments it names; the others are shown unjudged.
        judged = judged and ("args" not in goal or arg in goal["args"]) and not goal.get("report_only")
        rows.append((name, baseline, ratio, judged, f"{metric}, {values[name][1]}"))
    return rows


def growth_rows(goal, benchmarks):
    values = measurements(benchmarks, "time")
    failed = errors(benchmarks)
    low = f"{goal['growth']}/{goal['from']}"
    high = f"{goal['growth']}/{goal['to']}"
    for end in (low, high):
        if end in failed:
            return [(high, low, None, False, f"{end} failed: {failed[end]}")]
    if low not in values and high not in values:
        return []  # a filter left this benchmark out
    if low not in values or high not in values or values[low][0] <= 0:
        return [(high, low, None, False, "missing")]
    judged = not goal.get("report_only")
    return [(high, low, values[high][0] / values[low][0], judged, f"time growth, {values[high][1]}")]


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} FILE.json", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as handle:
            data = json.load(handle)
        benchmarks = data["benchmarks"]
        goals = json.loads(data.get("context", {}).get("zema_goals", "[]"))
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"ratios.py: cannot read {argv[1]}: {error}", file=sys.stderr)
        return 1

    print(f"{argv[1]}:")
    processor = data.get("context", {}).get("processor")
    if processor:
        print(f"  processor: {processor}")
    missed = 0
    for goal in goals:
        rows = pair_rows(goal, benchmarks) if "pair" in goal else growth_rows(goal, benchmarks)
        for name, baseline, ratio, judged, how in rows:
            if ratio is None:
                print(f"  {name:<28} vs {baseline:<28} {how}")
                missed += 1
                continue
            verdict = ""
            if judged:
                ok = meets(goal, ratio)
                missed += 0 if ok else 1
                verdict = f"goal {bound_text(goal)} {'met' if ok else 'NOT met'}"
            print(f"  {name:<28} vs {baseline:<28} ratio {ratio:6.2f}  {verdict:<22} ({how})")
    if not goals:
        print("  no goals stated")
    # The absolute figures behind the ratios.
    times = measurements(benchmarks, "time")
    rates = measurements(benchmarks, "throughput")
    units = {run_name(e.get("run_name", e["name"])): e.get("time_unit", "ns") for e in benchmarks}
    for name in sorted(times, key=lambda n: (split(n)[0], arg_key(split(n)[1]))):
        value, statistic = times[name]
        rate = f", {rates[name][0] / 1e9:.2f} GB/s" if name in rates else ""
        print(f"    {name:<40} {value:12.1f} {units.get(name, 'ns')}{rate}  ({statistic})")
    print(f"  {'all goals met' if missed == 0 else f'{missed} goal(s) not met'}")
    return 0 if missed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

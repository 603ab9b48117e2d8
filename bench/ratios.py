#!/usr/bin/env python3
"""Throughput ratios of our routines against their baselines from a Google Benchmark JSON file.

A benchmark X/<arg> is paired with the baseline named for X in PAIRS, at the same <arg>. With
repetitions the median aggregate is used (else the mean, else the average of the runs).
"""
import json
import sys
from collections import defaultdict

PAIRS = {
    "MemCopy": "glibc_memcpy",
    "MemZero": "glibc_memset",
}
GOAL_RATIO = 0.90
GOAL_FROM_ARG = 4096
AGGREGATE_PREFERENCE = ("median", "mean")


def throughputs(benchmarks):
    """Maps run name (e.g. 'MemCopy/4096') to (bytes per second, the statistic it comes from)."""
    aggregates = defaultdict(dict)
    runs = defaultdict(list)
    for entry in benchmarks:
        if "bytes_per_second" not in entry or entry.get("error_occurred"):
            continue
        name = entry.get("run_name", entry["name"])
        if entry.get("run_type") == "aggregate":
            aggregates[name][entry.get("aggregate_name")] = entry["bytes_per_second"]
        else:
            runs[name].append(entry["bytes_per_second"])
    result = {}
    for name in set(aggregates) | set(runs):
        statistic = next((a for a in AGGREGATE_PREFERENCE if a in aggregates[name]), None)
        if statistic is not None:
            result[name] = (aggregates[name][statistic], statistic)
        elif runs[name]:
            result[name] = (sum(runs[name]) / len(runs[name]), f"average of {len(runs[name])} run(s)")
    return result


def split(name):
    """'MemCopy/4096' -> ('MemCopy', '4096')."""
    base, _, arg = name.partition("/")
    return base, arg


def arg_key(arg):
    return (0, int(arg)) if arg.isdigit() else (1, arg)


def main(argv):
    if len(argv) != 2:
        print(f"usage: {argv[0]} FILE.json", file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as handle:
            data = json.load(handle)
        speeds = throughputs(data["benchmarks"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"ratios.py: cannot read {argv[1]}: {error}", file=sys.stderr)
        return 1

    rows = []
    statistics = set()
    for name in speeds:
        ours, arg = split(name)
        if ours not in PAIRS:
            continue
        baseline = f"{PAIRS[ours]}/{arg}" if arg else PAIRS[ours]
        if baseline not in speeds or speeds[baseline][0] <= 0:
            print(f"{name:<16} no baseline {baseline}")
            continue
        rows.append((ours, arg, name, baseline, speeds[name][0] / speeds[baseline][0]))
        statistics.add(speeds[name][1])
        statistics.add(speeds[baseline][1])
    if not rows:
        print(f"{argv[1]}: no paired benchmarks")
        return 0

    rows.sort(key=lambda row: (list(PAIRS).index(row[0]), arg_key(row[1])))
    print(f"{argv[1]}: throughput ours / baseline, from the {', '.join(sorted(statistics))}")
    width = max(len(row[2]) for row in rows)
    base_width = max(len(row[3]) for row in rows)
    misses = []
    for ours, arg, name, baseline, ratio in rows:
        print(f"{name:<{width}}  vs {baseline:<{base_width}}  ratio {ratio:.2f}")
        if arg.isdigit() and int(arg) >= GOAL_FROM_ARG and ratio < GOAL_RATIO:
            misses.append(f"{name} {ratio:.2f}")
    if misses:
        print(f"goal (ratio >= {GOAL_RATIO:.2f} from {GOAL_FROM_ARG} bytes up) NOT met: " + ", ".join(misses))
    else:
        print(f"goal (ratio >= {GOAL_RATIO:.2f} from {GOAL_FROM_ARG} bytes up) met")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""bench/ratios.py on benchmark reports made here: which figure a goal is judged by, and its verdict."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ratios.py")


def median(name, real_ns, cpu_ns, bytes_per_second=None):
    entry = {"name": f"{name}_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": real_ns, "cpu_time": cpu_ns, "time_unit": "ns"}
    if bytes_per_second is not None:
        entry["bytes_per_second"] = bytes_per_second
    return entry


def judge(goals, benchmarks):
    """Runs the tool on a report; returns (exit code, printed text)."""
    report = {"context": {"zema_goals": json.dumps(goals), "processor": "test processor"}, "benchmarks": benchmarks}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.json")
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(report, handle)
        result = subprocess.run([sys.executable, TOOL, path], capture_output=True, text=True)
    return result.returncode, result.stdout


TIME_GOAL = [{"pair": "Ours", "baseline": "base", "metric": "time", "max_ratio": 0.5}]


class TimeGoals(unittest.TestCase):
    # (what the case shows, ours (real, cpu), baseline (real, cpu), exit code, verdict, ratio text)
    CASES = [
        # Ours ran while other programs held the processor: its wall clock tripled, its CPU time did not.
        ("stretched wall clock of ours", (300.0, 40.0), (100.0, 100.0), 0, "goal <= 0.50 met", "ratio   0.40"),
        # The baseline was the one stretched: by the wall clock ours would look fast enough.
        ("stretched wall clock of the baseline", (60.0, 60.0), (400.0, 100.0), 1, "goal <= 0.50 NOT met",
         "ratio   0.60"),
    ]

    def test_time_is_the_cpu_time(self):
        for what, ours, base, code, verdict, ratio in self.CASES:
            with self.subTest(what):
                status, out = judge(TIME_GOAL, [median("Ours/1", *ours), median("base/1", *base)])
                self.assertEqual(status, code, out)
                self.assertIn(verdict, out)
                self.assertIn(ratio, out)
                # The absolute figure shown is the judged one.
                self.assertRegex(out, rf"Ours/1 +{ours[1]:.1f} ns")

    def test_growth_is_judged_on_cpu_time(self):
        goal = [{"growth": "Adds", "from": "100", "to": "200", "max_ratio": 4.5}]
        status, out = judge(goal, [median("Adds/100", 100.0, 100.0), median("Adds/200", 900.0, 300.0)])
        self.assertEqual(status, 0, out)
        self.assertIn("ratio   3.00", out)


class ThroughputGoals(unittest.TestCase):
    def test_rates_are_compared_as_reported(self):
        goal = [{"pair": "Copy", "baseline": "glibc", "metric": "throughput", "min_ratio": 0.9}]
        status, out = judge(goal, [median("Copy/4096", 50.0, 50.0, 8e9), median("glibc/4096", 40.0, 40.0, 10e9)])
        self.assertEqual(status, 1, out)
        self.assertIn("ratio   0.80", out)
        self.assertIn("goal >= 0.90 NOT met", out)


if __name__ == "__main__":
    unittest.main()

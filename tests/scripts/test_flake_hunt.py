"""scripts/flake_hunt on a small CTest project of its own (flake_hunt_cases):
how often each kind of case runs, the rates and failure reports of its
summary, a subset, two pairs, and its exit status."""
import os
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(SOURCE, "..", "..", "scripts", "flake_hunt")
CASES = os.path.join(SOURCE, "flake_hunt_cases")
CPU = str(min(os.sched_getaffinity(0)))

# (arguments, exit status, runs of Cyclic.Counts and Serial, texts the summary must hold, text it must not)
TABLE = [
    (["--pair", CPU], 1, 3,
     ["failures: 1 in 12 runs of 5 cases", "rates (failed / runs, case):\n  1 / 2  FailsOnce\n",
      "FailsOnce: failed in round(s) 1 on pair " + CPU,
      "  round 1 (pair-%s/round-1.log):\n    ***Failed\n    x.cpp:3: Failure\n    the first run failed\n" % CPU],
     "Passes:"),
    (["--pair", CPU, "-E", "^FailsOnce$"], 0, 3, ["failures: 0 in 10 runs of 4 cases", "-E '^FailsOnce$'"], "rates"),
    (["--pair", CPU, "-R", "^(Passes|Serial)$"], 0, 0, ["failures: 0 in 5 runs of 2 cases"], "rates"),
    # A skipped run is an inconclusive failure: listed apart, not counted.
    (["--pair", CPU, "-R", "^(Inconclusive|Serial)$"], 0, 0,
     ["failures: 0 in 5 runs of 2 cases", "inconclusive, not counted (skipped / runs, case):\n  2 / 2  Inconclusive\n"],
     "rates"),
    (["--pair", CPU, "--pair", CPU + "-" + CPU], 1, 3, ["pairs: %s %s-%s\n" % (CPU, CPU, CPU), "1 / 2  FailsOnce"],
     None),
]


def count(path):
    if not os.path.exists(path):
        return 0
    with open(path) as runs:
        return len(runs.readlines())


class Flake_Hunt(unittest.TestCase):
    def hunt(self, build, arguments):
        subprocess.run(["cmake", "-S", CASES, "-B", build], check=True, capture_output=True)
        out = os.path.join(build, "hunt")
        result = subprocess.run([SCRIPT, "--build", build, "--out", out, "--serial-runs", "3", "--runs", "2"] +
                                arguments, capture_output=True, text=True)
        summary = os.path.join(out, "summary.txt")
        with open(summary) if os.path.exists(summary) else open(os.devnull) as text:
            return result, text.read()

    def test_runs_rates_and_reports(self):
        for arguments, status, intensive_runs, shown, not_shown in TABLE:
            with self.subTest(arguments=arguments), tempfile.TemporaryDirectory() as build:
                result, summary = self.hunt(build, arguments)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr + summary)
                self.assertEqual(count(os.path.join(build, "cyclic_runs")), intensive_runs)
                self.assertEqual(count(os.path.join(build, "serial_runs")), 3)
                for text in shown:
                    self.assertIn(text, summary)
                if not_shown:
                    self.assertNotIn(not_shown, summary)

    def test_list_names_each_case_with_its_runs_and_kind(self):
        with tempfile.TemporaryDirectory() as build:
            subprocess.run(["cmake", "-S", CASES, "-B", build], check=True, capture_output=True)
            result = subprocess.run([SCRIPT, "--build", build, "--pair", CPU, "--list"], capture_output=True,
                                    text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for line in ["   5 x Passes", "  20 x Cyclic.Counts (cyclic)", "  20 x Serial (RUN_SERIAL)"]:
            self.assertIn(line + "\n", result.stdout)
        self.assertEqual(count(os.path.join(build, "serial_runs")), 0)


if __name__ == "__main__":
    unittest.main()

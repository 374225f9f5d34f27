"""scripts/ctest_twice on a small CTest project of passing, failing and
once-failing cases: which cases it lists as needing their second run, the
failure report it repeats for them, and its exit status."""
import os
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(SOURCE, "..", "..", "scripts", "ctest_twice")
CASES = os.path.join(SOURCE, "ctest_twice_cases")

# (selection, exit status, cases listed, text that must show, text that must not)
TABLE = [
    ("^Passes$", 0, [], "no case needed its second run", "passed only"),
    ("^Passes$", 0, [], "no case needed its second run", "inconclusive"),
    # A skipped case's output is not shown by ctest: its verdict is, once, and it is not run again.
    ("^(Passes|Inconclusive)$", 0, [], "ctest_twice: inconclusive, not counted:\n    ---- Inconclusive.Case "
     "inconclusive: the host held processor 1 for 150 ms: the failure above is not counted\n"
     "ctest_twice: no case needed its second run", "Inconclusive.Case failed"),
    ("^Fails$", 8, [], "no case needed its second run", "passed only"),
    # A case that failed on every run is listed last with its report's first lines, or its output's end.
    ("^Fails$", 8, [], "no case needed its second run\nctest_twice: 1 case(s) failed on every run:\n"
     "  #2 Fails (***Failed)\n      always.cpp:3: Failure\n      it always fails\n", "      setting up"),
    ("^Crashes$", 8, [], "failed on every run:\n  #6 Crashes (***Failed)\n      starting\n"
     "      SUMMARY: AddressSanitizer: SEGV\n", None),
    ("^(Passes|Inconclusive|FailsOnce)$", 1, ["FailsOnce"], "the run fails", "failed on every run"),
    ("^FailsOnce$", 1, ["FailsOnce"], "without a FLAKY_<reason> label: the run fails", "known:"),
    # The first run's failure report is repeated after the run, from the report on.
    ("^FailsOnce$", 1, ["FailsOnce"], "its first run:\n    once.cpp:7: Failure\n    the first run failed\n",
     "    setting up"),
    # The closing list repeats the report's first lines under the case, then the cell's lines that tell why
    # (its watchdog's release and its stall, printed before the report), so that the run's end names why.
    ("^FailsOnce$", 1, ["FailsOnce"], "(first run: ***Failed)\n      once.cpp:7: Failure\n      the first run failed\n\n"
     "      framework released this application (watchdog expired)\n"
     "      the cycle of axmand went 107 ms without running, 5.8 s into the case: 100 ms runnable, 7 ms asleep\n"
     "ctest_twice: 1 of them without", "      axmand log:"),
    ("^FailsOnceKnown$", 0, ["FailsOnceKnown"], "known: FLAKY_EXAMPLE", "the run fails"),
    ("^(Passes|FailsOnce|FailsOnceKnown)$", 1, ["FailsOnce", "FailsOnceKnown"], "1 of them without", None),
    ("^(Fails|FailsOnce)$", 8, ["FailsOnce"], "passed only on their second run", "the run fails"),
    ("^(Fails|FailsOnce)$", 8, ["FailsOnce"], "1 case(s) failed on every run:\n  #2 Fails ", "#3 FailsOnce (***"),
]


def listed(output):
    """Names of the cases listed as passed on their second run."""
    names = []
    for line in output.splitlines():
        if line.startswith("  #") and "(first run: " in line:
            names.append(line.split()[1])
    return names


class Ctest_Twice(unittest.TestCase):
    def run_selection(self, selection):
        with tempfile.TemporaryDirectory() as build:
            subprocess.run(["cmake", "-S", CASES, "-B", build], check=True, capture_output=True)
            return subprocess.run([SCRIPT, "--output-on-failure", "-R", selection], cwd=build, capture_output=True, text=True)

    def test_lists_second_runs_and_fails_unless_labelled(self):
        for selection, status, cases, shown, not_shown in TABLE:
            with self.subTest(selection=selection):
                result = self.run_selection(selection)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertEqual(listed(result.stdout), cases, result.stdout)
                self.assertIn(shown, result.stdout)
                if not_shown:
                    self.assertNotIn(not_shown, result.stdout)


if __name__ == "__main__":
    unittest.main()

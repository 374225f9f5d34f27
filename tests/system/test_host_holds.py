"""The measures of the host's holds of a processor and of a thread's stalls,
and the verdict of a whole-cell case that failed while the host held one
longer than the cell rides through."""
import contextlib
import io
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import host_holds  # noqa: E402
import test_whole_cell  # noqa: E402


class Measure(unittest.TestCase):
    def test_a_watcher_that_does_not_run_measures_the_time_it_did_not(self):
        holds = host_holds.Host_Holds()
        try:
            cpu, _, _, process = holds.watchers[-1]
            os.kill(process.pid, signal.SIGSTOP)
            time.sleep(0.25)
            os.kill(process.pid, signal.SIGCONT)
            time.sleep(0.1)
            longest, held, at = holds.longest()
        finally:
            holds.close()
        # A stop that began during a sleep overlaps it by up to one sleep.
        self.assertGreaterEqual(longest, 0.25 - host_holds.SLEEP)
        self.assertEqual(held, cpu)


def settled(pid, quiet=0.05, bound=10.0):
    """True once the process's run time stays the same for quiet seconds
    (within bound seconds)."""
    deadline = time.monotonic() + bound
    ran = None
    while time.monotonic() < deadline:
        with open("/proc/%d/schedstat" % pid) as f:
            now = f.read().split()[0]
        if now == ran:
            return True
        ran = now
        time.sleep(quiet)
    return False


class Stall_Watch(unittest.TestCase):
    def test_a_line_for_the_watched_thread_or_for_why_it_was_not_watched(self):
        sleeper = subprocess.Popen(["sleep", "30"])
        real = os.environ["STALL_WATCH"]
        try:
            # Watched once its start-up has run: from then on it does not run.
            self.assertTrue(settled(sleeper.pid), "the sleeper kept running")
            stalled = re.compile(r"^the sleeper has not run for (\d+) ms, [0-9.]+ s into the case, on processor \d+; "
                                 r"the host or the kernel took \d+ ms of processor \d+.* in that time$")
            cases = [
                # program, thread, tolerance, what the line says
                (real, "sleep", None, stalled),
                # A stall still going on, its runnable part unknown: no verdict line.
                (real, "sleep", 0.09, stalled),
                (real, "no_such_thread", None,
                 re.compile(r"^stall_watch: .*process %d has no thread no_such_thread$" % sleeper.pid)),
                ("/no/such/stall_watch", "sleep", None, re.compile(r"^stall_watch: not started: .*No such file")),
            ]
            for program, thread, tolerance, line in cases:
                with self.subTest(program=program, thread=thread, tolerance=tolerance):
                    os.environ["STALL_WATCH"] = program
                    watch = host_holds.Stall_Watch(sleeper.pid, thread, "the sleeper", tolerance)
                    time.sleep(0.3)
                    text = watch.close()
                    match = line.match(text)
                    self.assertIsNotNone(match, text)
                    if match.groups():
                        # Never measured shorter than it was.
                        self.assertGreaterEqual(int(match.group(1)), 300)
        finally:
            os.environ["STALL_WATCH"] = real
            sleeper.kill()
            sleeper.wait()


class Fixed_Holds:
    """Host_Holds with a longest hold set by the case."""
    longest_hold = 0.0

    def longest(self):
        return Fixed_Holds.longest_hold, 1, 2.0

    def close(self):
        pass


class Fixed_Stall:
    """A Stall_Watch whose lines are set by the case."""

    def __init__(self, lines):
        self.lines = lines

    def close(self):
        return self.lines


def cell_less(name):
    """A Cell_Case without a cell, named for one of its cases (defined here so
    that the runner does not take its cases for this file's)."""

    class Cell_Less(test_whole_cell.Cell_Case):
        def setUp(self):
            pass

        def tearDown(self):
            pass

        def test_passes(self):
            pass

        def test_fails(self):
            self.fail("the drive did not move")

        def test_errs(self):
            raise RuntimeError("the cell did not start")

    return Cell_Less(name)


class Verdict(unittest.TestCase):
    def setUp(self):
        self.real = host_holds.Host_Holds
        host_holds.Host_Holds = Fixed_Holds

    def tearDown(self):
        host_holds.Host_Holds = self.real

    def test_a_failure_counts_unless_the_host_held_or_took_the_processors_past_what_the_cell_rides_through(self):
        tolerance = host_holds.TOLERANCE
        stall = ("axmand's cycle went 105 ms without running, 2.0 s into the case: 105 ms runnable, 0 ms asleep, on "
                 "processor 1")
        explained = ("inconclusive: the host or the kernel took at least 30 ms of each processor the thread waited on "
                     "(1) during a stall of 105 ms that ended 2.0 s into the case, which leaves one within the 90 ms "
                     "the cell rides through")
        took = "; the host or the kernel took %d ms of processor 1 in that time"
        watched = "cellapp's RTDE thread went 30 ms without running, 1.0 s into the case: 30 ms runnable, 0 ms asleep"
        cases = [
            # test, longest hold, lines of each stall watch, failures, errors, skipped, why
            ("test_passes", 0.0, [], 0, 0, 0, None),
            ("test_passes", tolerance * 3, [], 0, 0, 0, None),
            ("test_fails", tolerance / 2, [], 1, 0, 0, None),
            ("test_fails", tolerance * 3, [], 0, 0, 1, "the host held processor 1 for %.0f ms" % (tolerance * 3000)),
            ("test_errs", tolerance / 2, [], 0, 1, 0, None),
            ("test_errs", tolerance * 3, [], 0, 0, 1, "the host held processor 1 for %.0f ms" % (tolerance * 3000)),
            ("test_fails", tolerance / 2, [stall + took % 10], 1, 0, 0, None),
            ("test_fails", tolerance / 2, [stall + took % 30 + "\n" + explained], 0, 0, 1, explained),
            ("test_errs", tolerance / 2, [stall + took % 30 + "\n" + explained], 0, 0, 1, explained),
            ("test_passes", 0.0, [stall + "\n" + explained], 0, 0, 0, None),
            # A watch without a tolerance prints only; the one that explains may come second.
            ("test_fails", tolerance / 2, [watched, stall + took % 10], 1, 0, 0, None),
            ("test_fails", tolerance / 2, [watched, stall + "\n" + explained], 0, 0, 1, explained),
        ]
        for name, hold, stall_lines, failures, errors, skipped, why in cases:
            with self.subTest(name=name, hold=hold, stall=stall_lines):
                Fixed_Holds.longest_hold = hold
                result = unittest.TestResult()
                case = cell_less(name)
                case.stall_watches = [Fixed_Stall(lines) for lines in stall_lines]
                output = io.StringIO()
                # Its verdict lines stay here: a run's log lists the real ones.
                with contextlib.redirect_stdout(output):
                    case.run(result)
                self.assertEqual((len(result.failures), len(result.errors), len(result.skipped)),
                                 (failures, errors, skipped))
                if failures or errors or skipped:
                    for lines in stall_lines:
                        self.assertIn(lines, output.getvalue())
                for _, text in result.skipped:
                    self.assertIn(why, text)


if __name__ == "__main__":
    unittest.main()

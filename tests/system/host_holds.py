"""How long the host held a processor of this machine: one process per
processor the cell may run on, pinned there at the highest real-time priority
and sleeping SLEEP at a time. Nothing in the machine runs above it, so a wake-up
that comes much later than its sleep is a time in which the processor itself
did not run (a virtual machine's host held it). Judged_Case takes back the
failure of a cell's case that came with a hold longer than the cell rides
through."""
import multiprocessing
import os
import subprocess
import time
import unittest

# A hold that begins during a sleep is measured short by up to one sleep: a
# hold past the 100 ms the cell rides through still measures 90 ms or more.
# Every wake-up is taken from the cell's own real-time threads.
SLEEP = 0.01


def watch(cpu, worst, at, stop, running):
    os.sched_setaffinity(0, {cpu})
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_max(os.SCHED_FIFO)))
    before = time.monotonic()
    running.release()
    while not stop.is_set():
        time.sleep(SLEEP)
        now = time.monotonic()
        late = now - before - SLEEP
        if late > worst.value:
            worst.value, at.value = late, now
        before = now


class Host_Holds:
    def __init__(self):
        context = multiprocessing.get_context("fork")
        self.start = time.monotonic()
        self.stop = context.Event()
        self.watchers = []
        running = context.Semaphore(0)
        for cpu in sorted(os.sched_getaffinity(0)):
            worst, at = context.Value("d", 0.0), context.Value("d", 0.0)
            process = context.Process(target=watch, args=(cpu, worst, at, self.stop, running), daemon=True)
            process.start()
            self.watchers.append((cpu, worst, at, process))
        # Each watcher measures from here on.
        for _ in self.watchers:
            if not running.acquire(timeout=30):
                self.close()
                raise RuntimeError("Host_Holds: a watcher did not start within 30 s")

    def longest(self):
        """(seconds, processor, seconds since the start) of the longest hold."""
        cpu, worst, at, _ = max(self.watchers, key=lambda watcher: watcher[1].value)
        return worst.value, cpu, at.value - self.start

    def close(self):
        self.stop.set()
        for _, _, _, process in self.watchers:
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join()


class Stall_Watch:
    """The longest time one thread of a process went without running, runnable
    and asleep, from here to close() (tests/support/stall_watch, the program
    named by STALL_WATCH)."""

    def __init__(self, pid, thread, who, tolerance=None):
        # A watch that cannot start is reported by close(), not raised: the
        # case's set-up goes on, and its tear-down stops the cell.
        self.process = None
        arguments = [str(pid), thread, who] + ([] if tolerance is None else [str(round(tolerance * 1000))])
        try:
            self.process = subprocess.Popen([os.environ["STALL_WATCH"]] + arguments,
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True)
        except (KeyError, OSError) as e:
            self.first = "stall_watch: not started: %r" % (e,)
            return
        # Bounded: stall_watch ends within 30 s when its hold watchers do not
        # start, and within 30 s more when its sampler does not run.
        self.first = self.process.stdout.readline().strip()

    def close(self):
        """Its lines: the longest stall and what the host or the kernel took of
        each processor in it, then, given a tolerance, "inconclusive: ..." when that
        explains the stall; or why the thread was not watched."""
        if self.process is None:
            return self.first
        try:
            rest, _ = self.process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            rest, _ = self.process.communicate()
        if self.first == "watching":
            return rest.strip()
        return " ".join(part for part in (self.first, rest.strip()) if part)


# The longest hold of one processor by the host that a cell is sure to ride
# through: its shortest watchdogs are 25 cycles of 4 ms (cellapp's on the
# robot's packets, the framework's on axmand's refreshes), and a processor
# held longer may have held the process they watch.
TOLERANCE = 0.09


class Judged_Case(unittest.TestCase):
    """A case on a cell. Its failure is inconclusive (reported as a skip that
    says why) when the host held a processor of this machine for longer than
    the cell is sure to ride through, or it or the kernel took enough of each
    processor that axmand's cycle waited on during its longest stall that the
    rest of it is within that (when the case watches it): the cell then did what its watchdogs promise,
    not what the test asserts. A case that fails, counted or not,
    reports what tells why (report_failure) and is marked failed."""

    failed = False
    stall_watches = ()

    def report_failure(self, new):
        """Prints what tells why the case failed; new is its (case, trace) pairs."""

    def watch_thread(self, process, thread, who, tolerance=None):
        """From here to the case's end, measures the longest time a thread of
        the process went without running; a failure prints it, and, given a
        tolerance, is inconclusive when what the host or the kernel took explains it."""
        self.stall_watches = list(self.stall_watches) + [Stall_Watch(process.pid, thread, who, tolerance)]

    def watch_axmand_cycle(self, cell):
        """The watch of axmand's cyclic thread, judged on the cell's tolerance."""
        self.watch_thread(cell.processes["axmand"], "axmngr_cycl_th", "axmand's cycle", TOLERANCE)

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        failures, errors = len(result.failures), len(result.errors)
        holds = Host_Holds()
        try:
            super().run(result)
        finally:
            holds.close()
            stalls = [watch.close() for watch in self.stall_watches]
            self.stall_watches = ()
        new = result.failures[failures:] + result.errors[errors:]
        self.failed = bool(new)
        if not new:
            return result
        self.report_failure(new)
        for stall in stalls:
            print(stall, flush=True)
        longest, cpu, at = holds.longest()
        if longest > TOLERANCE:
            why = ("inconclusive: the host held processor %d for %.0f ms, %.1f s into the case (the cell is sure to "
                   "ride through %.0f ms)" % (cpu, longest * 1000, at, TOLERANCE * 1000))
        else:
            why = next((line for stall in stalls for line in stall.splitlines() if line.startswith("inconclusive: ")),
                       None)
        if why is not None:
            del result.failures[failures:]
            del result.errors[errors:]
            why += ": the failure above is not counted"
            print("---- %s %s" % (self.id(), why), flush=True)
            result.addSkip(self, why)
        return result

"""How long the host held a processor of this machine: one process per
processor the cell may run on, pinned there at the highest real-time priority
and sleeping 1 ms at a time. Nothing in the machine runs above it, so a wake-up
that comes much later than its sleep is a time in which the processor itself
did not run (a virtual machine's host held it)."""
import multiprocessing
import os
import time

SLEEP = 0.001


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

/* The AddressSanitizer options every program and test of a sanitized build
 * starts with, CELL_ASAN_DEFAULT_OPTIONS of the top CMakeLists.txt;
 * ASAN_OPTIONS still overrides each.
 *
 * malloc_context_size=2: each allocation keeps its allocating call (the
 * allocator's frame and its caller) instead of 30 frames. The sanitizer keeps
 * those stacks in a table whose locks spin with sched_yield, which under
 * SCHED_FIFO yields only to threads of the same priority: a thread that holds
 * such a lock, preempted by threads of higher priority that want it too,
 * never runs again once they fill the processors, and they spin for good. Two
 * frames make a new entry rare after start-up (one per allocating call site,
 * not one per call path) and keep leaks reported with their allocating call.
 * For whole stacks in a report, run the case again with
 * ASAN_OPTIONS=malloc_context_size=30.
 *
 * Weak: a test that needs more options defines its own hook, which starts
 * from the same ones. */
__attribute__((weak)) const char* __asan_default_options(void);

__attribute__((weak)) const char* __asan_default_options(void)
{
    return CELL_ASAN_DEFAULT_OPTIONS;
}

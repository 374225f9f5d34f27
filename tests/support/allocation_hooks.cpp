/*
 * Counts allocations inside the replaced operator new, in total and for one watched thread, and
 * can make them fail on request. Array new goes through plain new and so counts once. The shared
 * state is atomic and initialised at compile time, so allocations before main are counted too.
 */
#include "allocation_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operators take their memory from malloc, which the
// sanitizer's own operators would otherwise report as mismatched on release;
// the build's options (tests/asan_defaults.c) come first.
extern "C" const char* __asan_default_options()
{
    return CELL_ASAN_DEFAULT_OPTIONS ":alloc_dealloc_mismatch=0";
}

namespace {
std::atomic<long> g_allocations{0};
std::atomic<pid_t> g_watched_thread{0};
std::atomic<long> g_watched_allocations{0};
std::atomic<bool> g_fail{false};
}  // namespace

long allocation_count()
{
    return g_allocations.load();
}

void watch_thread(pid_t thread)
{
    // Cleared before the thread id is published, so no allocation counted for the new thread is
    // wiped.
    g_watched_allocations = 0;
    g_watched_thread = thread;
}

void stop_watching_thread()
{
    g_watched_thread = 0;
}

long watched_thread_allocations()
{
    return g_watched_allocations.load();
}

void fail_allocations(bool fail)
{
    g_fail = fail;
}

void* operator new(std::size_t size)
{
    // Refused requests leave before the counters and are not counted.
    if (g_fail.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const pid_t watched = g_watched_thread.load(std::memory_order_relaxed);
    if (watched != 0 && gettid() == watched)
        g_watched_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc may return null for size 0, but operator new must return a valid pointer.
    if (void* memory = std::malloc(size != 0 ? size : 1))
        return memory;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

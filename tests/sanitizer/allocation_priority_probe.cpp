// Threads at two SCHED_FIFO priorities on two processors, allocating from call
// paths never taken before: one at the lower priority all the time, two at the
// higher one every 200 us. Exits 1 when a thread stood still for five seconds
// in a row, the mark of an allocator whose lock, held by the lower thread, the
// higher ones spin on without letting it run; 0 when none did through the run.
// Its lines go out by write(), without an allocation of their own.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "framework_thread.h"

namespace {
constexpr int LOW_PRIORITY = 10;
constexpr int HIGH_PRIORITY = 20;
constexpr int WATCH_PRIORITY = 90;
constexpr int DEPTH = 34;  // deeper than any stack an allocation keeps
constexpr int STILL_SECONDS = 5;

std::atomic<uint64_t> g_moves[3];

// One line of up to four values; the format names those it shows.
void say(const char* format, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    char line[200];
    const int length =
        std::snprintf(line, sizeof line, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                      static_cast<unsigned long long>(c), static_cast<unsigned long long>(d));
    if (write(STDOUT_FILENO, line, static_cast<size_t>(length)) < 0)
        _exit(3);
}

// Each bit of path picks one of two frames: every new path is a call stack
// the allocator has not seen.
__attribute__((noinline)) void* left(uint64_t path, int depth);
__attribute__((noinline)) void* right(uint64_t path, int depth);
__attribute__((noinline)) void* left(uint64_t path, int depth)
{
    void* block = depth == 0 ? std::malloc(16) : (path & 1) ? left(path >> 1, depth - 1) : right(path >> 1, depth - 1);
    asm volatile("" ::: "memory");  // no tail call: each level stays a frame
    return block;
}
__attribute__((noinline)) void* right(uint64_t path, int depth)
{
    void* block = depth == 0 ? std::malloc(24) : (path & 1) ? left(path >> 1, depth - 1) : right(path >> 1, depth - 1);
    asm volatile("" ::: "memory");
    return block;
}

uint64_t next_path(uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void run_at(int priority)
{
    if (const int error = set_fifo_priority(priority); error != 0) {
        say("SCHED_FIFO %llu refused: error %llu\n", static_cast<uint64_t>(priority), static_cast<uint64_t>(error), 0,
            0);
        _exit(2);
    }
}

void* low(void*)
{
    run_at(LOW_PRIORITY);
    uint64_t state = 88172645463325252ull;
    for (;;) {
        std::free(left(next_path(state), DEPTH));
        g_moves[0].fetch_add(1, std::memory_order_relaxed);
    }
}

void* high(void* argument)
{
    const auto index = reinterpret_cast<uintptr_t>(argument);
    run_at(HIGH_PRIORITY);
    uint64_t state = 1234567ull * (index + 7);
    for (;;) {
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
        std::free(left(next_path(state), DEPTH));
        g_moves[index].fetch_add(1, std::memory_order_relaxed);
    }
}

// The first two processors the process may use: the higher threads fill both.
void keep_to_two_processors()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        _exit(2);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    if (sched_setaffinity(0, sizeof two, &two) != 0)
        _exit(2);
}
}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    keep_to_two_processors();
    run_at(WATCH_PRIORITY);
    pthread_t threads[3];
    pthread_create(&threads[0], nullptr, low, nullptr);
    pthread_create(&threads[1], nullptr, high, reinterpret_cast<void*>(uintptr_t{1}));
    pthread_create(&threads[2], nullptr, high, reinterpret_cast<void*>(uintptr_t{2}));
    uint64_t last[3] = {0, 0, 0};
    int still[3] = {0, 0, 0};
    for (int second = 1; second <= seconds; ++second) {
        sleep(1);
        for (int t = 0; t < 3; ++t) {
            const uint64_t now = g_moves[t].load(std::memory_order_relaxed);
            still[t] = now == last[t] ? still[t] + 1 : 0;
            last[t] = now;
            if (still[t] >= STILL_SECONDS) {
                say("thread %llu stood still for %llu s, %llu s into the run (%llu allocations)\n",
                    static_cast<uint64_t>(t), static_cast<uint64_t>(still[t]), static_cast<uint64_t>(second), now);
                _exit(1);
            }
        }
    }
    say("every thread moved on for %llu s: %llu, %llu and %llu allocations\n", static_cast<uint64_t>(seconds), last[0],
        last[1], last[2]);
    _exit(0);
}

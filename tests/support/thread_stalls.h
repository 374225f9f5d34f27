#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "framework_thread.h"
#include "stop_flag.h"

// How long one thread of a process went without running while the object
// lives, and how much of that time it waited runnable for a processor (the
// kernel's schedstat: run time and run-queue wait). A sampler thread at the
// highest real-time priority reads them every SAMPLE; a stall is measured from
// the sample before the one that saw the thread run to the next that saw it
// run again, so it is never shorter than it was (and up to two samples
// longer). A stall spent runnable is a processor taken by threads above the
// thread's priority (or by the host); one spent asleep is the thread waiting
// on something.
class Thread_Stalls {
public:
    // Fine beside the stalls that matter (a 100 ms watchdog), and each
    // sample is taken from the watched cell's own real-time threads.
    static constexpr std::chrono::milliseconds SAMPLE{10};

    struct Stall {
        std::chrono::milliseconds length{0};
        std::chrono::milliseconds runnable{0};     // of length, waiting for a processor
        std::chrono::milliseconds since_start{0};  // when it ended, or the last sample
        bool going_on = false;                     // its runnable part is not known yet
        // The processors the samples found it on from the last one that saw
        // it run before the stall to the first after (the kernel's "processor"
        // of the thread: the one it waits on while runnable), bit n for
        // processor n; every bit when one could not be read or is past 63.
        unsigned long long cpus = ~0ULL;
    };

    // Watches the thread of process pid named name (its comm), stalls timed
    // from start on; throws std::runtime_error when the process has no such
    // thread.
    Thread_Stalls(pid_t pid, const std::string& name,
                  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    ~Thread_Stalls();
    Thread_Stalls(const Thread_Stalls&) = delete;
    Thread_Stalls& operator=(const Thread_Stalls&) = delete;

    // The longest stall so far, one still going on included (up to the call
    // while the thread lives).
    Stall longest() const;

private:
    static void* sample(void* self);

    int m_schedstat = -1;  // /proc/<pid>/task/<tid>/schedstat, open
    int m_stat = -1;       // /proc/<pid>/task/<tid>/stat, open
    std::chrono::steady_clock::time_point m_start;
    std::atomic<long long> m_worst_us{0};
    std::atomic<long long> m_worst_runnable_us{0};
    std::atomic<long long> m_worst_at_us{0};
    std::atomic<unsigned long long> m_worst_cpus{~0ULL};
    std::atomic<unsigned long long> m_cpus{~0ULL};  // since the last sample that saw it run
    std::atomic<long long> m_ran_us{0};             // the sample before the one that last saw it had run
    std::atomic<long long> m_seen_us{0};            // the last sample
    std::atomic<long long> m_changed_us{-1};        // the last sample that saw it had run
    std::atomic<bool> m_sampling{false};
    std::atomic<bool> m_ended{false};  // the sampler has taken its last sample
    Stop_Flag m_stop;
    Framework_Thread m_thread;
};

// "2", "2 and 3", "2, 3 and 5": items as a sentence lists them.
std::string listed(const std::vector<std::string>& items);

// Whether the stall's processors take in processor cpu.
bool waited_on_processor(const Thread_Stalls::Stall& stall, int cpu);

// "axmand's cycle went 117 ms without running, 12.3 s into the case: 110 ms
// runnable, 7 ms asleep, on processor 1", or "... has not run for 117 ms,
// 12.3 s into the case, on processors 0 and 1".
std::string stall_text(const std::string& who, const Thread_Stalls::Stall& stall);

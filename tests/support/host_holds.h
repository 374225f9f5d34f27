#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "framework_thread.h"
#include "stop_flag.h"
#include "thread_stalls.h"

// How long the host held a processor of this machine while the object lives:
// one watcher thread per processor of the process's affinity, pinned there at
// the highest real-time priority and sleeping SLEEP at a time. Nothing in the
// machine runs above it, so a wake-up that comes much later than its sleep is
// a time in which the processor itself did not run (a virtual machine's host
// held it). Each wake-up also reads the processor's steal count, what the
// host took of it without a hold, and keeps each wake-up that came late by
// HOLD_KEPT or more: a time in which the processor ran no thread at a
// real-time priority, because the host held it or because the kernel, which
// here does not preempt its own code, ran for another process. The C++ twin of
// tests/system/host_holds.py (which measures holds only), for the cases that
// start a cell from a GoogleTest binary, and the measure of stall_watch.
class Host_Holds {
public:
    // A watcher's sleep. A hold that begins during a sleep is measured short
    // by up to one sleep, so a hold past axmand's 100 ms watchdog still
    // measures 90 ms or more; every wake-up is taken from the cell's own
    // real-time threads, two watchers to a processor when two cells share
    // it, and more so when the host slows the processor down.
    static constexpr std::chrono::milliseconds SLEEP{10};

    struct Hold {
        std::chrono::milliseconds length{0};
        int cpu = -1;
        std::chrono::milliseconds since_start{0};  // when the hold ended
    };

    // Starts the watchers and returns once each runs at its priority; throws
    // std::runtime_error naming the processor a watcher could not take.
    Host_Holds();
    ~Host_Holds();
    Host_Holds(const Host_Holds&) = delete;
    Host_Holds& operator=(const Host_Holds&) = delete;

    // The longest hold so far, one still going on included.
    Hold longest() const;

    // The least lateness of a wake-up that is kept as a hold: the watcher's
    // own wake-up takes tens of microseconds.
    static constexpr std::chrono::milliseconds HOLD_KEPT{1};

    // What the host or the kernel took from a processor in a time: the
    // greater of its holds of the watcher in that time and the host's steal
    // time (/proc/stat, in clock ticks of 10 ms), which a virtual machine's
    // host that runs other work on the processor may report without a hold.
    struct Taken {
        int cpu = -1;
        std::chrono::milliseconds length{0};
    };
    // Per watched processor, what was taken from it after from and up to to:
    // the part of each kept hold within that time, and the steal that the
    // wake-ups in it saw (a wake-up sees the steal since the one before it).
    std::vector<Taken> taken(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) const;

    // A change of the steal count, as a wake-up saw it.
    struct Steal_Sample {
        long long at_us = 0;
        long long ticks = 0;
    };
    // A kept hold: the wake-up at end_us came length_us late.
    struct Hold_Sample {
        long long end_us = 0;
        long long length_us = 0;
    };

private:
    // Changes kept per watcher: 5 minutes of a processor stolen from at
    // every wake-up; later changes are not kept, and a window past the last
    // one counts up to it.
    static constexpr size_t STEAL_SAMPLES = 30000;
    // Kept holds per watcher: 5 minutes of every wake-up late; later holds
    // are not kept.
    static constexpr size_t HOLD_SAMPLES = 30000;

    struct Watcher {
        Host_Holds* owner = nullptr;
        int cpu = -1;
        std::atomic<long long> worst_us{0};
        std::atomic<long long> at_us{0};
        std::atomic<long long> woke_us{0};  // its last wake-up: a hold still going on counts from there
        std::atomic<int> started{0};        // 1 running at its priority, -1 refused
        std::string refusal;
        int proc_stat = -1;  // /proc/stat, open while the watcher runs
        std::unique_ptr<Steal_Sample[]> steals{new Steal_Sample[STEAL_SAMPLES]};
        std::atomic<size_t> steal_count{0};  // written by the watcher alone
        std::unique_ptr<Hold_Sample[]> holds{new Hold_Sample[HOLD_SAMPLES]};
        std::atomic<size_t> hold_count{0};  // written by the watcher alone
        Framework_Thread thread;
        explicit Watcher(Stop_Flag& stop) : thread(stop) {}
    };
    static void* watch(void* watcher);
    static void sample_steal(Watcher& self, long long at_us);
    static void keep_hold(Watcher& self, long long end_us, long long length_us);

    Stop_Flag m_stop;
    std::chrono::steady_clock::time_point m_start;
    std::vector<std::unique_ptr<Watcher>> m_watchers;
};

// Pins the calling thread to the processor at a real-time priority: 0, or
// the error number of the refusal.
int pin_at_priority(int cpu, int priority);
// The same at the highest real-time priority, where nothing of the machine
// runs above it.
int pin_at_top_priority(int cpu);
// The highest-numbered processor the calling thread may run on.
int last_allowed_cpu();
// Keeps the calling thread's processor busy for the time, as the tests of
// these measures take a processor from a watcher or a watched thread.
void spin_for(std::chrono::milliseconds length);

// The steal count of processor cpu in a text of /proc/stat, in clock ticks;
// -1 when the text has no such line.
long long steal_ticks(const char* proc_stat, int cpu);

// The ticks that changes in samples[0, count) (in time order) add after
// from_us and up to to_us.
long long steal_between(const Host_Holds::Steal_Sample* samples, size_t count, long long from_us, long long to_us);

// The microseconds of holds in samples[0, count) (in time order) that fall
// after from_us and up to to_us.
long long held_between(const Host_Holds::Hold_Sample* samples, size_t count, long long from_us, long long to_us);

// "the host or the kernel took 40 ms of processor 2 and 30 ms of processor 3
// in that time"
std::string taken_text(const std::vector<Host_Holds::Taken>& taken);

// "inconclusive: the host held processor N for M ms, T s into the case (the
// cell rides through tolerance ms)"; empty when no hold was longer.
std::string inconclusive_hold(const Host_Holds::Hold& hold, std::chrono::milliseconds tolerance);

// "inconclusive: the host or the kernel took at least 30 ms of each processor
// the thread waited on (2) during a stall of 105 ms that ended 2.0 s into the
// case, which leaves one within the 90 ms the cell rides through" when the
// stall, less the least taken of any processor the thread waited on (its
// stall's processors; every watched one when they are not known), at most
// its runnable part, is within the tolerance; empty otherwise, and for a
// stall still going on.
std::string inconclusive_taken(const Thread_Stalls::Stall& stall, const std::vector<Host_Holds::Taken>& taken,
                               std::chrono::milliseconds tolerance);

#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework_thread.h"
#include "stop_flag.h"

// How long the host held a processor of this machine while the object lives:
// one watcher thread per processor of the process's affinity, pinned there at
// the highest real-time priority and sleeping SLEEP at a time. Nothing in the
// machine runs above it, so a wake-up that comes much later than its sleep is
// a time in which the processor itself did not run (a virtual machine's host
// held it). The C++ twin of tests/system/host_holds.py, for the cases that
// start a cell from a GoogleTest binary.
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

private:
    struct Watcher {
        Host_Holds* owner = nullptr;
        int cpu = -1;
        std::atomic<long long> worst_us{0};
        std::atomic<long long> at_us{0};
        std::atomic<long long> woke_us{0};  // its last wake-up: a hold still going on counts from there
        std::atomic<int> started{0};        // 1 running at its priority, -1 refused
        std::string refusal;
        Framework_Thread thread;
        explicit Watcher(Stop_Flag& stop) : thread(stop) {}
    };
    static void* watch(void* watcher);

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

// "inconclusive: the host held processor N for M ms, T s into the case (the
// cell rides through tolerance ms)"; empty when no hold was longer.
std::string inconclusive_hold(const Host_Holds::Hold& hold, std::chrono::milliseconds tolerance);

// The measure of the host's holds of a processor: a processor taken from the
// watcher for a time is measured as held for that time.
#include "host_holds.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "framework_thread.h"

namespace {
struct Spin {
    int cpu;
    std::chrono::milliseconds length;
    int error = 0;
};

// Spins on one processor at the watchers' priority: a watcher there cannot
// run until it ends, as if the host held the processor.
void* spin(void* arg)
{
    Spin& self = *static_cast<Spin*>(arg);
    self.error = pin_at_top_priority(self.cpu);
    if (self.error != 0)
        return nullptr;
    const auto end = std::chrono::steady_clock::now() + self.length;
    while (std::chrono::steady_clock::now() < end) {
    }
    return nullptr;
}

int last_cpu()
{
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof(affinity), &affinity);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity))
            last = cpu;
    return last;
}
}  // namespace

TEST(Host_Holds, AProcessorTakenFromTheWatcherIsMeasuredAsHeld)
{
    const Host_Holds holds;
    Spin held{last_cpu(), std::chrono::milliseconds(250)};
    {
        Framework_Thread thread;
        thread.start_ex(spin, &held, "spin");
        thread.join_ex();
    }
    ASSERT_EQ(held.error, 0);
    const Host_Holds::Hold hold = holds.longest();
    // A hold that began during a sleep overlaps it by up to one sleep.
    EXPECT_GE(hold.length, held.length - std::chrono::milliseconds(1));
    EXPECT_EQ(hold.cpu, held.cpu);
    EXPECT_EQ(inconclusive_hold(hold, hold.length), "");
    EXPECT_EQ(inconclusive_hold(hold, std::chrono::milliseconds(90))
                  .rfind("inconclusive: the host held processor " + std::to_string(held.cpu) + " for ", 0),
              0u);
}

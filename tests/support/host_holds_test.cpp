// The measure of the host's holds of a processor: a processor taken from the
// watcher for a time is measured as held for that time.
#include "host_holds.h"

#include <gtest/gtest.h>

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
    spin_for(self.length);
    return nullptr;
}
}  // namespace

TEST(Host_Holds, AProcessorTakenFromTheWatcherIsMeasuredAsHeld)
{
    const Host_Holds holds;
    Spin held{last_allowed_cpu(), std::chrono::milliseconds(250)};
    {
        Framework_Thread thread;
        thread.start_ex(spin, &held, "spin");
        thread.join_ex();
    }
    ASSERT_EQ(held.error, 0);
    const Host_Holds::Hold hold = holds.longest();
    // A hold that began during a sleep overlaps it by up to one sleep.
    EXPECT_GE(hold.length, held.length - Host_Holds::SLEEP);
    EXPECT_EQ(hold.cpu, held.cpu);
    EXPECT_EQ(inconclusive_hold(hold, hold.length), "");
    EXPECT_EQ(inconclusive_hold(hold, std::chrono::milliseconds(90))
                  .rfind("inconclusive: the host held processor " + std::to_string(held.cpu) + " for ", 0),
              0u);
}

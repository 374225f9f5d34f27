// The drives' lock of the drive simulator: the cycle that waits for it lends
// its priority to the thread that holds it.
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "drive_sim.h"
#include "eventually.h"
#include "real_time_scope.h"
#include "rtframe_child.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string DESCRIPTOR = "/tmp/drives_lock_descriptor.xml";
constexpr uint16_t SLAVE = 1001;
// Above the normal policy, below the simulator's cycle (80).
constexpr int PREEMPTING_PRIORITY = 50;
// Shorter than the share of a second that the kernel leaves to real-time
// threads (95 %): a holder of normal priority gets no processor from it.
constexpr auto SPIN_BOUND = std::chrono::milliseconds(700);

// The calling thread, and every thread it starts afterwards, on one
// processor for the scope's time.
class One_Processor {
public:
    One_Processor()
    {
        sched_getaffinity(0, sizeof(m_old), &m_old);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0)
            throw std::runtime_error("sched_setaffinity failed");
    }
    ~One_Processor() { sched_setaffinity(0, sizeof(m_old), &m_old); }
    One_Processor(const One_Processor&) = delete;
    One_Processor& operator=(const One_Processor&) = delete;

private:
    cpu_set_t m_old;
};

}  // namespace

// A thread of normal priority that holds the drives (the SDO service, a
// command) and is preempted there by a real-time thread below the cycle
// must not stop the cycle: it would leave the drives' inputs as they were
// while their SDO answers go on, and a client would read a status word older
// than the answer it had.
TEST(Drive_Sim_Lock, AHolderPreemptedBelowTheCycleDoesNotHoldTheCycleBack)
{
    write_file(DESCRIPTOR, read_file(std::string(EXAMPLES_DIR) + "/schneider.xml"));
    Rtframe_Child rtframe(offline_server_arguments(DESCRIPTOR));
    rtframe.wait_ready_ex();
    ASSERT_TRUE(rtframe.wait_for_log("Master Offline: set thread periodic", std::chrono::seconds(30))) << rtframe.log();

    One_Processor pinned;
    Drive_Sim::Drive_Config drive;
    drive.slave_address = SLAVE;
    drive.options.vendor = sim::Drive_Vendor::SCHNEIDER;
    Drive_Sim simulation(DESCRIPTOR, false, {drive});
    simulation.start_ex();
    // The first step leaves "not ready to switch on" (status word 0).
    ASSERT_TRUE(eventually(
        [&] { return simulation.with_drive(SLAVE, [](sim::Cia402_Drive& d) { return d.status_word(); }) != 0; },
        std::chrono::seconds(10)))
        << "the drive never stepped";

    // The holder takes the drives and sleeps holding them (the cycle then
    // waits for them); it wakes, runnable, once this thread runs above it.
    std::atomic<bool> held{false}, released{false};
    sem_t go;
    sem_init(&go, 0, 0);
    std::thread holder([&] {
        simulation.with_drive(SLAVE, [&](sim::Cia402_Drive&) {
            held = true;
            sem_wait(&go);
            released = true;  // runs only once the holder has the processor
            return 0;
        });
    });
    const bool taken = eventually([&] { return held.load(); }, std::chrono::seconds(10));

    bool real_time = false;
    bool freed = false;
    std::chrono::microseconds spun{0};
    {
        const Real_Time_Scope above(PREEMPTING_PRIORITY);
        real_time = taken && above.raised();
        const Clock::time_point start = Clock::now();
        sem_post(&go);
        while (real_time && !released && Clock::now() - start < SPIN_BOUND) {
        }
        spun = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        freed = released;
    }
    holder.join();
    sem_destroy(&go);
    ASSERT_TRUE(taken) << "the holder never took the drives";
    if (!real_time)
        GTEST_SKIP() << "no real-time priority for this process";

    EXPECT_TRUE(freed) << "the holder kept the drives for " << spun.count()
                       << " us while a thread below the cycle ran: the cycle waited behind it";
    EXPECT_EQ(simulation.failure(), "");
}

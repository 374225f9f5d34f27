// The measures of the host's holds of a processor (a processor taken from the
// watcher for a time is measured as held for that time) and of what it took
// from a processor without holding it (its steal time), the verdict on a
// stall that they explain, and their print at a failed assertion.
#include "host_holds.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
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
    const auto before = std::chrono::steady_clock::now();
    {
        Framework_Thread thread;
        thread.start_ex(spin, &held, "spin");
        thread.join_ex();
    }
    ASSERT_EQ(held.error, 0);
    // The hold is kept once the watcher has woken after it.
    std::this_thread::sleep_for(Host_Holds::SLEEP * 3);
    const Host_Holds::Hold hold = holds.longest();
    // A hold that began during a sleep overlaps it by up to one sleep.
    EXPECT_GE(hold.length, held.length - Host_Holds::SLEEP);
    EXPECT_EQ(hold.cpu, held.cpu);
    std::chrono::milliseconds taken{-1};
    for (const Host_Holds::Taken& processor : holds.taken(before, std::chrono::steady_clock::now()))
        if (processor.cpu == held.cpu)
            taken = processor.length;
    EXPECT_GE(taken, held.length - Host_Holds::SLEEP);
    EXPECT_EQ(inconclusive_hold(hold, hold.length), "");
    EXPECT_EQ(inconclusive_hold(hold, std::chrono::milliseconds(90))
                  .rfind("inconclusive: the host held processor " + std::to_string(held.cpu) + " for ", 0),
              0u);
}

namespace {
// The lines of /proc/stat that matter: the whole machine, then each
// processor (user nice system idle iowait irq softirq steal guest guest_nice).
const char* const PROC_STAT =
    "cpu  900 0 90 9000 9 0 9 77 0 0\n"
    "cpu0 100 0 10 1000 1 0 1 12 0 0\n"
    "cpu1 200 0 20 2000 2 0 2 34 0 0\n"
    "cpu10 300 0 30 3000 3 0 3 56 0 0\n"
    "cpu11 400 0 40 4000\n"
    "intr 123 0 0\n";
}  // namespace

TEST(Host_Holds, StealIsReadFromTheProcessorsOwnLine)
{
    const struct {
        int cpu;
        long long ticks;
    } rows[] = {
        {0, 12},   // the first processor
        {1, 34},   // not cpu10's line, which begins the same
        {10, 56},  // two digits
        {11, -1},  // a line without the steal field
        {2, -1},   // no line
    };
    for (const auto& row : rows)
        EXPECT_EQ(steal_ticks(PROC_STAT, row.cpu), row.ticks) << "processor " << row.cpu;
}

TEST(Host_Holds, EveryWatchedProcessorHasItsStealCounted)
{
    const auto before = std::chrono::steady_clock::now();
    const Host_Holds holds;
    std::ifstream file("/proc/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    ASSERT_EQ(sched_getaffinity(0, sizeof(affinity), &affinity), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity))
            allowed.push_back(cpu);
    std::vector<int> counted;
    for (const Host_Holds::Taken& processor : holds.taken(before, std::chrono::steady_clock::now())) {
        counted.push_back(processor.cpu);
        EXPECT_GE(steal_ticks(text.c_str(), processor.cpu), 0) << "processor " << processor.cpu;
    }
    EXPECT_EQ(counted, allowed);
}

TEST(Host_Holds, TheStealOfAWindowIsWhatTheWakeUpsAfterItsStartSaw)
{
    const Host_Holds::Steal_Sample samples[] = {{0, 5}, {100, 7}, {250, 10}};
    const struct {
        long long from_us, to_us, ticks;
    } rows[] = {
        {50, 120, 2},   // the change seen at 100
        {0, 300, 5},    // every change after the first sample
        {100, 250, 3},  // a change seen at the start was taken before it
        {99, 250, 5},   // both changes
        {-10, 0, 0},    // before any change
        {260, 400, 0},  // after the last
        {120, 50, 0},   // an empty window
    };
    for (const auto& row : rows)
        EXPECT_EQ(steal_between(samples, 3, row.from_us, row.to_us), row.ticks)
            << "from " << row.from_us << " to " << row.to_us;
    EXPECT_EQ(steal_between(samples, 0, 0, 300), 0);
}

TEST(Host_Holds, TheHeldTimeOfAWindowIsThePartOfEachHoldWithinIt)
{
    // Holds of 30 us ending at 100, 10 us at 150, 50 us at 300.
    const Host_Holds::Hold_Sample samples[] = {{100, 30}, {150, 10}, {300, 50}};
    const struct {
        long long from_us, to_us, held_us;
    } rows[] = {
        {0, 400, 90},    // all of them
        {80, 140, 20},   // the end of the first
        {90, 240, 20},   // the end of the first, the second whole
        {260, 280, 20},  // the start of the third
        {100, 140, 0},   // between holds
        {140, 145, 5},   // within a hold
        {300, 400, 0},   // after the last
        {0, 70, 0},      // before the first
        {280, 90, 0},    // an empty window
    };
    for (const auto& row : rows)
        EXPECT_EQ(held_between(samples, 3, row.from_us, row.to_us), row.held_us)
            << "from " << row.from_us << " to " << row.to_us;
    EXPECT_EQ(held_between(samples, 0, 0, 400), 0);
}

TEST(Host_Holds, AStallIsInconclusiveWhenWhatTheHostTookOfEveryProcessorBringsItWithinTheTolerance)
{
    using std::chrono::milliseconds;
    const milliseconds tolerance(90);
    const struct {
        const char* name;
        long long length, runnable;
        bool going_on;
        std::vector<long long> taken;
        unsigned long long cpus;  // the stall's
        bool inconclusive;
    } rows[] = {
        {"taken from both", 105, 105, false, {20, 30}, ~0ULL, true},
        {"taken from one only", 105, 105, false, {40, 0}, ~0ULL, false},
        {"taken from the one it waited on", 105, 105, false, {40, 0}, 0b01, true},
        {"taken from the one it did not wait on", 105, 105, false, {40, 0}, 0b10, false},
        {"waited on both, taken from one", 105, 105, false, {40, 0}, 0b11, false},
        {"waited on one not watched", 105, 105, false, {40, 40}, 0b100, false},
        {"too little taken", 105, 105, false, {10, 10}, ~0ULL, false},
        {"asleep, not waiting for a processor", 120, 20, false, {50, 50}, ~0ULL, false},
        {"within the tolerance", 80, 80, false, {50, 50}, ~0ULL, false},
        {"going on, its runnable part unknown", 150, 0, true, {100, 100}, ~0ULL, false},
        {"no processor watched", 105, 105, false, {}, ~0ULL, false},
    };
    for (const auto& row : rows) {
        Thread_Stalls::Stall stall;
        stall.length = milliseconds(row.length);
        stall.runnable = milliseconds(row.runnable);
        stall.since_start = milliseconds(2500);
        stall.going_on = row.going_on;
        stall.cpus = row.cpus;
        std::vector<Host_Holds::Taken> taken;
        for (size_t cpu = 0; cpu < row.taken.size(); ++cpu)
            taken.push_back(Host_Holds::Taken{static_cast<int>(cpu), milliseconds(row.taken[cpu])});
        const std::string why = inconclusive_taken(stall, taken, tolerance);
        EXPECT_EQ(why.rfind("inconclusive: the host or the kernel took at least ", 0) == 0, row.inconclusive)
            << row.name << ": " << why;
        EXPECT_EQ(why.empty(), !row.inconclusive) << row.name;
    }
    Thread_Stalls::Stall stall;
    stall.length = stall.runnable = milliseconds(105);
    stall.since_start = milliseconds(2500);
    EXPECT_EQ(inconclusive_taken(stall, {{2, milliseconds(30)}, {3, milliseconds(20)}}, tolerance),
              "inconclusive: the host or the kernel took at least 20 ms of each processor the thread waited on (2 "
              "and 3) during a stall of 105 ms that ended 2.5 s into the case, which leaves one within the 90 ms the "
              "cell rides through");
    EXPECT_EQ(taken_text({{2, milliseconds(40)}, {3, milliseconds(30)}, {5, milliseconds(0)}}),
              "the host or the kernel took 40 ms of processor 2, 30 ms of processor 3 and 0 ms of processor 5 in that "
              "time");
}

TEST(Host_Report, AFailedAssertionIsFollowedByWhatTheHostTookAndAPassingCasePrintsNothing)
{
    const std::string output = command_output(std::string(HOST_REPORT_PROBE) + " 2>&1").text;
    const std::regex report(
        "the probe's failure\n"
        "host, [0-9.]+ s into the case: its longest hold of a processor [0-9]+ ms \\(processor [0-9]+, ended "
        "[0-9.]+ s into the case\\); in the second before this failure the host or the kernel took [0-9]+ ms of "
        "processor [0-9]+.* in that time; since the case began the host or the kernel took [0-9]+ ms of processor "
        "[0-9]+.* in that time\n");
    EXPECT_TRUE(std::regex_search(output, report)) << output;
    const size_t passes = output.find("[ RUN      ] Host_Report_Probe.Passes");
    ASSERT_NE(passes, std::string::npos) << output;
    const size_t passed = output.find("[       OK ] Host_Report_Probe.Passes", passes);
    ASSERT_NE(passed, std::string::npos) << output;
    EXPECT_EQ(output.substr(passes, passed - passes).find("host, "), std::string::npos) << output;
}

// The measure of a thread's stalls: a thread that sleeps is measured asleep
// for that time, one whose processor is taken by a thread above it is
// measured runnable for that time, and only a processor taken from the hold
// watchers too (at the top priority, as by the host or the kernel) explains
// the stall.
#include "thread_stalls.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "eventually.h"
#include "framework_thread.h"
#include "host_holds.h"

namespace {
using std::chrono::milliseconds;

constexpr milliseconds STALL(300);
constexpr milliseconds RUN(20);
const char* const TARGET = "stall_target";

// Held: runnable, its processor taken at the top priority.
enum class Stalled { Asleep, Runnable, Held };

// The watched thread: it runs until told to go, then runs, stalls as its row
// says and runs again. A runnable stall is a spinning thread above it on its
// processor: it spins until that thread has ended.
struct Target {
    Stalled how;
    int cpu = -1;
    std::atomic<bool> go{false};
    std::atomic<bool> taken{false};  // the spinner has ended
    std::atomic<int> error{0};
};

void* target(void* arg)
{
    Target& self = *static_cast<Target*>(arg);
    if (self.how != Stalled::Asleep) {
        self.error = pin_at_priority(self.cpu, 10);
        if (self.error != 0)
            return nullptr;
    }
    while (!self.go.load()) {
    }
    spin_for(RUN);
    if (self.how == Stalled::Asleep)
        std::this_thread::sleep_for(STALL);
    else
        while (!self.taken.load()) {
        }
    spin_for(RUN);
    return nullptr;
}

struct Spinner {
    int cpu;
    int priority;
    int error = 0;
};

void* take_processor(void* arg)
{
    Spinner& self = *static_cast<Spinner*>(arg);
    self.error = pin_at_priority(self.cpu, self.priority);
    if (self.error == 0)
        spin_for(STALL);
    return nullptr;
}

std::string stalled_name(const ::testing::TestParamInfo<Stalled>& param_info)
{
    static const char* const names[] = {"Asleep", "Runnable", "Held"};
    return names[static_cast<int>(param_info.param)];
}

class Thread_Stalls_Measure : public ::testing::TestWithParam<Stalled> {};
}  // namespace

TEST_P(Thread_Stalls_Measure, AStallIsMeasuredAsLongAsItLastedAndAsSpent)
{
    const auto start = std::chrono::steady_clock::now();
    const Host_Holds holds;
    Target watched{GetParam(), last_allowed_cpu()};
    Framework_Thread thread;
    thread.start_ex(target, &watched, TARGET);
    Thread_Stalls::Stall stall;
    {
        const Thread_Stalls stalls(getpid(), TARGET, start);
        watched.go = true;
        if (GetParam() != Stalled::Asleep) {
            std::this_thread::sleep_for(RUN * 2);  // while the target runs
            Spinner spinner{watched.cpu, GetParam() == Stalled::Held ? sched_get_priority_max(SCHED_FIFO) : 50};
            Framework_Thread taker;
            taker.start_ex(take_processor, &spinner, "take_cpu");
            taker.join_ex();
            watched.taken = true;
            ASSERT_EQ(spinner.error, 0);
        }
        thread.join_ex();
        ASSERT_EQ(watched.error.load(), 0);
        stall = stalls.longest();
    }
    EXPECT_FALSE(stall.going_on);
    EXPECT_GE(stall.length, STALL);
    // One sample's worth of the wait before or after the stall may be counted in it.
    const milliseconds slack = Thread_Stalls::SAMPLE;
    if (GetParam() == Stalled::Asleep) {
        EXPECT_GE(stall.length - stall.runnable, STALL - slack) << stall_text("the target", stall);
    } else {
        EXPECT_GE(stall.runnable, STALL - slack) << stall_text("the target", stall);
        // Pinned: it waited on its own processor alone.
        EXPECT_EQ(stall.cpus, 1ULL << watched.cpu) << stall_text("the target", stall);
        EXPECT_TRUE(waited_on_processor(stall, watched.cpu));
        EXPECT_FALSE(waited_on_processor(stall, watched.cpu + 1));
    }
    // What the hold watchers lost of its processor explains the stall only
    // when it was held from the top priority, not taken by a thread below it
    // (a cell's own) nor spent asleep.
    const auto end = start + stall.since_start;
    const auto taken = holds.taken(end - stall.length, end);
    const std::string why = inconclusive_taken(stall, taken, milliseconds(90));
    EXPECT_EQ(!why.empty(), GetParam() == Stalled::Held)
        << stall_text("the target", stall) << "; " << taken_text(taken) << "; " << why;
}

INSTANTIATE_TEST_SUITE_P(Stalls, Thread_Stalls_Measure,
                         ::testing::Values(Stalled::Asleep, Stalled::Runnable, Stalled::Held), stalled_name);

namespace {
// The state letter of /proc/self/task/<tid>/stat.
char task_state(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(file, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

// A thread named name that blocks on a pipe, and so does not run, until the
// object ends (also when a case's assertion leaves early).
class Sleeping_Thread {
public:
    explicit Sleeping_Thread(const char* name)
    {
        if (pipe(m_pipe) != 0)
            throw std::runtime_error("Sleeping_Thread: pipe failed");
        m_thread.start_ex(sleep_on_pipe, this, name);
    }
    ~Sleeping_Thread()
    {
        (void)write(m_pipe[1], "x", 1);
        m_thread.join_ex();
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    Sleeping_Thread(const Sleeping_Thread&) = delete;
    Sleeping_Thread& operator=(const Sleeping_Thread&) = delete;

    // True once it blocks on the pipe (within 10 s).
    bool asleep() const
    {
        return eventually([this] { return m_tid.load() != 0 && task_state(m_tid.load()) == 'S'; },
                          std::chrono::seconds(10));
    }

private:
    static void* sleep_on_pipe(void* arg)
    {
        auto& self = *static_cast<Sleeping_Thread*>(arg);
        self.m_tid = static_cast<pid_t>(syscall(SYS_gettid));
        char byte;
        (void)read(self.m_pipe[0], &byte, 1);
        return nullptr;
    }

    int m_pipe[2] = {-1, -1};
    std::atomic<pid_t> m_tid{0};
    Framework_Thread m_thread;
};
}  // namespace

// The stall is read between samples too: a stall going on lasts to the read,
// not to the last sample, or a watch closed just before a sample measures it
// up to SAMPLE shorter than it lasted.
TEST(Thread_Stalls, AStallGoingOnLastsToItsRead)
{
    const Sleeping_Thread sleeper("stall_sleeper");
    ASSERT_TRUE(sleeper.asleep()) << "the sleeper did not block on its pipe";
    const Thread_Stalls stalls(getpid(), "stall_sleeper");
    // Reads 3 ms apart over several samples, most of them with no sample
    // between them: each is at least as long as the one before and the
    // time between them (less a millisecond that the lengths' whole
    // milliseconds may drop).
    Thread_Stalls::Stall before = stalls.longest();
    auto before_end = std::chrono::steady_clock::now();
    for (int read = 0; read < 20; ++read) {
        std::this_thread::sleep_for(milliseconds(3));
        const auto start = std::chrono::steady_clock::now();
        const Thread_Stalls::Stall stall = stalls.longest();
        const auto end = std::chrono::steady_clock::now();
        ASSERT_TRUE(stall.going_on) << stall_text("the sleeper", stall);
        EXPECT_GE(stall.length + milliseconds(1),
                  before.length + std::chrono::duration_cast<milliseconds>(start - before_end))
            << "read " << read << ": " << stall_text("the sleeper", stall);
        before = stall;
        before_end = end;
    }
}

TEST(Thread_Stalls, AProcessWithoutTheThreadIsRefused)
{
    EXPECT_THROW(Thread_Stalls(getpid(), "no_such_thread"), std::runtime_error);
}

// Deadlines on the monotonic clock and the timed waits built on them. Each
// case runs in its own IPC namespace: the queue name is private to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "deadline.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Results must be normalised (nanoseconds below 1000000000) and must stop at the largest
// representable time instead of wrapping. A wrapped sum would be a moment in the past, and a very
// long time-out would then end at once.
TEST(Deadline_Arithmetic, CarriesWholeSecondsKeepsFractionsAndSaturates)
{
    constexpr time_t END = std::numeric_limits<time_t>::max();
    struct Case {
        const char* name;
        timespec from;
        uint64_t ns;
        timespec expected;
    };
    // First row: 0.6 s plus 1.5 s is 2.1 s, so two seconds are carried and 100000000 ns stay. In
    // the fifth, END - 1 plus 0.5 s plus 1.6 s would need second END + 1, so the result is pinned
    // to the last nanosecond of END. The fourth lands exactly on {END, 0} and must not be pinned.
    const Case cases[] = {
        {"nanoseconds carried into seconds", {100, 600000000}, 1500000000, {102, 100000000}},
        {"a fraction of a millisecond", {100, 600000000}, 50000, {100, 600050000}},
        {"nothing", {7, 999999999}, 0, {7, 999999999}},
        {"the clock's last second", {END - 1, 500000000}, 500000000, {END, 0}},
        {"past the clock's end", {END - 1, 500000000}, 1600000000, {END, 999999999}},
        {"the longest time-out near the end", {END - 5, 0}, std::numeric_limits<uint64_t>::max(), {END, 999999999}},
    };
    for (const Case& c : cases) {
        const timespec at = time_after(c.from, c.ns);
        EXPECT_EQ(at.tv_sec, c.expected.tv_sec) << c.name;
        EXPECT_EQ(at.tv_nsec, c.expected.tv_nsec) << c.name;
    }
    // Seconds decide first and nanoseconds only break a tie: {6, 0} is later than {5, 999999999}.
    // The comparison is strict, so equal times are not later than each other.
    EXPECT_TRUE(is_later({5, 1}, {5, 0}));
    EXPECT_TRUE(is_later({6, 0}, {5, 999999999}));
    EXPECT_FALSE(is_later({5, 0}, {5, 0}));
}

TEST(Deadline_Arithmetic, MillisecondsInWholeNanoseconds)
{
    struct Case {
        double ms;
        uint64_t ns;
    };
    // One millisecond is 1000000 ns, so 0.05 gives 50000. Negative values and NaN become 0, and
    // 1e300 becomes the largest uint64_t. These need handling before the cast, because converting
    // a double outside the integer's range is undefined in C++.
    const Case cases[] = {
        {0.05, 50000},     {1500.0, 1500000000},
        {0.0000015, 1},  // 1.5 ns: the rest is cut
        {0.0, 0},          {-3.0, 0},
        {std::nan(""), 0}, {1e300, std::numeric_limits<uint64_t>::max()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ms_to_ns(c.ms), c.ns) << c.ms << " ms";
}

TEST(Deadline, TellsWhatIsLeft)
{
    // A deadline of zero length has to count as expired even if the clock has not advanced since
    // it was made, so reaching the moment is enough.
    const Deadline now = Deadline::after_ns(0);
    EXPECT_TRUE(now.expired());
    EXPECT_EQ(now.remaining_ns(), 0u);
    EXPECT_EQ(now.remaining_poll_ms(), 0);

    // What is left is worked out anew at each call, so it shrinks between these lines. The lower
    // limits leave 10 s of slack (3600 s against 3590 s) for a slow machine; the upper ones are
    // exact.
    const Deadline hour = Deadline::after_ms(3600000.0);
    EXPECT_FALSE(hour.expired());
    EXPECT_GT(hour.remaining_ns(), 3590000000000u);
    EXPECT_LE(hour.remaining_ns(), 3600000000000u);
    EXPECT_GT(hour.remaining_poll_ms(), 3590000);
    EXPECT_LE(hour.remaining_poll_ms(), 3600000);

    // poll() takes its time-out as an int, so a remainder of more milliseconds than fit is held at
    // INT_MAX. A plain narrowing could turn negative, which poll() takes as no time-out.
    EXPECT_EQ(Deadline::after_ns(std::numeric_limits<uint64_t>::max()).remaining_poll_ms(), INT_MAX);
    // A part of a millisecond left is a whole one for poll().
    const Deadline soon = Deadline::after_ns(100000);
    // 100000 ns is 0.1 ms and is rounded up to 1; rounded down to 0, a poll() loop would spin
    // until the deadline. The order of the two checks matters: if the first reads 0 because the
    // time has run out, expired() asked afterwards is true as well.
    EXPECT_TRUE(soon.remaining_poll_ms() == 1 || soon.expired());
}

// ---- the timed waits -------------------------------------------------------------

namespace {
// The tests hold a wait to this bound exactly from below, as it may not end early, and loosely
// from above, with LATE_MS added.
constexpr double BOUND_MS = 200.0;
constexpr double LATE_MS = 1500.0;  // what a busy machine may add to a bound

// One timed wait and the peer that ends it: each starts blocked (the wait
// has to wait); release() lets the next wait through, with a value the
// waiter reads right after the wait (taken() tells it), so that a thread
// checker sees whether the wait orders the two threads.
class Blocked_Wait {
public:
    // Needed because the tests delete the derived objects through a unique_ptr to this base.
    virtual ~Blocked_Wait() = default;
    // Returns 0 or the error code itself, such as ETIMEDOUT, rather than -1 with errno set.
    virtual int wait(const Deadline& deadline) = 0;
    virtual void release() = 0;
    virtual int taken() const { return m_value; }

protected:
    int m_value = 0;  // written by the releasing thread before the release
};

class Semaphore_Wait : public Blocked_Wait {
public:
    // The count starts at 0, so the first wait blocks until a post. The middle argument 0 keeps
    // the semaphore within this process.
    Semaphore_Wait() { sem_init(&m_semaphore, 0, 0); }
    ~Semaphore_Wait() override { sem_destroy(&m_semaphore); }
    int wait(const Deadline& deadline) override
    {
        // m_value is copied only after a successful wait. After a time-out nothing orders this
        // thread with the releasing one, and the read would be a data race.
        const int result = wait_semaphore_until(&m_semaphore, deadline);
        if (result == 0)
            m_seen = m_value;
        return result;
    }
    void release() override
    {
        // The write has to come before the post: sem_post() makes it visible to the thread whose
        // wait it ends.
        m_value = 42;
        sem_post(&m_semaphore);
    }
    int taken() const override { return m_seen; }

private:
    sem_t m_semaphore;
    int m_seen = 0;
};

// A priority-inheriting, error-checking mutex (as the frame lock and the
// master's state-change lock are) held by another thread until released.
class Mutex_Wait : public Blocked_Wait {
public:
    explicit Mutex_Wait(bool polling) : m_polling(polling)
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        // The mutex needs a holder thread of its own. If the waiting thread held it, the
        // error-checking type would answer EDEADLK instead of blocking, and only the holder may
        // unlock it. That is why release() merely sets a flag, which this thread looks at every
        // millisecond.
        m_holder = std::thread([this] {
            pthread_mutex_lock(&m_mutex);
            m_held = true;
            while (!m_give_back)
                std::this_thread::sleep_for(1ms);
            m_value = 42;
            pthread_mutex_unlock(&m_mutex);
        });
        // The constructor returns once the mutex is really held. Without this loop the test could
        // take the mutex first and its wait would end at once.
        while (!m_held)
            std::this_thread::sleep_for(1ms);
    }
    ~Mutex_Wait() override
    {
        // A test that ends in a time-out has not called release(), and the join would then hang.
        // Setting the flag twice does no harm. The join comes before the destroy, since destroying
        // a locked mutex is undefined.
        release();
        m_holder.join();
        pthread_mutex_destroy(&m_mutex);
    }
    int wait(const Deadline& deadline) override
    {
        const int result =
            m_polling ? lock_mutex_by_polling_until(&m_mutex, deadline) : lock_mutex_until(&m_mutex, deadline);
        if (result == 0) {
            // Read while the mutex is still held, which is what orders it after the holder's
            // write. The unlock that follows leaves the mutex free for the destructor.
            m_seen = m_value;
            pthread_mutex_unlock(&m_mutex);
        }
        return result;
    }
    void release() override { m_give_back = true; }
    int taken() const override { return m_seen; }

private:
    const bool m_polling;
    pthread_mutex_t m_mutex;
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_give_back{false};
    int m_seen = 0;
    std::thread m_holder;
};

// A blocking queue of one message: empty for a receive, full for a send.
class Queue_Wait : public Blocked_Wait {
public:
    explicit Queue_Wait(bool sending) : m_sending(sending)
    {
        // A queue left under this name would be opened with its old attributes, as O_CREAT applies
        // the given ones only to a new queue. The result is ignored because having nothing to
        // remove is the usual case.
        mq_unlink(NAME);
        mq_attr attributes{};
        attributes.mq_maxmsg = 1;
        attributes.mq_msgsize = sizeof(int);
        m_queue = mq_open(NAME, O_RDWR | O_CREAT | O_CLOEXEC, 0600, &attributes);
        // One message fills a queue of capacity 1, so the next send has to wait. The 7 differs
        // from the 42 the tests look for.
        if (m_sending)
            send(7);
    }
    ~Queue_Wait() override
    {
        mq_close(m_queue);
        mq_unlink(NAME);
    }
    // The constructor does not report a failed mq_open(), so the fixture asks here before using
    // the queue.
    bool opened() const { return m_queue != static_cast<mqd_t>(-1); }
    int wait(const Deadline& deadline) override
    {
        if (m_sending) {
            const int value = 42;
            return send_message_until(m_queue, reinterpret_cast<const char*>(&value), sizeof(value), deadline);
        }
        ssize_t received = 0;
        const int result =
            receive_message_until(m_queue, reinterpret_cast<char*>(&m_value), sizeof(m_value), deadline, &received);
        // A message of another length counts as a failure even though the receive succeeded,
        // because m_value would then not be wholly overwritten.
        return result == 0 && received != sizeof(m_value) ? EMSGSIZE : result;
    }
    void release() override
    {
        if (!m_sending) {
            send(42);
            return;
        }
        // Taking out the 7 makes the room the blocked send is waiting for. Setting m_value after
        // that is no race: the sending wait does not touch it, and the test calls taken() after
        // joining the releasing thread.
        int first = 0;
        mq_receive(m_queue, reinterpret_cast<char*>(&first), sizeof(first), nullptr);
        m_value = 42;  // what the waiting send puts in
    }

private:
    static constexpr const char* NAME = "/deadline_test";
    void send(int value) { mq_send(m_queue, reinterpret_cast<const char*>(&value), sizeof(value), 0); }

    const bool m_sending;
    mqd_t m_queue;
};

struct Wait_Kind {
    const char* name;
    // A plain function pointer is enough because the lambdas in KINDS capture nothing. Objects are
    // made per test, so none starts with a semaphore or queue another test has used.
    std::unique_ptr<Blocked_Wait> (*make)();
};

// GoogleTest finds this overload through the argument's namespace and prints the name where it
// would otherwise dump the struct's bytes.
void PrintTo(const Wait_Kind& kind, std::ostream* out)
{
    *out << kind.name;
}

const Wait_Kind KINDS[] = {
    {"Semaphore", [] { return std::unique_ptr<Blocked_Wait>(new Semaphore_Wait()); }},
    {"Mutex", [] { return std::unique_ptr<Blocked_Wait>(new Mutex_Wait(false)); }},
    {"MutexByPolling", [] { return std::unique_ptr<Blocked_Wait>(new Mutex_Wait(true)); }},
    {"QueueReceive", [] { return std::unique_ptr<Blocked_Wait>(new Queue_Wait(false)); }},
    {"QueueSend", [] { return std::unique_ptr<Blocked_Wait>(new Queue_Wait(true)); }},
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The empty handler is needed: an ignored signal would not interrupt a wait, and the default
// action of SIGUSR1 ends the process.
void on_signal(int) {}

// Sends SIGUSR1 (whose handler returns, without SA_RESTART) to a thread
// every few milliseconds until stopped: every wait it is in is interrupted.
class Signal_Rain {
public:
    explicit Signal_Rain(pthread_t target)
    {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        // Installed before the thread starts, so that the first signal already finds the handler.
        sigaction(SIGUSR1, &action, &m_previous);
        m_thread = std::thread([this, target] {
            while (!m_stop) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~Signal_Rain()
    {
        // The sender is stopped and joined before the old action is restored; a signal sent after
        // the restore could meet the default action and end the test program.
        m_stop = true;
        m_thread.join();
        sigaction(SIGUSR1, &m_previous, nullptr);
    }

private:
    struct sigaction m_previous {};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
}  // namespace

class Timed_Wait : public testing::TestWithParam<Wait_Kind> {
protected:
    void SetUp() override
    {
        blocked = GetParam().make();
        // The cast gives null for the semaphore and mutex kinds, which have no queue to check.
        auto* queue = dynamic_cast<Queue_Wait*>(blocked.get());
        ASSERT_TRUE(queue == nullptr || queue->opened()) << std::strerror(errno);
    }

    std::unique_ptr<Blocked_Wait> blocked;
};

TEST_P(Timed_Wait, EndsAtTheDeadlineWhenNothingComes)
{
    // Taken before the deadline is made, so the measured time includes the whole bound. A correct
    // wait can then not measure less than 200 ms; the upper limit is 200 + 1500 = 1700 ms.
    const auto start = Clock::now();
    EXPECT_EQ(blocked->wait(Deadline::after_ms(BOUND_MS)), ETIMEDOUT);
    EXPECT_GE(ms_since(start), BOUND_MS);
    EXPECT_LT(ms_since(start), BOUND_MS + LATE_MS);
}

TEST_P(Timed_Wait, EndsWhenThePeerComes)
{
    std::thread peer([this] {
        std::this_thread::sleep_for(50ms);  // most often the wait has begun by then; either way it ends with 0
        blocked->release();
    });
    const auto start = Clock::now();
    // The deadline is far beyond the release at about 50 ms. A wait that missed its peer and ended
    // at 10 s would fail both the result check and the 5 s limit.
    const int result = blocked->wait(Deadline::after_ms(10000.0));
    const double waited = ms_since(start);
    peer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(blocked->taken(), 42);
    EXPECT_LT(waited, 5000.0);
}

TEST_P(Timed_Wait, SignalsDoNotEndIt)
{
    const auto start = Clock::now();
    int result = 0;
    {
        // With a signal about every 5 ms, the 200 ms wait is interrupted dozens of times. A wait
        // that handed EINTR to its caller would fail the result check. The block ends the signals
        // before the checks run.
        Signal_Rain rain(pthread_self());
        result = blocked->wait(Deadline::after_ms(BOUND_MS));
    }
    EXPECT_EQ(result, ETIMEDOUT);
    EXPECT_GE(ms_since(start), BOUND_MS);
}

// The kind's name becomes the end of the test name, as in
// Waits/Timed_Wait.SignalsDoNotEndIt/QueueSend. GoogleTest wants these names unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Waits, Timed_Wait, testing::ValuesIn(KINDS),
                         [](const testing::TestParamInfo<Wait_Kind>& param) { return param.param.name; });

TEST(Sleep, LastsUntilTheDeadlineThroughSignals)
{
    const auto start = Clock::now();
    {
        Signal_Rain rain(pthread_self());
        sleep_until(Deadline::after_ms(BOUND_MS));
    }
    EXPECT_GE(ms_since(start), BOUND_MS);
    const auto again = Clock::now();
    // The relative sleep is checked after the signals have stopped; 200.0 ms is passed as
    // 200000000 ns.
    sleep_for_ns(ms_to_ns(BOUND_MS));
    EXPECT_GE(ms_since(again), BOUND_MS);
}

// While a cyclic exchange runs, acyclic frames go out only in the first half
// of the period after each cyclic frame. A slow test cycle (1 s) keeps the
// margins wider than the longest holds of a busy host; the test's threads
// run at a real-time priority and place their frames from the times the
// cyclic frames actually went, so that a busy machine does not move a frame
// across a window's edge. The peer stands for the slaves' hardware: it runs
// above the master's threads, whose receive polls would otherwise keep it
// off the processor until they time out.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "ethercatbase.h"
#include "ethercatmain.h"
#include "eventually.h"
#include "nicdrv.h"
#include "raw_peer.h"
#include "real_time_scope.h"

namespace {
constexpr long PERIOD_NS = 1000000000;
// Where the test places its frames after a cyclic frame: well inside its
// window, and past the window's end but well before the next cyclic frame.
constexpr long INSIDE_WINDOW_NS = PERIOD_NS / 10;
constexpr long PAST_WINDOW_NS = PERIOD_NS * 6 / 10;
constexpr int PEER_PRIORITY = 60;
constexpr int MASTER_PRIORITY = 50;
// Half the period, as an acyclic frame waits while a cycle runs.
constexpr unsigned FRAME_TIMEOUT_US = PERIOD_NS / 2000;
// An ungated exchange whose time-out no assertion is about.
constexpr int UNHURRIED_TIMEOUT_US = 1000000;
// The result of an exchange still under way.
constexpr int NOT_DONE = -100;

timespec plus_ns(timespec t, long ns)
{
    t.tv_nsec += ns;
    while (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        t.tv_sec += 1;
    }
    return t;
}

// A cyclic thread: one process-data frame (an LRW) per period from start.
class Test_Cycle {
public:
    static constexpr int MAX_CYCLES = 8;

    explicit Test_Cycle(int cycles)
    {
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        start = plus_ns(start, 20000000);
        m_thread = std::thread([this, cycles, start] {
            uint8_t outputs[4] = {};
            const Cycle_Command_Struct command{EC_CMD_LRW, 0, 0, 4, 0, outputs, 0, 1};
            std::vector<uint8_t> image(4096);
            for (int k = 0; k < cycles && k < MAX_CYCLES && !m_stop; ++k) {
                const timespec at = plus_ns(start, k * PERIOD_NS);
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                clock_gettime(CLOCK_MONOTONIC, &m_sent[k]);
                const bool answered =
                    ec_send_receive_cycle_processdata(&command, 1, image.data(), PERIOD_NS, FRAME_TIMEOUT_US) > 0;
                m_outcome[k] = answered ? Outcome::ANSWERED : Outcome::UNANSWERED;
            }
        });
    }
    ~Test_Cycle()
    {
        m_stop = true;
        m_thread.join();
    }

    // Waits (up to 5 s) for the outcome of cycle k's exchange; whether its
    // frame was answered.
    [[nodiscard]] bool answered(int k) const
    {
        return eventually([this, k] { return m_outcome[k] != Outcome::PENDING; }) && m_outcome[k] == Outcome::ANSWERED;
    }
    // Once cycle k's frame has been answered, sleeps until offset_ns after
    // it was sent; false when it was not answered.
    [[nodiscard]] bool sleep_after_frame(int k, long offset_ns) const
    {
        if (!answered(k))
            return false;
        const timespec at = plus_ns(m_sent[k], offset_ns);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        return true;
    }

private:
    enum class Outcome { PENDING, ANSWERED, UNANSWERED };

    std::array<timespec, MAX_CYCLES> m_sent{};
    std::array<std::atomic<Outcome>, MAX_CYCLES>
        m_outcome{};  // set after m_sent[k]: a reader that sees it sees the time
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs an exchange in a thread and waits (up to 5 s) for it to return, then
// stops the cyclic exchange, which frees a sender held at the gate so that
// the case fails instead of hanging. Whether it returned before the stop,
// and its result.
struct Ungated_Exchange {
    bool returned_before_stop;
    int result;
};
Ungated_Exchange exchange_then_stop(const std::function<int()>& exchange)
{
    std::atomic<int> result{NOT_DONE};
    std::thread sender([&result, &exchange] { result = exchange(); });
    const bool returned = eventually([&result] { return result != NOT_DONE; });
    ec_stop_cyclic_frame();
    sender.join();
    return {returned, result};
}

// Commands of the frames the peer saw, in order.
std::vector<uint8_t> commands_seen(const Raw_Peer& peer)
{
    std::vector<uint8_t> result;
    for (const Seen_Frame& frame : peer.frames())
        result.push_back(frame.bytes[16]);
    return result;
}

class FrameGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        EXPECT_TRUE(m_peer_fifo.raised() && m_master_fifo.raised()) << "SCHED_FIFO refused";
        ASSERT_EQ(ec_setupnic(m_veth.master_end().c_str()), 0);
    }
    void TearDown() override { ec_closenic(); }

    Real_Time_Scope m_peer_fifo{PEER_PRIORITY};  // the peer's thread inherits it
    ecat_sim::Veth_Pair m_veth{"ecm0", "ecm1"};
    Raw_Peer m_peer{m_veth.segment_end(), counting_slaves(1)};
    Real_Time_Scope m_master_fifo{MASTER_PRIORITY};  // the test's own, cycle and sender threads
};
}  // namespace

TEST_F(FrameGate, WithoutCyclicExchangeAcyclicFramesGoAtOnce)
{
    // No cyclic frame ever comes: a frame held at the gate would wait for
    // the stop.
    ASSERT_FALSE(ec_cyclic_is_running());
    const Ungated_Exchange sent = exchange_then_stop([] {
        uint8_t data[2] = {};
        return ec_BRD(0, 0x0130, 2, data, UNHURRIED_TIMEOUT_US, 0);
    });
    EXPECT_TRUE(sent.returned_before_stop) << "held at the gate";
    EXPECT_EQ(sent.result, 1);
    EXPECT_EQ(commands_seen(m_peer), (std::vector<uint8_t>{EC_CMD_BRD}));
}

TEST_F(FrameGate, AcyclicFramesWaitForTheWindowAfterTheNextCyclicFrame)
{
    // No cyclic frame after cycle 2's, so none can come between the priority
    // command and the count.
    Test_Cycle cycle(3);
    uint8_t data[2] = {};

    // Inside the window of cycle 1: goes at once, before cycle 2's frame.
    ASSERT_TRUE(cycle.sleep_after_frame(1, INSIDE_WINDOW_NS));
    EXPECT_EQ(ec_BRD(0, 0x0130, 2, data, 20000, 0), 1);
    EXPECT_EQ(commands_seen(m_peer), (std::vector<uint8_t>{EC_CMD_LRW, EC_CMD_LRW, EC_CMD_BRD}));

    // Past the window of cycle 1: held until cycle 2's frame has gone.
    ASSERT_TRUE(cycle.sleep_after_frame(1, PAST_WINDOW_NS));
    EXPECT_EQ(ec_BRD(0, 0x0130, 2, data, 20000, 0), 1);
    EXPECT_EQ(commands_seen(m_peer),
              (std::vector<uint8_t>{EC_CMD_LRW, EC_CMD_LRW, EC_CMD_BRD, EC_CMD_LRW, EC_CMD_BRD}));

    // A priority command past the window is not held, though no cyclic
    // frame follows; the stop frees it if it was.
    ASSERT_TRUE(cycle.sleep_after_frame(2, PAST_WINDOW_NS));
    const Ungated_Exchange priority = exchange_then_stop([] {
        uint8_t read[2] = {};
        return ec_FPRD(0x1001, 0x0130, 2, read, 1000, 1);
    });
    EXPECT_TRUE(priority.returned_before_stop) << "held at the gate";
    EXPECT_EQ(priority.result, 1);
    EXPECT_EQ(commands_seen(m_peer),
              (std::vector<uint8_t>{EC_CMD_LRW, EC_CMD_LRW, EC_CMD_BRD, EC_CMD_LRW, EC_CMD_BRD, EC_CMD_FPRD}));
}

TEST_F(FrameGate, StoppingTheCyclicExchangeReleasesEveryWaitingSender)
{
    {
        Test_Cycle cycle(1);
        ASSERT_TRUE(cycle.sleep_after_frame(0, PAST_WINDOW_NS));
    }
    ASSERT_TRUE(ec_cyclic_is_running());

    // The window has long passed: the senders wait for a cyclic frame that
    // never comes, until the exchange is declared stopped. The first takes
    // the window's token and waits for the next, the second waits for the
    // first token.
    constexpr int SENDERS = 2;
    std::array<std::atomic<int>, SENDERS> results{};
    std::vector<std::thread> senders;
    for (std::atomic<int>& result : results) {
        result = NOT_DONE;
        senders.emplace_back([&result] {
            uint8_t data[2] = {};
            result = ec_BRD(0, 0x0130, 2, data, UNHURRIED_TIMEOUT_US, 0);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const std::atomic<int>& result : results)
        EXPECT_EQ(result, NOT_DONE);
    ec_stop_cyclic_frame();

    const auto all_done = [&results] {
        for (const std::atomic<int>& result : results)
            if (result == NOT_DONE)
                return false;
        return true;
    };
    EXPECT_TRUE(eventually(all_done)) << "a sender still waits at the gate after the stop";
    while (!all_done()) {  // frees a held sender so that it can be joined
        ec_stop_cyclic_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (std::thread& sender : senders)
        sender.join();
    for (const std::atomic<int>& result : results)
        EXPECT_EQ(result, 1);
    EXPECT_FALSE(ec_cyclic_is_running());

    // Ungated from now on.
    uint8_t data[2] = {};
    EXPECT_EQ(ec_BRD(0, 0x0130, 2, data, UNHURRIED_TIMEOUT_US, 0), 1);
}

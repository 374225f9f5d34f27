// CoE transfers against a slave mailbox scripted frame by frame on a veth
// pair: replies that no well-behaved slave sends must end the transfer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ethercatcoe.h"
#include "nicdrv.h"
#include "raw_peer.h"
#include "simulated_segment.h"

namespace {
constexpr uint16_t SLAVE = 1001;
constexpr uint16_t MBX_L = 128;
constexpr uint16_t WRITE_MBX = 0x1000;
constexpr uint16_t READ_MBX = 0x1080;
constexpr uint32_t TIMEOUT_US = 70000;

using Message = std::vector<uint8_t>;
// The answer to a message written into the write mailbox; empty: none.
using Script = std::function<Message(const Message& request)>;

// The register a datagram addresses (its ADO).
uint16_t register_of(const std::vector<uint8_t>& frame, const Datagram_View& d)
{
    return static_cast<uint16_t>(frame[d.offset + 4] | (frame[d.offset + 5] << 8));
}

// A CoE SDO response of the given command; data follow from offset 12.
Message sdo_response(uint8_t command, uint16_t length, const Message& data = {})
{
    Message m(MBX_L, 0);
    m[0] = static_cast<uint8_t>(length & 0xFF);
    m[1] = static_cast<uint8_t>(length >> 8);
    m[5] = 0x03;  // CoE
    m[7] = 0x30;  // SDO response
    m[8] = command;
    std::copy(data.begin(), data.end(), m.begin() + 9);
    return m;
}

// A slave's mailbox as the test has it behave: the write mailbox is always
// empty and a written message goes to written; the read mailbox is full
// while full says so, and read gives its message. As on the device, a read
// of an empty read mailbox is not counted, and a repeat request puts the
// last message read back into the read mailbox until it is read again.
struct Mailbox_Side {
    std::function<void(const Message&)> written;
    std::function<bool()> full;
    std::function<Message()> read;
};

Raw_Peer::Responder mailbox_peer(Mailbox_Side side)
{
    // The repeat request toggled last in SM1's activate byte, acknowledged
    // in its PDI control byte.
    struct Repeat {
        uint8_t toggle = 0;
        Message last;     // the message read last
        Message again;    // put back by a repeat request, not yet read
        int counter = 0;  // of the message written last
    };
    auto repeat = std::make_shared<Repeat>();
    return [side = std::move(side), repeat](std::vector<uint8_t>& frame) {
        const std::vector<Datagram_View> datagrams = datagrams_of(frame);
        if (datagrams.size() != 1)
            return Peer_Action{false, {}};
        const Datagram_View& d = datagrams.front();
        const uint8_t command = frame[d.offset];
        const uint16_t ado = register_of(frame, d);
        uint8_t* data = frame.data() + d.offset + 10;
        const auto full = [&] { return !repeat->again.empty() || side.full(); };
        uint16_t wkc = 1;
        if (command == 4 && ado == 0x0805) {
            data[0] = 0;
        } else if (command == 5 && ado == WRITE_MBX) {
            // As on the device, a message written again with the counter of
            // the last (a write whose reply was lost, sent again) is dropped.
            const int counter = (data[5] >> 4) & 0x07;
            if (counter == 0 || counter != repeat->counter)
                side.written(Message(data, data + d.length));
            repeat->counter = counter;
        } else if (command == 4 && ado == 0x080D) {
            data[0] = full() ? 0x08 : 0;
            if (d.length == 2)
                data[1] = repeat->toggle;
        } else if (command == 5 && ado == 0x080D && d.length == 2) {
            if ((data[1] & 0x02) != repeat->toggle) {
                repeat->toggle = data[1] & 0x02;
                repeat->again = repeat->last;
            }
        } else if (command == 4 && ado == 0x080F) {
            data[0] = repeat->toggle;
        } else if (command == 4 && ado == READ_MBX) {
            if (full()) {
                repeat->last = repeat->again.empty() ? side.read() : std::exchange(repeat->again, {});
                std::memcpy(data, repeat->last.data(), std::min<std::size_t>(repeat->last.size(), d.length));
            } else {
                wkc = 0;
            }
        }
        set_working_counter(frame, d, wkc);
        return Peer_Action{};
    };
}

// A written message is answered by the script at once, and its answer
// shows as a full read mailbox until it is read.
Raw_Peer::Responder mailbox_slave(Script script)
{
    auto pending = std::make_shared<Message>();
    return mailbox_peer({[script = std::move(script), pending](const Message& request) { *pending = script(request); },
                         [pending] { return !pending->empty(); },
                         [pending] {
                             Message message;
                             message.swap(*pending);
                             return message;
                         }});
}

// A slave whose reply comes 20 ms after the request, and which holds the
// master's thread (as a busy host holds a thread) from its first look at the
// read mailbox for longer than the transfer's time-out.
constexpr auto REPLY_AFTER = std::chrono::milliseconds(20);
constexpr long HOLD_NS = 150000000;

void hold_this_thread(int)
{
    const timespec hold{0, HOLD_NS};
    nanosleep(&hold, nullptr);
}

// "12.345 ms FPRD 0x080D" per frame of one datagram, as the slave saw them.
std::string accesses_text(const std::vector<Seen_Frame>& frames, std::chrono::steady_clock::time_point start)
{
    std::string text;
    for (const Seen_Frame& frame : frames) {
        const std::vector<Datagram_View> datagrams = datagrams_of(frame.bytes);
        if (datagrams.size() != 1)
            continue;
        const uint8_t command = frame.bytes[datagrams.front().offset];
        char line[80];
        std::snprintf(line, sizeof line, "%9.3f ms %s 0x%04X\n",
                      std::chrono::duration<double, std::milli>(frame.when - start).count(),
                      command == 4   ? "FPRD"
                      : command == 5 ? "FPWR"
                                     : "other",
                      register_of(frame.bytes, datagrams.front()));
        text += line;
    }
    return text;
}

// Which of the master's reads after the hold goes unanswered, as a reply
// that a busy host delivers late, and how often: lost on its way to the
// slave (the slave did not see it) or on its way back (the slave acted on
// it: a content read emptied the mailbox).
struct Loss {
    const char* name;
    uint16_t ado;  // 0: nothing is lost
    bool after_the_slave;
    int times;
};

// What the test learns of the slave: whether it got as far as holding the
// caller, and whether it answered the last access it saw.
struct Held_Slave_View {
    std::atomic<bool> held{false};
    std::atomic<bool> answered_last{false};
};

Raw_Peer::Responder slave_that_holds_the_caller(pthread_t caller, Message reply, Loss loss,
                                                std::shared_ptr<Held_Slave_View> view)
{
    struct State {
        bool written = false;
        int lost = 0;
        std::chrono::steady_clock::time_point when;
    };
    auto state = std::make_shared<State>();
    Raw_Peer::Responder slave =
        mailbox_peer({[state](const Message&) {
                          state->written = true;
                          state->when = std::chrono::steady_clock::now();
                      },
                      [state, caller, view] {
                          if (state->written && !view->held.load()) {
                              view->held.store(true);
                              pthread_kill(caller, SIGUSR1);
                          }
                          return state->written && std::chrono::steady_clock::now() - state->when >= REPLY_AFTER;
                      },
                      [state, reply] {
                          state->written = false;
                          return reply;
                      }});
    return [state, view, slave = std::move(slave), loss](std::vector<uint8_t>& frame) {
        const std::vector<Datagram_View> datagrams = datagrams_of(frame);
        if (view->held.load() && state->lost < loss.times && datagrams.size() == 1) {
            const std::size_t at = datagrams.front().offset;
            const uint16_t ado = register_of(frame, datagrams.front());
            if (frame[at] == 4 && ado == loss.ado) {
                ++state->lost;
                if (loss.after_the_slave)
                    slave(frame);
                view->answered_last.store(false);
                return Peer_Action{false, {}};
            }
        }
        const Peer_Action action = slave(frame);
        view->answered_last.store(action.answer);
        return action;
    };
}

// A slave whose first message read is lost on its way back (the slave has
// emptied its mailbox), and whose first repeat request is lost on its way to
// it or, when after_the_slave, on its way back (the slave has toggled).
Raw_Peer::Responder slave_that_loses_a_read_and_a_repeat_request(Script script, bool after_the_slave)
{
    struct Lost {
        bool read = false;
        bool repeat_request = false;
    };
    auto lost = std::make_shared<Lost>();
    Raw_Peer::Responder slave = mailbox_slave(std::move(script));
    return [lost, after_the_slave, slave = std::move(slave)](std::vector<uint8_t>& frame) {
        const std::vector<Datagram_View> datagrams = datagrams_of(frame);
        if (datagrams.size() == 1) {
            const std::size_t at = datagrams.front().offset;
            const uint16_t ado = register_of(frame, datagrams.front());
            if (!lost->read && frame[at] == 4 && ado == READ_MBX) {
                lost->read = true;
                slave(frame);
                return Peer_Action{false, {}};
            }
            if (lost->read && !lost->repeat_request && frame[at] == 5 && ado == 0x080D) {
                lost->repeat_request = true;
                if (after_the_slave)
                    slave(frame);
                return Peer_Action{false, {}};
            }
        }
        return slave(frame);
    };
}

class Mailbox_Reply : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ec_setupnic(m_veth.master_end().c_str()), 0);
        drain_errors();
    }
    void TearDown() override { ec_closenic(); }

    // Register replies are awaited 1 ms: the slave's thread takes this
    // thread's real-time priority, that of simulated slaves, and this
    // thread then drops to the master socket thread's below it.
    void start_slave(Script script) { start_peer(mailbox_slave(std::move(script))); }
    void start_peer(Raw_Peer::Responder responder)
    {
        ASSERT_TRUE(set_priority(SIMULATED_SLAVE_PRIORITY));
        m_peer = std::make_unique<Raw_Peer>(m_veth.segment_end(), std::move(responder));
        ASSERT_TRUE(set_priority(55));
    }
    static void drain_errors()
    {
        ec_errort e;
        while (ec_poperror(&e)) {
        }
    }
    static bool set_priority(int priority)
    {
        sched_param param{};
        param.sched_priority = priority;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }

    ecat_sim::Veth_Pair m_veth{"ecm0", "ecm1"};
    std::unique_ptr<Raw_Peer> m_peer;
    uint8_t m_counter = 0;
};
}  // namespace

// A slave that answers every segment request with a segment that is not the
// last and carries no data would keep the upload going for ever.
TEST_F(Mailbox_Reply, ASegmentedUploadEndsAtASegmentWithoutDataThatIsNotTheLast)
{
    constexpr int GIVE_UP = 50;  // the slave falls silent after so many segments
    std::atomic<int> segment_requests{0};
    const Script script = [&segment_requests](const Message& request) {
        if ((request[8] & 0xE0) == 0x60) {
            if (++segment_requests > GIVE_UP)
                return Message{};
            return sdo_response(static_cast<uint8_t>(request[8] & 0x10), 3);
        }
        // Normal upload of 16 bytes, none of them in this reply.
        return sdo_response(0x41, 10, {request[9], request[10], request[11], 16, 0, 0, 0});
    };
    // Each register reply is awaited 1 ms (three resends) and the slave
    // answers every frame at once: a transfer that ends before its first
    // segment request met replies the host delivered late, and shows
    // nothing of the segments. Such an attempt is printed and made again, a
    // few times.
    constexpr int ATTEMPTS = 3;
    int result = 0;
    for (int attempt = 1;; ++attempt) {
        segment_requests = 0;
        start_slave(script);
        std::vector<uint8_t> data(64, 0xEE);
        int size = static_cast<int>(data.size());
        const auto start = std::chrono::steady_clock::now();
        result = ec_SDOread_ecm(SLAVE, MBX_L, WRITE_MBX, READ_MBX, &m_counter, 0x2000, 0, false, &size, data.data(),
                                TIMEOUT_US);
        const std::vector<Seen_Frame> frames = m_peer->frames();
        m_peer.reset();
        if (segment_requests.load() > 0 || attempt == ATTEMPTS)
            break;
        std::printf(
            "attempt %d: the upload ended (%d) before its first segment request; the accesses the slave "
            "saw:\n%s",
            attempt, result, accesses_text(frames, start).c_str());
        drain_errors();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(segment_requests.load(), 1);
    ec_errort e;
    ASSERT_TRUE(ec_poperror(&e));
    EXPECT_EQ(e.Etype, EC_ERR_TYPE_PACKET_ERROR);
    EXPECT_EQ(e.ErrorCode, EC_PACKET_ERROR_UNEXPECTED_FRAME);
    EXPECT_EQ(e.Index, 0x2000);
}

// A thread held past its time-out while the slave's reply came (a busy host
// holds it) takes one more look before it gives the transfer up, and sends
// that look again when its reply is late, or has the slave repeat its
// message when the read of the content goes unanswered, as often as a lost
// reply is sent again: the download the slave confirmed is not reported as
// failed.
TEST_F(Mailbox_Reply, AReplyThatCameWhileTheMasterWasHeldIsTaken)
{
    struct sigaction hold = {};
    hold.sa_handler = hold_this_thread;
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);
    const Loss losses[] = {
        {"nothing", 0, false, 0},
        {"status look", 0x080D, false, 1},
        {"content read", READ_MBX, false, 1},
        {"content reply", READ_MBX, true, 1},
        {"content reply, three times", READ_MBX, true, 3},
    };
    // Every exchange waits for its reply as any does (1 ms, three resends).
    // A host that delays the replies longer fails the transfer before the
    // slave holds the master, a row that shows nothing of the hold; or,
    // after it, fails a transfer whose last access the slave answered (the
    // row of three lost replies has no resend to spare), a late reply the
    // row did not script. Such an attempt is printed and made again, a few
    // times.
    constexpr int ATTEMPTS = 3;
    for (const Loss& loss : losses) {
        for (int attempt = 1;; ++attempt) {
            auto view = std::make_shared<Held_Slave_View>();
            start_peer(
                slave_that_holds_the_caller(pthread_self(), sdo_response(0x60, 10, {0x60, 0x60, 0}), loss, view));
            uint8_t mode = 6;
            const auto start = std::chrono::steady_clock::now();
            const int wkc =
                ec_SDOwrite_ecm(SLAVE, MBX_L, WRITE_MBX, READ_MBX, &m_counter, 0x6060, 0, false, 1, &mode, TIMEOUT_US);
            const auto took = std::chrono::steady_clock::now() - start;
            const std::vector<Seen_Frame> frames = m_peer->frames();
            m_peer.reset();
            const std::string accesses = accesses_text(frames, start);
            ec_errort e;
            const bool held = view->held.load();
            if (wkc != 1 && (!held || view->answered_last.load()) && attempt < ATTEMPTS) {
                std::printf("%s, attempt %d: the transfer ended (%d) %s; the accesses the slave saw:\n%s", loss.name,
                            attempt, wkc,
                            held ? "after the slave answered its last access" : "before the slave held the master",
                            accesses.c_str());
                drain_errors();
                continue;
            }
            // Held for longer than the time-out: otherwise the case shows nothing.
            EXPECT_TRUE(held) << loss.name;
            EXPECT_GE(took, std::chrono::microseconds(TIMEOUT_US)) << loss.name;
            EXPECT_EQ(wkc, 1) << loss.name << ", the accesses the slave saw:\n" << accesses;
            EXPECT_FALSE(ec_poperror(&e)) << loss.name;
            break;
        }
    }
    sigaction(SIGUSR1, &before, nullptr);
}

// The repeat request that follows a lost read of the message is a write of
// its own: lost, it is sent again as any lost access is, and the download
// the slave confirmed is not reported as failed. Sent again after it reached
// the slave, it asks for no second repeat: the request is the bit's toggle.
TEST_F(Mailbox_Reply, ARepeatRequestLostOnItsWayIsSentAgain)
{
    for (const bool after_the_slave : {false, true}) {
        SCOPED_TRACE(after_the_slave ? "lost after the slave toggled" : "lost before the slave");
        start_peer(slave_that_loses_a_read_and_a_repeat_request(
            [](const Message&) {
                return sdo_response(0x60, 10, {0x60, 0x60, 0});
            },
            after_the_slave));
        uint8_t mode = 6;
        EXPECT_EQ(ec_SDOwrite_ecm(SLAVE, MBX_L, WRITE_MBX, READ_MBX, &m_counter, 0x6060, 0, false, 1, &mode,
                                  TIMEOUT_US),
                  1);
        m_peer.reset();
        ec_errort e;
        EXPECT_FALSE(ec_poperror(&e));
    }
}

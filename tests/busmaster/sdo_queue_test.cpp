// The SDO queue and its manager thread, with the master object in this
// process and the simulated demo cell on a veth pair: results in push order
// with their codes, aborts, unknown slaves and emergency polls, the code and
// size check, and a queue emptied by clear_system. The master is taken to
// PRE-OP by its ENI and then marked operational: mailbox traffic needs no
// cycle, and the queue itself looks only at the state.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "master_on_segment.h"
#include "segment_config.h"
#include "thrown_text.h"
#include "veth_harness.h"
#include "xelo_ethercat_master_class.h"

namespace {
using namespace std::chrono_literals;

constexpr uint16_t DIO = 1001;
// Requests name the drive by this address, while the simulator's commands use its zero-based
// position on the segment: 1002 here is the 1 in "sdo_log 1".
constexpr uint16_t DRIVE = 1002;

struct Result {
    // The return value of pop_sdo_ex: how many results were waiting, the popped one included, or 0
    // when there was none. The -1 marks a Result that no pop has filled.
    int waiting = -1;
    uint16_t address = 0;
    int index = 0;
    int subindex = 0;
    int size = 0;
    std::vector<uint8_t> data;
    // Tells the outcome: 0x60 after a download, the request's own code after an upload, 0x80 after
    // a failure, and 1 or 0 after an emergency poll.
    unsigned char code = 0;
};

class Queue_Master : public Private_Memory_Master {
public:
    using Private_Memory_Master::Private_Memory_Master;
    // Changes just the state the master has recorded for itself; no slave is asked to leave
    // PRE-OP.
    void mark_operational() { m_actual_ethercat_state = OP_STATE; }
    void record_error(Ec_Master_Error_Type type, EC_Master_Error_Code code) { set_last_master_error(type, code, 0); }
    std::size_t results_waiting()
    {
        // The manager thread adds results to this list while the test runs, so even reading its
        // size needs the lock.
        Robust_Mutex sdo_list_mutex = ecm_mutex(&m_sdo_list_mutex, "m_sdo_list_mutex");
        std::lock_guard<Robust_Mutex> lists(sdo_list_mutex);
        return m_list_sdo_in.size();
    }
    // Waits for count results; false after the time-out.
    bool wait_results(std::size_t count, std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (results_waiting() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // The lock is free during the sleep, so the manager can store its results. The pause
            // matters for the processor too: this thread runs under SCHED_FIFO, where a busy loop
            // could keep threads of lower priority from running.
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    Result pop()
    {
        // When nothing is waiting, the other fields keep these defaults.
        Result r;
        r.waiting = pop_sdo_ex(&r.address, &r.index, &r.subindex, &r.size, &r.data, &r.code);
        return r;
    }
};

class Sdo_Queue : public ::testing::Test {
protected:
    Sdo_Queue()
        : m_segment(ecat_sim::parse_segment_config(
                        "slave dio device=dio\nslave drive device=cia402 profile=infranor\n"),
                    simulated_segment_options()),
          m_master(m_segment.master_interface())
    {
    }
    void SetUp() override
    {
        sched_param param{};
        param.sched_priority = 55;  // as the master's socket thread
        // Real-time scheduling needs the matching privilege; without it the test stops here.
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
        ASSERT_NO_THROW(m_master.set_xml_file_and_leave_no_state_ex(DEMO_ENI));
        ASSERT_EQ(m_master.get_master_ethercat_state(), PREOP_STATE);
        ASSERT_TRUE(m_master.is_sdo_manager_running());
        // This has to come last, since the check above expects the recorded state still to be
        // PRE-OP.
        m_master.mark_operational();
    }
    std::string sim(const std::string& command) { return m_segment.simulator().execute(command); }

    // The segment is declared before the master because the master is opened on its interface.
    // Members are destroyed in reverse order, so the interface also outlives the master.
    ecat_sim::Veth_Segment m_segment;
    Queue_Master m_master;
};

TEST_F(Sdo_Queue, ResultsComeInPushOrderWithTheirCodes)
{
    // The data is little-endian, so these bytes are 0x12345678. The zeros in the upload requests
    // are placeholders of the right size, which the result replaces with the value read.
    m_master.push_sdo_ex(DRIVE, 0x607A, 0, 4, {0x78, 0x56, 0x34, 0x12}, 0x23);
    m_master.push_sdo_ex(DRIVE, 0x607A, 0, 4, {0, 0, 0, 0}, 0x43);
    m_master.push_sdo_ex(DRIVE, 0x6060, 0, 1, {8}, 0x2F);
    m_master.push_sdo_ex(DRIVE, 0x6060, 0, 1, {0}, 0x4F);
    m_master.push_sdo_ex(DRIVE, 0x1018, 1, 4, {0, 0, 0, 0}, 0x43);
    // Popping starts once all five results are there; that makes the counts run exactly from 5
    // down to 1.
    ASSERT_TRUE(m_master.wait_results(5));
    const struct {
        int waiting;
        int index;
        unsigned char code;
        std::vector<uint8_t> data;
    } expected[] = {
        {5, 0x607A, 0x60, {0x78, 0x56, 0x34, 0x12}},
        {4, 0x607A, 0x43, {0x78, 0x56, 0x34, 0x12}},
        {3, 0x6060, 0x60, {8}},
        {2, 0x6060, 0x4F, {8}},
        {1, 0x1018, 0x43, {130, 0, 0, 0}},
    };
    for (const auto& e : expected) {
        const Result r = m_master.pop();
        EXPECT_EQ(r.waiting, e.waiting);
        EXPECT_EQ(r.address, DRIVE);
        EXPECT_EQ(r.index, e.index) << e.waiting;
        EXPECT_EQ(r.code, e.code) << e.waiting;
        EXPECT_EQ(r.size, static_cast<int>(e.data.size())) << e.waiting;
        EXPECT_EQ(r.data, e.data) << e.waiting;
    }
    // Nothing left: 0 and the outputs untouched.
    uint16_t address = 77;
    int index = 77, subindex = 77, size = 77;
    std::vector<uint8_t> data{7};
    unsigned char code = 77;
    EXPECT_EQ(m_master.pop_sdo_ex(&address, &index, &subindex, &size, &data, &code), 0);
    EXPECT_EQ(address, 77);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(data, std::vector<uint8_t>{7});
    EXPECT_EQ(code, 77);
}

TEST_F(Sdo_Queue, FailedTransfersGiveCodeEightyWithTheAbortCodeAndTheThreadGoesOn)
{
    // The abort code comes back as the four data bytes of the result, low byte first: 0x06090011
    // becomes 11 00 09 06.
    ASSERT_EQ(sim("sdo_abort 1 0x6060 * 0x06090011").substr(0, 2), "OK");
    m_master.push_sdo_ex(DRIVE, 0x6060, 0, 1, {0}, 0x4F);           // aborted upload
    m_master.push_sdo_ex(DRIVE, 0x6060, 0, 1, {3}, 0x2F);           // aborted download
    // No slave answers at this address, so there is no abort code to pass on and the four bytes
    // are zero.
    m_master.push_sdo_ex(1500, 0x6060, 0, 1, {3}, 0x2F);            // no such slave
    // The short answer is no failure here: the value 100 fills the low bytes and the rest of the
    // four stay zero.
    m_master.push_sdo_ex(DRIVE, 0x6066, 0, 4, {0, 0, 0, 0}, 0x43);  // a 2-byte object read as 4
    m_master.push_sdo_ex(DRIVE, 0x1018, 1, 4, {0, 0, 0, 0}, 0x43);  // still served
    ASSERT_TRUE(m_master.wait_results(5));
    const struct {
        uint16_t address;
        unsigned char code;
        std::vector<uint8_t> data;
    } expected[] = {
        {DRIVE, 0x80, {0x11, 0x00, 0x09, 0x06}}, {DRIVE, 0x80, {0x11, 0x00, 0x09, 0x06}}, {1500, 0x80, {0, 0, 0, 0}},
        {DRIVE, 0x43, {100, 0, 0, 0}},           {DRIVE, 0x43, {130, 0, 0, 0}},
    };
    for (const auto& e : expected) {
        const Result r = m_master.pop();
        EXPECT_EQ(r.address, e.address) << r.waiting;
        EXPECT_EQ(r.code, e.code) << r.waiting;
        // Even the requests of size 1 come back with size 4, because the abort code takes the
        // place of their data.
        EXPECT_EQ(r.size, 4) << r.waiting;
        EXPECT_EQ(r.data, e.data) << r.waiting;
    }
}

TEST_F(Sdo_Queue, AnEmergencyPollTellsWhetherAMessageWasWaiting)
{
    // One message is raised and two polls are queued: the first finds it and gives code 1, the
    // second finds nothing and gives 0.
    ASSERT_EQ(sim("emergency 1 0x8611 0x01").substr(0, 2), "OK");
    m_master.push_sdo_ex(DRIVE, 0, 0, 0, {}, 0xFF);
    m_master.push_sdo_ex(DRIVE, 0, 0, 0, {}, 0xFF);
    ASSERT_TRUE(m_master.wait_results(2));
    EXPECT_EQ(m_master.pop().code, 1);
    const Result second = m_master.pop();
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.size, 0);
}

TEST_F(Sdo_Queue, CodesAndSizesThatDoNotMatchAreRefusedAndTheNextRequestIsServed)
{
    // The I/O module has no mailbox, so the push is refused at once. This kind of refusal leaves
    // no error on record, as the next lines check.
    EXPECT_EQ(thrown_text([&] { m_master.push_sdo_ex(DIO, 0x6000, 1, 1, {0}, 0x4F); }),
              "Attention: Push sdo -> not mailbox at slave: 1001");
    Ec_Master_Error_Type type;
    EC_Master_Error_Code code;
    int slave = -1;
    m_master.get_last_error(&type, &code, &slave);
    EXPECT_EQ(type, NOT_ERROR_PRESENT);

    EXPECT_EQ(thrown_text([&] {
                  // 0x2B announces a download of two bytes, which contradicts the size of 4.
                  // Unlike the refusal before, this one is recorded.
                  m_master.push_sdo_ex(DRIVE, 0x6066, 0, 4, {0, 0, 0, 0}, 0x2B);
              }),
              "Attention: Push sdo code or dim not correct");
    m_master.get_last_error(&type, &code, &slave);
    EXPECT_EQ(type, PUSH_SDO_FAILED);
    EXPECT_EQ(code, DIM_NOT_CORRECT);
    // The record of a refused push keeps no later request out.
    m_master.push_sdo_ex(DRIVE, 0x6066, 0, 2, {7, 1}, 0x2B);
    ASSERT_TRUE(m_master.wait_results(1));
    const Result served = m_master.pop();
    EXPECT_EQ(served.waiting, 1);
    EXPECT_EQ(served.code, 0x60);
    m_master.get_last_error(&type, &code, &slave);
    EXPECT_EQ(type, PUSH_SDO_FAILED);

    // A master error pending closes the queue.
    m_master.record_error(ECAT_XML_FILE, SLAVE_NUM_NOT_AGREE);
    EXPECT_EQ(thrown_text([&] { m_master.pop(); }), "Attention: Pop Sdo not permitted in this state");
    EXPECT_EQ(thrown_text([&] {
                  m_master.push_sdo_ex(DRIVE, 0x6066, 0, 2, {0, 0}, 0x2B);
              }),
              "Attention: Push Sdo not permitted in this state !");
}

TEST_F(Sdo_Queue, WithoutTheCodeCheckACodeOfNeitherKindComesBackUntransferred)
{
    m_master.set_sdo_code_control(false);
    const std::string before = sim("sdo_log 1");
    // 0x05 is neither an upload nor a download code. The request passes through the queue and
    // returns with its own code and data, and the unchanged access log shows that the drive was
    // not contacted.
    m_master.push_sdo_ex(DRIVE, 0x607A, 0, 3, {1, 2, 3}, 0x05);
    ASSERT_TRUE(m_master.wait_results(1));
    const Result r = m_master.pop();
    EXPECT_EQ(r.code, 0x05);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sim("sdo_log 1"), before);
    // One transfer's buffer bounds the size all the same.
    EXPECT_EQ(thrown_text([&] { m_master.push_sdo_ex(DRIVE, 0x607A, 0, 51, std::vector<uint8_t>(51), 0x21); }),
              "Attention: Push sdo code or dim not correct");
}

TEST_F(Sdo_Queue, ClearingTheMasterDropsQueuedRequestsAndResults)
{
    m_master.push_sdo_ex(DRIVE, 0x1018, 1, 4, {0, 0, 0, 0}, 0x43);
    // Makes sure that a result is in the list before the clearing, so the zero found afterwards
    // means it was dropped.
    ASSERT_TRUE(m_master.wait_results(1));
    m_master.clear_system();
    EXPECT_EQ(m_master.results_waiting(), 0u);
    // The thread survives for the next configuration.
    EXPECT_TRUE(m_master.is_sdo_manager_running());
}

}  // namespace

// Register init commands with the largest Retries and Validate Timeout an
// ENI may give, sent by the master object in this process to the simulated
// demo cell: the bounds on their repeats are computed without overflow, so
// such a command is sent again where its numbers say so instead of failing,
// yet a start, restart or state change ends them at the bound a client
// gives it.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "demo_eni_edits.h"
#include "eventually.h"
#include "master_on_segment.h"
#include "segment_config.h"
#include "veth_harness.h"
#include "xelo_ethercat_master_class.h"

namespace {
using namespace std::chrono_literals;

const std::string BOUND_ENI = "/tmp/bound_eni.xml";

// The demo cell's ENI with the slaves' validation of a state (data "0200"
// PREOP, "0400" SAFEOP) waiting for OP instead, with the largest Timeout.
void write_eni_waiting_for_op(const std::string& data)
{
    write_edited_demo_eni(BOUND_ENI, {validation_waiting_for_op(data)});
}

class Bounds_Master : public Private_Memory_Master {
public:
    using Private_Memory_Master::Private_Memory_Master;
    // The first call for a fresh command, as the per-slave loop makes it.
    bool send_first(const ECatCmdType& cmd)
    {
        begin_init_cmd();
        return manage_and_send_initCmd_ex(cmd);
    }
    // A fresh command sent as the per-slave loop sends it, until it is done
    // (true) or calls more than calls times (false).
    bool send_until_done(const ECatCmdType& cmd, int calls = 100)
    {
        for (bool done = send_first(cmd); !done; done = manage_and_send_initCmd_ex(cmd)) {
            if (--calls == 0)
                return false;
        }
        return true;
    }
    int64_t sends() const { return m_retries; }
    void lower_request_bound(int64_t ms) { m_request_bound_ms = ms; }
};

// A broadcast read of the AL status of both slaves, Retries at the maximum.
ECatCmdType al_status_read()
{
    ECatCmdType cmd;
    cmd.cmd_m_el = EC_CMD_BRD;
    cmd.has_adp_oxor_el = true;
    cmd.adp_oxor_el = 0;
    cmd.ado_mxor_el = 0x130;
    cmd.has_data_length_oxor_el = true;
    cmd.data_length_oxor_el = 2;
    cmd.has_retries_o_el = true;
    cmd.retries_o_el = INT32_MAX;
    return cmd;
}

class Init_Cmd_Bounds : public Demo_Cell_In_Preop<Bounds_Master> {
protected:
    Init_Cmd_Bounds() : Demo_Cell_In_Preop(DEMO_ENI) {}
    // How a request ended: "threw", "returned", or, when it still ran after
    // limit, "running" (the slaves are then forced into OP, which the
    // validations of write_eni_waiting_for_op accept, so that the request
    // ends and its thread can be joined).
    std::string outcome_of(const std::function<void()>& request, std::chrono::seconds limit = 30s)
    {
        auto done = std::async(std::launch::async, [&] {
            try {
                request();
            } catch (const std::exception&) {
                return std::string("threw");
            }
            return std::string("returned");
        });
        if (done.wait_for(limit) == std::future_status::ready)
            return done.get();
        do {
            sim("state 0 OP 0");
            sim("state 1 OP 0");
        } while (done.wait_for(100ms) != std::future_status::ready);
        return "running";
    }
    // Frames the simulated segment has received so far.
    long frames_received()
    {
        std::istringstream words(sim("stats"));
        std::string ok, received;
        long count = -1;
        words >> ok >> received >> count;
        return count;
    }
};
}  // namespace

TEST_F(Init_Cmd_Bounds, LargestRetriesSendAgainAfterAWrongWorkingCounterOrALostReply)
{
    ECatCmdType cmd = al_status_read();
    cmd.has_cnt_o_el = true;
    cmd.cnt_o_el = 5;                        // two slaves answer
    EXPECT_FALSE(m_master.send_first(cmd));  // to be sent again, not failed
    ASSERT_EQ(sim("drop 1"), "OK");
    EXPECT_FALSE(m_master.send_first(cmd));
    cmd.cnt_o_el = 2;
    EXPECT_TRUE(m_master.send_until_done(cmd));
}

// 3 x 1431655766 ms passes 2^32: computed in 32 bits, the window would be 2 ms.
TEST_F(Init_Cmd_Bounds, LargestValidateTimeoutKeepsRepeatingUntilTheDataValidate)
{
    ECatCmdType cmd = al_status_read();
    cmd.retries_o_el = 0;
    cmd.has_validate_o_el = true;
    cmd.validate_o_el.data_m_el = {0x04, 0x00};  // SAFE-OP
    cmd.validate_o_el.has_data_mask_o_olement = true;
    cmd.validate_o_el.data_mask_o_olement = {0x0F, 0x00};
    cmd.validate_o_el.timeout_m_el = 1431655766;

    const long before = frames_received();
    std::thread slaves_reach_safeop([&] {
        // After a few repeats, both slaves report SAFE-OP.
        EXPECT_TRUE(eventually([&] { return frames_received() >= before + 3; }, 20s));
        EXPECT_EQ(sim("state 0 SAFEOP 0"), "OK");
        EXPECT_EQ(sim("state 1 SAFEOP 0"), "OK");
    });
    bool done = false;
    EXPECT_NO_THROW(done = m_master.send_until_done(cmd));
    slaves_reach_safeop.join();
    EXPECT_TRUE(done);
    EXPECT_GE(m_master.sends(), 2);
}

// A start, a restart and a state change end a validation that has not
// validated when the bound a client gives such a request has passed,
// however long the ENI's Timeout: the request fails as a failed validation
// does, with an ERR line naming the command and its time-out, and the
// slaves stand in the state the master reports. The bound, 45 s of the
// client's 60 s, is lowered to 1 s here.
TEST_F(Init_Cmd_Bounds, AValidationLongerThanTheRequestBoundFailsTheRequest)
{
    m_master.lower_request_bound(1000);
    const auto restart_with = [&](const std::string& eni) {
        m_master.go_to_next_state_ex(INIT_STATE);
        m_master.clear_system();
        m_master.set_xml_file_and_leave_no_state_ex(eni);
    };
    const struct {
        const char* name;
        const char* data;               // the validation that waits
        std::function<void()> prepare;  // must succeed
        std::function<void()> request;  // must fail at the bound
        State_Enum state;
        const char* command;
    } cases[] = {
        {"start", "0200", [] {}, [&] { restart_with(BOUND_ENI); }, INIT_STATE, "'check PREOP' (Cmd 4, Adp 1001"},
        {"restart", "0200", [] {}, [&] { m_master.start_slave_comunication_ex(); }, INIT_STATE,
         "'check PREOP' (Cmd 4, Adp 1001"},
        {"state change", "0400", [&] { restart_with(BOUND_ENI); }, [&] { m_master.go_to_next_state_ex(SAFEOP_STATE); },
         PREOP_STATE, "'check SAFEOP' (Cmd 4, Adp 1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_eni_waiting_for_op(c.data);
        ASSERT_NO_THROW(c.prepare());
        testing::internal::CaptureStdout();
        const std::string outcome = outcome_of(c.request);
        const std::string text = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, "threw");
        EXPECT_NE(text.find(std::string("the init command ") + c.command), std::string::npos) << text;
        EXPECT_NE(text.find(", Retries 3, Validate Timeout 2147483647 ms) is not done within the 1000 ms a request "
                            "leaves its init commands"),
                  std::string::npos)
            << text;
        // The send at the bound fails its validation, or, on a busy machine, finds its reply lost.
        EXPECT_TRUE(text.find(" Attention: Frame read data no validate ") != std::string::npos ||
                    text.find(" Attention: No Frame read after ") != std::string::npos)
            << text;
        EXPECT_EQ(m_master.get_master_ethercat_state(), c.state);
        const std::string al = c.state == INIT_STATE ? "01 00" : "02 00";
        EXPECT_EQ(sim("read 0 0x130 2"), "OK " + al);
        EXPECT_EQ(sim("read 1 0x130 2"), "OK " + al);
    }
}

// Start-up of axmand: command line, the start's log, binding failures.

#include <gtest/gtest.h>

#include "axes_cell.h"

namespace {

// The cases run the axmand program as a child process and judge it from outside, by substrings of
// its log, its exit code and what a client reads back. schneider() hands out fresh Options with
// one drive, which a case edits before it builds its Axes_Cell. Where the descriptor is spoiled,
// the cell's waits for threads and client are switched off and the case waits for the refusing log
// line, then for exit code 1. Where service is expected, the case goes on to power_up(). The log
// texts are thus part of what is tested.
Axes_Cell::Options schneider()
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("schneider");
    options.drives = {"1001:schneider"};
    return options;
}

TEST(Axmand_Startup, UnknownOptionIsRefusedBeforeAnythingIsAttached)
{
    Child_Process axmand(AXMAND_BINARY, {"-x"}, "/tmp/axmand.log");
    // The exit is awaited before the log is read: the checks for absent lines below mean something
    // only once no further line can arrive.
    EXPECT_NE(axmand.wait_exit(), 0);
    const std::string log = axmand.log();
    EXPECT_NE(log.find("### Option not recognized! ###"), std::string::npos) << log;
    // A normal start writes both of these texts, as the next case checks, so their absence places
    // the refusal ahead of those steps.
    EXPECT_EQ(log.find("[axes manager] init object"), std::string::npos) << log;
    EXPECT_EQ(log.find("framework init"), std::string::npos) << log;
}

TEST(Axmand_Startup, StartLogsItsStepsInOrderAndRestsNotOperational)
{
    Axes_Cell cell(schneider());
    const std::string log = cell.axmand().log();
    const char* const steps[] = {
        "#### XELO ROBOT CONTROL ###",
        "[axes manager number ] ::: 0",
        "[axes manager] init object ",
        "[axes manager] :: init_ex  -- configure and start theads",
        "[axes manager] framework init ... ",
        "[axes manager] framework init ---> done ",
        "[axes manager] cycle time set as framework's one",
        "[axes manager] cmd mutex intialized",
        "[axes manager] loading command protocol ",
        "[axes manager] init_ex -- num of axes configured :: 1",
        "[axis descriptor][init_ex()] axis initializing ... number :: 0",
        "[axis descriptor] loading standard op modes, axis type = SCHNEIDER",
        "[axes manager] State_Manager::State_Manager\t m_id: 3\t m_name: NOT_OPERATIONAL_STATE",
        "[axes manager] init cyclic thread",
        // The cyclic thread's lines, beside the main thread's "init cyclic thread --> done":
        // armed by the refreshing thread at its priority, so a slow start is not a hung cycle.
        "cyclic_thread sched params",
        "[axes manager] framework watchdog armed :: 100 cycles of 1000 us",
    };
    // The search for a step begins where the previous one was found, so a line that stands only
    // earlier in the log counts as missing. The position kept is the start of the match, not its
    // end: two equal neighbouring entries would both be met by one line.
    size_t at = 0;
    for (const char* step : steps) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found;
    }
    Axes_Client& client = cell.client();
    client.refresh();
    client.refresh();
    // No command has been sent yet. A control word of 0 leaves the voltage bit clear, so the start
    // alone does not enable the drive.
    EXPECT_EQ(client.snapshot().manager_state, NOT_OPERATIONAL);
    EXPECT_EQ(client.axis_state(0), STATE_FAULT);
    EXPECT_EQ(client.control_word(0), 0);
    cell.stop_all();
}

// Started before the framework exists (programs started again in any
// order): the manager attaches again until the framework is ready.
TEST(Axmand_Startup, StartedBeforeTheFrameworkAttachesOnceItIsReady)
{
    Child_Process axmand(AXMAND_BINARY, {"-n", "0"}, "/tmp/axmand_early.log");
    // The failed attempt must be in the log before the cell brings the framework up. Without this
    // wait the framework could be ready first, and the case would pass as an ordinary start.
    ASSERT_TRUE(axmand.wait_for_log("[axes manager] init_ex  --> NOT_OPERATIONAL :: ", std::chrono::seconds(20)))
        << axmand.log();
    Axes_Cell::Options options = schneider();
    // The process started above is already manager 0. One started by the cell would have the same
    // number, and a second manager of a number is refused.
    options.start_axmand = false;
    Axes_Cell cell(options);
    // The same process has to get this far: it is not started again between the two waits.
    ASSERT_TRUE(axmand.wait_for_log("[axes manager] init cyclic thread --> done", std::chrono::seconds(60)))
        << axmand.log();
    power_up(cell);
    // The case owns this process, not the cell, so it stops it itself and can check for the exit
    // code 0 of an orderly end.
    EXPECT_EQ(axmand.stop(), 0);
    cell.stop_all();
}

TEST(Axmand_Startup, ManagerNumberAndCycleTimeFromTheCommandLine)
{
    Axes_Cell::Options options = schneider();
    // The manager's number stands in three places that have to agree: the axmngr_2 names in the
    // descriptor, the --number argument and the cell's own options.manager.
    options.descriptor = replaced(options.descriptor, "axmngr_0", "axmngr_2");
    options.axmand_arguments = {"--number", "2", "--cycle_time", "4000"};
    options.manager = 2;
    Axes_Cell cell(options);
    const std::string log = cell.axmand().log();
    EXPECT_NE(log.find("[axes manager] set my cycle time on framework :: 4000"), std::string::npos) << log;
    // The framework's cycle is 1000 us, so a cycle time of 4000 us makes 4000 / 1000 = 4 ticks per
    // refresh.
    EXPECT_NE(log.find("refresh_time_master_tick: 4"), std::string::npos) << log;
    EXPECT_NE(log.find("init_ex -- num of axes configured :: 1"), std::string::npos) << log;
    power_up(cell);
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
    cell.stop_all();
}

// The count is kept as text because it is spliced into the descriptor's default_value as it
// stands, minus sign included.
struct Bad_Count {
    const char* count;
};

// gtest finds this through the argument's namespace, so it has to stay beside Bad_Count. Without
// it a failure would show the struct's raw bytes in place of the count.
void PrintTo(const Bad_Count& c, std::ostream* os)
{
    *os << c.count;
}

class Axmand_Axes_Count : public ::testing::TestWithParam<Bad_Count> {};

TEST_P(Axmand_Axes_Count, BelowOneIsRefusedWithoutThreads)
{
    Axes_Cell::Options options = schneider();
    // The whole run of attributes is matched, since default_value alone would not single out this
    // variable. The text must equal the example descriptor's character for character; just the
    // last value changes.
    options.descriptor =
        replaced(options.descriptor,
                 "name_virtual=\"axmngr_0_axes_number\" type=\"int8\" group_id=\"-1\" is_ro=\"1\" "
                 "is_negated=\"0\" default_value=\"1\"",
                 std::string("name_virtual=\"axmngr_0_axes_number\" type=\"int8\" group_id=\"-1\" is_ro=\"1\" "
                             "is_negated=\"0\" default_value=\"") +
                     GetParam().count + "\"");
    // A refused manager starts no cyclic thread, as checked below, so the cell may wait neither
    // for its threads nor for a client to attach.
    options.wait_axmand_threads = false;
    options.attach_client = false;
    Axes_Cell cell(options);
    const std::string error =
        "[axes manager] init_ex  --> NOT_OPERATIONAL :: [axes manager] init_ex --> ERROR :: "
        "axes number could not be zero";
    ASSERT_TRUE(cell.axmand().wait_for_log(error, std::chrono::seconds(20))) << cell.axmand().log();
    // The serving run refused it: it ends, not to stay up without axes.
    EXPECT_EQ(cell.axmand().wait_exit(), 1);
    const std::string log = cell.axmand().log();
    EXPECT_EQ(log.find("cyclic_thread"), std::string::npos) << log;
    EXPECT_NE(log.find("[axes manager] the framework run refused this manager :: exit"), std::string::npos) << log;
    cell.drop_axmand();
    cell.stop_all();
}

INSTANTIATE_TEST_SUITE_P(Counts, Axmand_Axes_Count, ::testing::Values(Bad_Count{"0"}, Bad_Count{"-1"}),
                         [](const ::testing::TestParamInfo<Bad_Count>& param_info) {
                             // gtest allows no minus sign in a test name, hence the words. Another
                             // count without a minus would also be called "zero" and clash with
                             // the first.
                             return std::string(param_info.param.count[0] == '-' ? "minus_one" : "zero");
                         });

TEST(Axmand_Startup, MissingVariableIsNamed)
{
    Axes_Cell::Options options = schneider();
    const std::string line =
        "    <input name_physic=\"Drive1001.status_word\" name_virtual=\"axmngr_0_ax_0_status_word\" "
        "slave_address=\"1001\" byte_offset=\"0\" bit_offset=\"0\" byte_dimension=\"2\" "
        "type=\"uint16\" group_id=\"-1\" is_ro=\"0\" is_negated=\"0\"/>\n";
    options.descriptor = replaced(options.descriptor, line, "");
    // The manager is refused in its init_ex, before a drive could matter, so none is listed.
    options.drives.clear();
    options.wait_axmand_threads = false;
    options.attach_client = false;
    Axes_Cell cell(options);
    EXPECT_TRUE(
        cell.axmand().wait_for_log("[axes manager] init_ex  --> NOT_OPERATIONAL :: ### Error!!! mandatory "
                                   "input not found: axmngr_0_ax_0_status_word ###",
                                   std::chrono::seconds(20)))
        << cell.axmand().log();
    EXPECT_EQ(cell.axmand().wait_exit(), 1);
    cell.drop_axmand();
    cell.stop_all();
}

TEST(Axmand_Startup, SecondManagerOfTheSameNumberEndsInItsInitAndTheFirstServesOn)
{
    Axes_Cell cell(schneider());
    std::unique_ptr<Child_Process> second = cell.start_axmand({"-n", "0"}, 2);
    EXPECT_TRUE(second->wait_for_log("[axes manager] init_ex  --> NOT_OPERATIONAL :: ", std::chrono::seconds(20)))
        << second->log();
    EXPECT_EQ(second->log().find("cyclic_thread"), std::string::npos);
    EXPECT_EQ(second->wait_exit(), 1) << second->log();
    // Powering up through the first manager shows that the failed attempt of the second did not
    // disturb it.
    power_up(cell);
    cell.stop_all();
}

}  // namespace

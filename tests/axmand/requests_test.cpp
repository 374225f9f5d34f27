// Commands that axmand refuses, a command sent while one is pending, and the
// information and configuration excursions.

#include <gtest/gtest.h>

#include <stdexcept>

#include "axes_cell.h"

namespace {

// Extra switches are appended to the drive entry after a colon, and without any the entry stays
// "1001:schneider", with no trailing colon.
Axes_Cell::Options schneider(const std::string& switches = "")
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("schneider");
    options.drives = {"1001:schneider" + (switches.empty() ? "" : ":" + switches)};
    return options;
}

// A code outside the command table is refused from every resting state with
// the error flag up, which ends the wait of a caller that follows the
// protocol; the flag stays until the next command, which is served.
TEST(Axmand_Requests, UnknownCodesAreRefusedWithTheErrorFlagUntilTheNextCommand)
{
    Axes_Cell cell(schneider());
    Axes_Client& client = cell.client();
    // One cell serves both passes, so the pass without power must come first.
    for (const bool operational : {false, true}) {
        if (operational)
            power_up(cell);
        for (const int8_t code : {int8_t{9}, int8_t{0}, int8_t{-128}}) {
            SCOPED_TRACE(std::string(operational ? "operational" : "not operational") + ", code " +
                         std::to_string(code));
            // The log keeps growing and each code is refused once per pass, so the check is for
            // one more line than before, not for a fixed count.
            const int before = count_of(cell.axmand().log(), "unknown command code :: " + std::to_string(code));
            EXPECT_EQ(client.command(code), -1);
            EXPECT_EQ(count_of(cell.axmand().log(), "unknown command code :: " + std::to_string(code)), before + 1);
            // The answer -1 and the error flag reach the client separately: the flag shows up in a
            // refreshed snapshot, so it is polled for.
            EXPECT_TRUE(client.refresh_until([&] { return client.snapshot().in_error; }, std::chrono::seconds(1)));
            // Still up for a caller that looks late.
            for (int cycle = 0; cycle < 50; ++cycle)
                client.refresh();
            EXPECT_TRUE(client.snapshot().in_error);
            EXPECT_EQ(client.snapshot().manager_state, operational ? OPERATIONAL : NOT_OPERATIONAL);
        }
        // A valid command is the counterpart of the refusals: once it is served, the flag must
        // fall.
        if (operational) {
            EXPECT_EQ(client.command(CMD_GET_INFO), 1);
            EXPECT_TRUE(client.refresh_until([&] { return !client.snapshot().in_error; }, std::chrono::seconds(1)));
        }
    }
    cell.stop_all();
}

TEST(Axmand_Requests, RefusedCommandsAreAnsweredMinusOneAndTheNextIsServed)
{
    Axes_Cell cell(schneider());
    Axes_Client& client = cell.client();

    // The axis has not been powered up yet, so a procedure is refused and the manager stays where
    // it was.
    EXPECT_EQ(client.command(CMD_START_PROCEDURE), -1);
    EXPECT_TRUE(client.refresh_until([&] { return client.snapshot().in_error; }, std::chrono::seconds(2)));
    EXPECT_EQ(client.snapshot().manager_state, NOT_OPERATIONAL);

    power_up(cell);

    // A mode code that the axis lacks: a reset keeps the axis as it is ...
    client.set_op_mode(0, 2);
    // The second reset starts from the state the first one left, with mode code 2 still requested.
    // Both must be served, and the axis must end idle.
    EXPECT_EQ(client.command(CMD_RESET), 1);
    EXPECT_EQ(client.command(CMD_RESET), 1);
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
    // ... a procedure puts it in fault.
    EXPECT_EQ(client.command(CMD_START_PROCEDURE), -1);
    // The refusal alone does not show its cause. The log line names the missing mode, and the
    // fault with control word 0 shows that the axis was let go.
    EXPECT_TRUE(
        cell.axmand().wait_for_log("[axis descriptor] axis :: 0 op mode not available :: 2", std::chrono::seconds(2)));
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_FAULT));
    EXPECT_EQ(client.control_word(0), 0);
    // This power-up starts from the fault, so it also covers the way back after such a refusal.
    power_up(cell);
    cell.stop_all();
}

TEST(Axmand_Requests, SecondCommandFindsNoServerWhileTheFirstIsPending)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    Axes_Client& client = cell.client();
    cell.drive("sdo 1001 300 0 0");
    client.set_profile_position(0, 3000, 100000, 400000, false);
    // Earlier commands may have logged the same line, so it is counted before the send. Waiting
    // for one more makes sure that this very command is pending when the second is sent.
    const int waiting = count_of(cell.axmand().log(), "wait_cmd_response_ex ... wait to read answer");
    client.send(CMD_START_PROCEDURE);
    ASSERT_TRUE(cell.axmand().wait_for_log("wait_cmd_response_ex ... wait to read answer", std::chrono::seconds(2),
                                           waiting + 1));
    try {
        // The send must throw, so the next line is reached only when the second command was taken.
        // The message is checked too, as another runtime error would prove nothing about a busy
        // server.
        client.send(CMD_GET_INFO, 50);
        ADD_FAILURE() << "the second command was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No server is waiting"), std::string::npos) << e.what();
    }
    // The failed send must not disturb the first command: its answer still arrives and its move
    // still completes.
    EXPECT_EQ(client.answer(10000), 1);
    EXPECT_TRUE(client.refresh_until([&] { return client.snapshot().completed; }, std::chrono::seconds(10)));
    cell.stop_all();
}

TEST(Axmand_Requests, ConfigurationOfAnUnhandledTypeCompletesWithItsErrLine)
{
    // The variable is needed twice in the descriptor: as an output to the drive and as data of the
    // semaphore section just before axmngr_0_receiver. The cell takes the descriptor when it is
    // built, so both edits come first.
    Axes_Cell::Options options = schneider();
    options.descriptor =
        replaced(options.descriptor, "  </async_outputs>",
                 "    <async_output name_physic=\"Drive1001.raw\" name_virtual=\"axmngr_0_ax_0_cfg_data_raw\" "
                 "slave_address=\"1001\" index_hex=\"605A\" subindex=\"0\" data_dimension=\"2\" "
                 "type=\"uint8_array[0..n]\"/>\n  </async_outputs>");
    options.descriptor = replaced(options.descriptor, "    </sem>\n    <sem sem_name=\"axmngr_0_receiver\"",
                                  "      <sem_data data_name=\"ax_0_cfg_data_raw\" type=\"uint8_array[0..n]\" "
                                  "byte_dimension=\"2\"/>\n    </sem>\n    <sem sem_name=\"axmngr_0_receiver\"");
    Axes_Cell cell(options);
    power_up(cell);
    // The command is still answered 1, so the log line is the only sign of the type that was not
    // handled. The log is read once without waiting, so the line must be there by the time the
    // answer is back.
    EXPECT_EQ(cell.client().command(CMD_CFG_DATA, 2000, 5000), 1);
    EXPECT_NE(cell.axmand().log().find(
                  "[async output manager] Error type on param :: axmngr_0_ax_0_cfg_data_raw m_value "),
              std::string::npos);
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
    cell.stop_all();
}

// Brings the axis to the state of the case: -4 (not reset), 8 (idle) or 27 (after a move).
void reach(Axes_Cell& cell, int8_t state)
{
    // A new cell already has its axis in this state, and powering up would leave it.
    if (state == STATE_FAULT)
        return;
    power_up(cell);
    if (state == STATE_WORKING) {
        cell.client().set_profile_position(0, 1000, 100000, 400000, false);
        // A failed ASSERT leaves only this helper. The calling test goes on, though it is already
        // marked as failed.
        ASSERT_EQ(cell.client().command(CMD_START_PROCEDURE), 1);
        ASSERT_TRUE(
            cell.client().refresh_until([&] { return cell.client().snapshot().completed; }, std::chrono::seconds(10)));
    }
    ASSERT_TRUE(cell.wait_axis_state(0, state));
}

// The parameter is an int, so the state is cast back to int8_t in the test.
class Axmand_Excursion : public ::testing::TestWithParam<int> {};

TEST_P(Axmand_Excursion, InformationAndConfigurationReturnToTheStateLeft)
{
    Axes_Cell cell(schneider());
    const int8_t state = static_cast<int8_t>(GetParam());
    reach(cell, state);
    Axes_Client& client = cell.client();
    // Taken before the first command, because the manager must be back in this state after both
    // excursions.
    const int8_t manager = client.snapshot().manager_state;

    EXPECT_EQ(client.command(CMD_GET_INFO), 1);
    EXPECT_EQ(client.answer_data<unsigned int>("ax_0_info_maximum_velocity"), 10000000u);
    EXPECT_EQ(client.answer_data<unsigned int>("ax_0_info_maximum_acceleration"), 10000000u);
    EXPECT_EQ(client.answer_data<short>("ax_0_info_preferred_homing_method"), 37);
    EXPECT_EQ(client.answer_data<int>("ax_0_info_err_canopen_std"), 0);
    // Checked between the two commands as well, so a state lost by the information command is not
    // blamed on the configuration.
    EXPECT_TRUE(cell.wait_axis_state(0, state));

    client.set_cmd_data<short>("ax_0_cfg_data_quick_stop_option", 5);
    EXPECT_EQ(client.command(CMD_CFG_DATA), 1);
    // The simulated drive is asked to print the object, which shows that the value arrived there
    // and was not merely accepted. The short 5 appears low byte first, as 05 00. Counting first
    // keeps an older print from passing for the new one.
    const int before = count_of(cell.drivesim().log(), "object 0x605a:0 05 00");
    cell.drive("object 1001 0x605a 0");
    EXPECT_TRUE(cell.drivesim().wait_for_log("object 0x605a:0 05 00", std::chrono::seconds(2), before + 1));
    EXPECT_TRUE(cell.wait_axis_state(0, state));
    EXPECT_TRUE(cell.wait_manager_state(manager));
    cell.stop_all();
}

INSTANTIATE_TEST_SUITE_P(States, Axmand_Excursion,
                         ::testing::Values(STATE_OPERATION_MODE_IDLE, STATE_WORKING, STATE_FAULT),
                         [](const ::testing::TestParamInfo<int>& param_info) {
                             // Googletest allows only letters, digits and underscores in these
                             // names, so a negative state cannot be spelled out: -4 becomes
                             // "fault", while 8 becomes "state_8".
                             return param_info.param < 0 ? std::string("fault")
                                                         : "state_" + std::to_string(param_info.param);
                         });

}  // namespace

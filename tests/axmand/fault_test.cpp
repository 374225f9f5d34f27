// Drive faults: every axis is disabled, the manager reports the first faulty
// axis, and a reset powers up once the cause is gone.

#include <signal.h>

#include <gtest/gtest.h>

#include "axes_cell.h"

namespace {

struct Faulty {
    int slave;
    int axis;
};

void PrintTo(const Faulty& f, std::ostream* os)
{
    *os << "slave " << f.slave;
}

class Axmand_Fault : public ::testing::TestWithParam<Faulty> {};

TEST_P(Axmand_Fault, DisablesEveryAxisAndNamesTheFaultyOne)
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("two_axes");
    options.drives = {"1001:schneider", "1002:yaskawa"};
    Axes_Cell cell(options);
    power_up(cell);
    Axes_Client& client = cell.client();
    ASSERT_TRUE(cell.wait_axis_state(1, STATE_OPERATION_MODE_IDLE));

    cell.drive("fault " + std::to_string(GetParam().slave) + " 0x2310");
    ASSERT_TRUE(cell.axmand().wait_for_log("[axes manager][cyclic thread] fault found - axis :: " +
                                               std::to_string(GetParam().axis),
                                           std::chrono::seconds(5)))
        << cell.axmand().log();
    ASSERT_TRUE(client.refresh_until(
        [&] {
            const Axes_Client::Snapshot s = client.snapshot();
            return s.manager_state == NOT_OPERATIONAL && s.in_error && client.axis_state(0) == STATE_FAULT &&
                   client.axis_state(1) == STATE_FAULT;
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(client.snapshot().first_axis_in_error, GetParam().axis);
    EXPECT_EQ(client.control_word(0), 0);
    EXPECT_EQ(client.control_word(1), 0);

    // While the cause lasts the drive cannot be reset: the axis times out again.
    EXPECT_EQ(client.command(CMD_RESET, 2000, 5000), -1);
    cell.drive("clear " + std::to_string(GetParam().slave));
    ASSERT_EQ(client.command(CMD_RESET), 1);
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
    EXPECT_TRUE(cell.wait_axis_state(1, STATE_OPERATION_MODE_IDLE));
    client.refresh();
    EXPECT_FALSE(client.snapshot().in_error);
    cell.stop_all();
}

INSTANTIATE_TEST_SUITE_P(Axes, Axmand_Fault, ::testing::Values(Faulty{1001, 0}, Faulty{1002, 1}),
                         [](const ::testing::TestParamInfo<Faulty>& param_info) {
                             return "axis_" + std::to_string(param_info.param.axis);
                         });

// The drive loses its master while enabled and faults by its 0x6007. What
// the manager writes after it saw the master offline never reaches the
// drive, even when the simulator's first exchange after the loss already
// carries it: here the simulator is held while the manager takes its axis to
// fault (control word 0), and let go only then.
TEST(Axmand_Fault, DriveThatLosesItsMasterWhileEnabledFaultsWhateverTheManagerWritesAfter)
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("schneider");
    options.drives = {"1001:schneider"};
    Axes_Cell cell(options);
    power_up(cell);
    Axes_Client& client = cell.client();
    ASSERT_EQ(cell.drive_state(1001).rfind("operation enabled ", 0), 0u) << cell.drive_state(1001);

    stop_between_exchanges(cell.drivesim());
    if (HasFatalFailure())
        return;
    const bool written =
        kill(cell.rtframe().pid(), SIGUSR1) == 0 &&
        client.refresh_until([&] { return client.axis_state(0) == STATE_FAULT && client.control_word(0) == 0; },
                             std::chrono::seconds(5));
    ASSERT_EQ(kill(cell.drivesim().pid(), SIGCONT), 0);
    ASSERT_TRUE(written) << cell.axmand().log();

    std::string state;
    EXPECT_TRUE(client.refresh_until(
        [&] {
            state = cell.drive_state(1001);
            return state.rfind("fault sw ", 0) == 0;
        },
        std::chrono::seconds(2)))
        << state << "\n"
        << cell.drivesim().log();
    ASSERT_EQ(kill(cell.rtframe().pid(), SIGUSR2), 0);
    cell.stop_all();
}

}  // namespace

// Lost ticks, a paused framework and a manager that stops refreshing.

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "axes_cell.h"

namespace {

// The cases freeze one process with SIGSTOP, let time pass and check what the others do about it.
// A short freeze of the manager or of the framework must only lose ticks, after which a move still
// reaches its target. A manager frozen past its watchdog must lose its slot, leave the drive
// without voltage and exit once it runs again, so that a successor can take its number.
Axes_Cell::Options schneider()
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("schneider");
    options.drives = {"1001:schneider"};
    return options;
}

void pause_process(pid_t pid, std::chrono::milliseconds pause)
{
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
}

void start_move(Axes_Cell& cell, int32_t target)
{
    cell.client().set_profile_position(0, target, 50000, 400000, false);
    ASSERT_EQ(cell.client().command(CMD_START_PROCEDURE), 1);
}

// The flag alone is not enough: the manager must also be back in OPERATIONAL in the same snapshot.
bool completed(Axes_Cell& cell)
{
    Axes_Client& client = cell.client();
    return client.refresh_until(
        [&] { return client.snapshot().completed && client.snapshot().manager_state == OPERATIONAL; },
        std::chrono::seconds(20));
}

TEST(Axmand_Ticks, PausedManagerLogsLostTicksAndItsMoveCompletes)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    start_move(cell, 20000);
    // 30 ms is about 30 cycles of 1000 us: enough to lose ticks, yet well below the 100 cycles of
    // the watchdog.
    pause_process(cell.axmand().pid(), std::chrono::milliseconds(30));
    EXPECT_TRUE(cell.axmand().wait_for_log("[axes manager] framework tick lost :: ", std::chrono::seconds(2)));
    ASSERT_TRUE(completed(cell));
    EXPECT_EQ(cell.client().position(0), 20000);
    cell.stop_all();
}

TEST(Axmand_Ticks, PausedFrameworkTimesTheRefreshOutThenAllResumes)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    // The armed watchdog shortens the manager's refresh time-out to 200 ms.
    pause_process(cell.rtframe().pid(), std::chrono::milliseconds(500));
    EXPECT_TRUE(cell.axmand().wait_for_log("[axes manager] framework tick lost :: -2", std::chrono::seconds(2)))
        << cell.axmand().log();
    start_move(cell, 3000);
    ASSERT_TRUE(completed(cell));
    EXPECT_EQ(cell.client().position(0), 3000);
    cell.stop_all();
}

TEST(Axmand_Ticks, ManagerPausedPastItsWatchdogLeavesNoDriveEnabled)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    cell.client().set_profile_velocity(0, 20000, 200000);
    ASSERT_EQ(cell.client().command(CMD_START_PROCEDURE), 1);
    stop_between_exchanges(cell.axmand());
    // A fatal failure in the helper ends only the helper, so the case has to leave by itself.
    if (HasFatalFailure())
        return;
    // The framework frees the silent manager's slot and its control word falls back to 0.
    EXPECT_TRUE(cell.rtframe().wait_for_log("watchdog (100 cycles) realtime expired!", std::chrono::seconds(3)));
    EXPECT_TRUE(cell.drivesim().wait_for_log("[drivesim] slave 1001 cw 0x0000", std::chrono::seconds(3), 2));
    EXPECT_TRUE(
        cell.drivesim().wait_for_log("[drivesim] slave 1001 state switch on disabled", std::chrono::seconds(3), 2));
    const std::string state = cell.drive_state(1001);
    EXPECT_NE(state.find(" vel 0 "), std::string::npos) << state;
    // A stopped process cannot notice that it was released. It has to run again before it can log
    // this and exit with 1.
    ASSERT_TRUE(kill(cell.axmand().pid(), SIGCONT) == 0);
    EXPECT_EQ(cell.axmand().wait_exit(std::chrono::seconds(5)), 1);
    EXPECT_NE(cell.axmand().log().find("framework released this application (watchdog expired) :: exit"),
              std::string::npos);

    // The number 0 is free again only because the framework released the old manager's slot.
    std::unique_ptr<Child_Process> successor = cell.start_axmand({"-n", "0"}, 2);
    ASSERT_TRUE(successor->wait_for_log("[axes manager] init cyclic thread --> done", std::chrono::seconds(20)))
        << successor->log();
    EXPECT_TRUE(cell.wait_manager_state(NOT_OPERATIONAL));
    // The successor does not enable the drive by itself: the axis rests in STATE_FAULT until the
    // client's reset.
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_FAULT));
    ASSERT_EQ(cell.client().command(CMD_RESET), 1);
    EXPECT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
    // The case holds the successor, so it stops it itself before the cell shuts down the rest.
    EXPECT_EQ(successor->stop(), 0);
    cell.drop_axmand();
    cell.stop_all();
}

}  // namespace

// Power-up, homing, profile position and profile velocity through axmand.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "axes_cell.h"

namespace {

Axes_Cell::Options schneider(const std::string& switches = "")
{
    Axes_Cell::Options options;
    options.descriptor = example_descriptor("schneider");
    options.drives = {"1001:schneider" + (switches.empty() ? "" : ":" + switches)};
    return options;
}

// Lines the real-time log ring dropped when it was full, as its WAR lines
// count them: any of them may have been one the case counts.
int dropped_lines(const std::string& log)
{
    static const std::regex dropped("([0-9]+) real-time log lines dropped");
    int count = 0;
    for (std::sregex_iterator at(log.begin(), log.end(), dropped), end; at != end; ++at)
        count += std::stoi((*at)[1]);
    return count;
}

// Axis states of one procedure, with the retries of a mode change folded.
// A retry can begin with the setting logged just before the command's mark
// (a slow drive): its change and second setting fold the same way.
std::vector<std::string> folded(std::vector<std::string> states)
{
    if (states.size() >= 2 && states[0] == "CHANGING_OP_MODE" && states[1] == "SETTING_OP_MODE")
        states.erase(states.begin());
    for (size_t i = 0; i + 3 < states.size();) {
        if (states[i] == "SETTING_OP_MODE" && states[i + 1] == "CHANGING_OP_MODE" && states[i + 2] == "SETTING_OP_MODE")
            states.erase(states.begin() + static_cast<long>(i), states.begin() + static_cast<long>(i) + 2);
        else
            ++i;
    }
    return states;
}

// The states of a one-axis cell's axis from mark on. The request enters
// SETTING_OP_MODE outside the step, and a step whose handler leaves it at
// once writes no "main machine state" line for it; the handler's own line,
// written each step it runs, stands for it then.
std::vector<std::string> one_axis_states(Axes_Cell& cell, const std::string& mark)
{
    std::string log = cell.axmand().log();
    const size_t at = log.find(mark);
    log = at == std::string::npos ? "" : log.substr(at);
    const std::regex line(
        "\\[axis descriptor\\] ax :: 0 main machine state :: ([A-Z_]+)\n|"
        "\\[axis descriptor\\] state setting_op_mode\n");
    std::vector<std::string> states;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const std::string state = (*it)[1].matched ? (*it)[1].str() : "SETTING_OP_MODE";
        if (states.empty() || states.back() != state)
            states.push_back(state);
    }
    return states;
}

// What a client saw of one command, and where the manager's log stood
// when the command went out.
struct Command_Run {
    std::vector<int> seen;
    size_t log_from = 0;
};

// A path of the manager through one command: the states a client sees, the
// first and last of them at rest, and a line of the manager's log for each
// step.
struct Manager_Path {
    int rest_before;
    std::vector<int> between;
    int rest_after;
    std::vector<std::string> steps;
};

// OPERATIONAL, WAIT_CHANGE_MODE, WAIT_START_PROCEDURE, RUNNING, OPERATIONAL.
const Manager_Path PROCEDURE_PATH = {
    OPERATIONAL,
    {WAIT_CHANGE_MODE, WAIT_START_PROCEDURE, RUNNING},
    OPERATIONAL,
    {
        "[state idle] new command arrived::5",                          // to WAIT_CHANGE_MODE
        "[state wait change mode] --> ... go to wait start procedure",  // to WAIT_START_PROCEDURE
        "[state init]  start procedure completed, go to running state",
        "[State_Running]  procedure completed, go to OPERATIONAL state",
    },
};

// NOT_OPERATIONAL, RESET, OPERATIONAL.
const Manager_Path RESET_PATH = {
    NOT_OPERATIONAL,
    {RESET},
    OPERATIONAL,
    {
        "[state not operational]  reset command arrived --> go to reset state",
        "[State_Reset]  reset completed, go to idle state",
    },
};

// The client sees the path's states in order. A state the manager holds for
// a few cycles (a reset of a drive that follows at once, a mode change to the
// mode the drive is in, a homing attained as it starts) is not seen by a
// client that misses those cycles on a busy machine; the manager's log shows
// that it went through each.
void expect_manager_path(Axes_Cell& cell, const Command_Run& run, const Manager_Path& path)
{
    const std::vector<int>& seen = run.seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), path.rest_before);
    EXPECT_EQ(seen.back(), path.rest_after);
    auto next = path.between.begin();
    for (size_t i = 1; i + 1 < seen.size(); ++i) {
        next = std::find(next, path.between.end(), seen[i]);
        EXPECT_NE(next, path.between.end()) << "out of order: " << ::testing::PrintToString(seen);
        if (next == path.between.end())
            break;
    }
    const std::string& last = path.steps.back();
    ASSERT_TRUE(cell.axmand().wait_for_log(last, std::chrono::seconds(5),
                                           count_of(cell.axmand().log().substr(0, run.log_from), last) + 1));
    const std::string log = cell.axmand().log().substr(run.log_from);
    if (dropped_lines(log) > 0)
        return;  // the ring dropped lines: any of them may be a step
    size_t at = 0;
    for (const std::string& step : path.steps) {
        at = log.find(step, at);
        ASSERT_NE(at, std::string::npos) << "the manager's log lacks " << step;
    }
}

void expect_procedure_states(Axes_Cell& cell, const Command_Run& run)
{
    expect_manager_path(cell, run, PROCEDURE_PATH);
}

// The manager states recorded after a command, from the state the command
// met: on a busy machine the client's first refresh after the send may come
// when the manager has already left it.
std::vector<int> from_state(int met, std::vector<int> seen)
{
    if (seen.empty() || seen.front() != met)
        seen.insert(seen.begin(), met);
    return seen;
}

// Whether the drive took a profile-position set-point started with the word
// start: start after a word without the new set-point bit (the edge the drive
// takes), then start with that bit cleared. The word before is the idle
// 0x000f that the mode change writes for a cycle, or the last move's word
// when a manager catching up on a lost tick overwrote that cycle before the
// bus took it.
bool took_setpoint(const std::string& history, uint16_t start)
{
    constexpr uint16_t new_setpoint = 0x0010;
    std::vector<uint16_t> words;
    std::istringstream in(history);
    for (std::string word; in >> word;)
        words.push_back(static_cast<uint16_t>(std::stoul(word, nullptr, 16)));
    for (size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == start && (words[i - 1] & new_setpoint) == 0 &&
            words[i + 1] == static_cast<uint16_t>(start & ~new_setpoint))
            return true;
    }
    return false;
}

// Sends start_procedure and records the manager states until the procedure
// completed and the manager rests; the answer must be 1.
Command_Run run_procedure(Axes_Cell& cell)
{
    Axes_Client& client = cell.client();
    client.refresh();
    const int met = client.snapshot().manager_state;
    Command_Run run;
    run.log_from = cell.axmand().log().size();
    client.send(CMD_START_PROCEDURE);
    int answer = 0;
    // The published state lags the command by a cycle or two: the answer comes first.
    std::vector<int> seen = cell.record_manager_states(
        [&] {
            if (answer == 0)
                answer = client.answer(0.1);
            const Axes_Client::Snapshot s = client.snapshot();
            return answer != 0 && s.completed && s.manager_state == OPERATIONAL;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(answer, 1);
    run.seen = from_state(met, seen);
    return run;
}

// A long profile move started (its ramp both ways), until the drive has
// passed the position.
void start_long_move(Axes_Client& client, uint32_t ramp, int32_t past)
{
    client.set_profile_position(0, 1000000, 100000, ramp, false, true);
    ASSERT_EQ(client.command(CMD_START_PROCEDURE), 1);
    ASSERT_TRUE(client.refresh_until([&] { return client.position(0) > past; }, std::chrono::seconds(5)));
}

TEST(Axmand_Motion, ResetPowersTheDriveUp)
{
    Axes_Cell cell(schneider());
    Axes_Client& client = cell.client();
    client.refresh();
    EXPECT_EQ(client.axis_state(0), STATE_FAULT);
    const int met = client.snapshot().manager_state;
    Command_Run run;
    run.log_from = cell.axmand().log().size();
    client.send(CMD_RESET);
    run.seen =
        from_state(met, cell.record_manager_states([&] { return client.snapshot().manager_state == OPERATIONAL; },
                                                   std::chrono::seconds(10)));
    expect_manager_path(cell, run, RESET_PATH);
    EXPECT_EQ(client.answer(1000), 1);
    EXPECT_EQ(cell.axis_states(0),
              (std::vector<std::string>{"RESET_FAULT", "STATE_SWITCH_ON_DISABLED", "STATE_READY_TO_SWITCH_ON",
                                        "STATE_SWITCH_ON", "STATE_WAIT_OPERATION_ENABLED",
                                        "STATE_OPERATION_MODE_IDLE"}));
    // The drive was not in fault: the fault reset is written for one cycle
    // (the status word already shows switch on disabled), and a busy machine
    // can overwrite that cycle's outputs before the bus takes them. Each
    // later word is held until the drive shows its state.
    const std::string history = cell.drive_history(1001);
    EXPECT_TRUE(history == "0x0000 0x0080 0x0006 0x0007 0x000f" || history == "0x0000 0x0006 0x0007 0x000f") << history;
    EXPECT_EQ(cell.drive_state(1001).rfind("operation enabled sw 0x0237", 0), 0u);
    cell.stop_all();
}

TEST(Axmand_Motion, HomingSetsTheHomePosition)
{
    Axes_Cell cell(schneider("position=12345"));
    power_up(cell);
    cell.client().set_homing(0, 37, 20000, 5000, 500000);
    // Homing on the current position is attained within a few cycles, and the
    // manager is RUNNING from then to its end, a cycle or two, which a client
    // that misses a cycle does not see: the manager's log shows it ran.
    expect_procedure_states(cell, run_procedure(cell));
    EXPECT_NE(cell.axmand().log().find("ax :: 0 main machine state :: STATE_IS_RUNNING"), std::string::npos);
    Axes_Client& client = cell.client();
    EXPECT_EQ(client.status_word(0) & 0x3400, 0x1400);
    EXPECT_EQ(client.position(0), 0);
    const std::string history = cell.drive_history(1001);
    EXPECT_NE(history.find("0x000f 0x001f"), std::string::npos) << history;
    cell.stop_all();
}

TEST(Axmand_Motion, InstantHomingCountsAsStartedAfterOneHundredMilliseconds)
{
    Axes_Cell cell(schneider("instant_homing"));
    power_up(cell);
    // The manager confirms a mode change by reading the drive's mode, and the
    // process image may still show the drive's word from before the mode:
    // a first homing leaves the drive in homing mode with both bits set, so
    // that the homing counted shows them from its start.
    cell.client().set_homing(0, 37, 20000, 5000, 500000);
    expect_procedure_states(cell, run_procedure(cell));
    ASSERT_EQ(cell.client().status_word(0) & 0x3400, 0x1400);
    cell.client().set_homing(0, 37, 20000, 5000, 500000);
    const Command_Run run = run_procedure(cell);
    expect_procedure_states(cell, run);
    const std::string log = cell.axmand().log().substr(run.log_from);
    // One line per cycle of the 100 ms; a loaded machine can fill the ring.
    EXPECT_GE(count_of(log, "[OpMode_Homing] is_procedure_started? not yet") + dropped_lines(log), 99);
    EXPECT_NE(log.find("[OpMode_Homing] procedure_started :: status_word.homing_attained = 1"), std::string::npos);
    cell.stop_all();
}

TEST(Axmand_Motion, ProfilePositionAbsoluteThenRelative)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    Axes_Client& client = cell.client();

    client.set_profile_position(0, 20000, 100000, 400000, false, true);
    const std::string mark = "pick_up_next_command()  m_cmd_request_from_cmd_thread = start_procedure";
    expect_procedure_states(cell, run_procedure(cell));
    // Completion is published once the drive stands inside its window.
    EXPECT_LE(std::abs(client.position(0) - 20000), 10);
    EXPECT_EQ(folded(one_axis_states(cell, mark)),
              (std::vector<std::string>{"SETTING_OP_MODE", "CHANGING_OP_MODE", "START_REFRESH_ASYNC_BASED_OP_MODE",
                                        "REFRESHING_ASYNC_BASED_OP_MODE", "STATE_WORKING", "STATE_PRE_RUNNING",
                                        "STATE_IS_RUNNING", "STATE_WORKING"}));
    std::string history = cell.drive_history(1001);
    EXPECT_TRUE(took_setpoint(history, 0x003f)) << history;

    client.set_profile_position(0, -5000, 100000, 400000, true, false);
    expect_procedure_states(cell, run_procedure(cell));
    EXPECT_LE(std::abs(client.position(0) - 15000), 10);
    history = cell.drive_history(1001);
    EXPECT_TRUE(took_setpoint(history, 0x005f)) << history;
    cell.stop_all();
}

TEST(Axmand_Motion, ProfileVelocityKeepsTheControlWord)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    cell.client().set_profile_velocity(0, 30000, 300000);
    const std::string before = cell.drive_history(1001);
    expect_procedure_states(cell, run_procedure(cell));
    const std::string state = cell.drive_state(1001);
    EXPECT_NE(state.find("vel 30000"), std::string::npos) << state;
    EXPECT_NE(state.find("mode 3"), std::string::npos) << state;
    EXPECT_EQ(cell.drive_history(1001), before) << "the control word stayed 0x000f";
    cell.stop_all();
}

// The drive follows a target velocity from the cycle it holds it: the ramp
// the command asks for must be in the drive first, not the one it held. A
// drive that enters profile velocity holds the target an earlier velocity
// command left, and its ramp: it must not run to it.
struct Velocity_Lead {
    const char* name;
    void (*lead)(Axes_Cell&);
};

void PrintTo(const Velocity_Lead& lead, std::ostream* out)
{
    *out << lead.name;
}

class Axmand_Velocity_Ramp : public ::testing::TestWithParam<Velocity_Lead> {};

// A velocity command of 30000 on a ramp of a tenth of a second, at speed.
void fast_velocity_at_speed(Axes_Cell& cell)
{
    Axes_Client& client = cell.client();
    client.set_profile_velocity(0, 30000, 300000);
    expect_procedure_states(cell, run_procedure(cell));
    ASSERT_TRUE(client.refresh_until([&] { return cell.drive_velocity(1001) == 30000; }, std::chrono::seconds(5)));
}

const Velocity_Lead velocity_leads[] = {
    {"FromPowerUp", [](Axes_Cell&) {}},
    {"AfterAFasterVelocityQuickStoppedAndReset",
     [](Axes_Cell& cell) {
         fast_velocity_at_speed(cell);
         if (::testing::Test::HasFatalFailure())
             return;
         ASSERT_EQ(cell.client().command(CMD_QUICK_STOP), 1);
         ASSERT_TRUE(cell.wait_axis_state(0, STATE_QUICK_STOP_ACTIVE));
         ASSERT_TRUE(
             cell.client().refresh_until([&] { return cell.drive_velocity(1001) == 0; }, std::chrono::seconds(5)));
         ASSERT_EQ(cell.client().command(CMD_RESET), 1);
         ASSERT_TRUE(cell.wait_axis_state(0, STATE_OPERATION_MODE_IDLE));
     }},
    {"AfterAPositionMoveThatFollowedAFasterVelocity",
     [](Axes_Cell& cell) {
         fast_velocity_at_speed(cell);
         if (::testing::Test::HasFatalFailure())
             return;
         cell.client().set_profile_position(0, 1000, 100000, 400000, true, true);
         expect_procedure_states(cell, run_procedure(cell));
         ASSERT_TRUE(
             cell.client().refresh_until([&] { return cell.drive_velocity(1001) == 0; }, std::chrono::seconds(5)));
     }},
};

TEST_P(Axmand_Velocity_Ramp, RampsOnTheCommandedAcceleration)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    GetParam().lead(cell);
    if (HasFatalFailure())
        return;
    Axes_Client& client = cell.client();
    constexpr double acceleration = 1000;  // 30 s to the target
    client.set_profile_velocity(0, 30000, static_cast<uint32_t>(acceleration));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(client.command(CMD_START_PROCEDURE), 1);
    int32_t velocity = 0;
    ASSERT_TRUE(
        client.refresh_until([&] { return (velocity = cell.drive_velocity(1001)) > 0; }, std::chrono::seconds(10)));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - sent;
    // A drive cycle of slack: the drive's clock may run a cycle ahead of this one.
    EXPECT_LE(velocity, acceleration * (elapsed.count() + 0.01)) << cell.drive_history(1001);
    client.refresh();
    EXPECT_FALSE(client.snapshot().completed) << "30 s from its velocity";
    cell.stop_all();
}

INSTANTIATE_TEST_SUITE_P(Leads, Axmand_Velocity_Ramp, ::testing::ValuesIn(velocity_leads),
                         [](const ::testing::TestParamInfo<Velocity_Lead>& row) { return row.param.name; });

TEST(Axmand_Motion, NewMoveReplacesTheRunningOne)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    Axes_Client& client = cell.client();
    start_long_move(client, 400000, 5000);
    if (HasFatalFailure())
        return;
    client.set_profile_position(0, 2000, 100000, 400000, false, true);
    ASSERT_EQ(client.command(CMD_START_PROCEDURE), 1);
    int furthest = 0;
    ASSERT_TRUE(client.refresh_until(
        [&] {
            furthest = std::max(furthest, client.position(0));
            const Axes_Client::Snapshot s = client.snapshot();
            return s.completed && s.manager_state == OPERATIONAL;
        },
        std::chrono::seconds(20)));
    EXPECT_LE(std::abs(client.position(0) - 2000), 10);
    EXPECT_LT(furthest, 1000000);
    cell.stop_all();
}

// A drive slow to drop its set-point acknowledge (300 ms after bit 4 falls)
// still shows the last move's acknowledge and target reached when the next
// short move starts. Each move is done once the drive took its own set-point
// and stands on its target, not at its start on the bits of the move before.
TEST(Axmand_Motion, MoveStartedWhileTheDriveStillAcknowledgesTheLastEndsOnItsOwnTarget)
{
    Axes_Cell cell(schneider("ack_delay=300"));
    power_up(cell);
    Axes_Client& client = cell.client();
    for (const int32_t target : {100, 0, 100}) {
        client.set_profile_position(0, target, 100000, 400000, false, true);
        expect_procedure_states(cell, run_procedure(cell));
        EXPECT_LE(std::abs(client.position(0) - target), 10) << "move to " << target;
    }
    cell.stop_all();
}

// A homing on the current position sent during a move: the drive runs out
// the move on its slow ramp for most of a second after the mode change. The
// homing is done only once the drive stands, past the home it took where it
// was when the homing started.
TEST(Axmand_Motion, HomingThatReplacesAMoveIsDoneOnceTheDriveStands)
{
    Axes_Cell cell(schneider());
    power_up(cell);
    Axes_Client& client = cell.client();
    start_long_move(client, 100000, 20000);
    if (HasFatalFailure())
        return;
    client.set_homing(0, 37, 20000, 5000, 500000);
    ASSERT_EQ(client.command(CMD_START_PROCEDURE), 1);
    ASSERT_TRUE(client.refresh_until(
        [&] {
            const Axes_Client::Snapshot s = client.snapshot();
            return s.completed && s.manager_state == OPERATIONAL;
        },
        std::chrono::seconds(20)));
    const std::string state = cell.drive_state(1001);
    EXPECT_NE(state.find(" vel 0 "), std::string::npos) << state;
    EXPECT_EQ(client.status_word(0) & 0x3400, 0x1400);
    EXPECT_GT(client.position(0), 0);
    cell.stop_all();
}

TEST(Axmand_Motion, VirtualAxisSkipsTheModeChangeAndNeverFinishes)
{
    Axes_Cell::Options options;
    options.descriptor =
        replaced(example_descriptor("two_axes"),
                 "name_virtual=\"axmngr_0_ax_1_type\" type=\"int8\" group_id=\"-1\" is_ro=\"1\" is_negated=\"0\" "
                 "default_value=\"4\"",
                 "name_virtual=\"axmngr_0_ax_1_type\" type=\"int8\" group_id=\"-1\" is_ro=\"1\" is_negated=\"0\" "
                 "default_value=\"0\"");
    options.drives = {"1001:schneider"};
    Axes_Cell cell(options);
    EXPECT_NE(cell.axmand().log().find("[axes_descriptor][init_ex()] virtual axis"), std::string::npos);
    power_up(cell);
    Axes_Client& client = cell.client();
    // A virtual axis publishes nothing; its state shows in the log only.
    EXPECT_TRUE(cell.axmand().wait_for_log("[axis descriptor] ax :: 1 main machine state :: STATE_IS_RUNNING",
                                           std::chrono::seconds(2)));
    client.set_profile_position(0, 4000, 100000, 400000, false);
    ASSERT_EQ(client.command(CMD_START_PROCEDURE), 1);
    ASSERT_TRUE(
        client.refresh_until([&] { return client.axis_state(0) == STATE_WORKING && client.position(0) == 4000; },
                             std::chrono::seconds(10)));
    // The real axis is done, the virtual one never is: the manager keeps running.
    EXPECT_FALSE(client.refresh_until([&] { return client.snapshot().completed; }, std::chrono::milliseconds(300)));
    EXPECT_EQ(client.snapshot().manager_state, RUNNING);
    const std::string log = cell.axmand().log();
    EXPECT_NE(log.find("[axis descriptor] axis :: 0 new op mode request :: profile_pos"), std::string::npos);
    EXPECT_EQ(log.find("[axis descriptor] axis :: 1 new op mode"), std::string::npos) << "no mode change";
    EXPECT_EQ(log.find("axis :: 1 op mode not available"), std::string::npos);
    cell.stop_all();
}

}  // namespace

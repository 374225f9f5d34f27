// The program command state machine on scripted inputs: every transition of
// every state, then whole runs through the machine with their actions.
#include <gtest/gtest.h>

#include <string>

#include "fake_hardware.h"
#include "program_command_manager.h"
#include "states/program_states.h"

namespace {
// The inputs of one table row. The defaults describe a stopped program with nothing raised, so a
// row names just what differs from that.
struct Inputs {
    Robot_Program_Status status = ROBOT_STOPPED;
    bool pending = false;
    bool safeguard = false;
    bool completed = false;
    bool acknowledged = false;
    bool error = false;
    bool warning = false;
    bool limit = false;
    bool safety = false;
    bool request = false;
};

// One question to one state: with these inputs, which state does it want next? An expected state
// equal to `state` means that no transition is active.
struct Row {
    const char* what;
    int state;
    Inputs in;
    int expected;
};

Inputs make(Robot_Program_Status status)
{
    Inputs in;
    in.status = status;
    return in;
}

// Takes the inputs by value and returns the changed copy, so calls can be nested inside an
// initialiser: with(make(ROBOT_PLAYING), pending) is a playing program with a command waiting.
template <typename F>
Inputs with(Inputs in, F f)
{
    f(in);
    return in;
}

const auto pending = [](Inputs& i) { i.pending = true; };
const auto acked = [](Inputs& i) { i.acknowledged = true; };
const auto error = [](Inputs& i) { i.error = true; };
const auto warning = [](Inputs& i) { i.warning = true; };
const auto limit = [](Inputs& i) { i.limit = true; };
const auto safety = [](Inputs& i) { i.safety = true; };
const auto safeguard = [](Inputs& i) { i.safeguard = true; };
const auto completed = [](Inputs& i) { i.completed = true; };
const auto request = [](Inputs& i) { i.request = true; };
// Joins two setters into one and can be nested for three: both(acked, both(error, warning)) raises
// all three flags. The setters are captured by value, so the result does not depend on the
// arguments living on.
template <typename A, typename B>
auto both(A a, B b)
{
    return [a, b](Inputs& i) { a(i), b(i); };
}

// Rows that satisfy two transitions at once fix their order. In waiting, warning with error gives
// quickstop, so the warning is asked first, and a command on a paused program gives execute, so
// the command goes before the pause. Rows that expect their own state show inputs that must not
// move it, such as a limit switch without a completion in execute.
const Row rows[] = {
    {"stopped: playing with a command", State::STOPPED, with(make(ROBOT_PLAYING), pending), State::RESTORE},
    {"stopped: playing, no command", State::STOPPED, make(ROBOT_PLAYING), State::STOPPED},
    {"stopped: command, program stopped", State::STOPPED, with(make(ROBOT_STOPPED), pending), State::STOPPED},
    {"stopped: no common transitions", State::STOPPED, with(make(ROBOT_STOPPED), both(acked, both(error, warning))),
     State::STOPPED},
    {"restore: reset done without error", State::RESTORE, with(make(ROBOT_PLAYING), completed), State::EXECUTE},
    {"restore: reset not done", State::RESTORE, with(make(ROBOT_PLAYING), error), State::RESTORE},
    {"restore: error, first attempts retry", State::RESTORE, with(make(ROBOT_PLAYING), both(error, completed)),
     State::RESTORE},
    {"restore: no common transitions", State::RESTORE, with(make(ROBOT_STOPPED), both(acked, warning)), State::RESTORE},
    {"waiting: acknowledged, program stopping", State::WAITING, with(make(ROBOT_STOPPING), acked), State::STOPPED},
    {"waiting: stopping, not acknowledged", State::WAITING, make(ROBOT_STOPPING), State::WAITING},
    {"waiting: warning", State::WAITING, with(make(ROBOT_PLAYING), warning), State::QUICKSTOP},
    {"waiting: limit switch alone", State::WAITING, with(make(ROBOT_PLAYING), limit), State::WAITING},
    {"waiting: error", State::WAITING, with(make(ROBOT_PLAYING), error), State::FAULT},
    {"waiting: safety input", State::WAITING, with(make(ROBOT_PLAYING), safety), State::FAULT},
    {"waiting: warning before error", State::WAITING, with(make(ROBOT_PLAYING), both(warning, error)),
     State::QUICKSTOP},
    {"waiting: command", State::WAITING, with(make(ROBOT_PLAYING), pending), State::EXECUTE},
    {"waiting: pausing", State::WAITING, make(ROBOT_PAUSING), State::PAUSED},
    {"waiting: paused", State::WAITING, make(ROBOT_PAUSED), State::PAUSED},
    {"waiting: command before pause", State::WAITING, with(make(ROBOT_PAUSED), pending), State::EXECUTE},
    {"execute: acknowledged, program stopped", State::EXECUTE, with(make(ROBOT_STOPPED), acked), State::STOPPED},
    {"execute: error", State::EXECUTE, with(make(ROBOT_PLAYING), error), State::FAULT},
    {"execute: warning", State::EXECUTE, with(make(ROBOT_PLAYING), warning), State::QUICKSTOP},
    {"execute: completed on a limit switch", State::EXECUTE, with(make(ROBOT_PLAYING), both(completed, limit)),
     State::QUICKSTOP},
    {"execute: limit switch, not completed", State::EXECUTE, with(make(ROBOT_PLAYING), limit), State::EXECUTE},
    {"execute: completed", State::EXECUTE, with(make(ROBOT_PLAYING), completed), State::WAITING},
    {"execute: pausing", State::EXECUTE, make(ROBOT_PAUSING), State::PAUSED},
    {"execute: running", State::EXECUTE, make(ROBOT_PLAYING), State::EXECUTE},
    {"paused: acknowledged, program stopped", State::PAUSED, with(make(ROBOT_STOPPED), acked), State::STOPPED},
    {"paused: warning", State::PAUSED, with(make(ROBOT_PAUSED), warning), State::QUICKSTOP},
    {"paused: playing, no command", State::PAUSED, make(ROBOT_PLAYING), State::WAITING},
    {"paused: playing with a command", State::PAUSED, with(make(ROBOT_PLAYING), pending), State::EXECUTE},
    {"paused: error", State::PAUSED, with(make(ROBOT_PAUSED), error), State::FAULT},
    {"paused: safety input", State::PAUSED, with(make(ROBOT_PAUSED), safety), State::FAULT},
    {"paused: safety in a safeguard stop", State::PAUSED, with(make(ROBOT_PAUSED), both(safety, safeguard)),
     State::SAFEGUARD},
    {"paused: error in a safeguard stop", State::PAUSED, with(make(ROBOT_PAUSED), both(error, safeguard)),
     State::PAUSED},
    {"fault: state request", State::FAULT, with(make(ROBOT_PLAYING), request), State::STOPPED},
    {"fault: program stopping", State::FAULT, make(ROBOT_STOPPING), State::STOPPED},
    {"fault: program stopped", State::FAULT, make(ROBOT_STOPPED), State::STOPPED},
    {"fault: playing, no request", State::FAULT, with(make(ROBOT_PLAYING), both(acked, warning)), State::FAULT},
    {"quickstop: request, program stopped", State::QUICKSTOP, with(make(ROBOT_STOPPED), request), State::STOPPED},
    {"quickstop: program stopped, no request", State::QUICKSTOP, with(make(ROBOT_STOPPED), acked), State::QUICKSTOP},
    {"quickstop: request, playing, command", State::QUICKSTOP, with(make(ROBOT_PLAYING), both(request, pending)),
     State::RESTORE},
    {"quickstop: request, playing, no command", State::QUICKSTOP, with(make(ROBOT_PLAYING), request), State::QUICKSTOP},
    {"quickstop: playing, command, no request", State::QUICKSTOP, with(make(ROBOT_PLAYING), pending), State::QUICKSTOP},
    {"safeguard: acknowledged, program stopped", State::SAFEGUARD,
     with(make(ROBOT_STOPPED), both(acked, both(pending, safeguard))), State::STOPPED},
    {"safeguard: cleared with a command", State::SAFEGUARD, with(make(ROBOT_PAUSED), pending), State::RESTORE},
    {"safeguard: still in the safeguard stop", State::SAFEGUARD, with(make(ROBOT_PAUSED), both(pending, safeguard)),
     State::SAFEGUARD},
    {"safeguard: safety input still on", State::SAFEGUARD, with(make(ROBOT_PAUSED), both(pending, safety)),
     State::SAFEGUARD},
    {"safeguard: cleared, no command", State::SAFEGUARD, make(ROBOT_PAUSED), State::SAFEGUARD},
    {"safeguard: no quickstop or fault transition", State::SAFEGUARD, with(make(ROBOT_PAUSED), both(warning, error)),
     State::SAFEGUARD},
};

// Writes all the inputs, also those a row leaves at their defaults, so the outcome does not hang
// on what the fake held before.
void apply(Fake_Hardware& hw, const Inputs& in)
{
    hw.status = in.status;
    // A pending command is no flag of its own: it is a current command id other than
    // NULL_PROGRAM_CMD. The rows need just the id, so no parameters are set.
    hw.update_current_cmd_id(in.pending ? MOVE_TO_POSITION : NULL_PROGRAM_CMD);
    hw.safeguard = in.safeguard;
    hw.completed = in.completed;
    hw.acknowledged = in.acknowledged;
    hw.error = in.error;
    hw.warning = in.warning;
    hw.limit = in.limit;
    hw.safety = in.safety;
    // The state request is kept by the base class, like the command id, and not in a field of the
    // fake.
    hw.set_program_state_request(in.request);
}

// Runs the machine step by step through refresh, so that, unlike in the table, the actions on
// entering and leaving a state run too and the state carries over from step to step.
class Machine : public ::testing::Test {
protected:
    // The manager owns the fake; `hw` is a view of that same object for setting inputs and reading
    // counters. It is initialised from m_manager, so m_manager has to stay declared before it.
    Machine()
        : m_manager(std::make_unique<Fake_Hardware>()), hw(static_cast<Fake_Hardware&>(m_manager.hardware_interface()))
    {
        m_manager.init_hw_iface_mutex();
        m_manager.init_hw_iface_semaphore();
    }
    // One refresh of the machine, giving the state it is in afterwards. The entry action has run
    // by then: the step that answers RESTORE has already counted its reset, and the one that
    // answers EXECUTE its move.
    int step() { return m_manager.state_machine().refresh(); }
    Program_Commands_Params command(Program_Commands_Id id)
    {
        // One set of parameters serves all commands. The values differ from what the fake starts
        // with (axis -1, position 0.0, method 0), so finding them there shows that they were
        // passed on.
        Program_Commands_Params params;
        params.cmd_id = id;
        params.axis_id = 1;
        params.position = 12.5;
        params.homing_method = 35;
        return params;
    }
    // Hands a command over as new_command does, without its wait.
    void hand_over(Program_Commands_Id id) { hw.set_parameters(command(id)); }

    Program_Command_Manager m_manager;
    Fake_Hardware& hw;
};
}  // namespace

TEST(State_Transitions, EachRowOfEachState)
{
    for (const Row& row : rows) {
        // A new manager for each row, since a state can remember things between calls: restore
        // counts its attempts, and the row that expects a retry on error relies on a count that
        // has not run up.
        Program_Command_Manager manager(std::make_unique<Fake_Hardware>());
        auto& hw = static_cast<Fake_Hardware&>(manager.hardware_interface());
        apply(hw, row.in);
        // The state is asked directly, whatever state the machine itself is in. This gives the
        // decision alone: the machine does not move and no entry or exit action runs.
        EXPECT_EQ(manager.state_machine().state(row.state).check_transition_to_next_state(), row.expected) << row.what;
    }
}

TEST_F(Machine, StartsStoppedAndStaysThereSilentlyWithoutACommand)
{
    hw.status = ROBOT_PLAYING;
    // A step without a transition must print nothing, or an idle machine would fill the log at the
    // rate of its refreshes.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(step(), State::STOPPED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The counters start at 0 and just go up, so a sum of 0 means that both are 0.
    EXPECT_EQ(hw.detorques + hw.resets, 0);
}

TEST_F(Machine, RunsACommandThroughRestoreExecuteAndWaiting)
{
    // Handed over while the program is stopped, the command is not lost: it stays pending, and the
    // first step with a playing program starts the restore without a second hand-over.
    hand_over(MOVE_TO_POSITION);
    EXPECT_EQ(step(), State::STOPPED) << "the program is stopped";
    hw.status = ROBOT_PLAYING;
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), State::RESTORE);
    EXPECT_EQ(hw.resets, 1);
    EXPECT_EQ(step(), State::RESTORE) << "reset not completed";
    // Completes the reset and stays on, so the move issued by the next step counts as completed at
    // the step after it: restore, execute, waiting in three steps.
    hw.completed = true;
    EXPECT_EQ(step(), State::EXECUTE);
    EXPECT_EQ(hw.position_moves, 1);
    EXPECT_EQ(hw.moved_axis, 1);
    EXPECT_EQ(hw.moved_position, 12.5);
    EXPECT_EQ(step(), State::WAITING);
    // On completion the id moves from current to previous. With no current command, waiting has
    // nothing pending and does not run the move again.
    EXPECT_EQ(hw.get_current_command_id(), NULL_PROGRAM_CMD);
    EXPECT_EQ(hw.get_previous_command_id(), MOVE_TO_POSITION);
    const std::string log = testing::internal::GetCapturedStdout();
    // The attempt counter is 0 on entering restore and 1 on leaving it, which stands for the one
    // reset made.
    for (const char* line :
         {"[State][check_transition_to_next_state] state :: stopped, transition :: 'from stopped to restore' is active",
          "[program_command_manager][State_Machine] Executing  transition :: stopped --> restore",
          "[State_Restore][IN] : n_attempts = 0", "[State_Restore][OUT] : n_attempts = 1",
          "Executing  transition :: restore --> execute", "Executing  transition :: execute --> waiting"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    hw.completed = false;
    // From waiting a command goes straight to execute; the restore is needed when coming from
    // stopped, not between two commands.
    hand_over(PRG_DO_HOMING);
    EXPECT_EQ(step(), State::EXECUTE);
    EXPECT_EQ(hw.homings, 1);
    EXPECT_EQ(hw.homing_method, 35);
    hw.completed = true;
    EXPECT_EQ(step(), State::WAITING);
    // An id outside the known commands still differs from NULL_PROGRAM_CMD, so it leads to execute
    // like any other.
    hand_over(static_cast<Program_Commands_Id>(7));
    EXPECT_EQ(step(), State::EXECUTE) << "an unknown command counts as pending";
    // The 2 are the position move and the homing from above; the unknown command adds none.
    EXPECT_EQ(hw.position_moves + hw.velocity_moves + hw.homings, 2) << "but issues nothing";
}

// The reset's completion is reported to one call only. When it comes to the
// fault check of a step, after the execute check has seen none, the restore
// goes on to execute at the next step and never resets again.
TEST_F(Machine, AResetCompletedAtTheFaultCheckLeadsToExecuteWithoutAnotherReset)
{
    hw.status = ROBOT_PLAYING;
    hand_over(MOVE_TO_POSITION);
    ASSERT_EQ(step(), State::RESTORE);
    ASSERT_EQ(hw.resets, 1);
    // The first answer goes to the execute check, the second to the fault check of the same step.
    // `completed` stays false, so once the queue is used up no later call reports the completion
    // again.
    hw.next_completions = {false, true};
    EXPECT_EQ(step(), State::RESTORE);
    // Had one of the checks not asked, an answer would be left in the queue and the next step
    // would receive it, which would not test the case meant here.
    EXPECT_TRUE(hw.next_completions.empty()) << "both checks ran";
    // The fake answers false again by now, so execute can be reached just because restore kept the
    // completion it was told of in the step before.
    EXPECT_EQ(step(), State::EXECUTE);
    EXPECT_EQ(hw.resets, 1);
    EXPECT_EQ(hw.position_moves, 1);
}

namespace {
// The parameter says whether a limit switch is active, which decides where a plain completion
// would lead: to quickstop with it, to waiting without it.
class Execute_Fault_Between_Looks : public Machine, public ::testing::WithParamInterface<bool> {};
}  // namespace

// A fault that ends a motion raises the completion and the error in one pass
// of the axes manager, and the inputs may be refreshed between a step's look
// at the error and its looks at the completion: the command ends in a fault,
// never in waiting, nor in a quick stop when a limit switch is active.
TEST_P(Execute_Fault_Between_Looks, EndsInFault)
{
    hw.status = ROBOT_PLAYING;
    hw.completed = true;
    hand_over(MOVE_TO_VELOCITY);
    ASSERT_EQ(step(), State::RESTORE);
    ASSERT_EQ(step(), State::EXECUTE);
    // Lowered after the restore, so the motion counts as still running. The next step has to stay
    // in execute even with the limit switch on, since the switch matters there together with a
    // completion.
    hw.completed = false;
    hw.limit = GetParam();
    ASSERT_EQ(step(), State::EXECUTE);
    // Runs inside the coming step, after its error look has answered false. That step then sees no
    // error but a completion, the mix of old and new inputs that must not be taken for a normal
    // end.
    hw.after_error_look = [this] {
        hw.error = true;
        hw.completed = true;
    };
    testing::internal::CaptureStdout();
    // Staying for one step is the right answer: leaving on the completion would hide the error
    // behind waiting or quickstop.
    EXPECT_EQ(step(), State::EXECUTE) << "the completion came with the error";
    EXPECT_FALSE(hw.after_error_look) << "the inputs changed within the step";
    // Both inputs are on from the start of this step, so the error is seen and decides.
    EXPECT_EQ(step(), State::FAULT);
    const std::string log = testing::internal::GetCapturedStdout();
    // The log shows the path taken, not just the last state: a detour through waiting or quickstop
    // on the way to fault would leave its line here.
    EXPECT_NE(log.find("Executing  transition :: execute --> fault"), std::string::npos) << log;
    EXPECT_EQ(log.find("Executing  transition :: execute --> waiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("Executing  transition :: execute --> quickstop"), std::string::npos) << log;
}

// Runs the test with false and true; the names make a failure say which of the two it was.
INSTANTIATE_TEST_SUITE_P(Limit_Switch, Execute_Fault_Between_Looks, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "OnALimitSwitch" : "WithoutALimitSwitch";
                         });

TEST_F(Machine, PauseResumesAVelocityCommandButNotACompletedPosition)
{
    hw.status = ROBOT_PLAYING;
    hw.completed = true;
    hand_over(MOVE_TO_VELOCITY);
    ASSERT_EQ(step(), State::RESTORE);
    ASSERT_EQ(step(), State::EXECUTE);
    EXPECT_EQ(hw.velocity_moves, 1);
    // The velocity motion goes on while the machine is in waiting, which is why the pause below
    // has to stop it with a quick stop although no command is current.
    ASSERT_EQ(step(), State::WAITING) << "a velocity command reports completion once running";

    hw.status = ROBOT_PAUSING;
    EXPECT_EQ(step(), State::PAUSED);
    EXPECT_EQ(hw.quickstops, 1);
    hw.status = ROBOT_PLAYING;
    // Nothing is pending when the program plays again, so paused leads to waiting first. By the
    // end of this step the velocity command is current again, and the next step executes it.
    EXPECT_EQ(step(), State::WAITING);
    EXPECT_EQ(hw.get_current_command_id(), MOVE_TO_VELOCITY);
    EXPECT_EQ(step(), State::EXECUTE) << "the velocity command resumes";
    EXPECT_EQ(hw.velocity_moves, 2);

    // Paused while the velocity command has not reported completion.
    hw.completed = false;
    // This time the pause comes out of execute. The command counts as pending once the program
    // plays, so paused leads straight to execute, without the step through waiting seen above.
    hw.status = ROBOT_PAUSED;
    EXPECT_EQ(step(), State::PAUSED);
    hw.status = ROBOT_PLAYING;
    EXPECT_EQ(step(), State::EXECUTE);
    EXPECT_EQ(hw.velocity_moves, 3);

    // A completed position command does not come back.
    hw.completed = true;
    ASSERT_EQ(step(), State::WAITING);
    hand_over(MOVE_TO_POSITION);
    ASSERT_EQ(step(), State::EXECUTE);
    ASSERT_EQ(step(), State::WAITING);
    hw.status = ROBOT_PAUSED;
    EXPECT_EQ(step(), State::PAUSED);
    hw.status = ROBOT_PLAYING;
    EXPECT_EQ(step(), State::WAITING);
    // Still the one move from before the pause: driving to a position already reached is finished
    // work, whereas a velocity has to be commanded again after a stop.
    EXPECT_EQ(hw.position_moves, 1);
}

TEST_F(Machine, StopDetorquesAndClearsTheCommands)
{
    hw.status = ROBOT_PLAYING;
    hw.completed = true;
    hand_over(MOVE_TO_POSITION);
    step();
    step();
    ASSERT_EQ(step(), State::WAITING);
    hw.status = ROBOT_STOPPED;
    // A stop needs both inputs: as the table shows, a stopping program without the acknowledgement
    // leaves waiting where it is.
    hw.acknowledged = true;
    EXPECT_EQ(step(), State::STOPPED);
    EXPECT_EQ(hw.detorques, 1);
    EXPECT_EQ(hw.get_current_command_id(), NULL_PROGRAM_CMD);
    // The previous id is cleared as well, unlike after a plain completion, so no command of the
    // ended run is left to resume.
    EXPECT_EQ(hw.get_previous_command_id(), NULL_PROGRAM_CMD);
}

TEST_F(Machine, ALastingErrorInRestoreResetsFourTimesThenFaults)
{
    hw.status = ROBOT_PLAYING;
    // On before the command comes: stopped does not look at errors, so the machine still enters
    // restore, where the reset gets its chance to clear it.
    hw.error = true;
    hand_over(MOVE_TO_POSITION);
    testing::internal::CaptureStdout();
    ASSERT_EQ(step(), State::RESTORE);
    // With the error still on, this means a reset that ended without success, which is what
    // restore answers with another attempt.
    hw.completed = true;
    int steps = 0;
    // Ends at the first state other than restore; the bound of 10 keeps a machine that retries for
    // ever from hanging the test.
    while (step() == State::RESTORE && ++steps < 10) {
    }
    EXPECT_EQ(m_manager.state_machine().get_actual_state(), State::FAULT);
    // Entering with counts 0, 1, 2 and 3 makes one reset each, four in all. With the count at 4
    // the error leads to fault instead of a fifth reset.
    EXPECT_EQ(hw.resets, 4);
    const std::string log = testing::internal::GetCapturedStdout();
    for (int n = 0; n <= 3; ++n)
        EXPECT_NE(log.find("[State_Restore][IN] : n_attempts = " + std::to_string(n)), std::string::npos) << n;
    EXPECT_NE(log.find("'from restore to fault' is active"), std::string::npos);
    EXPECT_NE(log.find("[State_Restore][OUT] : n_attempts = 4"), std::string::npos);
    EXPECT_NE(log.find("[State_Fault][entering] : Fault detected!"), std::string::npos);

    // A state request made in the fault leads back to stopped.
    EXPECT_EQ(step(), State::FAULT);
    // Raised after fault was entered; a request from before would not do, as the next test shows.
    hw.set_program_state_request(true);
    EXPECT_EQ(step(), State::STOPPED);
}

TEST_F(Machine, DriveFaultWarningAndQuickstopWayOut)
{
    hw.status = ROBOT_PLAYING;
    hw.completed = true;
    hand_over(MOVE_TO_POSITION);
    step();
    step();
    ASSERT_EQ(step(), State::WAITING);
    // A request already up when the error arrives. Fault leaves on a request, so if entering did
    // not lower this one, the next step would go to stopped without anybody having asked since the
    // fault.
    hw.set_program_state_request(true);
    hw.error = true;
    EXPECT_EQ(step(), State::FAULT);
    EXPECT_FALSE(hw.is_program_state_request_acknowledged()) << "entering the fault lowers the request";
    EXPECT_EQ(step(), State::FAULT);
    hw.error = false;
    hw.set_program_state_request(true);
    EXPECT_EQ(step(), State::STOPPED);

    // A warning in execute: quick stop, commands cleared.
    hand_over(MOVE_TO_POSITION);
    hw.completed = false;
    ASSERT_EQ(step(), State::RESTORE);
    hw.completed = true;
    ASSERT_EQ(step(), State::EXECUTE);
    hw.warning = true;
    hw.completed = false;
    // Earlier transitions may have sent quick stops, so the test compares with the count just
    // before the step.
    const int quickstops = hw.quickstops;
    EXPECT_EQ(step(), State::QUICKSTOP);
    EXPECT_EQ(hw.quickstops, quickstops + 1);
    // The interrupted move is dropped, so a later restore cannot start it again; going on takes a
    // new command.
    EXPECT_EQ(hw.get_current_command_id(), NULL_PROGRAM_CMD);
    // A state request, a playing program and a new command: restore.
    hw.warning = false;
    hand_over(MOVE_TO_VELOCITY);
    EXPECT_EQ(step(), State::QUICKSTOP) << "no request since entering";
    // The last of three conditions for the way out to restore: the program plays and a command is
    // pending already, but without a request the machine stayed.
    hw.set_program_state_request(true);
    EXPECT_EQ(step(), State::RESTORE);

    // On a limit switch the quick stop is the drive's own: none is sent, and
    // a request with the program stopped detorques on the way out.
    hw.completed = true;
    ASSERT_EQ(step(), State::EXECUTE);
    // Together with the completion still on from the restore this leads to quickstop; the switch
    // alone would not.
    hw.limit = true;
    const int sent = hw.quickstops;
    EXPECT_EQ(step(), State::QUICKSTOP);
    EXPECT_EQ(hw.quickstops, sent);
    hw.status = ROBOT_STOPPED;
    // With the program stopped the same request leads to stopped instead of restore.
    hw.set_program_state_request(true);
    const int detorques = hw.detorques;
    EXPECT_EQ(step(), State::STOPPED);
    EXPECT_EQ(hw.detorques, detorques + 1);
}

TEST_F(Machine, PausedGoesToSafeguardAndBackToRestore)
{
    hw.status = ROBOT_PLAYING;
    hw.completed = true;
    hand_over(MOVE_TO_VELOCITY);
    step();
    step();
    // Leaves the velocity command unfinished when the pause comes.
    hw.completed = false;
    hw.status = ROBOT_PAUSED;
    ASSERT_EQ(step(), State::PAUSED);
    // Safety input and safeguard stop together lead from paused to safeguard; the safety input
    // alone would lead to fault.
    hw.safety = true;
    hw.safeguard = true;
    EXPECT_EQ(step(), State::SAFEGUARD);
    // Both inputs have to be off before safeguard lets go. The program is still paused here, so
    // restore does not wait for it to play.
    hw.safety = false;
    hw.safeguard = false;
    EXPECT_EQ(step(), State::RESTORE) << "the velocity command is pending again";
}

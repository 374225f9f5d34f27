// What each axis command answers from each state the axis can be in, and
// when: Axes_Manager_Interface against rtframe -o, drivesim (one Schneider
// drive) and axmand. Each row is a state, a command, the answer the command
// ends with, its bound, and where the drive is by then (its power state as
// the drive reports it). One cell per state; each row brings the cell to its
// state first.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "axesif_cell.h"
#include "framework_cmd_channel.h"
#include "global_define.h"

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SLAVE = 1001;
constexpr auto STOP_BOUND = 1000ms;   // quick stop and detorque
constexpr auto RESET_BOUND = 5000ms;  // the power-up steps each wait for the drive
constexpr auto MOTION_BOUND = 10000ms;
constexpr double FAR = 1000.0;                // user units (1000 increments each): a move that runs for seconds
constexpr double MOVING_VELOCITY = 20.0;      // user units per second
constexpr double MOVE_ACCELERATION = 2000.0;  // user units per second squared, both ways
// Increments a drive at the moving velocity needs to stop on the moves' ramp.
constexpr int32_t MOVING_RUN_OUT =
    static_cast<int32_t>(MOVING_VELOCITY * 1000.0 * MOVING_VELOCITY / (2.0 * MOVE_ACCELERATION));

enum class State { STANDING, PROCEDURE_END, MOVING, QUICK_STOP_ACTIVE, DISABLED, FAULT, BUS_DOWN };
enum class Command { RESET, QUICK_STOP, DETORQUE, HALT, HOMING, POSITION, VELOCITY };
// How the command ended: done (complete, no error flag), done with the error
// flag of a fault that is still there, or refused (complete on the refusal,
// the manager's error flag up).
enum class Answer { DONE, DONE_IN_FAULT, REFUSED };

const char* name(State state)
{
    switch (state) {
    case State::STANDING: return "Standing";
    case State::PROCEDURE_END: return "ProcedureEnd";
    case State::MOVING: return "Moving";
    case State::QUICK_STOP_ACTIVE: return "QuickStopActive";
    case State::DISABLED: return "Disabled";
    case State::FAULT: return "Fault";
    case State::BUS_DOWN: return "BusDown";
    }
    return "?";
}

const char* name(Command command)
{
    switch (command) {
    case Command::RESET: return "reset";
    case Command::QUICK_STOP: return "quick stop";
    case Command::DETORQUE: return "detorque";
    case Command::HALT: return "halt";
    case Command::HOMING: return "homing";
    case Command::POSITION: return "position move";
    case Command::VELOCITY: return "velocity move";
    }
    return "?";
}

struct Row {
    State state;
    Command command;
    Answer answer;
    const char* drive;   // the drive's power state by the command's bound
    const char* reason;  // why this is the answer
};

// The table. Rows whose answer the manager's answer rule fixes say so; the
// others give what a robot programmer expects.
const Row ROWS[] = {
    {State::STANDING, Command::RESET, Answer::DONE, "operation enabled", "enabled already: stays enabled"},
    {State::STANDING, Command::QUICK_STOP, Answer::DONE, "quick stop active", "the drive takes the quick stop"},
    {State::STANDING, Command::DETORQUE, Answer::DONE, "switch on disabled", "the drive loses its torque"},
    {State::STANDING, Command::HALT, Answer::DONE, "operation enabled",
     "answer rule: halt is accepted and changes nothing"},
    {State::STANDING, Command::HOMING, Answer::DONE, "operation enabled", "homed here"},
    {State::STANDING, Command::POSITION, Answer::DONE, "operation enabled", "at its target"},
    {State::STANDING, Command::VELOCITY, Answer::DONE, "operation enabled", "at its velocity"},

    // The move's sender still follows it, as the program state machine of
    // cellapp does, when the command comes: the command's end still
    // reaches the command's own caller.
    {State::PROCEDURE_END, Command::RESET, Answer::DONE, "operation enabled", "enabled already: stays enabled"},
    {State::PROCEDURE_END, Command::QUICK_STOP, Answer::DONE, "quick stop active",
     "the drive takes the quick stop; its caller is told, whoever else polls"},
    {State::PROCEDURE_END, Command::DETORQUE, Answer::DONE, "switch on disabled", "the drive loses its torque"},
    {State::PROCEDURE_END, Command::HALT, Answer::DONE, "operation enabled",
     "answer rule: halt is accepted and changes nothing"},
    {State::PROCEDURE_END, Command::HOMING, Answer::DONE, "operation enabled", "homed here"},
    {State::PROCEDURE_END, Command::POSITION, Answer::DONE, "operation enabled", "at its target"},
    {State::PROCEDURE_END, Command::VELOCITY, Answer::DONE, "operation enabled", "at its velocity"},

    {State::MOVING, Command::RESET, Answer::DONE, "operation enabled",
     "answer rule: a running manager takes a reset at once; the axis is enabled and its move goes on"},
    {State::MOVING, Command::QUICK_STOP, Answer::DONE, "quick stop active", "answered before the drive stands"},
    {State::MOVING, Command::DETORQUE, Answer::DONE, "switch on disabled", "answered before the drive stands"},
    {State::MOVING, Command::HALT, Answer::DONE, "operation enabled",
     "answer rule: halt is accepted and changes nothing; the move goes on"},
    {State::MOVING, Command::HOMING, Answer::DONE, "operation enabled", "a new motion replaces the running one"},
    {State::MOVING, Command::POSITION, Answer::DONE, "operation enabled", "a new motion replaces the running one"},
    {State::MOVING, Command::VELOCITY, Answer::DONE, "operation enabled", "a new motion replaces the running one"},

    {State::QUICK_STOP_ACTIVE, Command::RESET, Answer::DONE, "operation enabled", "recovered and enabled"},
    {State::QUICK_STOP_ACTIVE, Command::QUICK_STOP, Answer::DONE, "quick stop active",
     "a second quick stop: answered at once, the drive stays stopped"},
    {State::QUICK_STOP_ACTIVE, Command::DETORQUE, Answer::DONE, "switch on disabled", "the drive loses its torque"},
    {State::QUICK_STOP_ACTIVE, Command::HALT, Answer::DONE, "quick stop active",
     "answer rule: halt is accepted and changes nothing"},
    {State::QUICK_STOP_ACTIVE, Command::HOMING, Answer::DONE, "operation enabled",
     "a motion recovers the quick-stopped drive and runs"},
    {State::QUICK_STOP_ACTIVE, Command::POSITION, Answer::DONE, "operation enabled",
     "a motion recovers the quick-stopped drive and runs"},
    {State::QUICK_STOP_ACTIVE, Command::VELOCITY, Answer::DONE, "operation enabled",
     "a motion recovers the quick-stopped drive and runs"},

    {State::DISABLED, Command::RESET, Answer::DONE, "operation enabled", "enabled again"},
    {State::DISABLED, Command::QUICK_STOP, Answer::REFUSED, "switch on disabled",
     "answer rule: refused while not operational"},
    {State::DISABLED, Command::DETORQUE, Answer::DONE, "switch on disabled", "without torque already"},
    {State::DISABLED, Command::HALT, Answer::REFUSED, "switch on disabled",
     "answer rule: refused while not operational"},
    {State::DISABLED, Command::HOMING, Answer::REFUSED, "switch on disabled", "a disabled axis does not move"},
    {State::DISABLED, Command::POSITION, Answer::REFUSED, "switch on disabled", "a disabled axis does not move"},
    {State::DISABLED, Command::VELOCITY, Answer::REFUSED, "switch on disabled", "a disabled axis does not move"},

    // The fault's cause is gone; the drive stands in fault until a reset.
    {State::FAULT, Command::RESET, Answer::DONE, "operation enabled", "the fault reset and the drive enabled"},
    {State::FAULT, Command::QUICK_STOP, Answer::REFUSED, "fault", "answer rule: refused while not operational"},
    {State::FAULT, Command::DETORQUE, Answer::DONE_IN_FAULT, "fault", "without torque already"},
    {State::FAULT, Command::HALT, Answer::REFUSED, "fault", "answer rule: refused while not operational"},
    {State::FAULT, Command::HOMING, Answer::REFUSED, "fault", "a faulty axis does not move"},
    {State::FAULT, Command::POSITION, Answer::REFUSED, "fault", "a faulty axis does not move"},
    {State::FAULT, Command::VELOCITY, Answer::REFUSED, "fault", "a faulty axis does not move"},

    // The master went offline during a move; the drive, without its master,
    // stands in fault and its inputs in the image are the last ones sent.
    {State::BUS_DOWN, Command::RESET, Answer::REFUSED, "fault", "no drive can be enabled without its bus"},
    {State::BUS_DOWN, Command::QUICK_STOP, Answer::REFUSED, "fault", "answer rule: refused while not operational"},
    {State::BUS_DOWN, Command::DETORQUE, Answer::DONE_IN_FAULT, "fault", "without torque already"},
    {State::BUS_DOWN, Command::HALT, Answer::REFUSED, "fault", "answer rule: refused while not operational"},
    {State::BUS_DOWN, Command::HOMING, Answer::REFUSED, "fault", "no motion without the bus"},
    {State::BUS_DOWN, Command::POSITION, Answer::REFUSED, "fault", "no motion without the bus"},
    {State::BUS_DOWN, Command::VELOCITY, Answer::REFUSED, "fault", "no motion without the bus"},
};

std::chrono::milliseconds bound_of(Command command)
{
    switch (command) {
    case Command::QUICK_STOP:
    case Command::DETORQUE:
    case Command::HALT: return STOP_BOUND;
    case Command::RESET: return RESET_BOUND;
    default: return MOTION_BOUND;
    }
}

Axes_Manager_Target_Position position(double target, double velocity = 200.0, double acceleration = MOVE_ACCELERATION)
{
    return Axes_Manager_Target_Position{target, velocity, acceleration};
}

// How a command ended, as its caller learns it.
struct Outcome {
    bool ended = false;
    bool refused = false;
    bool in_error = false;
    Clock::time_point sent;
    std::chrono::milliseconds took{0};
};

// The cell, with the interface shared by the test and a second caller as
// cellapp shares it between its threads: every call on it under one lock,
// the framework's refresh outside it.
class Table_Cell {
public:
    Table_Cell() : m_cell(one_drive("schneider", "schneider")) {}
    ~Table_Cell() { stop_second_caller(); }

    Axes_Cell& cell() { return m_cell.cell(); }

    template <typename F>
    auto with(F&& f)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return f(m_cell.iface());
    }

    void refresh()
    {
        uint32_t tick = 0;
        (void)m_cell.framework().refresh_data_ex(&tick);  // a time-out only repeats the last image
        with([](Axes_Manager_Interface& iface) { iface.refresh_ex(); });
    }

    bool refresh_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            refresh();
            if (done())
                return true;
        }
        return false;
    }

    int axis_state()
    {
        return with([](Axes_Manager_Interface& iface) { return iface.get_axis_status_ex(0); });
    }
    int manager_state()
    {
        return with([](Axes_Manager_Interface& iface) { return iface.get_axes_manager_status_ex(); });
    }

    // Follows the last command with is_last_command_completed, from the
    // command's send on, until it ends or the limit passes.
    Outcome follow(Clock::time_point sent, std::chrono::milliseconds limit)
    {
        Outcome outcome;
        outcome.sent = sent;
        outcome.ended = refresh_until(
            [&] { return with([](Axes_Manager_Interface& iface) { return iface.is_last_command_completed(); }); },
            limit);
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        with([&](Axes_Manager_Interface& iface) {
            outcome.refused = iface.is_last_command_refused();
            outcome.in_error = iface.get_is_in_error_ex();
        });
        return outcome;
    }

    // Halt has no operation in the interface: it goes on the manager's
    // channel as its code, the interface stepping aside for it.
    Outcome halt(std::chrono::milliseconds limit)
    {
        with([](Axes_Manager_Interface& iface) { iface.release_control_ex(); });
        Framework_Cmd_Client channel("axmngr_0");
        channel.setup_ex(&m_cell.framework());
        if (!channel.try_acquire_ex())
            throw std::runtime_error("the channel is taken");
        channel.clear_command_channel_ex();
        const auto sent = Clock::now();
        channel.send_command_ex(static_cast<int8_t>(CMD_HALT), 2000);
        Outcome outcome;
        outcome.sent = sent;
        outcome.ended = channel.wait_answer_ex(static_cast<double>(limit.count()));
        outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        outcome.refused = outcome.ended && channel.get_last_received_answer_ex() != ANSWER_DONE;
        channel.release_ex();
        with([](Axes_Manager_Interface& iface) { iface.acquire_control_ex(); });
        // The refusal's flag reaches the image with the next cycles.
        outcome.in_error = refresh_until(
            [&] { return with([](Axes_Manager_Interface& iface) { return iface.get_is_in_error_ex(); }); },
            outcome.refused ? 1000ms : 50ms);
        return outcome;
    }

    // A second caller that sends a move and polls for its end, as cellapp's
    // program state machine does on its own thread.
    // The move is slow enough to be seen running from one refresh to the next.
    void start_second_caller(double target)
    {
        with([&](Axes_Manager_Interface& iface) {
            iface.move_axis_to_absolute_target_position_ex(0, position(target, 10.0));
        });
        m_second_stop = false;
        m_second_error.clear();
        m_second = std::thread([this] {
            try {
                while (!m_second_stop) {
                    with([](Axes_Manager_Interface& iface) { return iface.is_last_command_completed(); });
                    std::this_thread::sleep_for(1ms);
                }
            } catch (const std::exception& e) {
                m_second_error = e.what();
            }
        });
    }
    // Empty, or what the second caller's polls threw.
    std::string stop_second_caller()
    {
        m_second_stop = true;
        if (m_second.joinable())
            m_second.join();
        return m_second_error;
    }

    std::string drive_power_state()
    {
        const std::string state = cell().drive_state(SLAVE);
        return state.substr(0, state.find(" sw "));
    }
    // The manager answers a stop in the cycle that writes its control word,
    // which reaches the drive cycles later: the drive's power state, asked
    // until it is the one awaited or the deadline passes.
    std::string drive_power_state_by(const std::string& awaited, Clock::time_point deadline)
    {
        for (;;) {
            const std::string state = drive_power_state();
            if (state == awaited || Clock::now() >= deadline)
                return state;
            std::this_thread::sleep_for(1ms);
        }
    }
    double drive_velocity() { return cell().drive_velocity(SLAVE); }
    int32_t drive_position() { return m_cell.drive_position(SLAVE); }
    // The drive within 10 increments of target (user units).
    bool at_position(double target) { return std::abs(drive_position() - target * 1000.0) <= 10.0; }
    bool master_online()
    {
        Framework_Shared_Memory_Manager& framework = m_cell.framework();
        return framework.get_input_ex<unsigned char>(framework.get_input_id_ex("is_ethercat_master_online"), false) !=
               0;
    }
    void set_master_online(bool online)
    {
        if (kill(cell().rtframe().pid(), online ? SIGUSR2 : SIGUSR1) != 0)
            throw std::runtime_error("cannot signal rtframe");
    }

private:
    Axesif_Cell m_cell;
    std::mutex m_lock;
    std::thread m_second;
    std::atomic<bool> m_second_stop{false};
    std::string m_second_error;
};

std::string log_tail(const std::string& log, size_t bytes = 6000)
{
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

class Axis_Command_Table : public ::testing::TestWithParam<State> {
protected:
    // Master online, no fault cause, the axis enabled and the manager at rest.
    void normalise()
    {
        if (!t.master_online()) {
            t.set_master_online(true);
            ASSERT_TRUE(t.refresh_until([&] { return t.master_online(); }, 5s));
        }
        t.cell().drive("clear " + std::to_string(SLAVE));
        if (t.axis_state() == STATE_IS_RUNNING) {  // a reset leaves a move running
            t.with([](Axes_Manager_Interface& iface) { iface.perform_quickstop_for_all_axes_ex(); });
            ASSERT_TRUE(t.follow(Clock::now(), STOP_BOUND).ended);
        }
        const auto end = Clock::now() + 20s;
        for (;;) {
            t.with([](Axes_Manager_Interface& iface) { iface.reset_ex(); });
            const Outcome reset = t.follow(Clock::now(), RESET_BOUND);
            if (reset.ended && !reset.refused &&
                t.refresh_until(
                    [&] {
                        return t.manager_state() == OPERATIONAL &&
                               (t.axis_state() == STATE_OPERATION_MODE_IDLE || t.axis_state() == STATE_WORKING);
                    },
                    2s))
                return;
            ASSERT_LT(Clock::now(), end) << "the axis is not enabled again\n" << log_tail(t.cell().axmand().log());
        }
    }

    void move_and_wait(const std::function<void(Axes_Manager_Interface&)>& send)
    {
        t.with(send);
        const Outcome move = t.follow(Clock::now(), MOTION_BOUND);
        ASSERT_TRUE(move.ended && !move.refused && !move.in_error) << log_tail(t.cell().axmand().log());
    }

    void start_long_move()
    {
        t.with([](Axes_Manager_Interface& iface) {
            iface.move_axis_to_absolute_target_position_ex(0, position(FAR, MOVING_VELOCITY));
        });
        ASSERT_TRUE(t.refresh_until([&] { return t.axis_state() == STATE_IS_RUNNING && t.drive_velocity() > 0.0; }, 5s))
            << log_tail(t.cell().axmand().log());
    }

    void reach(State state)
    {
        normalise();
        if (HasFatalFailure())
            return;
        switch (state) {
        case State::STANDING:
            move_and_wait([&](Axes_Manager_Interface& iface) {
                iface.move_axis_to_absolute_target_position_ex(0, position(next_target()));
            });
            break;
        case State::PROCEDURE_END: {
            // The command comes as the axis leaves its procedure, its
            // sender still polling: the drive stands at the move's target
            // and the axis runs no more. The move is short: a held test
            // thread may never see it running.
            double target = next_target();
            if (t.at_position(target))
                target = next_target();
            t.start_second_caller(target);
            ASSERT_TRUE(t.refresh_until([&] { return t.at_position(target) && t.axis_state() != STATE_IS_RUNNING; },
                                        MOTION_BOUND))
                << log_tail(t.cell().axmand().log());
            break;
        }
        case State::MOVING: start_long_move(); break;
        case State::QUICK_STOP_ACTIVE:
            start_long_move();
            t.with([](Axes_Manager_Interface& iface) { iface.perform_quickstop_for_all_axes_ex(); });
            ASSERT_TRUE(t.follow(Clock::now(), STOP_BOUND).ended);
            ASSERT_TRUE(
                t.refresh_until([&] { return t.axis_state() == STATE_QUICK_STOP_ACTIVE && t.drive_velocity() == 0.0; },
                                5s));
            break;
        case State::DISABLED:
            t.with([](Axes_Manager_Interface& iface) { iface.perform_detorque_for_all_axes_ex(); });
            ASSERT_TRUE(t.follow(Clock::now(), STOP_BOUND).ended);
            ASSERT_TRUE(
                t.refresh_until([&] { return t.axis_state() == STATE_INIT && t.manager_state() == NOT_OPERATIONAL; },
                                5s));
            break;
        case State::FAULT:
            t.cell().drive("fault " + std::to_string(SLAVE) + " 0x7121");
            ASSERT_TRUE(t.refresh_until([&] { return t.axis_state() == STATE_FAULT; }, 5s));
            t.cell().drive("clear " + std::to_string(SLAVE));
            break;
        case State::BUS_DOWN: {
            start_long_move();
            if (HasFatalFailure())
                return;
            t.set_master_online(false);
            // Within a second the axis no longer reports a motion, the drive
            // standing in fault without its master.
            const auto lost = Clock::now();
            EXPECT_TRUE(t.refresh_until([&] { return !t.master_online(); }, 1s));
            EXPECT_TRUE(
                t.refresh_until([&] { return t.axis_state() != STATE_IS_RUNNING; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(lost + 1s - Clock::now())))
                << "axis state " << t.axis_state() << "\n"
                << log_tail(t.cell().axmand().log());
            EXPECT_EQ(t.axis_state(), STATE_FAULT);
            // The drive itself, not a fault line of an earlier row.
            std::string drive;
            ASSERT_TRUE(t.refresh_until(
                [&] {
                    drive = t.cell().drive_state(SLAVE);
                    return drive.rfind("fault sw ", 0) == 0;
                },
                2s))
                << drive << "\n"
                << log_tail(t.cell().drivesim().log());
            break;
        }
        }
    }

    double next_target()
    {
        m_target = m_target == 1.0 ? 2.0 : 1.0;
        return m_target;
    }

    Outcome send(Command command)
    {
        const auto sent = Clock::now();
        switch (command) {
        case Command::RESET: t.with([](Axes_Manager_Interface& iface) { iface.reset_ex(); }); break;
        case Command::QUICK_STOP:
            t.with([](Axes_Manager_Interface& iface) { iface.perform_quickstop_for_all_axes_ex(); });
            break;
        case Command::DETORQUE:
            t.with([](Axes_Manager_Interface& iface) { iface.perform_detorque_for_all_axes_ex(); });
            break;
        case Command::HALT:
            EXPECT_EQ(t.stop_second_caller(), "");  // the interface steps aside from the channel
            return t.halt(bound_of(command));
        case Command::HOMING:
            t.with([](Axes_Manager_Interface& iface) {
                iface.do_axis_homing_ex(0, Axes_Manager_Homing{35, 10.0, 20.0, 1000.0});  // here is home
            });
            break;
        case Command::POSITION:
            t.with([&](Axes_Manager_Interface& iface) {
                iface.move_axis_to_absolute_target_position_ex(0, position(next_target()));
            });
            break;
        case Command::VELOCITY:
            t.with([](Axes_Manager_Interface& iface) {
                iface.move_axis_to_target_velocity_ex(0, Axes_Manager_Target_Velocity{5.0, 1000.0});
            });
            break;
        }
        return t.follow(sent, bound_of(command));
    }

    // A motion that ended done is where it was sent: home at 0, the target,
    // the velocity. Home is where the drive stood when its homing started;
    // one that replaced a move comes to stand up to the move's run-out past it.
    void expect_motion_end(Command command, State state)
    {
        switch (command) {
        case Command::HOMING:
            EXPECT_EQ(t.drive_velocity(), 0.0);
            EXPECT_GE(t.drive_position(), 0);
            EXPECT_LE(t.drive_position(), state == State::MOVING ? MOVING_RUN_OUT : 0);
            break;
        case Command::POSITION: EXPECT_TRUE(t.at_position(m_target)) << t.drive_position(); break;
        case Command::VELOCITY: EXPECT_NEAR(t.drive_velocity(), 5000.0, 50.0); break;
        default: break;
        }
    }

    Table_Cell t;
    double m_target = 0.0;
};

TEST_P(Axis_Command_Table, EachCommandAnswersTruthfullyWithinItsBound)
{
    for (const Row& row : ROWS) {
        if (row.state != GetParam())
            continue;
        SCOPED_TRACE(std::string(name(row.command)) + " (" + row.reason + ")");
        reach(row.state);
        if (HasFatalFailure())
            return;
        const Outcome outcome = send(row.command);
        EXPECT_EQ(t.stop_second_caller(), "");
        ASSERT_TRUE(outcome.ended) << "no end within " << bound_of(row.command).count() << " ms\n"
                                   << log_tail(t.cell().axmand().log());
        EXPECT_LE(outcome.took, bound_of(row.command));
        EXPECT_EQ(outcome.refused, row.answer == Answer::REFUSED);
        EXPECT_EQ(outcome.in_error, row.answer != Answer::DONE)
            << "a refusal ends the caller's wait with the error flag up, a fault keeps it";
        EXPECT_EQ(t.drive_power_state_by(row.drive, outcome.sent + bound_of(row.command)), row.drive)
            << t.cell().drive_state(SLAVE);
        if (row.answer == Answer::DONE)
            expect_motion_end(row.command, row.state);
    }
    t.cell().stop_all();
}

INSTANTIATE_TEST_SUITE_P(States, Axis_Command_Table,
                         ::testing::Values(State::STANDING, State::PROCEDURE_END, State::MOVING,
                                           State::QUICK_STOP_ACTIVE, State::DISABLED, State::FAULT, State::BUS_DOWN),
                         [](const ::testing::TestParamInfo<State>& param_info) { return name(param_info.param); });

}  // namespace

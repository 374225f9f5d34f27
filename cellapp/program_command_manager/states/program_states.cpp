/*
 * Defines when each program state is left and what it does to the axes on entry and exit. A motion
 * goes from stopped through restore, which resets the axes, to execute and then to waiting; a
 * pause, a limit switch, an error or a safety stop leads aside. The conditions are lambdas over
 * the hardware interface, and states pass work on through its current and previous command ids and
 * its state request flag. Constructors remove the shared transitions that a state does not follow
 * or replaces with its own.
 */
#include "program_states.h"

#include "xelo_log.h"

State_Stopped::State_Stopped(Hardware_Interface* hw) : State(STOPPED, "stopped", hw)
{
    remove_transition_from_any_to_stopped_state();
    remove_transition_from_any_to_quickstop_state();
    remove_transition_from_any_to_fault_state();
    add_transition_to_next_state(
        {[this] { return is_transition_to_restore_active(); }, RESTORE, "from stopped to restore"});
}

bool State_Stopped::is_transition_to_restore_active()
{
    // A playing robot alone is not enough: without a command the axes stay as they are. The way to
    // execute leads through restore, so the axes are reset before they move.
    return m_hw_iface_ptr->get_robot_program_status() == ROBOT_PLAYING && is_command_pending();
}

void State_Stopped::entering()
{
    // The torque goes only when the shared stop condition holds at entry. The ids are cleared in
    // either case, so a command from before the stop is not started by the next run.
    if (is_transition_from_any_to_stopped_active())
        m_hw_iface_ptr->detorque_axes();
    m_hw_iface_ptr->update_current_cmd_id(NULL_PROGRAM_CMD);
    m_hw_iface_ptr->update_previous_cmd_id(NULL_PROGRAM_CMD);
}

State_Restore::State_Restore(Hardware_Interface* hw) : State(RESTORE, "restore", hw)
{
    remove_transition_from_any_to_stopped_state();
    remove_transition_from_any_to_quickstop_state();
    remove_transition_from_any_to_fault_state();
    add_transition_to_next_state(
        {[this] { return is_transition_to_execute_active(); }, EXECUTE, "from restore to execute"});
    add_transition_to_next_state({[this] { return is_transition_to_fault_active(); }, FAULT, "from restore to fault"});
}

bool State_Restore::is_transition_to_execute_active()
{
    // The error is looked at first, so neither a kept reset nor a fresh completion leads to
    // execute while an error stands.
    if (m_hw_iface_ptr->is_in_error())
        return false;
    if (m_reset_done)
        return true;
    return m_hw_iface_ptr->is_last_command_completed();
}

// The completion is reported once: when it comes between the execute check
// and this one, a reset without error is kept for the next execute check,
// never answered by another reset.
bool State_Restore::is_transition_to_fault_active()
{
    // This check also acts: it may keep a good reset or send another one, so it must not be called
    // just to look.
    if (!m_hw_iface_ptr->is_last_command_completed())
        return false;
    const bool in_error = m_hw_iface_ptr->is_in_error();
    // The first entry makes n_attempts 1 and a retry adds one. With a lasting error, the
    // completions at 1, 2 and 3 each send a new reset and the one at 4 gives up, so four resets
    // are tried before fault.
    if ((in_error || m_hw_iface_ptr->is_safety_active()) && n_attempts > 3)
        return true;
    if (!in_error) {
        m_reset_done = true;
        return false;
    }
    // Called directly because the state does not change: the machine runs entering() only when it
    // moves to another state.
    entering();
    return false;
}

void State_Restore::entering()
{
    // A result kept from an earlier reset must not count for the one sent below.
    m_reset_done = false;
    log_inf("[State_Restore][IN] : n_attempts = " + std::to_string(n_attempts));
    ++n_attempts;
    m_hw_iface_ptr->reset_axes();
}

void State_Restore::exiting()
{
    log_inf("[State_Restore][OUT] : n_attempts = " + std::to_string(n_attempts));
    // The next visit gets its full number of attempts again.
    n_attempts = 0;
}

State_Waiting::State_Waiting(Hardware_Interface* hw) : State(WAITING, "waiting", hw)
{
    // Removes none of the shared transitions, so they still apply while the machine waits.
    add_transition_to_next_state({[this] { return is_command_pending(); }, EXECUTE, "from waiting to execute"});
    add_transition_to_next_state({[this] { return is_pausing_or_paused(); }, PAUSED, "from waiting to paused"});
}

State_Execute::State_Execute(Hardware_Interface* hw) : State(EXECUTE, "execute", hw)
{
    // The shared quickstop transition is replaced by one that holds in its case too and adds a
    // motion that ended on a limit switch. That case also meets the condition for waiting, and
    // quickstop is registered before it.
    remove_transition_from_any_to_quickstop_state();
    add_transition_to_next_state(
        {[this] { return is_transition_to_quickstop_active(); }, QUICKSTOP, "from execute to quickstop"});
    add_transition_to_next_state({[this] { return is_completed_without_error(); }, WAITING, "from execute to waiting"});
    add_transition_to_next_state({[this] { return is_pausing_or_paused(); }, PAUSED, "from execute to paused"});
}

bool State_Execute::is_transition_to_quickstop_active()
{
    if (is_transition_from_any_to_quickstop_active())
        return true;
    // With an error present this is false, which leaves the step to the fault transition.
    return is_completed_without_error() && m_hw_iface_ptr->is_limit_switch_active();
}

// A fault that ends the motion raises the completion and the error in the same
// refresh, and the inputs may be refreshed between this step's error look and
// its completion look: the error is looked at again after the completion, and
// such a step stays for the fault transition of the next one.
bool State_Execute::is_completed_without_error()
{
    // The operands are evaluated from left to right, which gives the order needed here; swapping
    // them would bring the gap back.
    return m_hw_iface_ptr->is_last_command_completed() && !m_hw_iface_ptr->is_in_error();
}

void State_Execute::entering()
{
    // Runs again when a pause ends with the command still pending, and sends it anew from the
    // stored fields: a move to 100 stopped at 40 is again given the target 100. An id without a
    // case sends nothing.
    switch (m_hw_iface_ptr->get_current_command_id()) {
    case MOVE_TO_POSITION: m_hw_iface_ptr->move_to_target_position(); break;
    case MOVE_TO_VELOCITY: m_hw_iface_ptr->move_to_target_velocity(); break;
    case PRG_DO_HOMING: m_hw_iface_ptr->do_homing(); break;
    default: break;
    }
}

void State_Execute::exiting()
{
    // A completed command moves to the previous id. One that was interrupted stays current, so
    // paused can go back to execute with it.
    if (m_hw_iface_ptr->is_last_command_completed()) {
        m_hw_iface_ptr->update_previous_cmd_id(m_hw_iface_ptr->get_current_command_id());
        m_hw_iface_ptr->update_current_cmd_id(NULL_PROGRAM_CMD);
    }
}

State_Paused::State_Paused(Hardware_Interface* hw) : State(PAUSED, "paused", hw)
{
    // The shared fault transition would ignore the safeguard, so the state brings its own pair: a
    // safety stop leads to safeguard while the safeguard is active and to fault otherwise. An
    // error alone with the safeguard active meets neither condition.
    remove_transition_from_any_to_fault_state();
    add_transition_to_next_state(
        {[this] { return m_hw_iface_ptr->get_robot_program_status() == ROBOT_PLAYING && !is_command_pending(); },
         WAITING, "from paused to waiting"});
    add_transition_to_next_state(
        {[this] { return m_hw_iface_ptr->get_robot_program_status() == ROBOT_PLAYING && is_command_pending(); },
         EXECUTE, "from paused to execute"});
    add_transition_to_next_state({[this] {
                                      return (m_hw_iface_ptr->is_in_error() || m_hw_iface_ptr->is_safety_active()) &&
                                             !m_hw_iface_ptr->is_safeguard_active();
                                  },
                                  FAULT, "from paused to fault"});
    add_transition_to_next_state(
        {[this] { return m_hw_iface_ptr->is_safety_active() && m_hw_iface_ptr->is_safeguard_active(); }, SAFEGUARD,
         "from paused to safeguard"});
}

void State_Paused::entering()
{
    // Stops the motion but does not call for the torque to be removed, and leaves the command ids
    // for the way back.
    m_hw_iface_ptr->send_quickstop_signal();
}

void State_Paused::exiting()
{
    // A velocity command can complete while the axis keeps turning: execute then leaves current 0
    // and previous 2, and the pause stops the axis. Setting current back to 2 lets waiting send
    // the velocity again. It also serves the way through safeguard, which needs a pending command
    // to reach restore.
    if (!is_command_pending() && m_hw_iface_ptr->get_previous_command_id() == MOVE_TO_VELOCITY)
        m_hw_iface_ptr->update_current_cmd_id(MOVE_TO_VELOCITY);
}

State_Fault::State_Fault(Hardware_Interface* hw) : State(FAULT, "fault", hw)
{
    remove_transition_from_any_to_stopped_state();
    remove_transition_from_any_to_quickstop_state();
    remove_transition_from_any_to_fault_state();
    // Either a state request or a stopping robot ends the fault. The way goes to stopped, so a new
    // motion passes through restore and its reset.
    add_transition_to_next_state(
        {[this] { return m_hw_iface_ptr->is_program_state_request_acknowledged() || is_stopping_or_stopped(); },
         STOPPED, "from fault to stopped"});
}

void State_Fault::entering()
{
    log_inf("[State_Fault][entering] : Fault detected!");
    // Drops a request made before the fault; only one that arrives afterwards can end it.
    m_hw_iface_ptr->set_program_state_request(false);
}

State_Quickstop::State_Quickstop(Hardware_Interface* hw) : State(QUICKSTOP, "quickstop", hw)
{
    remove_transition_from_any_to_stopped_state();
    remove_transition_from_any_to_quickstop_state();
    remove_transition_from_any_to_fault_state();
    // Both ways out need a state request, and the robot's status picks between them. With the
    // robot playing, a command with id 0 raises the flag, and a following one with id 1 to 3 then
    // opens the way to restore.
    add_transition_to_next_state(
        {[this] { return is_transition_to_stopped_active(); }, STOPPED, "from quickstop to stopped"});
    add_transition_to_next_state({[this] {
                                      return m_hw_iface_ptr->is_program_state_request_acknowledged() &&
                                             m_hw_iface_ptr->get_robot_program_status() == ROBOT_PLAYING &&
                                             is_command_pending();
                                  },
                                  RESTORE, "from quickstop to restore"});
}

bool State_Quickstop::is_transition_to_stopped_active()
{
    return m_hw_iface_ptr->is_program_state_request_acknowledged() && is_stopping_or_stopped();
}

void State_Quickstop::entering()
{
    log_inf("[State_Quickstop][entering] : Quickstop");
    // The signal is sent for a warning alone; with a limit switch or a safety stop active, none is
    // sent from here.
    if (m_hw_iface_ptr->is_in_warning() && !m_hw_iface_ptr->is_limit_switch_active() &&
        !m_hw_iface_ptr->is_safety_active())
        m_hw_iface_ptr->send_quickstop_signal();
    // Unlike paused, this state forgets the interrupted command, so restore needs a new one. The
    // request is cleared as well, so that an old one cannot end the quickstop.
    m_hw_iface_ptr->update_current_cmd_id(NULL_PROGRAM_CMD);
    m_hw_iface_ptr->update_previous_cmd_id(NULL_PROGRAM_CMD);
    m_hw_iface_ptr->set_program_state_request(false);
}

void State_Quickstop::exiting()
{
    // exiting() is not told where the machine goes, so the condition is tested again: torque is
    // removed on the way to stopped and kept on the way to restore.
    if (is_transition_to_stopped_active())
        m_hw_iface_ptr->detorque_axes();
}

State_Safeguard::State_Safeguard(Hardware_Interface* hw) : State(SAFEGUARD, "safeguard", hw)
{
    // The shared transition to stopped is not removed here, so a stop still applies while the
    // safeguard holds the axes.
    remove_transition_from_any_to_quickstop_state();
    remove_transition_from_any_to_fault_state();
    // Both the safeguard and the safety stop must be clear. The pending command may be the
    // interrupted one, which then runs again after the reset in restore.
    add_transition_to_next_state({[this] {
                                      return !m_hw_iface_ptr->is_safeguard_active() &&
                                             !m_hw_iface_ptr->is_safety_active() && is_command_pending();
                                  },
                                  RESTORE, "from safeguard to restore"});
}

void State_Safeguard::entering()
{
    // Sends no stop and keeps the ids: coming from paused, the quickstop has already been sent
    // there, and the kept command is what lets the motion go on.
    log_inf("[State_Safeguard][entering] : safeguard stop");
}

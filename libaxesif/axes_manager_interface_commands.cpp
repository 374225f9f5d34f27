// Axes_Manager_Interface: the command protocol and the motion requests.

#include <stdexcept>

#include "axes_manager_interface.h"
#include "framework_input.h"
#include "global_define.h"
#include "xelo_log.h"

namespace {
constexpr int UNTAKEN_ANSWER_WAIT_MS = 2000;

// True for commands whose positive answer is also their end. Any other command, such as
// "start_procedure", is only accepted by its answer and then runs until the manager's completion
// flag. A new command of the first kind has to be added here, or is_last_command_completed would
// go on to wait for that flag.
bool ends_with_answer(int code)
{
    return code == cmd_string_to_code_map.at("reset") || code == cmd_string_to_code_map.at("quick_stop") ||
           code == cmd_string_to_code_map.at("detorque") || code == cmd_string_to_code_map.at("get_info") ||
           code == cmd_string_to_code_map.at("cfg_data");
}
}  // namespace

// Called with m_command_mutex held.
void Axes_Manager_Interface::send_command_locked(int code)
{
    // Exceptions from the channel are turned into text here, so the public command methods do not
    // throw for a failed send. The caller learns of it from get_last_send_error and the completion
    // poll.
    std::string error;
    try {
        take_untaken_answer_locked();  // the last command's end, before this one is the last
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Registered even when the step above failed, so that the NOT_SENT end below is recorded for
    // this command and not for the one before it.
    m_callers.sent(code);
    try {
        if (error.empty()) {
            m_fw_cmd_client.clear_command_channel_ex();
            m_fw_cmd_client.send_command_ex(static_cast<int8_t>(code), m_cmd_timeout_ms);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        log_err(error);
        log_inf("Error with command " + cmd_code_to_string_map.at(code));
        // The command ends here: the previous one's completion must not answer for it.
        m_command_machine_state = STATE_SEND_FAILED;
        m_answer_outstanding = false;
        m_last_send_error = error;
        m_callers.ended(Command_Callers::End::NOT_SENT, error);
        return;
    }
    m_last_send_error.clear();
    // Changed only once the send has succeeded: take_untaken_answer_locked above still needs the
    // previous code to classify and log the previous answer.
    m_last_cmd_id = code;
    m_command_machine_state = STATE_WAIT_ANSWER;
    m_answer_outstanding = true;
    m_answered_done = false;
}

// The manager answers a command before it takes the next one. When nobody
// took the last command's answer, it can still be on its way: clearing the
// channel before it came would let it answer the next command. It is waited
// for, kept for the caller that sent that command and dropped; a manager held
// up by a stalled framework cycle answers late, so the wait is longer than
// the send time-out. One that never comes counts as a refusal.
void Axes_Manager_Interface::take_untaken_answer_locked()
{
    if (!m_answer_outstanding || m_cmd_timeout_ms <= 0)
        return;
    // Cleared before the wait, so that an exception from the wait does not make the next send wait
    // for the same answer again.
    m_answer_outstanding = false;
    if (m_fw_cmd_client.wait_answer_ex(UNTAKEN_ANSWER_WAIT_MS)) {
        m_callers.ended(end_of_answer(m_fw_cmd_client.get_last_received_answer_ex()));
        log_inf("[Axes_Manager_Interface][" + std::to_string(m_id) + "][send_command] :: answer of " +
                cmd_code_to_string_map.at(m_last_cmd_id) + " taken before the next command");
    } else {
        m_callers.ended(Command_Callers::End::REFUSED);
        log_war("[Axes_Manager_Interface][" + std::to_string(m_id) + "][send_command] :: no answer to " +
                cmd_code_to_string_map.at(m_last_cmd_id) + " within " + std::to_string(UNTAKEN_ANSWER_WAIT_MS) + " ms");
    }
}

Command_Callers::End Axes_Manager_Interface::end_of_answer(int8_t answer) const
{
    // Whatever is not ANSWER_DONE counts as a refusal. For a positive answer m_last_cmd_id
    // decides: "quick_stop" gives DONE, "start_procedure" gives ACCEPTED. It must therefore still
    // hold the code of the command being answered.
    if (answer != ANSWER_DONE)
        return Command_Callers::End::REFUSED;
    return ends_with_answer(m_last_cmd_id) ? Command_Callers::End::DONE : Command_Callers::End::ACCEPTED;
}

void Axes_Manager_Interface::send_named_command(const char* name)
{
    // Looked up before the lock is taken: a name missing from the map throws here with the command
    // state unchanged. The five commands that come through here carry no axis data, and each of
    // them ends with its answer.
    const int code = cmd_string_to_code_map.at(name);
    std::lock_guard<std::mutex> lock(m_command_mutex);
    send_command_locked(code);
}

void Axes_Manager_Interface::reset_ex()
{
    send_named_command("reset");
}

void Axes_Manager_Interface::perform_quickstop_for_all_axes_ex()
{
    send_named_command("quick_stop");
}

void Axes_Manager_Interface::perform_detorque_for_all_axes_ex()
{
    send_named_command("detorque");
}

void Axes_Manager_Interface::refresh_info()
{
    send_named_command("get_info");
}

void Axes_Manager_Interface::update_cfg()
{
    send_named_command("cfg_data");
}

std::string Axes_Manager_Interface::get_last_send_error()
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // When another thread's command has followed the caller's ended one, the error of the caller's
    // own command is returned, not that of the latest. The entry is read under the mutex and its
    // text is copied out.
    const Command_Callers::Own* own = m_callers.followed_own();
    return own != nullptr ? own->send_error : m_last_send_error;
}

template <typename Record>
void Axes_Manager_Interface::check_entries_ex(const std::vector<Record>& records, const char* method)
{
    // Too few entries throw; surplus ones are accepted and ignored. With 3 axes, 2 records are
    // refused, while 4 pass and the fourth is not used.
    const int n = axes_count_ex();
    if (records.size() < static_cast<size_t>(n))
        throw std::out_of_range(head(method) + std::to_string(records.size()) + " entries for " + std::to_string(n) +
                                " axes");
}

// ---- motion requests ---------------------------------------------------------------------

void Axes_Manager_Interface::move_axis_to_absolute_target_position_ex(int axis,
                                                                      const Axes_Manager_Target_Position& target)
{
    // Taken before the parameters are written, not just for the send: the mutex also covers the
    // channel's command data, and a second thread could otherwise change it between the two steps.
    // A wrong axis number throws before anything is written or sent.
    std::lock_guard<std::mutex> lock(m_command_mutex);
    axis_ex(axis, "move_axis_to_absolute_target_position_ex").set_profile_pos_parameters(target, false);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::move_axis_to_relative_target_position_ex(int axis,
                                                                      const Axes_Manager_Target_Position& target)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // The flag true marks the target as relative; the command sent is the same as for an absolute
    // move.
    axis_ex(axis, "move_axis_to_relative_target_position_ex").set_profile_pos_parameters(target, true);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::move_axes_to_absolute_target_position_ex(
    const std::vector<Axes_Manager_Target_Position>& targets)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // Checked before the first axis is touched, so a vector that is too short leaves the command
    // data of all axes as it was.
    check_entries_ex(targets, "move_axes_to_absolute_target_position_ex");
    const int n = axes_count_ex();
    // All axes get their parameters first and one "start_procedure" follows, so the request is a
    // single command with one answer and one completion.
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_profile_pos_parameters(targets[static_cast<size_t>(a)], false);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::move_axes_to_relative_target_position_ex(
    const std::vector<Axes_Manager_Target_Position>& targets)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    check_entries_ex(targets, "move_axes_to_relative_target_position_ex");
    const int n = axes_count_ex();
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_profile_pos_parameters(targets[static_cast<size_t>(a)], true);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::move_axis_to_target_velocity_ex(int axis, const Axes_Manager_Target_Velocity& target)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // Mode and target travel as command data, so a velocity request uses the same command as a
    // position move and is tracked by the same states.
    axis_ex(axis, "move_axis_to_target_velocity_ex").set_profile_vel_parameters(target);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::move_axes_to_target_velocity_ex(const std::vector<Axes_Manager_Target_Velocity>& targets)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    check_entries_ex(targets, "move_axes_to_target_velocity_ex");
    const int n = axes_count_ex();
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_profile_vel_parameters(targets[static_cast<size_t>(a)]);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::do_axis_homing_ex(int axis, const Axes_Manager_Homing& homing)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    axis_ex(axis, "do_axis_homing_ex").set_homing_parameters(homing);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::do_axes_homing_ex(const std::vector<Axes_Manager_Homing>& homings)
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    check_entries_ex(homings, "do_axes_homing_ex");
    const int n = axes_count_ex();
    // Each axis has its own homing record, so methods and speeds may differ between axes within
    // the one command.
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_homing_parameters(homings[static_cast<size_t>(a)]);
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::set_axes_interpolated_mode()
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // There are no records to check here. With no axes the loop does nothing, yet the command is
    // still sent.
    const int n = axes_count_ex();
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_axis_interpolated_mode();
    send_command_locked(cmd_string_to_code_map.at("start_procedure"));
}

void Axes_Manager_Interface::set_axes_next_interp_position(const std::vector<double>& positions)
{
    // Positions go to the axes' outputs rather than into command data, so no command is sent and
    // the command state stays as it is. An axis without that output throws, and the axes before it
    // have then already been given their new positions.
    check_entries_ex(positions, "set_axes_next_interp_position");
    const int n = axes_count_ex();
    for (int a = 0; a < n; ++a)
        m_axes[static_cast<size_t>(a)]->set_axis_next_interp_position(positions[static_cast<size_t>(a)]);
}

// ---- completion --------------------------------------------------------------------------

bool Axes_Manager_Interface::is_last_command_completed()
{
    // Meant to be polled: each call does at most one step. For an accepted move, the call that
    // takes the answer still returns false, and later calls return the completion flag. For
    // "reset", the call that takes a positive answer can already return true.
    std::lock_guard<std::mutex> lock(m_command_mutex);
    const std::string tag = "[Axes_Manager_Interface][" + std::to_string(m_id) + "][is_last_command_completed] :: ";
    Command_Callers::Own* own = m_callers.followed_own();
    // The caller's own command ended before another thread's command followed it. That end is
    // reported once; after that the caller's polls go on to the state of the latest command below.
    if (own != nullptr && !own->told) {
        own->told = true;
        log_inf(tag + cmd_code_to_string_map.at(own->code) + " of this caller ended before " +
                cmd_code_to_string_map.at(m_last_cmd_id) + " of another");
        return true;
    }
    switch (m_command_machine_state) {
    case STATE_WAIT_ANSWER: {
        log_inf(tag + "STATE_WAIT_ANSWER");
        if (m_answer_outstanding) {
            // A wait of 0.1 ms keeps the poll short, which matters because the mutex is held
            // meanwhile and other threads' commands wait for it.
            if (!m_fw_cmd_client.wait_answer_ex(DEFAULT_WAIT_ANSWER_TIMEOUT_MS))
                return false;
            m_answer_outstanding = false;
            log_inf(tag + "STATE_WAIT_ANSWER, answer received");
            const int8_t answer = m_fw_cmd_client.get_last_received_answer_ex();
            // Recorded as soon as the answer is taken. With m_answer_outstanding now false, a
            // later send neither waits for this answer nor records its end a second time.
            m_callers.ended(end_of_answer(answer));
            if (answer != ANSWER_DONE) {
                log_inf(tag + "STATE_WAIT_ANSWER, negative answer, go to STATE_WAIT_IS_IN_ERROR");
                // A refusal alone does not complete the command: true is returned only once the
                // manager also shows its error flag.
                m_command_machine_state = STATE_WAIT_IS_IN_ERROR;
                return false;
            }
            log_inf(tag + "STATE_WAIT_ANSWER, positive answer");
            if (!ends_with_answer(m_last_cmd_id)) {
                log_inf(tag + "STATE_WAIT_ANSWER, going to STATE_WAIT_LAST_COMMAND_COMPLETED");
                m_command_machine_state = STATE_WAIT_LAST_COMMAND_COMPLETED;
                return false;
            }
            // Kept after the answer has been taken, so that other threads polling later are still
            // told of the end although the channel has nothing more to deliver.
            m_answered_done = true;
        }
        // The answer ends the command: every caller that asks is told so once.
        if (!m_answered_done || !m_callers.tell_once())
            return false;
        log_inf(tag + "STATE_WAIT_ANSWER, return true");
        return true;
    }
    case STATE_WAIT_LAST_COMMAND_COMPLETED: {
        // There is no tell_once here: each caller gets true for as long as the flag is set and
        // this command is the latest.
        const bool completed = m_is_last_command_completed->get_value_ex<bool>();
        log_inf(tag + "STATE_WAIT_LAST_COMMAND_COMPLETED, m_is_last_command_completed = " + (completed ? "1" : "0"));
        return completed;
    }
    case STATE_WAIT_IS_IN_ERROR: {
        if (!m_is_in_error->get_value_ex<bool>())
            return false;
        log_inf(tag + "STATE_WAIT_IS_IN_ERROR, error reached");
        // The axis the manager names, when it is one of ours; the line is informative only.
        int axis = m_first_axis_in_error != nullptr ? m_first_axis_in_error->get_value_ex<int8_t>() : 0;
        // An axis number outside the built axes falls back to 0: with 3 axes, a reported 7 logs
        // the error of axis 0.
        if (axis < 0 || axis >= axes_count_ex())
            axis = 0;
        if (axes_count_ex() > 0) {
            // Reading the error code may throw; that must not keep the caller from being told that
            // the command has ended.
            try {
                log_inf(tag + "last error is " + std::to_string(m_axes[static_cast<size_t>(axis)]->get_error_code()));
            } catch (const std::exception& e) {
                log_err(tag + "last error unknown :: " + e.what());
            }
        }
        return true;
    }
    case STATE_SEND_FAILED:
        // With no answer to come, the end is due at once, but each caller still gets it only once.
        if (!m_callers.tell_once())
            return false;
        log_inf(tag + "STATE_SEND_FAILED, the command was not sent");
        return true;
    default: return false;
    }
}

bool Axes_Manager_Interface::is_last_command_acknowledged()
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    // Looks at the state only and takes no answer itself, so it turns true only after
    // is_last_command_completed has been polled. A command that ends with its answer stays in
    // STATE_WAIT_ANSWER when answered positively and gives false here.
    return m_command_machine_state == STATE_WAIT_LAST_COMMAND_COMPLETED ||
           m_command_machine_state == STATE_WAIT_IS_IN_ERROR;
}

bool Axes_Manager_Interface::is_last_command_refused()
{
    std::lock_guard<std::mutex> lock(m_command_mutex);
    const Command_Callers::Own* own = m_callers.followed_own();
    // For a followed command the recorded end counts, and REFUSED there also covers an answer that
    // did not come within the wait before the next send. Otherwise the state tells, and it is left
    // when the next command is sent.
    if (own != nullptr)
        return own->end == Command_Callers::End::REFUSED;
    return m_command_machine_state == STATE_WAIT_IS_IN_ERROR;
}

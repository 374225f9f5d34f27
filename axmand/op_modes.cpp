/*
 * Turns each operation mode's start, progress and end into control word bits and judges the status
 * word that comes back. The base class collects the asynchronous inputs and outputs whose labels
 * belong to one axis and mode, and moves their updates on one after another. Each derived mode
 * answers the same questions: which bits start the procedure, whether the drive has started,
 * finished, failed or still moves. The start call comes first, because it stores the state that
 * the later started checks compare against. The methods only return a new control word; sending it
 * is left to the caller.
 */
#include "op_modes.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "axmand_log.h"
#include "cia402_bits.h"
#include "global_define.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

using namespace cia402;

namespace {
// Upper bound for the id scans in the constructor, which normally end earlier, when the framework
// throws for an id it does not have.
constexpr int FM_MAX_ASYNC = 10000;

// Wraps a raw value so the mask arithmetic below, which promotes to int, can be returned as a
// control word.
bitsetConvertor_cw word(uint16_t value)
{
    bitsetConvertor_cw cw;
    cw.dby = value;
    return cw;
}

// Renders anything with a stream operator as a string, because the log functions take text.
template <typename Object>
std::string printed(const Object& object)
{
    std::ostringstream text;
    text << object;
    return text.str();
}
}  // namespace

// An unknown label throws from `op_mode_map.at`; "homing" gives code 6. The framework pointer is
// kept and used again on later calls, so the framework must outlive this object.
OpMode_Base::OpMode_Base(Framework_Shared_Memory_Manager* framework, const std::string& label,
                         const std::string& axmngr_prefix, int32_t cmd_channel_id, const std::string& axis_prefix)
    : m_axmgr_cmd_channel_id(cmd_channel_id), m_code(static_cast<int8_t>(op_mode_map.at(label))),
      m_framework(framework), m_label(label)
{
    log_inf("[OpMode_Base] [OpMode_Base()] m_label :: " + label);
    // The underscore after the axis prefix keeps axes apart: "axmngr_0_ax_1_homing" does not match
    // a label starting "axmngr_0_ax_10_homing".
    const std::string prefix = axis_prefix + "_" + label;
    for (int id = 0; id < FM_MAX_ASYNC; ++id) {
        std::string async_label;
        try {
            async_label = m_framework->get_async_output_label_ex(id, false);
        } catch (const std::exception&) {
            break;  // past the last asynchronous output
        }
        // Compares only the start of the label, so whatever follows the mode name is accepted; a
        // label shorter than the prefix never matches.
        if (async_label.compare(0, prefix.size(), prefix) == 0) {
            m_async_output_vec.emplace_back(m_framework, async_label, axmngr_prefix,
                                            static_cast<uint32_t>(cmd_channel_id), axis_prefix);
            log_inf("[OpMode_Base] async_output = " + printed(m_async_output_vec.back()));
        }
    }
    // Inputs have their own id range, so the scan starts again from 0.
    for (int id = 0; id < FM_MAX_ASYNC; ++id) {
        std::string async_label;
        try {
            async_label = m_framework->get_async_input_label_ex(id, false);
        } catch (const std::exception&) {
            break;
        }
        if (async_label.compare(0, prefix.size(), prefix) == 0) {
            m_async_input_vec.emplace_back(m_framework, async_label, axmngr_prefix,
                                           static_cast<uint32_t>(cmd_channel_id), axis_prefix);
            log_inf("[OpMode_Base] async_input = " + printed(m_async_input_vec.back()));
        }
    }
}

// Needs the complete label, not just the prefix, and gives -1 when this mode has no such input.
int32_t OpMode_Base::get_async_input_id(const std::string& label) const
{
    for (const Async_Input& input : m_async_input_vec)
        if (input.get_async_label() == label)
            return input.get_async_id();
    return -1;
}

int32_t OpMode_Base::get_async_output_id(const std::string& label) const
{
    for (const Async_Output& output : m_async_output_vec)
        if (output.get_async_label() == label)
            return output.get_async_id();
    return -1;
}

// Moves the named output to the end and keeps the order of the rest: {target, a, b} becomes {a, b,
// target}. As `update_async_vecs` works front to back and stops at the first unfinished output,
// the named one is written after all others are complete. An unknown label leaves the order as it
// is.
void OpMode_Base::write_last(const std::string& label)
{
    std::stable_partition(m_async_output_vec.begin(), m_async_output_vec.end(),
                          [&](const Async_Output& output) { return output.get_async_label() != label; });
}

// Counts calls rather than reading a clock, so the window is true time only when called once per
// master cycle. With a 1,000,000 ns cycle each call adds 1000 us: call 99 gives 99000 and false,
// call 100 gives 100000 and true. The start methods that rely on it set the counter back to 0.
bool OpMode_Base::counted_past_start_window()
{
    ++pre_running_counter;
    const int32_t elapsed_us =
        static_cast<int32_t>(pre_running_counter * (m_framework->get_master_cycle_time_ns_ex() / 1000u));
    return elapsed_us > 99999;
}

// Only marks the inputs; the transfers advance in later `update_ex` calls, and
// `is_all_async_vecs_updated` tells when they are through.
void OpMode_Base::refresh_all_async_input()
{
    for (Async_Input& input : m_async_input_vec)
        input.set_update_todo();
}

void OpMode_Base::set_all_async_output()
{
    for (Async_Output& output : m_async_output_vec)
        output.set_update_todo();
}

void OpMode_Base::clear_all_async_updated_flags()
{
    for (Async_Input& input : m_async_input_vec)
        input.clear_update_flags();
    for (Async_Output& output : m_async_output_vec)
        output.clear_update_flags();
}

// A mode without asynchronous data counts as updated, since empty vectors pass both loops.
bool OpMode_Base::is_all_async_vecs_updated() const
{
    for (const Async_Input& input : m_async_input_vec)
        if (!input.is_update_completed())
            return false;
    for (const Async_Output& output : m_async_output_vec)
        if (!output.is_update_completed())
            return false;
    return true;
}

// Works through each vector in order, stopping at the first element that is not complete; the next
// call comes back to it. Inputs and outputs stop independently, so a pending input does not hold
// back the outputs. The fixed order is what `write_last` depends on.
void OpMode_Base::update_async_vecs()
{
    for (Async_Input& input : m_async_input_vec) {
        input.update_ex();
        if (!input.is_update_completed())
            break;
    }
    for (Async_Output& output : m_async_output_vec) {
        output.update_ex();
        if (!output.is_update_completed())
            break;
    }
}

// Logs the cause, then throws it again as a `runtime_error` with the place added, so callers see
// that type whatever was thrown below.
void OpMode_Base::update_ex()
{
    try {
        update_async_vecs();
    } catch (const std::exception& e) {
        log_err(coloured(axmand_colour::RED, e.what()));
        throw std::runtime_error(std::string("OpMode_Base::update_ex() error on update_async_vecs(): ") + e.what());
    }
}

// ---- homing -------------------------------------------------------------------------------

OpMode_Homing::OpMode_Homing(Framework_Shared_Memory_Manager* framework, const std::string& axmngr_prefix,
                             int32_t cmd_channel_id, const std::string& axis_prefix)
    : OpMode_Base(framework, "homing", axmngr_prefix, cmd_channel_id, axis_prefix)
{
}

bitsetConvertor_cw OpMode_Homing::get_specific_control_word_when_procedure_is_ready_to_start(bitsetConvertor_cw cw)
{
    return cw;
}

// Keeps the status word at the start as the reference for spotting a fresh homing-attained bit,
// and restarts the start window. Bit 4 then stays set until the procedure is finished, as the
// drive needs it throughout homing.
bitsetConvertor_cw OpMode_Homing::get_specific_control_word_to_start_procedure(bitsetConvertor_cw cw,
                                                                               bitsetConvertor_sw sw)
{
    m_status_word_prev = sw;
    pre_running_counter = 0;
    return word(static_cast<uint16_t>(cw.dby | CW_BIT4));
}

bitsetConvertor_cw OpMode_Homing::get_specific_control_word_when_procedure_is_in_progress(bitsetConvertor_cw cw)
{
    return cw;
}

// Dropping bit 4 lets the next homing start with a new rising edge.
bitsetConvertor_cw OpMode_Homing::get_specific_control_word_when_procedure_is_finished(bitsetConvertor_cw cw)
{
    log_inf("[OpMode_Homing] get_specific_control_word_when_procedure_is_finished");
    return word(static_cast<uint16_t>(cw.dby & ~CW_BIT4));
}

// Homing-attained may still be set from an earlier run, so the bit alone proves nothing. If the
// reference word was 0x1400 and the drive keeps reporting 0x1400, the answer stays false until the
// start window has passed. If bit 12 is first seen clear and then set, the answer is true at once.
bool OpMode_Homing::is_procedure_started(bitsetConvertor_sw sw)
{
    if ((sw.dby & SW_TARGET_REACHED) == 0)
        return true;  // the drive has left its rest position
    // Counted before the other checks so that every call made with target reached adds to the
    // window.
    const bool late = counted_past_start_window();
    const bool attained = (sw.dby & SW_BIT12) != 0;
    if (late && attained) {
        log_inf("[OpMode_Homing] procedure_started :: status_word.homing_attained = 1");
        return true;
    }
    log_inf("[OpMode_Homing] is_procedure_started? not yet");
    if (attained && (m_status_word_prev.dby & SW_BIT12) == 0) {
        log_inf(
            "[OpMode_Homing] m_status_word_prev.bs_h.homing_attained == 0 && "
            "_status_word.bs_h.homing_attained == 1 ");
        return true;
    }
    if (attained)
        return false;
    // With bit 12 clear, this word becomes the new reference, so the next word that has it set
    // counts as a fresh result.
    m_status_word_prev = sw;
    log_inf("[OpMode_Homing] m_status_word_prev saved = " + num2str(sw.dby));
    return false;
}

// Needs attained and target reached without the homing error: 0x1400 passes, 0x0400 lacks bit 12,
// and 0x3400 fails on bit 13.
bool OpMode_Homing::is_procedure_finished(bitsetConvertor_sw sw)
{
    if ((sw.dby & (SW_BIT13 | SW_BIT12 | SW_TARGET_REACHED)) != (SW_BIT12 | SW_TARGET_REACHED))
        return false;
    log_inf("[OpMode_Homing] is_procedure_finished? Yes");
    return true;
}

bool OpMode_Homing::is_procedure_in_error(bitsetConvertor_sw sw, int8_t)
{
    return (sw.dby & SW_BIT13) != 0;
}

// Moving is the opposite of finished, so the log line of `is_procedure_finished` is also written
// from here.
bool OpMode_Homing::is_axis_moving(bitsetConvertor_sw sw, int8_t)
{
    return !is_procedure_finished(sw);
}

// ---- profile position ---------------------------------------------------------------------

OpMode_Profile_Pos::OpMode_Profile_Pos(Framework_Shared_Memory_Manager* framework, const std::string& axmngr_prefix,
                                       int32_t cmd_channel_id, const std::string& axis_prefix)
    : OpMode_Base(framework, "profile_pos", axmngr_prefix, cmd_channel_id, axis_prefix)
{
    // Skips the manager prefix and one separator: "axmngr_0_ax_1" with prefix "axmngr_0" leaves
    // "ax_1". The axis prefix must therefore begin with the manager prefix, as only its length is
    // used. Command data are labelled by axis without the manager's name.
    const std::string axis = axis_prefix.substr(axmngr_prefix.size() + 1);  // "ax_<i>"
    m_is_relative_movement_id =
        m_framework->get_cmd_data_id_to_recv_ex(cmd_channel_id, axis + "_" + "profile_pos_is_relative_move");
    m_is_change_target_immediately_id =
        m_framework->get_cmd_data_id_to_recv_ex(cmd_channel_id, axis + "_" + "profile_pos_change_set_immediately");
}

bitsetConvertor_cw OpMode_Profile_Pos::get_specific_control_word_when_procedure_is_ready_to_start(bitsetConvertor_cw cw)
{
    return cw;
}

// Builds the word for a new set-point. From 0x000F, with the old acknowledge clear and a relative
// move asked for, it returns 0x005F. With the acknowledge still set it returns 0x004F, and
// `get_specific_control_word_while_procedure_is_starting` adds bit 4 later.
bitsetConvertor_cw OpMode_Profile_Pos::get_specific_control_word_to_start_procedure(bitsetConvertor_cw cw,
                                                                                    bitsetConvertor_sw sw)
{
    m_status_word_prev = sw;
    m_previous_set_point_released = (sw.dby & SW_BIT12) == 0;
    // Clears both option bits first, so choices made for the previous move do not carry over into
    // this one.
    uint16_t value = static_cast<uint16_t>((cw.dby | CW_BIT4) & ~(CW_CHANGE_IMMEDIATELY | CW_RELATIVE));
    if (!m_previous_set_point_released) {
        value = static_cast<uint16_t>(value & ~CW_BIT4);
        log_inf("[OpMode_Profile_Pos] set-point acknowledge of the move before still set: new set-point waits");
    }
    // The options are read at every start from the command's current data; values other than 1
    // leave the bit clear.
    if (m_framework->get_cmd_data_ex<signed char>(m_axmgr_cmd_channel_id, m_is_change_target_immediately_id) == 1)
        value |= CW_CHANGE_IMMEDIATELY;
    if (m_framework->get_cmd_data_ex<signed char>(m_axmgr_cmd_channel_id, m_is_relative_movement_id) == 1) {
        value |= CW_RELATIVE;
        log_inf("[OpMode_Profile_Pos] _control_word.bs_pp.is_relative = 1");
    }
    return word(value);
}

// The set-point has been taken by now. Lowering bit 4 lets the drive drop its acknowledge and
// prepares the next rising edge.
bitsetConvertor_cw OpMode_Profile_Pos::get_specific_control_word_when_procedure_is_in_progress(bitsetConvertor_cw cw)
{
    return word(static_cast<uint16_t>(cw.dby & ~CW_BIT4));
}

bitsetConvertor_cw OpMode_Profile_Pos::get_specific_control_word_when_procedure_is_finished(bitsetConvertor_cw cw)
{
    log_inf("[OpMode_Profile_Pos] get_specific_control_word_when_procedure_is_finished");
    return word(static_cast<uint16_t>(cw.dby & ~CW_BIT4));
}

// A drive takes a new set-point on the rising edge of bit 4 only once it has
// dropped the acknowledge of the one before, which it may still show when the
// next move starts (a short move, a late status word): bit 4 rises once the
// acknowledge is seen clear, and only an acknowledge after that starts the
// move; the one before would answer a move the drive never took.
bitsetConvertor_cw OpMode_Profile_Pos::get_specific_control_word_while_procedure_is_starting(bitsetConvertor_cw cw,
                                                                                             bitsetConvertor_sw sw)
{
    // Nothing to do when bit 4 already went up at the start, or while the old acknowledge still
    // shows.
    if (m_previous_set_point_released || (sw.dby & SW_BIT12) != 0)
        return cw;
    // Set together with bit 4, so that `is_procedure_started` accepts the next acknowledge. Traced
    // on bit 12: set at the start, the move waits; clear, bit 4 rises here; set again, the move
    // has started.
    m_previous_set_point_released = true;
    log_inf("[OpMode_Profile_Pos] set-point acknowledge of the move before cleared: new set-point");
    return word(static_cast<uint16_t>(cw.dby | CW_BIT4));
}

bool OpMode_Profile_Pos::is_procedure_started(bitsetConvertor_sw sw)
{
    if ((sw.dby & SW_BIT12) != 0 && m_previous_set_point_released)
        return true;
    log_inf("[OpMode_Profile_Pos] is_procedure_started? not yet");
    return false;
}

// Looks at target reached alone, which can still belong to the previous move, so the answer counts
// only after `is_procedure_started` has been true.
bool OpMode_Profile_Pos::is_procedure_finished(bitsetConvertor_sw sw)
{
    if ((sw.dby & SW_TARGET_REACHED) == 0)
        return false;
    log_inf("[OpMode_Profile_Pos] is_procedure_finished? Yes");
    return true;
}

// In this mode bit 13 is the following error.
bool OpMode_Profile_Pos::is_procedure_in_error(bitsetConvertor_sw sw, int8_t)
{
    return (sw.dby & SW_BIT13) != 0;
}

bool OpMode_Profile_Pos::is_axis_moving(bitsetConvertor_sw sw, int8_t)
{
    return !is_procedure_finished(sw);
}

// ---- profile velocity ---------------------------------------------------------------------

OpMode_Profile_Vel::OpMode_Profile_Vel(Framework_Shared_Memory_Manager* framework, const std::string& axmngr_prefix,
                                       int32_t cmd_channel_id, const std::string& axis_prefix)
    : OpMode_Base(framework, "profile_vel", axmngr_prefix, cmd_channel_id, axis_prefix)
{
    // An enabled drive runs to its target velocity from the cycle it holds it,
    // on the ramp it holds then: the command's ramp goes in first.
    const std::string target = axis_prefix + "_profile_vel_target_vel";
    // Must run after the base constructor has filled the outputs.
    write_last(target);
    // Becomes -1 when the framework has no such output.
    m_target_velocity_id = get_async_output_id(target);
}

bitsetConvertor_cw OpMode_Profile_Vel::get_specific_control_word_when_procedure_is_ready_to_start(bitsetConvertor_cw cw)
{
    return cw;
}

// This mode has no set-point bit; releasing halt lets the axis run, for example 0x010F becomes
// 0x000F.
bitsetConvertor_cw OpMode_Profile_Vel::get_specific_control_word_to_start_procedure(bitsetConvertor_cw cw,
                                                                                    bitsetConvertor_sw sw)
{
    m_status_word_prev = sw;
    pre_running_counter = 0;
    return word(static_cast<uint16_t>(cw.dby & ~CW_HALT));
}

bitsetConvertor_cw OpMode_Profile_Vel::get_specific_control_word_when_procedure_is_in_progress(bitsetConvertor_cw cw)
{
    return cw;
}

// Finished means the target velocity is reached, not that the axis stands still, so the word stays
// as it is and the drive keeps running.
bitsetConvertor_cw OpMode_Profile_Vel::get_specific_control_word_when_procedure_is_finished(bitsetConvertor_cw cw)
{
    log_inf("[OpMode_Profile_Vel] get_specific_control_word_when_procedure_is_finished");
    return cw;
}

// Finished is judged on target reached, which a status word from before the
// drive took the new target shows for the old one: started once the drive
// runs to a velocity it does not hold, or once it has held the target for
// the start window (a target it was at already).
bool OpMode_Profile_Vel::is_procedure_started(bitsetConvertor_sw sw)
{
    if ((sw.dby & SW_TARGET_REACHED) == 0)
        return true;
    // Reached only while target reached is set, so just those calls count towards the window.
    if (counted_past_start_window()) {
        log_inf("[OpMode_Profile_Vel] procedure_started :: target reached for 100 ms");
        return true;
    }
    log_inf("[OpMode_Profile_Vel] is_procedure_started? not yet");
    return false;
}

bool OpMode_Profile_Vel::is_procedure_finished(bitsetConvertor_sw sw)
{
    if ((sw.dby & SW_TARGET_REACHED) == 0)
        return false;
    log_inf("[OpMode_Profile_Vel] is_procedure_finished? Yes");
    return true;
}

// Bit 13 is read as an error for Schneider drives only; for other families this mode reports none
// from the status word.
bool OpMode_Profile_Vel::is_procedure_in_error(bitsetConvertor_sw sw, int8_t axis_type)
{
    return axis_type == AXIS_SCHNEIDER && (sw.dby & SW_BIT13) != 0;
}

// Bit 12 means speed is zero here. A Yaskawa axis counts as standing only with target reached as
// well: 0x1000 is moving for Yaskawa and standing for the other families, 0x1400 is standing for
// both.
bool OpMode_Profile_Vel::is_axis_moving(bitsetConvertor_sw sw, int8_t axis_type)
{
    if (axis_type == AXIS_YASKAWA)
        return (sw.dby & (SW_TARGET_REACHED | SW_BIT12)) != (SW_TARGET_REACHED | SW_BIT12);
    return (sw.dby & SW_BIT12) == 0;
}

// ---- interpolated -------------------------------------------------------------------------

OpMode_Interpolated::OpMode_Interpolated(Framework_Shared_Memory_Manager* framework, const std::string& axmngr_prefix,
                                         int32_t cmd_channel_id, const std::string& axis_prefix)
    : OpMode_Base(framework, "interpolated", axmngr_prefix, cmd_channel_id, axis_prefix)
{
}

bitsetConvertor_cw OpMode_Interpolated::get_specific_control_word_when_procedure_is_ready_to_start(
    bitsetConvertor_cw cw)
{
    return cw;
}

// Bit 4 enables interpolation and works as a level, so the later steps hand the word back with it
// still set.
bitsetConvertor_cw OpMode_Interpolated::get_specific_control_word_to_start_procedure(bitsetConvertor_cw cw,
                                                                                     bitsetConvertor_sw)
{
    return word(static_cast<uint16_t>(cw.dby | CW_BIT4));
}

bitsetConvertor_cw OpMode_Interpolated::get_specific_control_word_when_procedure_is_in_progress(bitsetConvertor_cw cw)
{
    return cw;
}

bitsetConvertor_cw OpMode_Interpolated::get_specific_control_word_when_procedure_is_finished(bitsetConvertor_cw cw)
{
    return cw;
}

// No handshake is awaited: the procedure counts as started straight after the start word.
bool OpMode_Interpolated::is_procedure_started(bitsetConvertor_sw)
{
    return true;
}
// Interpolated motion has no end of its own in the status word, so a caller that waits for this to
// become true would wait for ever; the end has to come from outside this class.
bool OpMode_Interpolated::is_procedure_finished(bitsetConvertor_sw)
{
    return false;
}
bool OpMode_Interpolated::is_procedure_in_error(bitsetConvertor_sw, int8_t)
{
    return false;
}
// Reported as moving whatever the status word says, so this answer cannot be used to detect
// standstill in this mode.
bool OpMode_Interpolated::is_axis_moving(bitsetConvertor_sw, int8_t)
{
    return true;
}

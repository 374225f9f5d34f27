// Axes manager: construction, initialisation and framework binding, and the
// thread, mutex and semaphore helpers.

#include "axes_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "axmand_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;
namespace col = axmand_colour;

namespace {
std::string error_text(int code)
{
    return std::strerror(code);
}

// The manager's lines of its locks: a failure in red, "[thread] mutex_lock_ex
// NAMEret_val = code text" ("mutex_unlock_ex" for a release).
class Manager_Lock_Log final : public Lock_Log_Sink {
public:
    // noexcept, so an exception from log_line leaving here would end the process through
    // std::terminate.
    void write(Log_Level level, const char* text) noexcept override
    {
        try {
            log_line(level, text);
        } catch (...) {
            // no memory for the line: nothing left to tell it with
        }
    }
    // owner may be null and then leaves the brackets empty; name is used unchecked and must not be
    // null.
    void failed(Lock_Operation operation, const char* name, const char* owner, int code) noexcept override
    {
        try {
            log_err(
                coloured(col::RED, "[" + std::string(owner != nullptr ? owner : "") + "] " +
                                       (operation == Lock_Operation::unlock ? "mutex_unlock_ex " : "mutex_lock_ex ") +
                                       name + "ret_val = " + num2str(code) + " " + error_text(code)));
        } catch (...) {
            // no memory for the line: the exception that follows tells it
        }
    }
};
// Holds no data, so both threads can use it at once; it must outlive each Robust_Mutex made below,
// which gets its address.
Manager_Lock_Log g_manager_lock_log;
}  // namespace

Axes_Manager::Axes_Manager(uint32_t manager_number, int32_t cycle_time_us)
    : m_axes_manager_num_id(manager_number), m_cycle_time_us(cycle_time_us),
      m_prefix(AXES_MANAGER_PREFIX + num2str(manager_number))
{
    log_inf("[axes manager] init object ");
}

// The threads use the semaphore and the mutex, so they are stopped and joined before either is
// destroyed.
Axes_Manager::~Axes_Manager()
{
    m_stop.request();
    try {
        m_cyclic_thread.join_ex();  // the cyclic thread joins the command thread
    } catch (const std::exception& e) {
        log_err(coloured(col::RED, std::string("[axes manager] ") + e.what()));
    }
    // The ready flags are set only once their object is initialised: after an init_ex that failed
    // early there is nothing to destroy.
    if (m_sem_ready)
        sem_destroy(&m_answer_ready_sem);
    if (m_mutex_ready)
        pthread_mutex_destroy(&m_incoming_cmd_mutex);
}

// Turns a std::exception from init_steps_ex into a log line and false. The steps already done are
// not undone here.
bool Axes_Manager::init_ex()
{
    log_inf(coloured(col::GREEN, "[axes manager] :: init_ex  -- configure and start theads"));
    try {
        init_steps_ex();
        return true;
    } catch (const std::exception& e) {
        log_err(std::string(col::RED) + "[axes manager] init_ex  --> NOT_OPERATIONAL :: " + e.what() + col::RESET);
        return false;
    }
}

// Has to be called before init_ex, which does the waiting. A limit of 0 or less becomes 1 ns; cast
// as it stands, -1 would turn into 2^64 - 1 ns, a practically endless wait.
void Axes_Manager::limit_attach_wait(std::chrono::nanoseconds limit)
{
    m_framework.limit_ready_to_start_wait(static_cast<uint64_t>(std::max<int64_t>(1, limit.count())));
}

bool Axes_Manager::met_a_serving_run()
{
    if (!m_framework.is_init_done() || m_framework.attached_run_ended())
        return false;
    try {
        // A run that died may have left one post for the slot, never two.
        return m_framework.refresh_data_ex(nullptr) >= 0 && m_framework.refresh_data_ex(nullptr) >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

void Axes_Manager::leave_run()
{
    if (!m_framework.is_init_done())
        return;
    try {
        m_framework.leave_run_ex();
    } catch (const std::exception& e) {
        log_err(coloured(col::RED, std::string("[axes manager] ") + e.what()));
    }
}

// The order matters: names are looked up only once attached, the axes and states are given the
// command protocol, and the cyclic thread uses everything set up before it. A step that throws
// keeps the later ones from running.
void Axes_Manager::init_steps_ex()
{
    log_inf(coloured(col::YELLOW, "[axes manager] framework init ... "));
    m_framework.init_with_h_compatibility_check_ex("", 4, 1);
    log_inf(coloured(col::YELLOW, "[axes manager] framework init ---> done "));

    if (m_cycle_time_us < 1) {
        m_cycle_time_us = static_cast<int32_t>(m_framework.get_master_cycle_time_ns_ex() / 1000u);
        log_inf(coloured(col::YELLOW, "[axes manager] cycle time set as framework's one"));
    } else {
        // Worked out in double because the product can pass 32 bits. 5000000 us would be
        // 5000000000 ns and is held at 4294967295; m_cycle_time_us itself keeps the larger figure.
        const double ns = static_cast<double>(m_cycle_time_us) * 1000.0;
        const double limited = std::min(ns, static_cast<double>(std::numeric_limits<uint32_t>::max()));
        m_framework.set_refresh_time_ns_ex(static_cast<uint32_t>(limited));
        log_inf(coloured(col::YELLOW, "[axes manager] set my cycle time on framework :: " + num2str(m_cycle_time_us)));
    }

    // This output is optional: without it the id stays -1 and update_framework_data_ex skips the
    // write.
    if (m_framework.has_input_ex(m_prefix + "_error_code"))
        m_error_code_id = m_framework.get_output_rw_id_ex(m_prefix + "_error_code", false);
    m_is_last_command_completed_id = m_framework.get_output_rw_id_ex(m_prefix + "_is_last_command_completed", false);
    m_is_in_error_id = m_framework.get_output_rw_id_ex(m_prefix + "_is_in_error", false);
    m_first_axis_in_error_id = m_framework.get_output_rw_id_ex(m_prefix + "_first_axis_in_error", false);

    m_incoming_cmd_group_id = m_framework.get_cmd_channel_id_as_server_ex(m_prefix);
    if (!m_framework.try_acquire_cmd_as_server_ex(m_incoming_cmd_group_id))
        throw std::runtime_error("[axes manager] init_ex --> ERROR :: command channel " + m_prefix +
                                 " is served by another process");
    m_incoming_cmd_group_cmd_value_id = m_framework.get_cmd_data_id_to_recv_ex(m_incoming_cmd_group_id, "cmd_value");
    m_incoming_cmd_group_answer_id = m_framework.get_cmd_data_id_to_send_ex(m_incoming_cmd_group_id, "resp_value");

    m_axes_manager_state_id = m_framework.get_output_rw_id_ex(m_prefix + "_status", false);
    log_inf(coloured(col::YELLOW, "[axes manager] "));

    // Private to this process, with priority inheritance and error checking. The cyclic thread
    // (FIFO 49) shares it with the command thread (FIFO 30): inheritance lifts the lower one while
    // the higher waits for it, and a second lock by the holder returns an error instead of
    // hanging.
    init_pthread_mutex_ex(&m_incoming_cmd_mutex, false, true, true);
    m_mutex_ready = true;
    sem_answer_init();
    log_inf("[axes manager] cmd mutex intialized");
    log_inf(coloured(col::YELLOW, "[axes manager] loading command protocol "));

    // at() throws on a name that the table lacks, so init fails rather than go on with a code
    // never loaded. The codes are narrowed to int8_t, and the hand-off already uses 0 for no
    // command and -128 for an unknown one, which leaves -127 to 127 without 0.
    m_command_protocol.reset = static_cast<int8_t>(cmd_string_to_code_map.at("reset"));
    m_command_protocol.start_procedure = static_cast<int8_t>(cmd_string_to_code_map.at("start_procedure"));
    m_command_protocol.detorque = static_cast<int8_t>(cmd_string_to_code_map.at("detorque"));
    m_command_protocol.quick_stop = static_cast<int8_t>(cmd_string_to_code_map.at("quick_stop"));
    m_command_protocol.get_info = static_cast<int8_t>(cmd_string_to_code_map.at("get_info"));
    m_command_protocol.send_cfg_data = static_cast<int8_t>(cmd_string_to_code_map.at("cfg_data"));

    const int count_id = m_framework.get_input_id_ex(m_prefix + "_axes_number");
    const int8_t count = m_framework.get_input_ex<signed char>(count_id, false);
    // The count is an int8: below 1 no axis can be driven (a negative one would
    // read as billions once unsigned).
    if (count < 1)
        throw std::runtime_error("[axes manager] init_ex --> ERROR :: axes number could not be zero");
    // At most 127, so an axis index (0 to 126) fits the int8_t in which the first axis in error is
    // reported.
    m_axes_number = static_cast<uint32_t>(count);
    log_inf("[axes manager] init_ex -- num of axes configured :: " + num2str(m_axes_number));

    // The position in m_axes is both the axis number given to the descriptor and the one reported
    // in error. The descriptors are given pointers to members of this manager, which has no copy
    // or move that would change their addresses.
    for (uint32_t i = 0; i < m_axes_number; ++i) {
        m_axes.push_back(std::make_unique<Axis_Descriptor>(&m_framework, i, m_prefix,
                                                           static_cast<uint32_t>(m_incoming_cmd_group_id),
                                                           &m_command_protocol, m_cycle_time_us));
        m_axes.back()->init_ex();
    }

    // m_states is not filled here: each state's constructor receives it, and the starting state is
    // read from it just below, so the states have to be built first.
    Framework_Shared_Memory_Manager* f = &m_framework;
    const Cmd_Protocol_S* p = &m_command_protocol;
    m_operational = std::make_unique<State_Operational>(OPERATIONAL, "OPERATIONAL_STATE", m_states, f, m_axes, p);
    m_not_operational =
        std::make_unique<State_Not_Operational>(NOT_OPERATIONAL, "NOT_OPERATIONAL_STATE", m_states, f, m_axes, p);
    m_reset = std::make_unique<State_Reset>(States_Manager::RESET, "RESET_STATE", m_states, f, m_axes, p);
    m_running = std::make_unique<State_Running>(RUNNING, "RUNNING", m_states, f, m_axes, p);
    m_manage_possible_stop = std::make_unique<State_Manage_Possible_stop>(MANAGE_POSSIBLE_STOP, "MANAGE_POSSIBLE_STOP",
                                                                          m_states, f, m_axes, p);
    m_wait_change_mode =
        std::make_unique<State_Wait_Ax_Change_Mode>(WAIT_CHANGE_MODE, "WAIT_CHANGE_MODE", m_states, f, m_axes, p);
    m_wait_start_procedure = std::make_unique<State_Wait_Start_Procedure>(WAIT_START_PROCEDURE, "WAIT_START_PROCEDURE",
                                                                          m_states, f, m_axes, p);
    m_wait_read_info =
        std::make_unique<State_Wait_Read_Info>(WAIT_READ_INFO, "WAIT_READ_INFO_STATE", m_states, f, m_axes, p);
    m_send_cfg_data =
        std::make_unique<State_Send_Cfg_Data>(SEND_CFG_DATA, "SEND_CFG_DATA_STATE", m_states, f, m_axes, p);
    m_actual_state = m_states[NOT_OPERATIONAL];
    m_axes_manager_state = m_actual_state->get_state_id();

    log_inf(coloured(col::YELLOW, "[axes manager] init cyclic thread"));
    // Started last because the cycle reads the ids, axes and states without a lock. It starts the
    // command thread itself, so no command is taken before this point.
    m_cyclic_thread.start_ex(&Axes_Manager::cyclic_thread, this, "axmngr_cycl_th");
    log_inf(coloured(col::GREEN, "[axes manager] init cyclic thread --> done"));
}

// A dead or hung manager must not leave a drive enabled: with the watchdog on,
// the framework frees this application's slot after about 100 ms without a
// refresh and returns its outputs (the control words) to their defaults.
// Every period counts from the arming on, so the thread that refreshes arms it
// just before its first refresh: a start slowed by a busy host is not taken
// for a hung cycle.
void Axes_Manager::arm_watchdog_or_exit()
{
    try {
        arm_watchdog_ex();
    } catch (const std::exception& e) {
        log_err(
            coloured(col::RED, std::string("[axes manager] framework watchdog not armed :: ") + e.what() + " :: exit"));
        // _exit runs no destructors and flushes nothing, so the log is written out first.
        flush_log_lines();
        _exit(1);
    }
}

void Axes_Manager::arm_watchdog_ex()
{
    // As many cycles as fit into 100 ms, at least one: 1000 us gives 100, 3000 us gives 33, 250000
    // us gives 0 and so 1. The inner max keeps a cycle time of 0 from being a divisor.
    const int cycles = std::max(1, 100000 / std::max(1, m_cycle_time_us));
    m_framework.set_watchdog_value_ex(cycles);
    m_framework.turn_on_watchdog_ex();
    log_inf("[axes manager] framework watchdog armed :: " + num2str(cycles) + " cycles of " + num2str(m_cycle_time_us) +
            " us");
}

void Axes_Manager::set_pthread_mutex_attr_ex(pthread_mutexattr_t* attr, bool pshared, bool prio_inherit,
                                             bool error_check)
{
    // Does not return: it throws, so each step below runs only if those before it succeeded. The
    // code is passed in because the pthread functions return it and do not set errno.
    auto fail = [](const std::string& logged, const std::string& thrown, int code) {
        log_err(coloured(col::RED, logged + num2str(code) + " " + error_text(code)));
        throw std::runtime_error(thrown + error_text(code));
    };
    int code = pthread_mutexattr_init(attr);
    if (code != 0)
        fail("pthread_mutexattr_init error = ", "Failed to pthread_mutexattr_init ->", code);
    if (pshared && (code = pthread_mutexattr_setpshared(attr, PTHREAD_PROCESS_SHARED)) != 0)
        fail("pthread_mutexattr_setpshared error = ", "Failed to pthread_mutexattr_setpshared ->", code);
    if (prio_inherit && (code = pthread_mutexattr_setprotocol(attr, PTHREAD_PRIO_INHERIT)) != 0)
        fail("pthread_mutexattr_setprotocol error = ", "Failed to pthread_mutexattr_setprotocol ->", code);
    if (error_check && (code = pthread_mutexattr_settype(attr, PTHREAD_MUTEX_ERRORCHECK)) != 0)
        fail("pthread_mutexattr_settype error = ", "Failed pthread_mutexattr_settype error ", code);
}

// One retry only: a second failure throws. The attributes are needed again for it, so they are
// destroyed before each of the throws below or at the end, not after the first try.
void Axes_Manager::init_pthread_mutex_ex(pthread_mutex_t* mutex, bool pshared, bool prio_inherit, bool error_check)
{
    pthread_mutexattr_t attr;
    set_pthread_mutex_attr_ex(&attr, pshared, prio_inherit, error_check);
    int code = pthread_mutex_init(mutex, &attr);
    if (code != 0) {
        log_war(coloured(col::YELLOW,
                         "pthread_mutex_init error = " + num2str(code) + " " + error_text(code) + " retry ..."));
        code = pthread_mutex_destroy(mutex);
        if (code != 0) {
            pthread_mutexattr_destroy(&attr);
            log_err("pthread_mutex_destroy error = " + num2str(code) + " " + error_text(code));
            throw std::runtime_error("Failed to pthread_mutex_destroy " + error_text(code));
        }
        code = pthread_mutex_init(mutex, &attr);
        if (code != 0) {
            pthread_mutexattr_destroy(&attr);
            log_err("pthread_mutex_init error = " + num2str(code) + " " + error_text(code));
            throw std::runtime_error("Failed to pthread_mutex_init again... " + error_text(code));
        }
    }
    pthread_mutexattr_destroy(&attr);
}

// The semaphore starts at 0 and counts answers ready: prepare_command_answer posts it after
// storing an answer, and wait_cmd_response_ex takes one post before reading it.
void Axes_Manager::sem_answer_init()
{
    log_inf("\t\t\t sem init... ");
    if (sem_init(&m_answer_ready_sem, 0, 0) != 0) {
        log_inf("\t\t\t Failed to m_answer_ready_sem...try to destroy and re-init ");
        if (sem_destroy(&m_answer_ready_sem) != 0)
            throw std::runtime_error("Failed to sem_destroy " + error_text(errno));
        if (sem_init(&m_answer_ready_sem, 0, 0) != 0)
            throw std::runtime_error("Failed to sem_init again... " + error_text(errno));
    }
    // Set before the count is checked, so that the destructor destroys the semaphore even if a
    // step below throws.
    m_sem_ready = true;
    int value = 0;
    if (sem_getvalue(&m_answer_ready_sem, &value) != 0)
        throw std::runtime_error("Failed to sem_getvalue... " + error_text(errno));
    // A post left over would let wait_cmd_response_ex read an answer before the cyclic thread has
    // stored it, and each later answer would come one command late. sem_wait does not block here:
    // the count is above 0 and no other thread takes from it yet.
    while (value > 0) {
        if (sem_wait(&m_answer_ready_sem) != 0)
            throw std::runtime_error("Failed to sem_wait... " + error_text(errno));
        if (sem_getvalue(&m_answer_ready_sem, &value) != 0)
            throw std::runtime_error("Failed to sem_getvalue... " + error_text(errno));
    }
}

// The lock stays with the calling thread after this returns; the same thread has to give it back
// through mutex_unlock_ex.
void Axes_Manager::mutex_lock_ex(pthread_mutex_t* mutex, const std::string& mutex_name, const std::string& pthread_name)
{
    Robust_Mutex(mutex, mutex_name, pthread_name.c_str(), &g_manager_lock_log).lock();
}

void Axes_Manager::mutex_unlock_ex(pthread_mutex_t* mutex, const std::string& mutex_name,
                                   const std::string& pthread_name)
{
    Robust_Mutex(mutex, mutex_name, pthread_name.c_str(), &g_manager_lock_log).unlock_ex();
}

Robust_Mutex Axes_Manager::incoming_cmd_mutex(const std::string& thread)
{
    // The result keeps only the address of the thread's text, so a temporary string would leave it
    // dangling; the callers pass constants of file scope.
    return Robust_Mutex(&m_incoming_cmd_mutex, "m_incoming_cmd_mutex", thread.c_str(), &g_manager_lock_log);
}

/*
 * Passes a command from one thread to the state machine on another and lets the sender wait until
 * a step has run with it. new_command stores the command and raises sem_post_required under the
 * mutex, then waits on the semaphore; machine_refresh runs a step under the same mutex and posts.
 * The flag and the semaphore carry a single hand-over, so commands must come one at a time.
 */
#include "program_command_manager.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "deadline.h"
#include "robust_mutex.h"

namespace {
// The hardware-interface mutex as user (named in its lines) takes it.
Robust_Mutex hw_mutex(Hardware_Interface& hw, const char* user)
{
    return Robust_Mutex(&hw.mutex, user, "");
}
}  // namespace

Program_Command_Manager::Program_Command_Manager(Axes_Manager_Interface* am_iface, RtdeInterface* rtde_iface)
    : Program_Command_Manager(std::make_unique<Hardware_Interface>(am_iface, rtde_iface))
{
}

// Relies on m_hardware_interface being declared before m_state_machine: the member is filled first
// and then lends its pointer, while hw_iface is already empty.
Program_Command_Manager::Program_Command_Manager(std::unique_ptr<Hardware_Interface> hw_iface)
    : m_hardware_interface(std::move(hw_iface)), m_state_machine(m_hardware_interface.get())
{
}

void Program_Command_Manager::init_hw_iface_mutex()
{
    m_hardware_interface->init_mutex();
}

void Program_Command_Manager::init_hw_iface_semaphore()
{
    m_hardware_interface->init_semaphore();
}

int Program_Command_Manager::new_command(Program_Commands_Params params)
{
    Hardware_Interface& hw = *m_hardware_interface;
    if (params.cmd_id != NULL_PROGRAM_CMD) {
        Program_Commands_Params replaced;
        {
            Robust_Mutex held = hw_mutex(hw, "XmlRpc-set_params");
            std::lock_guard<Robust_Mutex> lock(held);
            replaced = hw.get_parameters();
            hw.set_parameters(params);
            hw.sem_post_required = true;
        }
        // The mutex is free during the wait, because machine_refresh needs it to run the step and
        // post.
        const int err = wait_semaphore_until(&hw.sem, Deadline::after_ms(HAND_OVER_TIMEOUT_MS));
        if (err != 0) {
            Robust_Mutex held = hw_mutex(hw, "XmlRpc-set_params");
            std::lock_guard<Robust_Mutex> lock(held);
            // The flag decides, not the result of the wait: a step may have posted between the
            // timeout and this lock. That post must then be used up, or the next command would
            // return before a step had seen it.
            if (hw.sem_post_required) {
                // No package took it: withdraw it, the earlier command stands.
                hw.sem_post_required = false;
                // Restores the id too: a velocity move (id 2) overwritten by a position move (id
                // 1) stands as id 2 again.
                hw.set_parameters(replaced);
                throw std::runtime_error(
                    err == ETIMEDOUT
                        ? "[Program_Command_Manager][new_command] no RTDE package took the command within " +
                              std::to_string(HAND_OVER_TIMEOUT_MS) + " ms; withdrawn"
                        : std::string("[Program_Command_Manager][new_command] sem_clockwait: ") + std::strerror(err));
            }
            // Taken just at the deadline: consume the post.
            while (sem_trywait(&hw.sem) == -1 && errno == EINTR) {
            }
        }
    } else {
        // Only raises the flag and waits for nothing, so the state returned below can still be the
        // one from before a step reacts to it.
        Robust_Mutex held = hw_mutex(hw, "XmlRpc-set_boolean");
        std::lock_guard<Robust_Mutex> lock(held);
        hw.set_program_state_request(true);
    }
    Robust_Mutex held = hw_mutex(hw, "XmlRpc-get_state");
    std::lock_guard<Robust_Mutex> lock(held);
    return m_state_machine.get_actual_state();
}

void Program_Command_Manager::machine_refresh()
{
    Hardware_Interface& hw = *m_hardware_interface;
    Robust_Mutex held = hw_mutex(hw, "RTDE");
    std::lock_guard<Robust_Mutex> lock(held);
    // The step comes before the post, so the sender wakes after its command was seen; if the step
    // throws, nothing is posted.
    m_state_machine.refresh();
    int value = 0;
    if (sem_getvalue(&hw.sem, &value) != 0)
        throw std::runtime_error("Failed sem_getvalue()");
    // Keeps at most one post outstanding. The flag falls only after a successful post, so after a
    // failed one the sender still finds it set and withdraws.
    if (hw.sem_post_required && value < 1) {
        if (sem_post(&hw.sem) != 0)
            throw std::runtime_error("Failed sem_post()");
        hw.sem_post_required = false;
    }
}

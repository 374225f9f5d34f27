// The application's period and watchdog in its cyclic slot, and the request
// by which the server saves changed output defaults.

#include <limits>
#include <stdexcept>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// With a sleep of 10 ms and a limit of 30 s, 3000 polls are allowed and the next one throws.
constexpr uint64_t SAVE_POLL_NS = 10000000ULL;
constexpr uint64_t SAVE_LIMIT_NS = 30000000000ULL;

// The builtin reports overflow through its return value, and the product is then replaced by the
// largest 64-bit value. A timeout too long to express becomes the longest one instead of wrapping
// round to a short one.
uint64_t saturating_product(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace

uint32_t Framework_Shared_Memory_Manager::get_master_cycle_time_ns_ex() const
{
    if (!m_init_done)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][get_framework_cycle_time_ns_ex] Sorry, init must be done!!");
    return m_master_cycle_time_ns;
}

// Stores the period as a whole number of master cycles, the remainder being dropped: 2500000 ns
// with a cycle of 1000000 ns gives 2. set_watchdog_value_ex reads this number for its timeout, so
// call it after a change of period.
void Framework_Shared_Memory_Manager::set_refresh_time_ns_ex(uint32_t refresh_time_ns)
{
    log_inf("Framework_Shared_Memory_Manager::set_refresh_time ( refresh_time_ns: " + num2str(refresh_time_ns) + " )");
    check_not_released_ex("set_refresh_time_ns_ex");
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("set_refresh_time_ns_ex");
    Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    log_inf("\t m_master_cycle_time_ns: " + num2str(m_master_cycle_time_ns));
    // An unset cycle time gives 0 instead of a division by zero, and is then refused like a period
    // shorter than one cycle.
    const uint32_t cycles = m_master_cycle_time_ns != 0 ? refresh_time_ns / m_master_cycle_time_ns : 0;
    if (cycles == 0) {
        lock.unlock();
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][set_refresh_time_ns_ex] Failed to set refresh "
            "value -> refresh_time < master_cycle_time");
    }
    slot.start_value = cycles;
    log_inf("\t refresh_time_master_tick: " + num2str(slot.start_value));
    lock.unlock();
}

// The refresh waits twice the watchdog window: cycle x 2 x num_cycle x period,
// computed in 64 bits and saturated.
void Framework_Shared_Memory_Manager::set_watchdog_value_ex(int num_cycle)
{
    // Refused before the cast to 64 bits below, which would turn a negative count into a huge one.
    if (num_cycle < 0)
        throw std::runtime_error("[Framework_Shared_Memory_Manager][set_watchdog_value_ex] num_cycle :: " +
                                 num2str(num_cycle) + " < 0, it should not be!");
    check_not_released_ex("set_watchdog_value_ex");
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("set_watchdog_value_ex");
    uint32_t period;
    with_lock(Robust_Mutex(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX), [&] {
        slot.overflow = 0;
        slot.watchdog_max_value = num_cycle;
        // Copied under the lock, so the timeout is computed from the period in force when the
        // limit was stored.
        period = slot.start_value;
    });
    // With a cycle of 1000000 ns, num_cycle 5 and a period of 2, the window is 10000000 ns and the
    // timeout 20000000 ns. A num_cycle of 0 gives a timeout of 0.
    const uint64_t window = saturating_product(m_master_cycle_time_ns, 2ULL * static_cast<uint64_t>(num_cycle));
    const uint64_t timeout = saturating_product(window, period);
    // The requested value is kept apart from the one in use, because turn_off_watchdog_ex replaces
    // the latter and turn_on_watchdog_ex restores it from here.
    m_requested_refresh_timeout_ns = timeout;
    m_refresh_timeout_ns = timeout;
}

void Framework_Shared_Memory_Manager::turn_on_watchdog_ex()
{
    check_not_released_ex("turn_on_watchdog_ex");
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("turn_on_watchdog_ex");
    with_lock(Robust_Mutex(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX), [&] {
        slot.watchdog_is_active = 1;
        // Cleared in the same locked step as the activation, so the watchdog starts from a count
        // of zero.
        slot.overflow = 0;
        m_watchdog_turned_on = true;
    });
    m_refresh_timeout_ns = m_requested_refresh_timeout_ns;
    log_inf("\t watchdog activated");
}

void Framework_Shared_Memory_Manager::turn_off_watchdog_ex()
{
    check_not_released_ex("turn_off_watchdog_ex");
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("turn_off_watchdog_ex");
    with_lock(Robust_Mutex(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX), [&] {
        slot.watchdog_is_active = 0;
        m_watchdog_turned_on = false;
    });
    // The requested timeout stays stored, so turning the watchdog on again needs no new call to
    // set_watchdog_value_ex.
    m_refresh_timeout_ns = DEFAULT_REFRESH_TIMEOUT_NS;
    log_inf("\t watchdog deactivated");
}

// A watchdog of no cycle expires at the first cycle this application does
// not take.
void Framework_Shared_Memory_Manager::leave_run_ex()
{
    // The limit has to be 0 before the watchdog becomes active. Each call takes the cyclic mutex
    // by itself, so in the reverse order the old limit would be in force for a moment.
    set_watchdog_value_ex(0);
    turn_on_watchdog_ex();
}

// ---- save request ----------------------------------------------------------------

// A save that another application asked for is waited for first, then this
// application asks for its own: its defaults are never left unsaved.
void Framework_Shared_Memory_Manager::save_cfg_file_ex()
{
    // This total runs on across the loop: the 30 s cover the whole wait for other applications,
    // even if several saves follow one another. The application's own save then gets a fresh 30 s.
    uint64_t waited_ns = 0;
    bool logged = false;
    // Another application may raise its request between the end of the wait and the next attempt,
    // hence a loop and not a single retry.
    while (!raise_save_request_ex()) {
        wait_save_cleared_ex(waited_ns, !logged);
        logged = true;
    }
    waited_ns = 0;
    wait_save_cleared_ex(waited_ns, false);
    // Reached only once the request was seen cleared. If the wait throws, the local flags stay set
    // and the next call marks the same outputs again.
    for (auto& flag : m_output_has_to_save)
        flag = 0;
}

// true when the request was raised, false when a save is already under way.
bool Framework_Shared_Memory_Manager::raise_save_request_ex()
{
    // The test and the raising share one lock, so two applications cannot both find the request
    // clear. The outputs are marked before the request is raised, within the same locked section.
    Robust_Mutex held(info_mutex(), INFO_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    Shared_Info_Struct* info = m_shm_info.ptr;
    if (info->has_to_save != 0) {
        lock.unlock();
        return false;
    }
    for (uint32_t i = 0; i < m_output_app_size; ++i)
        if (m_output_has_to_save[i] != 0)
            output_record(static_cast<int>(i)).has_to_save = 1;
    info->has_to_save = 1;
    lock.unlock();
    return true;
}

void Framework_Shared_Memory_Manager::wait_save_cleared_ex(uint64_t& waited_ns, bool log_wait)
{
    if (log_wait)
        log_war(
            "[Framework_Shared_Memory_Manager][save_cfg_file_ex] aleady saving .. going to wait for it before "
            "asking for save");
    // Sleeps before the first read, so a call lasts at least one poll interval. The time is the
    // sum of the intervals asked for, not a clock reading.
    do {
        sleep_for_ns(SAVE_POLL_NS);
        waited_ns += SAVE_POLL_NS;
        if (waited_ns > SAVE_LIMIT_NS)
            throw std::runtime_error(
                "[Framework_Shared_Memory_Manager][save_cfg_file_ex] Save config file time exceeded");
    } while (read_has_to_save_ex() != 0);
}

uint32_t Framework_Shared_Memory_Manager::read_has_to_save_ex()
{
    return with_lock(Robust_Mutex(info_mutex(), INFO_MUTEX), [&] { return m_shm_info.ptr->has_to_save; });
}

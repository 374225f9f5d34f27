// The cyclic thread: one process-data frame per period from SAFE-OP on,
// resends, consecutive faults, the AL status check, the distributed-clock
// timing of each frame, the tick and the master watchdog.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "cyclic_log.h"
#include "deadline.h"
#include "ethercatbase.h"
#include "ethercatmain.h"
#include "nicdrv.h"
#include "os_iface.h"
#include "xelo_ethercat_master_class.h"

namespace {
// Bounds each single register read or write that the cycle makes beside its process-data frame. A
// step may wait this long on a lost answer, which is why the recovery steps below send only one or
// two such datagrams at a time.
constexpr int DATAGRAM_TIMEOUT_US = 1000;
constexpr char SKIP_GATE = 1;
// Serves three ends: the margin added to the planned send time, the lateness a wake-up may have
// before it is logged, and the distance below one period to which an oversized frame delay is cut.
constexpr int32_t FRAME_JITTER_NS = 50000;
// Floor for the learned time-out. A longest round trip of 60 us would give 120 us, which is raised
// to this value.
constexpr int32_t WAIT_FRAME_TIME_OUT_MIN_US = 150;
constexpr int TIMEOUT_LEARNING_CYCLES = 1000;
constexpr int MAX_AL_CONTROL_REPEATS = 54;  // 55 broadcasts of OP
// A slave whose state read goes unanswered is read again in the next cycles
// for this long; then it counts as not in OP, its state unknown.
constexpr int64_t SLAVE_STATE_READ_BOUND_NS = 1000000000;
constexpr int DC_START_ATTEMPTS = 20;
constexpr std::size_t THREAD_STACK = 0x78000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr uint64_t CHANGE_STATE_LOCK_SLICE_NS = 20000000;  // the stop flag is looked at this often
constexpr const char* PDO_MUTEX_NAME = "m_process_data_exchange_shmem->shm_mutex";

// Set once by CyclicFrameThreadStartup and false in other threads. shutdown_cyclic_frame_ex relies
// on it to keep the thread from joining itself.
thread_local bool t_in_cyclic_thread = false;
Cyclic_Log g_cyclic_log;

// The seconds are widened before the multiplication, so the product is formed in 64 bits even
// where time_t is narrower.
int64_t to_ns(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
}

// Expects a value of zero or more: a negative one would give a negative tv_nsec, which the sleep
// and timer calls reject. 1200000000 becomes 1 s and 200000000 ns.
timespec from_ns(int64_t ns)
{
    return timespec{static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
}

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return to_ns(now);
}

// Joins the bytes low first, as EtherCAT sends them, so neither the host's byte order nor the
// alignment of p matters. The bytes 08 00 give 8.
uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t read32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A signal does not shorten the sleep: the call writes the time left into the same timespec and
// the loop sleeps on with it. Any other error ends the sleep early without a report.
void sleep_ns(int64_t ns)
{
    timespec rest = from_ns(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
    }
}

// Reads the expirations of the period timer; -1 on a read error.
long wait_period(int timer_fd, uint64_t* wakeups_missed)
{
    // A timerfd read blocks until the timer has expired at least once, then returns the
    // expirations since the last read. A cycle in time gets 1; one that overran two further
    // periods gets 3.
    uint64_t expirations = 0;
    if (read(timer_fd, &expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations)))
        return -1;
    *wakeups_missed += expirations;
    return static_cast<long>(expirations);
}

// The process-data mutex as taken by one cycle: released by the scope,
// and only when it was taken.
class Cycle_Lock {
public:
    // The cycle only tries the lock, so a client that holds the mutex cannot delay the frame. The
    // result lives in the caller's flag, not in this object, which lets release_process_data_mutex
    // unlock early.
    Cycle_Lock(pthread_mutex_t* mutex, bool* flag)
        : m_mutex(mutex, PDO_MUTEX_NAME, nullptr, &ecm_lock_log()), m_flag(flag)
    {
        *m_flag = m_mutex.try_lock();
    }
    ~Cycle_Lock() { release(); }
    Cycle_Lock(const Cycle_Lock&) = delete;
    Cycle_Lock& operator=(const Cycle_Lock&) = delete;
    void release() noexcept
    {
        // The flag is the single record of ownership. If another method has already unlocked and
        // cleared it, this does nothing, so the destructor cannot unlock the mutex twice.
        if (*m_flag) {
            m_mutex.unlock();
            *m_flag = false;
        }
    }

private:
    Robust_Mutex m_mutex;
    bool* m_flag;
};
}  // namespace

bool ecm_in_cyclic_thread()
{
    return t_in_cyclic_thread;
}

// ---- thread --------------------------------------------------------------------------

void ECM_Master::start_cyclic_frame_thread_ex(ECM_Master* obj_threaded)
{
    ecm_log_inf("ECM_Master::start_operational_state_thread( ... )");
    // A thread that ended by itself is joined before the next one starts.
    if (m_cyclic_thread_exists)
        shutdown_cyclic_frame_ex();
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    // The pthread calls return the error number and leave errno alone, so the text is made from
    // rc.
    if (rc != 0)
        throw std::runtime_error(std::string("pthread_attr_init") + std::strerror(rc));
    rc = pthread_attr_setstacksize(&attr, THREAD_STACK);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        throw std::runtime_error(std::string("pthread_attr_setstacksize") + std::strerror(rc));
    }
    // Both flags are set before the thread exists, so it cannot start on values left by the
    // previous run. If the creation fails, m_thread_is_running is taken back, otherwise
    // set_op_cycle_time_ex would go on refusing a new period.
    m_thread_is_external_stop = false;
    m_thread_is_running = true;
    rc = pthread_create(&m_thread_id_operational_state, &attr, CyclicFrameThreadStartup, obj_threaded);
    pthread_attr_destroy(&attr);
    m_thread_rc_operational_state = rc;
    if (rc != 0) {
        m_thread_is_running = false;
        throw std::runtime_error(std::string("Failed to create operational ECM_Master Thread") + std::strerror(rc));
    }
    m_cyclic_thread_exists = true;
    // The caller is held for 1.2 s in all. No sign from the thread is awaited, so a return from
    // here does not prove that the loop has sent its first frame.
    sleep_ns(600000000);
    sleep_ns(600000000);
}

void ECM_Master::shutdown_cyclic_frame_ex()
{
    // This flag means that a join is still owed, not that the loop is running. It stays true after
    // the thread has ended by itself and is cleared only by the join below.
    if (!m_cyclic_thread_exists)
        return;
    if (ecm_in_cyclic_thread()) {
        // The thread's own request for INIT: it ends by itself and is
        // joined by the next stop or start.
        m_thread_is_running = false;
        return;
    }
    ecm_log_inf("ECM_Master::shutdown_cyclic_frame_ex ( ... )");
    {
        // The mutex is held for the two flags only and released before the join. The thread takes
        // the same mutex in prepare_cyclic_loop_ex, so joining with it held could block both for
        // good.
        Robust_Mutex operational_state = ecm_mutex(&m_mutex_operational_state, "m_mutex_operational_state");
        std::lock_guard<Robust_Mutex> guard(operational_state);
        ecm_log_inf("ECM_Master::shutdown_cyclic_frame_ex ( ... ) set m_thread_is_running = false ");
        m_thread_is_running = false;
        // Tells the end of the thread that somebody else is stopping it: it then makes no INIT
        // request of its own.
        m_thread_is_external_stop = true;
    }
    ecm_log_inf(
        "ECM_Master::shutdown_cyclic_frame_ex ( ... ) ... pthread_join ( m_thread_id_operational_state, NULL ); ");
    const int rc = pthread_join(m_thread_id_operational_state, nullptr);
    m_cyclic_thread_exists = false;
    if (rc != 0)
        throw std::runtime_error(std::string(" Warning... return code from pthread_join() is ") + std::strerror(rc));
    ecm_log_inf("ECM_Master::shutdown_cyclic_frame_ex ( ... ) END ");
}

void* ECM_Master::CyclicFrameThreadStartup(void* _tgtObject)
{
    auto* master = static_cast<ECM_Master*>(_tgtObject);
    t_in_cyclic_thread = true;
    ecm_log_inf("--- Running ECM_OPERATIONAL_THREAD in a new thread ---");
    try {
        // Three below the highest FIFO priority, which is 96 on Linux. A refusal is only logged,
        // and the loop then runs with the scheduling the thread already had.
        if (set_fifo_priority(sched_get_priority_max(SCHED_FIFO) - 3) != 0)
            ecm_log_err("-- pthread_setschedparam error!!!");
        prctl(PR_SET_NAME, "xelo_ecat_cyclic", 0, 0, 0);
        g_cyclic_log.start();
        master->m_wait_shutdown_thread = true;
        // The inner try catches what the loop throws, so the clean-up below runs after an error
        // just as after an ordinary stop. On the error path the cyclic log is stopped twice, first
        // here so that the message can go to the ordinary log.
        try {
            master->run_cyclic_frame_manager_ex();
        } catch (const std::exception& e) {
            g_cyclic_log.stop();
            ecm_log_err(e.what());
        }
        g_cyclic_log.stop();
        master->m_thread_is_running = false;
        master->m_wait_shutdown_thread = false;
        // Every way out of the loop ends the gating: the requests that follow
        // (and this thread's own) go out ungated.
        ec_stop_cyclic_frame();
        // Only the loop without distributed clocks opens this timer. It is also closed here when
        // arming it failed, and the -1 keeps a later run from closing a descriptor number that may
        // belong to something else by then.
        if (master->m_periodic_timer_fd >= 0) {
            close(master->m_periodic_timer_fd);
            master->m_periodic_timer_fd = -1;
        }
        ecm_log_war("... cyclic end ... ");
        // An end that nobody asked for, such as a fault or the thread's own stop, must still bring
        // the slaves down to INIT. On an external stop this is left to the thread that is joining.
        if (!master->m_thread_is_external_stop) {
            ecm_log_war("... go into INIT_STATE ");
            try {
                master->cyclic_thread_request_init();
                // The connection is closed only after a watchdog error, recognised by the last
                // error that tick_and_watch_client recorded. If the INIT request throws, this step
                // is skipped as well.
                if (master->m_last_error_type == ECAT_CYCLIC_FRAME && master->m_last_error_code == NO_WATCHDOG_CHECK)
                    master->send_close_connection_to_command_server();
            } catch (const std::exception& e) {
                ecm_log_war(e.what());
                ecm_log_war("... state change failed ");
            }
        }
        ecm_log_war("... cyclic end ... OK ");
    } catch (const std::exception& e) {
        ecm_log_err(e.what());
    }
    ecm_log_inf("--- Delete ECM_OPERATIONAL_THREAD ---");
    return nullptr;
}

void ECM_Master::cyclic_thread_request_init()
{
    // The socket thread may hold the state-change mutex while it stops this
    // thread: then the stop is external and this request is dropped.
    for (;;) {
        if (m_thread_is_external_stop)
            return;
        // Waiting in slices of 20 ms instead of without limit avoids a deadlock: the holder of
        // this mutex may be joining this very thread. A stop is noticed after about one slice.
        const int rc = lock_mutex_until(&m_mutex_change_state, Deadline::after_ns(CHANGE_STATE_LOCK_SLICE_NS));
        if (rc == 0)
            break;
        if (rc != ETIMEDOUT)
            throw std::runtime_error(std::string("Failed to mutex_lock_ex -> m_mutex_change_state ") +
                                     std::strerror(rc));
    }
    Robust_Mutex change_state = ecm_mutex(&m_mutex_change_state, "m_mutex_change_state");
    // The mutex is already locked by lock_mutex_until. The guard adopts it and only provides the
    // unlock on each way out; locking again here would be a second lock by the same thread.
    std::lock_guard<Robust_Mutex> guard(change_state, std::adopt_lock);
    // Looked at again because the stop may have come between the last check and the moment the
    // mutex was obtained.
    if (m_thread_is_external_stop)
        return;
    go_to_next_state_locked_ex(INIT_STATE);
}

void ECM_Master::set_op_cycle_time_ex(int time_desired)
{
    Robust_Mutex operational_state = ecm_mutex(&m_mutex_operational_state, "m_mutex_operational_state");
    std::lock_guard<Robust_Mutex> guard(operational_state);
    // The loop derives its timer interval, its time-out and its copy in Cycle_State from the
    // period once, at its start. A change while it runs would leave those at the old value while
    // other steps read the new one.
    if (m_thread_is_running)
        throw std::runtime_error("Attention: m_thread_is_running ");
    // A period of 0 or less would leave the timer unarmed and the frame
    // time-out 0: refused.
    if (time_desired <= 0)
        throw std::runtime_error("Attention: cycle time not valid " + std::to_string(time_desired));
    ecm_log_inf("ECM_Master::set_op_cycle_time_ex -> " + std::to_string(time_desired) + " ns");
    m_cycle_frame_time_ns = time_desired;
}

// ---- loop ------------------------------------------------------------------------------

void ECM_Master::record_cyclic_error(Ec_Master_Error_Type type, EC_Master_Error_Code code, int slave)
{
    set_last_master_error(type, code, slave);
}

void ECM_Master::release_process_data_mutex()
{
    // For ways out of a cycle that must give the mutex back before the scope ends. Clearing the
    // flag makes the later release by Cycle_Lock do nothing, and a call without the lock held has
    // no effect.
    if (m_process_data_exchange_shmem_shm_mutex_unlock_todo) {
        Robust_Mutex(&m_process_data_exchange_shmem->shm_mutex, PDO_MUTEX_NAME, nullptr, &ecm_lock_log()).unlock();
        m_process_data_exchange_shmem_shm_mutex_unlock_todo = false;
    }
}

// True when slave i's state is taken: read, or unanswered for the bound (then
// 0xFFFF, not OP). A read lost to the wire says nothing of the slave's state.
bool ECM_Master::read_slave_state_in_cycle(std::size_t i)
{
    const uint16_t address = m_slave[i].get_config_address();
    uint8_t state[2] = {0xFF, 0xFF};
    uint8_t code[2] = {0xFF, 0xFF};
    // Each read must have been answered by exactly one slave. The second is sent only after the
    // first succeeded, so a silent slave costs the cycle one time-out, not two.
    const bool answered = ec_FPRD(address, 0x0130, 2, state, DATAGRAM_TIMEOUT_US, SKIP_GATE) == 1 &&
                          ec_FPRD(address, 0x0134, 2, code, DATAGRAM_TIMEOUT_US, SKIP_GATE) == 1;
    if (!answered) {
        const int64_t now = monotonic_ns();
        // Zero means that no read is pending. The time of the first unanswered read is kept, so
        // the bound covers the whole series: silent since 5.0 s, the slave is read again at 5.9 s
        // and given up at 6.0 s. One variable is enough because recover_operational_state deals
        // with one slave at a time.
        if (m_slave_state_unread_since_ns == 0)
            m_slave_state_unread_since_ns = now;
        if (now - m_slave_state_unread_since_ns < SLAVE_STATE_READ_BOUND_NS) {
            g_cyclic_log.push(Ecm_Log_Level::WAR, "slave : %zu state not read: read again", i);
            return false;
        }
        g_cyclic_log.push(Ecm_Log_Level::ERR, "slave : %zu state not read for %lld ms", i,
                          static_cast<long long>(SLAVE_STATE_READ_BOUND_NS / 1000000));
        // The first read may have succeeded and only the second been lost. Without this reset a
        // state of 08 00 would be stored as OP, and the search for the slave at fault would pass
        // over this one.
        state[0] = state[1] = code[0] = code[1] = 0xFF;
    }
    m_slave_state_unread_since_ns = 0;
    m_slaves_state_array[i] = read16(state);
    m_slaves_error_array[i] = read16(code);
    g_cyclic_log.push(Ecm_Log_Level::INF, "slave : %zu", i);
    g_cyclic_log.push(Ecm_Log_Level::INF, "\tm_slaves_state_array : %u", m_slaves_state_array[i]);
    g_cyclic_log.push(Ecm_Log_Level::INF, "\tm_slaves_error_array : %u", m_slaves_error_array[i]);
    return true;
}

// The loop's own variables: those kept from cycle to cycle, and those of
// the cycle under way.
struct ECM_Master::Cycle_State {
    bool dc = false;
    int32_t period = 0;
    // True until a cycle has completed its clock correction; the first frame's clock values are
    // saved while it is.
    bool first_frame = true;
    bool first_op_cycle_passed = false;
    bool learning = true;
    int learning_count = 0;
    int32_t measured_max_us = 0;
    // Whether the previous cycle went through without a fault. wait_for_cycle_slot skips a slot
    // only in that case.
    bool last_single = true;
    // Monotonic time of the latest send, resends included; 0 until the first frame has gone out.
    int64_t last_send = 0;
    // With DC the wake-up is an absolute monotonic deadline, corrected by
    // how late the frame passed the reference clock.
    int64_t deadline = 0;

    int number = 0;
    bool in_op = false;
    int64_t late = 0;  // how long after its deadline this cycle woke (DC)
    timeval slot_start{};
    bool held = false;  // the clients' outputs were taken under the lock
    bool got_frame = false;
    // Zero until this cycle's first send, which is how exchange_frame tells a resend from a first
    // attempt.
    int64_t first_send = 0;
    int64_t round_trip_ns = 0;
};

void ECM_Master::prepare_cyclic_loop_ex()
{
    {
        Robust_Mutex operational_state = ecm_mutex(&m_mutex_operational_state, "m_mutex_operational_state");
        std::lock_guard<Robust_Mutex> guard(operational_state);
        m_thread_is_running = true;
        m_thread_is_external_stop = false;
    }
    reset_cycle_figures();
    // Figures and frame are made ready before the timer is armed or the clocks are started, so
    // this work uses up no periods. An oversized or empty frame is also refused before the timer
    // exists.
    prepare_cycle_frame();
    if (!m_system_has_DC) {
        start_period_timer();
        return;
    }
    ecm_log_inf("system has DC sync  ");
    start_distributed_clocks();
}

void ECM_Master::reset_cycle_figures()
{
    // Ticks left over from an earlier run are drained, so a client does not wake for a cycle that
    // has not happened. The try variant is needed because a client may take the last one between
    // the two calls.
    int value = 0;
    while (sem_getvalue(&m_process_tick_exchange_shmem->shm_sem_tick_ready, &value) == 0 && value >= 1)
        sem_trywait(&m_process_tick_exchange_shmem->shm_sem_tick_ready);
    m_process_tick_exchange_shmem->tick_count = 0;

    m_single_send_receive = true;
    set_last_master_error(NOT_ERROR_PRESENT, NULL_CODE, 0);
    m_slave_ref_clock_from_frame = m_slave_ref_clock_from_frame_old = 0;
    m_dc_next_sync_time_ref = 0;
    m_resend_frame = false;
    m_prev_sync_fault = false;
    m_consecutive_faults = 0;
    m_max_consecutive_frame_resend = 0;
    m_frame_faults = 0;
    m_counter_cycle = 0;
    m_al_repeat_counter = 0;
    m_slave_state_read_index = 0;
    m_slave_state_unread_since_ns = 0;
    // Setting the counts to zero is enough to empty both record rings: copy_records reads no
    // further than the count.
    m_round_trip_count = 0;
    m_jitter_count = 0;
    // One entry per slave, so recover_operational_state can index these arrays by slave even
    // before a state has been read.
    m_slaves_state_array.assign(m_slave.size(), 0);
    m_slaves_error_array.assign(m_slave.size(), 0);
    reset_info_timer(true);

    ecm_log_inf("Master Frame Cycle Time: " + std::to_string(m_cycle_frame_time_ns));
    ecm_log_inf("Master Frame Offset Time: " + std::to_string(m_time_offset_master_frame));
    ecm_log_inf("Master Frame Offset Jitter: " + std::to_string(FRAME_JITTER_NS));
    // Half the period, converted to microseconds: 1000000 ns gives 500 us. It holds until
    // learn_frame_time_out replaces it with a measured value.
    m_wait_frame_time_out_us = m_cycle_frame_time_ns / 2000;
    ecm_log_inf("start frame with wait_frame_time_out_us = " + std::to_string(m_wait_frame_time_out_us));
}

void ECM_Master::prepare_cycle_frame()
{
    // The frame's own copy of the command list, its outputs taken from the
    // cycle's output image.
    m_cycle_image_bytes = ec_get_ethercat_frame_data_dim(m_cycle_cmd_array.data(), m_cycle_cmd_list_number);
    // Must hold before the loop starts, as the same length later sizes the copies of outputs and
    // inputs in each cycle.
    if (m_cycle_image_bytes + EC_FRAME_HEADER > EC_MAXFRAME)
        throw std::runtime_error("Attention: the cyclic frame does not fit one Ethernet frame");
    int data_bytes = 0;
    // The work is done on a copy, so m_cycle_cmd_array keeps its pointers into shared memory and
    // the next start can convert them again.
    m_cycle_frame_cmds = m_cycle_cmd_array;
    for (Cycle_Command_Struct& cmd : m_cycle_frame_cmds) {
        data_bytes += cmd.length;
        // Moves the pointer from the shared output buffer to the same offset in the private image:
        // data 40 bytes into shm_buf_out becomes m_cycle_out_image + 40. The frame is then built
        // from a copy that clients cannot change during a send.
        if (cmd.ptr_data_use == 1)
            cmd.data = m_cycle_out_image + (cmd.data - m_process_data_exchange_shmem->shm_buf_out);
    }
    if (data_bytes == 0)
        throw std::runtime_error("Attention: the cyclic frame carries no data");
    // The reference clock is read from this buffer even in a cycle that got no frame. Zeroing it
    // keeps the times of an earlier run out of the first cycles.
    std::memset(tmp_in_out, 0, sizeof(tmp_in_out));
    // One attempt only. If a client holds the mutex, the run begins with outputs of zero until a
    // cycle gets the lock.
    bool held = false;
    Cycle_Lock lock(&m_process_data_exchange_shmem->shm_mutex, &held);
    if (held)
        std::memcpy(m_cycle_out_image, m_process_data_exchange_shmem->shm_buf_out, sizeof(m_cycle_out_image));
    else
        std::memset(m_cycle_out_image, 0, sizeof(m_cycle_out_image));
}

void ECM_Master::start_period_timer()
{
    ecm_log_inf("make_periodic ( ... ) ");
    m_periodic_timer_fd = timerfd_create(CLOCK_MONOTONIC, 0);
    m_wakeups_missed = 0;
    itimerspec period{};
    period.it_interval = from_ns(m_cycle_frame_time_ns);
    // The first expiry comes one full period from now. A zero it_value would leave the timer
    // disarmed and the read below would block for ever.
    period.it_value = period.it_interval;
    ecm_log_inf("\tsec: " + std::to_string(period.it_interval.tv_sec) +
                " ns: " + std::to_string(period.it_interval.tv_nsec));
    if (m_periodic_timer_fd < 0 || timerfd_settime(m_periodic_timer_fd, 0, &period, nullptr) != 0) {
        ecm_log_err(" Error on set thread periodic ");
        throw std::runtime_error(" Error on set thread periodic ");
    }
    // Uses up the first expiry, so the loop enters on a period edge and its first wait lasts a
    // full period.
    m_thread_overruns_return = static_cast<unsigned long>(wait_period(m_periodic_timer_fd, &m_wakeups_missed));
}

void ECM_Master::start_distributed_clocks()
{
    if (m_ref_clock_cycle_ptr == nullptr) {
        ecm_log_err(
            "ERROR: m_ref_clock_cycle_ptr == NULL -> No ref clock found into frame !!! ( Reference Clock "
            "Slave Missing ? ) ");
        throw std::runtime_error("Attention:  No ref clock found into frame");
    }
    // Each attempt goes through the slaves again from the first, because start_dc_on_every_slave
    // stops at the first one that fails.
    bool started = false;
    for (int attempt = 0; attempt < DC_START_ATTEMPTS && !started; ++attempt)
        started = start_dc_on_every_slave();
    if (!started) {
        set_last_master_error(START_DC_FAILED, NULL_CODE, 0);
        throw std::runtime_error(" DC set not correct !!! ");
    }
    for (ECM_Slave& slave : m_slave)
        if (slave.has_dc())
            check_dc_started(slave.get_config_address());
    // The loop takes its first deadline from the values this calculation leaves behind, so a
    // failure ends the start. The lambda turns success into the 1 that is expected as the count.
    if (ec_exchange_with_resends([this] { return calc_and_set_dc_times() ? 1 : 0; }, 1) != 1) {
        set_last_master_error(START_DC_FAILED, NO_FRAME_READ, m_ref_clock_address);
        throw std::runtime_error(" DC set not correct !!! ");
    }
    ecm_log_inf("1o m_t_sync0_ref_clock = " + std::to_string(m_t_sync0_ref_clock));
    ecm_log_inf(" m_dc_sync_wait_time.tv_sec = " + std::to_string(m_dc_sync_wait_time.tv_sec));
    ecm_log_inf(" m_dc_sync_wait_time.tv_nsec = " + std::to_string(m_dc_sync_wait_time.tv_nsec));
    ecm_log_inf("1a Frame @ " + std::to_string(m_dc_next_frame_send_time));
}

bool ECM_Master::start_dc_on_every_slave()
{
    bool reference_found = false;
    for (ECM_Slave& slave : m_slave) {
        if (!slave.has_dc())
            continue;
        // The first slave in list order that has a distributed clock becomes the reference.
        // possible_resend_ex later asks this address how much time is left.
        if (!reference_found) {
            m_ref_clock_address = slave.get_config_address();
            reference_found = true;
        }
        // A SYNC1 cycle time of zero selects the start with SYNC0 alone; any other value starts
        // both signals.
        const bool ok =
            slave.get_dc_cycle_time_sync1() == 0
                ? set_dc0_start_ex(slave.get_config_address(), static_cast<uint32_t>(slave.get_dc_cycle_time_sync0()),
                                   slave.get_dc_shift_time(), true)
                : set_dc01_start_ex(slave.get_config_address(), static_cast<uint32_t>(slave.get_dc_cycle_time_sync0()),
                                    static_cast<uint32_t>(slave.get_dc_cycle_time_sync1()), slave.get_dc_shift_time(),
                                    true);
        if (!ok) {
            ecm_log_inf(" .xml DC Shift Time not used !");
            return false;
        }
    }
    return true;
}

int ECM_Master::run_cyclic_frame_manager_ex()
{
    prepare_cyclic_loop_ex();
    Cycle_State cycle;
    cycle.dc = m_system_has_DC;
    cycle.period = m_cycle_frame_time_ns;
    // The first wake-up counts from the moment the reference clock was read, not from now, so the
    // time spent since then does not shift the schedule. Without distributed clocks the value is
    // not used.
    cycle.deadline = m_dc_reference_read_ns + to_ns(m_dc_sync_wait_time);
    for (;;) {
        // The stop flag is looked at once per pass, so a thread that joins this one waits for the
        // cycle under way, its sleep included.
        if (!m_thread_is_running) {
            ec_stop_cyclic_frame();
            return 0;
        }
        cycle.number = ++m_counter_cycle;
        // Taken once, so that the steps of one cycle judge by the same state even if another
        // thread changes it meanwhile.
        cycle.in_op = m_actual_ethercat_state == OP_STATE;
        cycle.late = 0;
        if (!wait_for_cycle_slot(cycle))
            continue;
        begin_cycle_slot(cycle);
        // Taken after the wait, which leaves the mutex free for the clients while the loop sleeps.
        // Its scope is one pass, so the continue below and any exception also give it back.
        Cycle_Lock lock(&m_process_data_exchange_shmem->shm_mutex,
                        &m_process_data_exchange_shmem_shm_mutex_unlock_todo);
        take_client_outputs(cycle);
        exchange_with_resend(cycle);
        count_frame_faults(cycle);
        // Without distributed clocks, a cycle that gets this far clears the last error. Faults
        // that end the loop throw before this line, so their error survives for the end of the
        // thread.
        if (!cycle.dc)
            set_last_master_error(NOT_ERROR_PRESENT, NULL_CODE, 0);
        else if (!correct_dc_deadline(cycle))
            continue;
        // Released before the tick, so that a client acting on the tick does not find the mutex
        // still held by this cycle.
        lock.release();
        record_time_slot(cycle);
        learn_frame_time_out(cycle);
        if (cycle.in_op)
            tick_and_watch_client(cycle);
    }
}

// ---- the loop's steps ------------------------------------------------------------------

bool ECM_Master::wait_for_cycle_slot(Cycle_State& cycle)
{
    if (cycle.dc) {
        wait_for_dc_deadline(cycle);
        return true;
    }
    const long expirations = wait_period(m_periodic_timer_fd, &m_wakeups_missed);
    m_thread_overruns_return = static_cast<unsigned long>(expirations);
    if (cycle.last_send != 0) {
        const int64_t gap = monotonic_ns() - cycle.last_send;
        // If the previous frame went out late, the next expiry follows it closely, and this slot
        // is skipped without frame or tick. With a gap limit of 100000 ns, a frame sent 50000 ns
        // ago causes a skip. After a faulty cycle or a missed period the frame is sent regardless.
        if (gap < static_cast<int64_t>(m_gap_time_ns) && cycle.last_single && expirations == 1) {
            g_cyclic_log.push(Ecm_Log_Level::INF, "# m_counter_cycle %d gap %lld ns # -> salto", cycle.number,
                              static_cast<long long>(gap));
            return false;
        }
    }
    if (expirations != 1)
        check_missed_periods(cycle, expirations);
    return true;
}

void ECM_Master::check_missed_periods(const Cycle_State& cycle, long expirations)
{
    // Outside OP a missed period is only logged. In OP, soft real time tolerates up to the
    // configured number: with a limit of 3, three expirations pass and four do not. A read error
    // arrives as -1 and is never tolerated by that rule.
    if (!cycle.in_op || (m_soft_realtime_request && expirations >= 0 &&
                         static_cast<unsigned long>(expirations) <= m_soft_realtime_max_cycle_jitter)) {
        g_cyclic_log.push(Ecm_Log_Level::WAR, "m_counter_cycle %d Period missed: %ld", cycle.number, expirations);
    } else if (cycle.first_op_cycle_passed) {
        g_cyclic_log.push(Ecm_Log_Level::ERR, "Period missed: %ld Error on wait period ", expirations);
        // The gating ends before check_slave_active is called, so requests made from there are not
        // held back by a cycle that will not come.
        ec_stop_cyclic_frame();
        record_cyclic_error(XENOMAI_WAIT_PERIOD_TIMEOUT_EXCEEDED, NULL_CODE,
                            check_slave_active() + ecm_shm::FIRST_SLAVE_NUMBER);
        // The second argument is true wherever an error ends the loop and false for the ordinary
        // tick. The first is true for the two errors about a missed period.
        manage_process_tick_exchange_shmem(true, true);
        m_thread_is_running = false;
        throw std::runtime_error(" Error on wait period ");
    } else {
        // Reached in the first OP cycle only: begin_cycle_slot sets first_op_cycle_passed after
        // the wait, so the cycle that enters OP still finds it false.
        g_cyclic_log.push(Ecm_Log_Level::WAR, "Period missed in first operational state cycle: %ld", expirations);
    }
}

void ECM_Master::wait_for_dc_deadline(Cycle_State& cycle)
{
    const timespec wake = from_ns(cycle.deadline);
    // The sleep is absolute, so delays in one cycle do not add up over the next ones, and a
    // deadline already past returns at once. An interrupted sleep is logged and not resumed;
    // cycle.late is then negative.
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    cycle.late = monotonic_ns() - cycle.deadline;
    if (rc != 0)
        g_cyclic_log.push(Ecm_Log_Level::ERR, "######## clock_nanosleep ERROR %d ######## counter_cycle = %d", rc,
                          cycle.number);
    else if (cycle.late > FRAME_JITTER_NS && !m_soft_realtime_request)
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          "######## clock_nanosleep ERROR ######## woke %lld ns after the deadline, cycle %d",
                          static_cast<long long>(cycle.late), cycle.number);
}

void ECM_Master::begin_cycle_slot(Cycle_State& cycle)
{
    // The time figures are restarted on entering OP, so slots measured on the way there do not
    // count in its minimum and maximum.
    if (!cycle.first_op_cycle_passed && cycle.in_op) {
        g_cyclic_log.push(Ecm_Log_Level::INF, "######## Operational State @ cycle = %d ############# ", cycle.number);
        reset_info_timer(false);
        cycle.first_op_cycle_passed = true;
    }
    if (m_request_timer_info_reset)
        reset_info_timer(false);
    // Read after the wait, so the slot measures the work of the cycle and not its sleep.
    gettimeofday_xenomai(&cycle.slot_start, nullptr);
}

void ECM_Master::take_client_outputs(Cycle_State& cycle)
{
    // Kept apart from the flag itself, which may be cleared before the cycle ends. publish_inputs
    // uses this copy to decide whether shared memory may be written.
    cycle.held = m_process_data_exchange_shmem_shm_mutex_unlock_todo;
    if (cycle.held) {
        std::memcpy(m_cycle_out_image, m_process_data_exchange_shmem->shm_buf_out,
                    static_cast<std::size_t>(m_cycle_image_bytes));
        m_process_tick_exchange_shmem->previus_tick_alert = NULL_ALERT;
    } else if (cycle.in_op) {
        // Without the lock the image is left as it was and the frame repeats the previous outputs.
        // In OP the client is told by the alert that its buffer was not used in this cycle.
        g_cyclic_log.push(Ecm_Log_Level::WAR, "Trylock mutex error ret_value %d errno %s", EBUSY, std::strerror(EBUSY));
        m_process_tick_exchange_shmem->previus_tick_alert = SHM_OUT_NOT_USED;
    } else {
        m_process_tick_exchange_shmem->previus_tick_alert = NULL_ALERT;
    }
}

void ECM_Master::exchange_with_resend(Cycle_State& cycle)
{
    // One immediate resend per cycle (DC).
    m_first_resend = true;
    m_single_send_receive = true;
    cycle.got_frame = false;
    cycle.first_send = 0;
    cycle.round_trip_ns = 0;
    do {
        // Cleared before each attempt, so the loop ends unless this attempt asks for another. The
        // continue below jumps to the loop condition, so a failed exchange is repeated only when
        // possible_resend_ex has set the flag.
        m_resend_frame = false;
        if (!exchange_frame(cycle))
            continue;
        cycle.got_frame = true;
        publish_inputs(cycle);
        if (m_wrk_cycle_ctrl_status_is_active)
            check_al_status(cycle);
    } while (m_resend_frame);
    cycle.last_single = m_single_send_receive;
}

bool ECM_Master::exchange_frame(Cycle_State& cycle)
{
    const int64_t send = monotonic_ns();
    const bool resent = cycle.first_send != 0;
    if (!resent)
        cycle.first_send = send;
    // Updated by resends too, since the gap check in the next cycle must count from the frame that
    // was really last on the wire.
    cycle.last_send = send;
    const int result =
        ec_send_receive_cycle_processdata(m_cycle_frame_cmds.data(), m_cycle_cmd_list_number, tmp_in_out,
                                          m_cycle_frame_time_ns, static_cast<unsigned>(m_wait_frame_time_out_us));
    const int64_t after = monotonic_ns();
    // Covers this attempt alone. The time since the first send is only logged, so a resend does
    // not inflate the round trip that is recorded and learned from.
    cycle.round_trip_ns = after - send;
    if (resent)
        g_cyclic_log.push(Ecm_Log_Level::INF, " time_nanosleep_gap_send_receive_after_resend %lld ns (result %d)",
                          static_cast<long long>(after - cycle.first_send), result);
    if (result > 0)
        return true;
    // No frame, or the last datagram unanswered: the inputs stay as they were.
    g_cyclic_log.push(Ecm_Log_Level::WAR, "time_nanosleep_gap_error_send_receive %lld ns, result %d @ cycle %d",
                      static_cast<long long>(after - send), result, cycle.number);
    possible_resend_ex();
    return false;
}

void ECM_Master::publish_inputs(const Cycle_State& cycle)
{
    // Only the cyclic thread writes the count, so its own load needs no ordering. The value is
    // stored first and the count then released, so a reader that acquires the new count also sees
    // the record.
    const uint32_t n = m_round_trip_count.load(std::memory_order_relaxed);
    m_round_trip_records[n % CYCLE_RECORDS].store(static_cast<int32_t>(cycle.round_trip_ns), std::memory_order_relaxed);
    m_round_trip_count.store(n + 1, std::memory_order_release);
    // Without the lock the clients keep the inputs of an earlier cycle, which prevents a
    // half-written image in shared memory.
    if (cycle.held)
        std::memcpy(m_process_data_exchange_shmem->shm_buf_in, tmp_in_out,
                    static_cast<std::size_t>(m_cycle_image_bytes));
}

void ECM_Master::check_al_status(const Cycle_State& cycle)
{
    const uint16_t status = read16(tmp_in_out + m_ctrl_status_image_pos);
    // Any cycle with nothing to recover resets all three counters, so a later loss of OP begins
    // again with the full series of broadcasts.
    if (status == OP_STATE || !cycle.in_op || m_desired_state == SAFEOP_STATE) {
        m_al_repeat_counter = 0;
        m_slave_state_read_index = 0;
        m_slave_state_unread_since_ns = 0;
    } else {
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          " ( ( int ) *m_cycle_ctrl_status != OP_STATE && m_actual_ethercat_state == OP_STATE "
                          "&& m_desired_state != SAFEOP_STATE ) status 0x%x",
                          status);
        recover_operational_state();
    }
    // In the frame the working counter follows directly after the two status bytes, hence the
    // offset of 2.
    const uint16_t wkc = read16(tmp_in_out + m_ctrl_status_image_pos + 2);
    if (wkc != m_wrk_cycle_ctrl_status_expected) {
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          "( int ) * ( m_wrk_cycle_ctrl_status ) %u m_wrk_cycle_ctrl_status_expected %d", wkc,
                          m_wrk_cycle_ctrl_status_expected);
        possible_resend_ex();
    }
}

void ECM_Master::recover_operational_state()
{
    // Recovery takes one step per call to keep the cycle short: first the OP request is broadcast,
    // then the slaves are read in turn, and only then is the error raised. With 3 slaves that all
    // answer, calls 1 to 55 broadcast, 56 to 58 read, and call 59 ends the loop.
    if (m_al_repeat_counter <= MAX_AL_CONTROL_REPEATS) {
        ++m_al_repeat_counter;
        uint8_t op[2] = {OP_STATE, 0};
        ec_BWR(0, 0x0120, 2, op, DATAGRAM_TIMEOUT_US, SKIP_GATE);
        return;
    }
    if (m_slave_state_read_index < m_slave.size()) {
        // The index moves on only when the state was taken, so a silent slave is asked again on
        // the next call.
        if (read_slave_state_in_cycle(m_slave_state_read_index))
            ++m_slave_state_read_index;
        return;
    }
    // Stays 0 when each slave reported OP by the time it was read; the error then names no slave.
    // Otherwise the first one not in OP is named.
    int slave = 0;
    for (std::size_t i = 0; i < m_slave.size(); ++i)
        if (m_slaves_state_array[i] != OP_STATE) {
            slave = static_cast<int>(i) + ecm_shm::FIRST_SLAVE_NUMBER;
            break;
        }
    record_cyclic_error(ECAT_CYCLIC_FRAME, ACTUAL_STATE_NO_CORRECT, slave);
    manage_process_tick_exchange_shmem(false, true);
    ec_stop_cyclic_frame();
    m_thread_is_running = false;
    throw std::runtime_error("Error on cycle frame: slave state no check !!!");
}

void ECM_Master::count_frame_faults(const Cycle_State& cycle)
{
    // A cycle with any fault leaves the streak open, even if its resend succeeded. Only a clean
    // cycle closes it: after three counted faults the maximum becomes at least 3 and the count
    // returns to 0.
    if (!m_single_send_receive) {
        g_cyclic_log.push(Ecm_Log_Level::WAR, "m_resend_frame @ cycle : %d m_consecutive_faults %d", cycle.number,
                          m_consecutive_faults);
        return;
    }
    if (static_cast<uint32_t>(m_consecutive_faults) > m_max_consecutive_frame_resend)
        m_max_consecutive_frame_resend = static_cast<uint32_t>(m_consecutive_faults);
    m_consecutive_faults = 0;
    m_prev_sync_fault = false;
}

bool ECM_Master::correct_dc_deadline(Cycle_State& cycle)
{
    if (!cycle.got_frame)
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          " ret_frame_value <= EC_NOFRAME ma cerco lo stesso il tempo dalla frame @ cycle %d",
                          cycle.number);
    take_reference_clock_from_frame(cycle);
    // The subtraction is unsigned and then read as signed, so it stays right when the 32-bit clock
    // wraps: a next sync at 100 and a clock of 4294967196 give 200 ahead. The sync time has
    // already been advanced by one period, so a negative result means the frame passed after the
    // following sync.
    const int32_t ahead = static_cast<int32_t>(static_cast<uint32_t>(m_dc_next_sync_time_ref) -
                                               static_cast<uint32_t>(m_slave_ref_clock_from_frame));
    if (cycle.got_frame && ahead < 0) {
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          "SAREI DOVUTO GIA' USCIRE DA OP_STATE: m_dc_next_sync_time_ref\t:  %d frame %d "
                          "send %d",
                          m_dc_next_sync_time_ref, m_slave_ref_clock_from_frame, m_dc_next_frame_send_time);
        // Only a late frame in OP, in a cycle without faults, is acted on here. A resent frame is
        // expected to be late, so it is logged and the ordinary schedule goes on.
        if (m_single_send_receive && cycle.in_op) {
            retime_after_late_frame(cycle);
            return false;
        }
    }
    schedule_next_dc_wake(cycle);
    cycle.first_frame = false;
    update_dc_time_statistics();
    // A cycle without a frame has no new clock value, so its delay is not recorded as jitter.
    if (cycle.got_frame) {
        const uint32_t n = m_jitter_count.load(std::memory_order_relaxed);
        m_jitter_records[n % CYCLE_RECORDS].store(m_dc_resto, std::memory_order_relaxed);
        m_jitter_count.store(n + 1, std::memory_order_release);
    }
    return true;
}

void ECM_Master::take_reference_clock_from_frame(const Cycle_State& cycle)
{
    m_slave_ref_clock_from_frame_old = m_slave_ref_clock_from_frame;
    // Without a new frame this rereads the value already in the buffer. The times derived from it
    // are then meaningless, which is why the callers' decisions depend on got_frame.
    m_slave_ref_clock_from_frame = static_cast<int32_t>(read32(tmp_in_out + m_ref_clock_image_pos));
    // How far the frame passed the reference clock from the time planned for it. It must be
    // computed before the planned time is overwritten for the next cycle further down.
    m_dc_resto = static_cast<int32_t>(static_cast<uint32_t>(m_slave_ref_clock_from_frame) -
                                      static_cast<uint32_t>(m_dc_next_frame_send_time));
    if (cycle.first_frame) {
        g_cyclic_log.push(Ecm_Log_Level::INF,
                          "1a Frame -> m_dc_resto %d m_slave_ref_clock_from_frame %d m_dc_next_sync_time_ref %d",
                          m_dc_resto, m_slave_ref_clock_from_frame, m_dc_next_sync_time_ref);
        m_first_frame_dc_resto = static_cast<uint32_t>(m_dc_resto);
        m_first_frame_dc_slave_ref_clock = static_cast<uint32_t>(m_slave_ref_clock_from_frame);
        m_first_frame_dc_frame_send_time = static_cast<uint32_t>(m_dc_next_frame_send_time);
        m_first_frame_dc_next_sync_time = static_cast<uint32_t>(m_dc_next_sync_time_ref);
    }
    // Advanced in each cycle, with or without a frame, so the expected sync keeps pace with the
    // slaves. Unsigned arithmetic lets the 32-bit value wrap without signed overflow.
    m_dc_next_sync_time_ref =
        static_cast<int32_t>(static_cast<uint32_t>(m_dc_next_sync_time_ref) + static_cast<uint32_t>(cycle.period));
    // Sync time plus master offset plus margin: a sync at 5000000 with an offset of 200000 plans
    // the frame for 5250000.
    m_dc_next_frame_send_time =
        static_cast<int32_t>(static_cast<uint32_t>(m_dc_next_sync_time_ref) +
                             static_cast<uint32_t>(m_time_offset_master_frame) + FRAME_JITTER_NS);
}

void ECM_Master::retime_after_late_frame(Cycle_State& cycle)
{
    if (!m_soft_realtime_request) {
        ec_stop_cyclic_frame();
        record_cyclic_error(XENOMAI_WAIT_PERIOD_TIMEOUT_EXCEEDED, NULL_CODE,
                            check_slave_active() + ecm_shm::FIRST_SLAVE_NUMBER);
        manage_process_tick_exchange_shmem(true, true);
        m_thread_is_running = false;
        // Given back before the records are printed and saved, so the clients do not wait for that
        // work.
        release_process_data_mutex();
        print_save_record_time_array();
        g_cyclic_log.push(Ecm_Log_Level::ERR, "Error on DC wait period !!!");
        throw std::runtime_error("Error on DC wait period !!!");
    }
    g_cyclic_log.push(Ecm_Log_Level::WAR, "Error on DC wait period !!! -> soft_realtime_request ... Continue");
    // The new calculation asks the slave for its times, so the clients' mutex is not held during
    // that exchange.
    release_process_data_mutex();
    // Re-timed only from reads that were answered, and never to a wait
    // beyond one period; else this cycle keeps the schedule.
    if (calc_and_set_dc_times(static_cast<uint32_t>(cycle.period)))
        cycle.deadline = m_dc_reference_read_ns + to_ns(m_dc_sync_wait_time);
    else
        cycle.deadline += cycle.period;
    // Set here too, because the caller returns straight after this method and does not reach its
    // own assignment.
    cycle.first_frame = false;
}

void ECM_Master::schedule_next_dc_wake(Cycle_State& cycle)
{
    if (!cycle.got_frame) {
        // No time from this cycle: keep the schedule.
        cycle.deadline += cycle.period;
        return;
    }
    const int32_t period = cycle.period;
    if (m_dc_resto >= period) {
        g_cyclic_log.push(Ecm_Log_Level::WAR,
                          " non applied WARNING -> m_dc_resto >= m_cycle_frame_time_ns -> nanosleep "
                          "rischio NEGATIVO nuovo m_dc_resto %d",
                          period - FRAME_JITTER_NS);
        // A delay of a full period or more would leave no time to wait. With a period of 1000000,
        // a delay of 1200000 is cut to 950000, which leaves a wait of 50000 if the cycle woke on
        // time.
        m_dc_resto = period - FRAME_JITTER_NS;
    }
    // The deadline is absolute: a cycle that woke late has not moved the
    // schedule, so only the rest of the frame's delay (drift, offset)
    // corrects it.
    const int64_t correction = static_cast<int64_t>(m_dc_resto) - cycle.late;
    // Within 10 us the plain period is kept, so the schedule does not follow the small scatter
    // from frame to frame.
    if (correction > -10000 && correction < 10000) {
        m_dc_sync_wait_time = from_ns(period);
    } else {
        m_dc_sync_wait_time = timespec{0, static_cast<long>(period - correction)};
        // Negative only when the correction exceeds the period, for instance after an interrupted
        // sleep made cycle.late negative. The next deadline then equals the present one and the
        // loop runs on without sleeping.
        if (m_dc_sync_wait_time.tv_nsec < 0)
            m_dc_sync_wait_time.tv_nsec = 0;
        // Limits a frame far too early: with a period of 1000000 and a correction of -1500000 the
        // wait is cut from 2500000 to 1999999.
        if (m_dc_sync_wait_time.tv_nsec >= 2 * period)
            m_dc_sync_wait_time.tv_nsec = 2 * period - 1;
    }
    cycle.deadline += to_ns(m_dc_sync_wait_time);
}

void ECM_Master::record_time_slot(const Cycle_State& cycle)
{
    timeval slot_end{};
    gettimeofday_xenomai(&slot_end, nullptr);
    long slot = slot_end.tv_usec - cycle.slot_start.tv_usec;
    // Only the microsecond fields are compared, so a slot across a full second comes out negative:
    // from 999900 to 100 is -999800, corrected to 200. This holds for slots shorter than one
    // second.
    if (slot < 0)
        slot += 1000000;
    // Cycles with a fault have a maximum of their own, so their waiting times do not spoil the
    // ordinary figures.
    if (!m_single_send_receive) {
        if (slot > m_master_time_slot_resend_max.tv_usec)
            m_master_time_slot_resend_max.tv_usec = slot;
        return;
    }
    m_master_time_slot_actual.tv_usec = slot;
    if (slot > m_master_time_slot_max.tv_usec)
        m_master_time_slot_max.tv_usec = slot;
    if (slot < m_master_time_slot_min.tv_usec)
        m_master_time_slot_min.tv_usec = slot;
}

void ECM_Master::learn_frame_time_out(Cycle_State& cycle)
{
    // Learns from clean cycles only, since a resend or a time-out says nothing about the normal
    // round trip. The thousand cycles therefore need not be consecutive.
    if (!cycle.learning || !m_single_send_receive || !cycle.got_frame)
        return;
    ++cycle.learning_count;
    const int32_t rtt_us = static_cast<int32_t>(cycle.round_trip_ns / 1000);
    if (rtt_us > cycle.measured_max_us && rtt_us < m_wait_frame_time_out_us) {
        cycle.measured_max_us = rtt_us;
        g_cyclic_log.push(Ecm_Log_Level::INF, " UPDATE wait_frame_time_out_us_measured  %d", cycle.measured_max_us);
    }
    if (cycle.learning_count < TIMEOUT_LEARNING_CYCLES)
        return;
    // Twice the longest round trip: 90 us gives 180 us. If none was measured below the old
    // time-out, the result is 0 and the minimum below takes over. This happens once per run.
    m_wait_frame_time_out_us = 2 * cycle.measured_max_us;
    g_cyclic_log.push(Ecm_Log_Level::INF, "UPDATE wait_frame_time_out end -> new wait_frame_time_out = %d",
                      m_wait_frame_time_out_us);
    if (m_wait_frame_time_out_us < WAIT_FRAME_TIME_OUT_MIN_US) {
        g_cyclic_log.push(Ecm_Log_Level::INF,
                          "UPDATE wait_frame_time_out end -> m_wait_frame_time_out_us %d < "
                          "WAIT_FRAME_TIME_OUT_MIN_US %d",
                          m_wait_frame_time_out_us, WAIT_FRAME_TIME_OUT_MIN_US);
        m_wait_frame_time_out_us = WAIT_FRAME_TIME_OUT_MIN_US;
    }
    cycle.learning = false;
}

void ECM_Master::tick_and_watch_client(const Cycle_State& cycle)
{
    // Read before this cycle gives its own tick. With a watchdog limit of 10, a count of 10 is
    // only logged and 11 ends the loop. A client that has not started its cyclic operation is not
    // watched.
    const int32_t ticks = m_process_tick_exchange_shmem->tick_count;
    const bool client_started = m_process_tick_exchange_shmem->client_started_cyclic_op == 1;
    if (m_master_watchdog_is_active && client_started && ticks > m_watchdog_num_cycles) {
        g_cyclic_log.push(Ecm_Log_Level::WAR, " Attention: Watchdog error !!!");
        record_cyclic_error(ECAT_CYCLIC_FRAME, NO_WATCHDOG_CHECK, 0);
        manage_process_tick_exchange_shmem(false, true);
        m_thread_is_running = false;
        throw std::runtime_error(" Attention: Watchdog error !!!");
    }
    if (client_started && ticks > 0)
        g_cyclic_log.push(Ecm_Log_Level::WAR, "m_master_watchdog_is_active -> user lost %d ticks @ %d", ticks,
                          cycle.number);
    manage_process_tick_exchange_shmem(false, false);
}

namespace {
std::vector<int32_t> copy_records(const std::atomic<int32_t>* records, uint32_t count)
{
    const uint32_t n = count < ECM_Master::CYCLE_RECORDS ? count : static_cast<uint32_t>(ECM_Master::CYCLE_RECORDS);
    std::vector<int32_t> values;
    values.reserve(n);
    // Copies from oldest to newest: with a ring of 4 and a count of 10, records 6 to 9 come from
    // places 2, 3, 0 and 1. Comparing with != lets the index wrap together with the count. The
    // writer may replace the oldest entries during the copy.
    for (uint32_t i = count - n; i != count; ++i)
        values.push_back(records[i % ECM_Master::CYCLE_RECORDS].load(std::memory_order_relaxed));
    return values;
}
}  // namespace

std::vector<int32_t> ECM_Master::cycle_round_trips() const
{
    // The acquire pairs with the release in publish_inputs, so the records below the count read
    // here are visible to this thread.
    return copy_records(m_round_trip_records.get(), m_round_trip_count.load(std::memory_order_acquire));
}

std::vector<int32_t> ECM_Master::cycle_jitters() const
{
    return copy_records(m_jitter_records.get(), m_jitter_count.load(std::memory_order_acquire));
}

void ECM_Master::possible_resend_ex()
{
    g_cyclic_log.push(Ecm_Log_Level::INF, "ECM_Master::possible_resend_ex()");
    m_single_send_receive = false;
    ++m_frame_faults;
    // Without distributed clocks there is no resend within the cycle: the fault is counted and the
    // next period sends again. Soft real time first waits one period longer.
    if (!m_system_has_DC) {
        if (m_soft_realtime_request)
            sleep_ns(m_cycle_frame_time_ns);
        update_consecutive_faults_ex();
        return;
    }
    // The first fault of a cycle is answered by an immediate resend and not counted as
    // consecutive. Only a second fault in the same cycle gets past this point.
    if (m_first_resend) {
        m_first_resend = false;
        m_resend_frame = true;
        return;
    }
    update_consecutive_faults_ex();
    // Soft real time keeps resending one period apart within the same cycle. The count above
    // bounds this, since update_consecutive_faults_ex throws once the limit is passed.
    if (m_soft_realtime_request) {
        m_resend_frame = true;
        sleep_ns(m_cycle_frame_time_ns);
        return;
    }
    // The time left is known only from reads that were answered.
    uint64_t sync0 = 0;
    uint64_t system = 0;
    // Read into locals first, so an unanswered read leaves the members with their last valid
    // times. Unless both are answered there is no further resend in this cycle.
    if (ec_FPRD(m_ref_clock_address, 0x0990, 8, &sync0, DATAGRAM_TIMEOUT_US, SKIP_GATE) != 1 ||
        ec_FPRD(m_ref_clock_address, 0x0910, 8, &system, DATAGRAM_TIMEOUT_US, SKIP_GATE) != 1) {
        g_cyclic_log.push(Ecm_Log_Level::WAR, "ECM_Master::possible_resend_ex() -> reference clock not read");
        return;
    }
    m_t_sync0_ref_clock = sync0;
    m_t_actual_ref_clock = system;
    // Taken as signed so that a sync already past gives a negative rest: a sync at 1000 and a
    // clock of 1500 give -500, and no frame is sent.
    const int64_t left = static_cast<int64_t>(m_t_sync0_ref_clock - m_t_actual_ref_clock);
    if (left >= INT32_MIN && left <= INT32_MAX && left <= 2LL * m_wait_frame_time_out_us) {
        g_cyclic_log.push(Ecm_Log_Level::INF,
                          "ECM_Master::possible_resend_ex() -> non posso più inviare !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! "
                          "TODO capire che fare ");
        return;
    }
    g_cyclic_log.push(Ecm_Log_Level::WAR,
                      "ECM_Master::possible_resend_ex() @ cycle %d actual SLAVE time %llu (int32_t %d) next SLAVE "
                      "m_t_sync0_ref_clock %llu (int32_t %d) prev m_dc_resto %d my m_dc_next_sync_time_ref %d "
                      "m_dc_next_frame_send_time %d",
                      m_counter_cycle.load(), static_cast<unsigned long long>(m_t_actual_ref_clock),
                      static_cast<int32_t>(m_t_actual_ref_clock), static_cast<unsigned long long>(m_t_sync0_ref_clock),
                      static_cast<int32_t>(m_t_sync0_ref_clock), m_dc_resto, m_dc_next_sync_time_ref,
                      m_dc_next_frame_send_time);
    m_resend_frame = true;
}

void ECM_Master::update_consecutive_faults_ex()
{
    ++m_consecutive_faults;
    // With a limit of 3, the third counted fault is still tolerated and the fourth ends the loop.
    // The exception leaves through the whole cycle up to CyclicFrameThreadStartup, which then
    // requests INIT.
    if (m_consecutive_faults <= m_max_consecutive_frame_faults)
        return;
    manage_process_tick_exchange_shmem(false, true);
    m_thread_is_running = false;
    ec_stop_cyclic_frame();
    record_cyclic_error(ECAT_CYCLIC_FRAME, NO_FRAME_READ, check_slave_active() + ecm_shm::FIRST_SLAVE_NUMBER);
    release_process_data_mutex();
    throw std::runtime_error(" Attention: No Cyclic frame read !!! -> consecutive_faults > MAX_CONSECUTIVE_DC_FAULTS ");
}

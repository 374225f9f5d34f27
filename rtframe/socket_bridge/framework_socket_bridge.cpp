// Lifecycle of the socket bridge: attach, thread launch, the channel threads'
// common cycle, the manager thread and the running report.
#include "framework_socket_bridge.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "deadline.h"
#include "framework_stopped.h"
#include "robust_mutex.h"
#include "terminal_colour.h"
#include "xelo_log.h"
#include "xelo_thread_mtx_wrapper.h"

namespace {
// Name handed to Robust_Mutex with every lock of m_running_mutex; the third argument names the
// locking operation.
const char* const RUNNING_MUTEX = "m_running_mutex";
constexpr long POLL_MS = 10;
// The bound, in bridge periods, of the wait for the framework's release of
// the bridge's slot after the pause of a stop.
constexpr long RELEASE_WAIT_PERIODS = 1000;
// Applies between failed attach attempts only; their number has no bound, so a stop is what ends a
// hopeless attach.
constexpr long ATTACH_RETRY_MS = 1000;
// Length of one slice in wait_gate, so a stop is noticed about 50 ms late at worst while a thread
// waits at a gate.
constexpr long GATE_POLL_MS = 50;
using terminal_colour::BOLD_GREEN;
using terminal_colour::BOLD_RED;
using terminal_colour::coloured;
using terminal_colour::RESET;

// Start settings of one channel kind, copied into Thread_Args by start_threads. socket_type is 0
// for a server and 1 for a client. wait_ms is the pause before the channel's init, and ten times
// that value separates failed init attempts.
struct Thread_Kind {
    const char* name;  // + instance for the channel kinds
    bool numbered;
    int priority;
    int socket_type;
    int wait_ms;
};
}  // namespace

// Only stores its settings; attaching and starting threads are left to init_ex. The interface
// receives the address of m_frmk_shm, which is declared before it and so is built earlier and
// destroyed later.
Framework_Socket_Bridge::Framework_Socket_Bridge(std::string _bridge_description_filepath, bool _is_master,
                                                 uint32_t running_delay_ms)
    : m_bridge_framework_interface(&m_frmk_shm), m_bridge_descriptor_filepath(std::move(_bridge_description_filepath)),
      m_is_master(_is_master), m_running_delay_ms(running_delay_ms)
{
}

Framework_Socket_Bridge::~Framework_Socket_Bridge()
{
    // The threads must be joined first: they wait on the semaphores and lock the mutex destroyed
    // below.
    stop();
    for (std::size_t i = 0; i < m_sem_thread_start_number; ++i)
        sem_destroy(&m_sem_thread_start[i]);
    // The ready flags cover an init_ex that was never called or threw part-way: only what was
    // really initialised gets destroyed.
    if (m_sem_cyclics_socket_update_ready)
        sem_destroy(&m_sem_cyclics_socket_update);
    if (m_running_mutex_ready)
        pthread_mutex_destroy(&m_running_mutex);
}

// Raises the flag before joining, since the threads leave their waits only when they see it. A
// caller blocks here until the last thread has returned, so a bridge thread must not call it on
// itself.
void Framework_Socket_Bridge::stop()
{
    m_stop.request();
    for (auto& thread : m_channel_threads)
        thread->join_ex();
    if (m_manager_thread)
        m_manager_thread->join_ex();
}

// Returns a copy made under the lock, because a bridge thread may be writing the text at the same
// time. The text is empty as long as no fault was reported.
std::string Framework_Socket_Bridge::fatal_error_text() const
{
    std::lock_guard<std::mutex> lock(m_fault_text_mutex);
    return m_fatal_error_text;
}

// Either the bridge's own flag or the process-wide one ends the thread. Stopping does not derive
// from std::exception, so the handlers for std::exception in the cycles let it pass up to the
// thread's entry function.
void Framework_Socket_Bridge::check_stop() const
{
    if (m_stop.is_set() || process_stop_flag().is_set())
        throw Stopping{};
}

// A zero or negative time skips the sleep but still checks for a stop, so loops built on this call
// can always be ended.
void Framework_Socket_Bridge::pause_ms(long milliseconds) const
{
    if (milliseconds > 0 && m_stop.sleep_for(milliseconds, &process_stop_flag()))
        throw Stopping{};
    check_stop();
}

// The gates hand the descriptor's state over to the channel threads; the
// wait looks at the stop flag between slices.
void Framework_Socket_Bridge::wait_gate(sem_t* semaphore) const
{
    for (;;) {
        check_stop();
        const int error = wait_semaphore_until(semaphore, Deadline::after_ms(GATE_POLL_MS));
        if (error == 0)
            return;
        // A timeout only ends one slice and the loop waits again; any other error is thrown to the
        // caller.
        if (error != ETIMEDOUT)
            throw std::runtime_error(std::string("[Framework_Socket_Bridge] sem_wait of a start gate failed: ") +
                                     std::strerror(error));
    }
}

// ---- init_ex -----------------------------------------------------------------------

void Framework_Socket_Bridge::init_ex()
{
    init_pthread_mutex_ex(&m_running_mutex, true, true, true);
    m_running_mutex_ready = true;
    init_sem_ex(&m_sem_cyclics_socket_update, 1, 0, "m_sem_cyclics_socket_update");
    m_sem_cyclics_socket_update_ready = true;
    // Has to precede attach_ex; manager_thread repeats the same pair of calls when it attaches
    // again.
    m_frmk_shm.bypass_ready_to_start_flag();
    try {
        attach_ex("");
        // true builds the thread structures, which start_threads needs next; the reload in
        // manager_thread passes false because the threads already exist.
        load_bridge_descriptor_and_init_bridge_framework_interface_ex(true);
        start_threads();
    } catch (const Stopping&) {
        // Stopping is private to the bridge, so a stop during start-up reaches the caller as
        // Framework_Stopped.
        throw Framework_Stopped();
    }
}

// Tries until the attach succeeds, logging each failure and pausing 1000 ms. It therefore returns
// only when attached, and a stop leaves it through pause_ms as Stopping.
void Framework_Socket_Bridge::attach_ex(const std::string& application_name)
{
    for (;;) {
        try {
            m_frmk_shm.init_with_h_compatibility_check_ex(application_name, XELO_FRAMEWORK_SHM_MANAGER_VERSION_MAJOR,
                                                          XELO_FRAMEWORK_SHM_MANAGER_VERSION_MINOR);
            return;
        } catch (const std::exception& error) {
            log_err(coloured(BOLD_RED, error.what()));
        }
        pause_ms(ATTACH_RETRY_MS);
    }
}

// ---- running bits ------------------------------------------------------------------

void Framework_Socket_Bridge::check_running_index_ex(int thread_id, const char* operation) const
{
    if (thread_id < 0 || static_cast<std::size_t>(thread_id) >= m_is_thread_running.size())
        throw std::runtime_error(std::string("[Framework_Socket_Bridge][") + operation +
                                 "] given thread_index :: " + std::to_string(thread_id) +
                                 ", threads number :: " + std::to_string(m_is_thread_running.size()));
}

// True only when no bit is clear. The manager's bit is in the same vector, so the manager must set
// its own before waiting for this to become true.
bool Framework_Socket_Bridge::is_bridge_running()
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_is_bridge_running");
    std::lock_guard<Robust_Mutex> lock(held);
    for (bool running : m_is_thread_running)
        if (!running)
            return false;
    return true;
}

// Not the negation of is_bridge_running: with some bits set and others clear, both return false.
// The manager's own bit counts here too and must be cleared before waiting on this.
bool Framework_Socket_Bridge::all_threads_stopped()
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_all_thread_stopped");
    std::lock_guard<Robust_Mutex> lock(held);
    for (bool running : m_is_thread_running)
        if (running)
            return false;
    return true;
}

void Framework_Socket_Bridge::set_thread_running(int thread_id)
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_set_thread_running");
    std::lock_guard<Robust_Mutex> lock(held);
    check_running_index_ex(thread_id, "set_thread_running");
    m_is_thread_running[static_cast<std::size_t>(thread_id)] = true;
}

void Framework_Socket_Bridge::set_thread_stopped(int thread_id)
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_set_thread_stopped");
    std::lock_guard<Robust_Mutex> lock(held);
    check_running_index_ex(thread_id, "set_thread_stopped");
    m_is_thread_running[static_cast<std::size_t>(thread_id)] = false;
}

bool Framework_Socket_Bridge::get_thread_running(int thread_id)
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_get_thread_running");
    std::lock_guard<Robust_Mutex> lock(held);
    check_running_index_ex(thread_id, "get_thread_running");
    return m_is_thread_running[static_cast<std::size_t>(thread_id)];
}

std::size_t Framework_Socket_Bridge::get_running_bit_number()
{
    Robust_Mutex held(&m_running_mutex, RUNNING_MUTEX, "fsb_get_thread_running");
    std::lock_guard<Robust_Mutex> lock(held);
    return m_is_thread_running.size();
}

// Lets a channel function leave its exchange once the manager has ended the round: the cleared
// manager bit becomes an exception, which thread_main_cycle takes as the end of the run.
void Framework_Socket_Bridge::throw_if_thread_manager_is_not_running(const std::string& error_message)
{
    if (!get_thread_running(m_manager_thread_running_id))
        throw std::runtime_error(error_message);
}

// Delays the reported 1 until the counter has reached the threshold, while a false value takes
// effect at once and restarts the count. With a threshold of 3, the first three true calls write 0
// and raise the counter to 3; the fourth writes 1.
void Framework_Socket_Bridge::set_bridge_running_framweork_output(bool actual_value)
{
    uint8_t value = 0;
    if (!actual_value)
        m_bridge_running_counter = 0;
    else if (m_bridge_running_counter >= m_bridge_running_counter_threshold)
        value = 1;
    else
        ++m_bridge_running_counter;
    // Logs changes only, as the manager calls this once per refresh.
    if (value != m_bridge_running_framework_value.load(std::memory_order_relaxed))
        log_inf(std::string("[Framework_Socket_Bridge][set_bridge_running_framweork_output] setting bridge running "
                            "value :: ") +
                (value ? BOLD_GREEN : BOLD_RED) + std::to_string(value) + RESET);
    m_frmk_shm.set_output_ex<unsigned char>(m_is_bridge_running_id, value);
    // Stored after the framework output, so if set_output_ex throws, the old value stays until the
    // manager's handler resets it. The release store pairs with the acquire load in
    // get_bridge_running_framework_value.
    m_bridge_running_framework_value.store(value, std::memory_order_release);
}

// ---- threads -----------------------------------------------------------------------

void Framework_Socket_Bridge::start_threads()
{
    m_manager_thread = std::make_unique<Framework_Thread>(m_stop);
    // The manager may post the gates before the channel threads exist; the semaphores keep those
    // posts until the threads arrive.
    m_manager_thread->start_ex(thread_bridge_manager, this, "manager_thread");
    // One counter per Descriptor_Type, indexed by the enum value. On a master, the launch order
    // Sem_Input, Cyclic, Sem_Input gives sem_server_0, cyclics_server and sem_server_1, with
    // thread ids 0, 1 and 2.
    int instances[5] = {0, 0, 0, 0, 0};
    for (std::size_t position = 0; position < m_launch_order.size(); ++position) {
        pause_ms(50);
        Thread_Descriptor& entry = m_launch_order[position];
        Thread_Args& args = entry.thread_args;
        Thread_Kind kind{};
        // Only the cyclic channel depends on the board's role: the master serves and the slave
        // connects. Input channels are servers and output channels are clients on both boards.
        switch (entry.descriptor_type) {
        case Cyclic:
            kind = m_is_master ? Thread_Kind{"cyclics_server", false, 48, 0, 20}
                               : Thread_Kind{"cyclics_client", false, 48, 1, 80};
            if (m_is_master) {
                args.init_function_pointer = [this](void* s, int i) { cyclic_server_socket_init_ex(s, i); };
                args.running_function_pointer = [this](void* s, int i) { cyclic_server_socket_run_ex(s, i); };
            } else {
                args.init_function_pointer = [this](void* s, int i) { cyclic_client_socket_init_ex(s, i); };
                args.running_function_pointer = [this](void* s, int i) { cyclic_client_socket_run_ex(s, i); };
            }
            break;
        case Command_Input:
            kind = Thread_Kind{"cmd_server_", true, 47, 0, 20};
            args.init_function_pointer = [this](void* s, int i) { input_cmd_server_socket_init_ex(s, i); };
            args.running_function_pointer = [this](void* s, int i) { input_cmd_server_socket_run_ex(s, i); };
            break;
        case Command_Output:
            kind = Thread_Kind{"cmd_client_", true, 47, 1, 80};
            args.init_function_pointer = [this](void* s, int i) { output_cmd_client_socket_init_ex(s, i); };
            args.running_function_pointer = [this](void* s, int i) { output_cmd_client_socket_run_ex(s, i); };
            break;
        case Sem_Input:
            kind = Thread_Kind{"sem_server_", true, 46, 0, 20};
            args.init_function_pointer = [this](void* s, int i) { input_sem_data_group_server_socket_init_ex(s, i); };
            args.running_function_pointer = [this](void* s, int i) { input_sem_data_group_server_socket_run_ex(s, i); };
            break;
        case Sem_Output:
            kind = Thread_Kind{"sem_client_", true, 46, 1, 80};
            args.init_function_pointer = [this](void* s, int i) { output_sem_data_group_client_socket_init_ex(s, i); };
            args.running_function_pointer = [this](void* s, int i) {
                output_sem_data_group_client_socket_run_ex(s, i);
            };
            break;
        default: throw std::runtime_error("Element_type not recognized!");
        }
        const int instance = instances[entry.descriptor_type]++;
        args.fsb = this;
        // The position in the launch order is also the index of the thread's gate and running bit,
        // and it sets the order in which channels initialise.
        args.thread_id = static_cast<int>(position);
        args.instance_id = kind.numbered ? instance : 0;
        args.thread_priority = kind.priority;
        args.socket_type = kind.socket_type;
        args.wait_time_before_starting_ms = kind.wait_ms;
        args.thread_name = kind.numbered ? kind.name + std::to_string(instance) : kind.name;
        pause_ms(20);
        m_channel_threads.push_back(std::make_unique<Framework_Thread>(m_stop));
        // The thread receives a pointer into m_launch_order, so that vector must not be resized or
        // rebuilt while the channel threads live.
        m_channel_threads.back()->start_ex(thread_function, &args, args.thread_name.c_str());
    }
    pause_ms(20);
}

// Entry point of a channel thread. No exception may leave it: a stop ends it quietly, while any
// other failure that escapes the cycle is recorded as fatal.
void* Framework_Socket_Bridge::thread_function(void* args)
{
    auto* thread_args = static_cast<Thread_Args*>(args);
    Framework_Socket_Bridge* self = thread_args->fsb;
    if (set_fifo_priority(thread_args->thread_priority) != 0) {
        log_err("Error on pthread_setschedparam");
        return nullptr;
    }
    try {
        self->thread_main_cycle(thread_args);
    } catch (const Stopping&) {
        // stop(): the socket closes with the cycle's frame
    } catch (const std::exception& error) {
        self->report_fatal_error("[Framework_Socket_Bridge][thread_function] thread " + thread_args->thread_name +
                                 " ended :: " + error.what());
    }
    return nullptr;
}

void* Framework_Socket_Bridge::thread_bridge_manager(void* bridge)
{
    auto* self = static_cast<Framework_Socket_Bridge*>(bridge);
    // The manager gets priority 49, above the 46 to 48 of the channels, so that a busy exchange
    // does not hold back the refresh.
    log_inf("thread_cyclic_refresh created");
    // Without its manager the bridge never runs: a refusal ends rtframe.
    if (const int error = set_fifo_priority(49); error != 0) {
        self->report_fatal_error(std::string("[Framework_Socket_Bridge][thread_bridge_manager] Error on "
                                             "pthread_setschedparam :: ") +
                                 std::strerror(error));
        return nullptr;
    }
    try {
        self->manager_thread();
    } catch (const Stopping&) {
    } catch (const std::exception& error) {
        self->report_fatal_error(std::string("[Framework_Socket_Bridge][manager_thread] ") + error.what());
    }
    return nullptr;
}

// Runs one channel round after round. The same semaphore is taken twice per round: the first post
// allows the init, the second, sent once all bits are set, allows the exchange. Ending the
// exchange closes the socket, clears the bit and returns to the first gate.
void Framework_Socket_Bridge::thread_main_cycle(Thread_Args* args)
{
    const std::string head = "Thread " + args->thread_name + " [" + std::to_string(args->thread_id);
    std::unique_ptr<Socket_Tcp> socket;
    set_thread_stopped(args->thread_id);
    for (;;) {
        log_war(head + "] is waiting for start init..");
        wait_gate(&m_sem_thread_start[static_cast<std::size_t>(args->thread_id)]);
        log_war(head + "] is waiting for previous threads to be running ..");
        // Chains the inits in launch order: thread 2 starts its init only after thread 1 has set
        // its bit. Thread 0 has no predecessor and goes straight on.
        if (args->thread_id != 0)
            while (!get_thread_running(args->thread_id - 1))
                pause_ms(POLL_MS);
        socket.reset();
        if (args->socket_type == 1)
            socket = std::make_unique<Socket_Client_Tcp>();
        else if (args->socket_type == 0)
            socket = std::make_unique<Socket_Server_Tcp>();
        else
            throw std::runtime_error(
                "[Framework_Socket_Bridge][thread_main_cycle] socket type not recognized! value :: " +
                std::to_string(args->socket_type));
        pause_ms(args->wait_time_before_starting_ms);
        log_war(head + "] going to init..");
        for (;;) {
            try {
                args->init_function_pointer(socket.get(), args->instance_id);
                break;
            } catch (const std::exception& error) {
                log_err(coloured(BOLD_RED, error.what()));
            }
            // A failed init is retried on the same socket object after 200 ms for a server (10 *
            // 20) or 800 ms for a client (10 * 80).
            pause_ms(10L * args->wait_time_before_starting_ms);
        }
        log_war(head + "] is running!");
        set_thread_running(args->thread_id);
        log_war(head + "] is waiting for start run function..");
        wait_gate(&m_sem_thread_start[static_cast<std::size_t>(args->thread_id)]);
        try {
            // Exchanges never wait on standard output: their lines go through the real-time ring.
            const Realtime_Log_Thread realtime_lines;
            // Returning and throwing both end the exchange. The cleared bit below then makes the
            // manager leave its refresh loop and begin a new round for all channels.
            args->running_function_pointer(socket.get(), args->instance_id);
        } catch (const std::exception&) {
        }
        // Closed before the bit is cleared, so once the manager sees all threads stopped, no
        // channel still holds a socket of the old round.
        socket.reset();
        log_war(head + "] is stopped");
        set_thread_stopped(args->thread_id);
    }
}

// Each turn of the loop is one full round: open the gates, refresh while all bits are set, wait
// for the channels to end, then detach, attach again and reload. An exception outside the inner
// try ends the thread and is recorded as fatal by thread_bridge_manager, except for Stopping.
void Framework_Socket_Bridge::manager_thread()
{
    for (;;) {
        // Becomes true only after the watchdog was really turned on; without it there would be no
        // timed release of the slot to wait for.
        bool watchdog_on = false;
        set_thread_running(m_manager_thread_running_id);
        for (std::size_t i = 0; i < m_sem_thread_start_number; ++i)
            sem_post(&m_sem_thread_start[i]);
        while (!is_bridge_running())
            pause_ms(POLL_MS);
        // Second post, for the exchange. It must wait until all bits are set, or a thread could
        // consume both posts while another is still connecting.
        for (std::size_t i = 0; i < m_sem_thread_start_number; ++i)
            sem_post(&m_sem_thread_start[i]);
        try {
            const double period_ns = static_cast<double>(m_refresh_time_ms) * 1000000.0;
            // The period is passed as 32-bit nanoseconds, so it is capped: 4294 ms gives
            // 4294000000 and fits, while 4295 ms would exceed 4294967295 and becomes UINT32_MAX.
            // Computing in double avoids an integer overflow before the comparison.
            m_frmk_shm.set_refresh_time_ns_ex(period_ns >= 4294967295.0 ? UINT32_MAX
                                                                        : static_cast<uint32_t>(period_ns));
            m_frmk_shm.set_watchdog_value_ex(50);
            m_frmk_shm.turn_on_watchdog_ex();
            watchdog_on = true;
            while (is_bridge_running()) {
                check_stop();
                m_bridge_framework_interface.refresh_data(&m_stop);
                // Only the slave's cyclic client waits on it.
                if (!m_is_master)
                    sem_post(&m_sem_cyclics_socket_update);
                set_bridge_running_framweork_output(true);
            }
            set_bridge_running_framweork_output(false);
            m_bridge_framework_interface.refresh_data(&m_stop);
        } catch (const std::exception& error) {
            log_err(std::string("[Framework_Socket_Bridge][manager_thread] running step ended :: ") + error.what());
            try {
                // The framework may refuse this write after the failure above, so it has its own
                // handler. There the local value is set to 0, and readers of
                // get_bridge_running_framework_value do not keep seeing a running bridge.
                set_bridge_running_framweork_output(false);
            } catch (const std::exception&) {
                // released by the framework: its watchdog already reset the output
                m_bridge_running_counter = 0;
                m_bridge_running_framework_value.store(0, std::memory_order_release);
            }
        }
        // Channels that check the manager's bit now leave their exchange, and the wait below could
        // not end with this bit still set.
        set_thread_stopped(m_manager_thread_running_id);
        log_war("Manager thread is waiting for all threads to be stopped..");
        while (!all_threads_stopped())
            pause_ms(POLL_MS);
        // Twice the watchdog's 50 periods without a refresh; at a period of 10 ms this is 1000 ms.
        pause_ms(100L * m_refresh_time_ms);
        log_war("Manager thread all threads stopped..");
        if (watchdog_on)
            wait_for_slot_release();
        // No channel is exchanging data by now, so the interface can be cleaned up, before unlink
        // detaches the memory manager it works through.
        m_bridge_framework_interface.cleanup();
        log_war("Manager thread unlinking..");
        m_frmk_shm.unlink();
        m_frmk_shm.bypass_ready_to_start_flag();
        attach_ex("Framework_Socket_Bridge");
        log_war("Manager thread framework init done..");
        // The watchdog stays off until the next refresh loop: the handshakes in between can take
        // longer than 50 periods, and this loop does not refresh during them.
        m_frmk_shm.turn_off_watchdog_ex();
        load_bridge_descriptor_and_init_bridge_framework_interface_ex(false);
    }
}

// The watchdog left on frees the bridge's slot, and writes the defaults of
// the outputs it held, once the framework has run 50 bridge periods without
// a refresh: as a rule within the pause before. A slower cycle (a loaded
// host) must not see the bridge attach beside its old slot, whose outputs
// are still taken.
void Framework_Socket_Bridge::wait_for_slot_release()
{
    // The limit scales with the period: 1000 periods of 2 ms allow 2000 ms.
    const long limit_ms = RELEASE_WAIT_PERIODS * m_refresh_time_ms;
    const Deadline deadline = Deadline::after_ms(static_cast<double>(limit_ms));
    bool said = false;
    while (!m_frmk_shm.is_slot_released_ex()) {
        if (deadline.expired()) {
            log_err(
                "[Framework_Socket_Bridge][manager_thread] the framework did not release the bridge's slot within " +
                std::to_string(limit_ms) + " ms");
            // A timeout is only logged; the manager then goes on to clean up and attach again.
            return;
        }
        if (!said)
            log_war("Manager thread is waiting for the framework to release its slot..");
        said = true;
        pause_ms(POLL_MS);
    }
}

// Called from any bridge thread. The first text is kept, since later faults are often consequences
// of it.
void Framework_Socket_Bridge::report_fatal_error(const std::string& text)
{
    log_err(text);
    {
        std::lock_guard<std::mutex> lock(m_fault_text_mutex);
        if (m_fatal_error_text.empty())
            m_fatal_error_text = text;
    }
    // Set after the text is stored, so whoever sees has_fatal_error return true also finds the
    // text in fatal_error_text.
    m_fatal_error.store(true, std::memory_order_release);
}

/*
 * Connects one process to a running EtherCAT master over two paths: text requests in UDP
 * datagrams, and shared memories of the master for slave descriptions, process data and the tick.
 * A request passes a guard, takes the library lock, gets an id, and has its reply parsed from
 * recv_string before the lock is given back. preliminary_hook comes first, since it builds the
 * lock, maps the memories and opens the socket. open_connection_with_master or join_running_master
 * then fills the slave counts against which slave addresses are checked. Process data copies use
 * the mutexes inside the memories instead of the library lock, and the tick waits block only while
 * the operational flag is set.
 */
#include "xelo_ethercat_user_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deadline.h"
#include "robust_mutex.h"

namespace {

namespace p = ecm_protocol;

// Reply words of the master's lifecycle requests.
const char* const REPLY_STARTED = "started";
const char* const REPLY_STOPPED = "stopped";
// Half a success: the callers mark the XML as valid and copy the slave counts, yet still return -1
// because the bus is not running.
const char* const REPLY_ONLY_VALID_XML = "start_only_valid_xml_data";
const char* const REPLY_RESTART_OK = "restart_master_comunication_ok";

// Keep this at one second or more: os_socket_set_timeout cuts fractions of a second, and what it
// cuts to 0 becomes a wait without bound.
constexpr int64_t NORMAL_TIMEOUT_NS = 2000000000;
// The bound of the requests that take as long as the bus needs (start,
// restart, state change): well beyond the longest bus start of the cell's
// networks (a few seconds), so that only a master that no longer answers
// runs into it.
constexpr int64_t LONG_REQUEST_TIMEOUT_NS = int64_t{p::LONG_REQUEST_TIMEOUT_MS} * 1000000;
// Rejected datagrams count as well, so a stream of foreign or late datagrams ends the request
// after the fifth read, even with time left.
constexpr int MAX_READS_PER_REPLY = 5;
// Ids run from 0 to 999, so the id and its separator add at most four characters to a request.
constexpr int MAX_ID = 999;
constexpr std::size_t MAX_PATH_CHARACTERS = 476;
// One bound for both images: place_fits, copy_in and copy_out use it for the input and the output
// buffer alike.
constexpr int IMAGE_BYTES = ecm_shm::PROCESS_DATA_BYTES;

// Writes one complaint and flushes it, so that it stands in order with the
// lines of the rest of the process.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}
// The text is not a format, so a percent sign in it prints as it stands; puts adds the line end.
void say_line(const char* text)
{
    std::puts(text);
    std::fflush(stdout);
}

// ---- library state (one per process) ------------------------------------------
int sock_master = -1;
// Besides being the target of connect, this is what recv_response compares the sender of a
// datagram with.
sockaddr_in addr_master{};
socklen_t m_len_input = 0;
// Shared by all requests: a reply must be parsed before the library lock is released, or the next
// request overwrites it. The extra byte holds the terminator of a datagram of full size.
char recv_string[p::DATAGRAM_BYTES + 1];
char to_send[p::DATAGRAM_BYTES + 1];
// The id of the last request; the first one sent in a process therefore carries 1. It changes
// under the library lock.
int upd_msg_id = 0;
// The receive time-out of the requests, in milliseconds.
int receive_timeout_ms = static_cast<int>(NORMAL_TIMEOUT_NS / 1000000);
// Raised by cancel_master_requests: every wait for a reply ends at once and
// every request fails until the next preliminary_hook. The event wakes a
// wait in progress.
std::atomic<bool> requests_cancelled{false};
// Stays -1 when the event could not be created; wait_readable then polls the socket alone and
// notices a cancellation only when that poll returns.
int cancel_event_fd = -1;

pthread_mutex_t m_mutex_lib;
pthread_once_t m_mutex_lib_once = PTHREAD_ONCE_INIT;
// Stays -1 when the mutex could not be built. pthread_once does not run the initialiser again, so
// later calls of preliminary_hook in this process then fail too.
int m_mutex_lib_init_result = -1;

// Written under the library lock; the operational flag and the slave counts
// are also read (the flag also cleared) without it by the fast path.
int is_system_connect = 0;
int is_master_connect = 0;
int is_xml_valid = 0;
std::atomic<int> is_master_in_operational_state{0};
std::atomic<int> m_slave_in_xml_number{0};
std::atomic<int> m_slave_active_number{0};
int tick_tmp = 0;

// The descriptors stay open after mapping because is_same_memory needs them to tell whether the
// master has replaced a memory.
int fd_pdo_shmem = -1;
int fd_info_shmem = -1;
int fd_tick_shmem = -1;
int status_pdo_shmem = -1;
int status_info_shmem = -1;
int status_tick_shmem = -1;
// Null until the first successful hook. last_unhook does not unmap them, so a pointer that is not
// null does not mean that the system is connected.
Shared_Pdo_Mem_Region* ptr_pdo_shmem = nullptr;
Shared_Slave_Info_Mem_Region* ptr_info_shmem = nullptr;
Shared_Tick_Mem_Region* ptr_tick_shmem = nullptr;

// ---- locks ------------------------------------------------------------------------
// The client's lines of its locks: a failure names the pthread call, "pthread_mutex_lock: Failed to
// pthread_mutex_lock ret: %d : %s "; a mutex of the master's memories whose holder died is made
// consistent and taken, with its WAR line.
class Client_Lock_Log final : public Lock_Log_Sink {
public:
    void write(Log_Level /*level*/, const char* text) noexcept override { say_line(text); }
    void failed(Lock_Operation operation, const char* /*name*/, const char* /*owner*/, int code) noexcept override
    {
        // Indexed by the numeric value of Lock_Operation, so the order must follow that of its
        // enumerators.
        static const char* const CALLS[] = {"pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_unlock"};
        const char* call = CALLS[static_cast<int>(operation)];
        say("%s: Failed to %s ret: %d : %s ", call, call, code, std::strerror(code));
    }
};
// Passed by address to the mutex wrappers, so it has to outlive them; static storage sees to that.
Client_Lock_Log client_lock_log;

constexpr const char* LIB_LOCK_FAILED = "Error on LIB_PTHREAD_MUTEX_LOCK";
constexpr const char* LIB_UNLOCK_FAILED = "Error on LIB_PTHREAD_MUTEX_UNLOCK";

Robust_Mutex client_mutex(pthread_mutex_t* mutex, const char* name)
{
    // The wrapper is made anew for each use while the lock state lives in the pthread mutex. That
    // is why lock_ecm_master_mutex_warning_use can lock through one wrapper and
    // unlock_ecm_master_mutex_warning_use can unlock through another.
    return Robust_Mutex(mutex, name, nullptr, &client_lock_log);
}

// The library lock for one request.
Robust_Mutex library_mutex()
{
    return client_mutex(&m_mutex_lib, "m_mutex_lib");
}

// The mutexes of the slave-info and process-data memories (mapped).
constexpr const char* INFO_LOCK_FAILED = "Error on SHM_INFO_PTHREAD_MUTEX_LOCK";
constexpr const char* INFO_UNLOCK_FAILED = "Error on SHM_INFO_PTHREAD_MUTEX_UNLOCK";
constexpr const char* PDO_LOCK_FAILED = "Error on SHM_PDO_PTHREAD_MUTEX_LOCK";
constexpr const char* PDO_UNLOCK_FAILED = "Error on SHM_PDO_PTHREAD_MUTEX_UNLOCK";

Robust_Mutex info_mutex()
{
    // Dereferences the mapping, so callers test ptr_info_shmem for null before they come here; the
    // same holds for pdo_mutex and its pointer.
    return client_mutex(&ptr_info_shmem->shm_mutex, "ptr_info_shmem->shm_mutex");
}

Robust_Mutex pdo_mutex()
{
    return client_mutex(&ptr_pdo_shmem->shm_mutex, "ptr_pdo_shmem->shm_mutex");
}

// Whether lock holds its mutex; else (after the call's line) prints failure_text.
bool taken(const Nothrow_Lock& lock, const char* failure_text)
{
    if (!lock.owns_lock())
        say_line(failure_text);
    return lock.owns_lock();
}

// Releases lock; false (after the call's line and failure_text) when the release failed.
bool released(Nothrow_Lock& lock, const char* failure_text)
{
    // Unlocks explicitly, because a failure in the lock's destructor could not reach the caller as
    // a result.
    if (lock.unlock() == 0)
        return true;
    say_line(failure_text);
    return false;
}

// Result of a request whose library lock must be released: the result, or
// -1 when the release failed.
int release(Nothrow_Lock& lock, int result)
{
    // A failed release outweighs a good result. By then the master has already acted on the
    // request and output parameters may be filled, so -1 does not prove that nothing happened.
    return released(lock, LIB_UNLOCK_FAILED) ? result : -1;
}

// ---- request text --------------------------------------------------------------
// The command word, each argument after one blank, a newline; built with
// bounds into a buffer of one datagram.
class Request_Text {
public:
    // The word goes through "%s" so that it is not itself read as a format.
    explicit Request_Text(const char* word) { append("%s", word); }
    Request_Text& arg(long value)
    {
        append(" %ld", value);
        return *this;
    }
    Request_Text& arg(const char* text)
    {
        append(" %s", text);
        return *this;
    }
    // Appends the newline; false when the text does not fit one datagram.
    bool finish()
    {
        // Call it once per request, which exchange does: a second call would append a second
        // newline.
        append("%c", p::LINE_END);
        return !m_overflow;
    }
    const char* text() const { return m_text; }

private:
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        // The overflow flag sticks, so a chain of arg calls needs no checks of its own; finish
        // reports a failure of any of them.
        if (m_overflow)
            return;
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(m_text + m_length, sizeof(m_text) - m_length, format, args);
        va_end(args);
        // vsnprintf returns the length it needed without the terminator, so a piece as long as the
        // remaining space has already been cut: with 10 bytes left, 9 characters fit and 10 do
        // not.
        if (written < 0 || static_cast<std::size_t>(written) >= sizeof(m_text) - m_length) {
            m_overflow = true;
            return;
        }
        m_length += static_cast<std::size_t>(written);
    }

    char m_text[p::DATAGRAM_BYTES + 1] = {};
    std::size_t m_length = 0;
    bool m_overflow = false;
};

void say_too_long()
{
    say_line("\n!!! Error: request longer than one datagram !!!");
}

// ---- transport -------------------------------------------------------------------
int os_socket_set_timeout(int64_t timeout_ns)
{
    // Sets one bound in two places: SO_RCVTIMEO on the socket and receive_timeout_ms, from which
    // recv_response makes its deadline. Only whole seconds count: 2000000000 ns gives 2 s and 2000
    // ms.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(static_cast<double>(timeout_ns) / 1000000000.0);
    tv.tv_usec = 0;
    if (setsockopt(sock_master, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        say("Error setting socket options : %s \n", std::strerror(errno));
        return -1;
    }
    // A zero SO_RCVTIMEO means no time-out for the socket. 0 s is therefore stored as -1, which
    // recv_response takes as having no deadline.
    receive_timeout_ms = tv.tv_sec == 0 ? -1 : static_cast<int>(tv.tv_sec * 1000);
    return 0;
}

// Waits for a datagram on the socket until the deadline (null: without
// bound); false on a time-out, an error or a cancellation.
bool wait_readable(int fd, const Deadline* deadline)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_event_fd, POLLIN, 0}};
    // Without a cancel event only the first entry is passed to poll.
    const nfds_t count = cancel_event_fd == -1 ? 1 : 2;
    for (;;) {
        // Tested before each poll, so a wait that begins after the cancellation, or resumes after
        // a signal, does not block again.
        if (requests_cancelled.load(std::memory_order_acquire) || (deadline != nullptr && deadline->expired()))
            return false;
        const int ready = poll(fds, count, deadline != nullptr ? deadline->remaining_poll_ms() : -1);
        // POLLERR counts as readable so that recvfrom picks up a pending error such as
        // ECONNREFUSED. If only the cancel event fired, the socket has no events and the result is
        // false.
        if (ready > 0)
            return (fds[0].revents & (POLLIN | POLLERR)) != 0 && !requests_cancelled.load(std::memory_order_acquire);
        if (ready < 0 && errno != EINTR)
            return false;
        // a time-out (the deadline tells whether it is over) or a signal: look again
    }
}

// Frames and sends one request: the id used, or -1.
int send_request(int fd, const char* request)
{
    // After 999 comes 0. The id advances before the send, so a failed send uses one up too.
    const int id = upd_msg_id < MAX_ID ? upd_msg_id + 1 : 0;
    upd_msg_id = id;
    const int length = std::snprintf(to_send, sizeof(to_send), "%d%c%s", id, p::ID_SEPARATOR, request);
    // Request_Text has bounded the text without its id, so a request that just fitted there can
    // still be too long here, with up to four characters in front.
    if (length < 0 || length > p::DATAGRAM_BYTES) {
        say_too_long();
        return -1;
    }
    // A datagram goes out whole or not at all, so any other count is an error and there is no
    // remainder to send.
    if (send(fd, to_send, static_cast<std::size_t>(length), 0) != length) {
        say("Error writing to socket : ");
        return -1;
    }
    return id;
}

// Reads until the reply with this id arrives (at most five datagrams, only
// those of the master's address count as replies), within one receive
// time-out for the whole request: datagrams that are not the reply (late
// replies to earlier requests) do not extend it. 0 with the reply text in
// recv_string, or -1.
int recv_response(int fd, int id)
{
    // Clears the previous reply, so that a request that fails before anything arrives leaves no
    // old text behind.
    std::memset(recv_string, 0, sizeof(recv_string));
    // Made once, before the loop, so the reads share one time budget instead of getting a fresh
    // one each.
    const Deadline deadline = Deadline::after_ms(receive_timeout_ms);
    const Deadline* bound = receive_timeout_ms < 0 ? nullptr : &deadline;
    for (int reads = 1; reads <= MAX_READS_PER_REPLY; ++reads) {
        sockaddr_in sender{};
        socklen_t sender_length = sizeof(sender);
        // MSG_TRUNC returns the true length of a datagram, so one that is too long is seen and
        // dropped below instead of being parsed cut short. MSG_DONTWAIT keeps recvfrom from
        // blocking past the deadline or a cancellation when poll reported data that is no longer
        // there.
        const ssize_t received = wait_readable(fd, bound)
                                     ? recvfrom(fd, recv_string, p::DATAGRAM_BYTES, MSG_TRUNC | MSG_DONTWAIT,
                                                reinterpret_cast<sockaddr*>(&sender), &sender_length)
                                     : -1;
        // Time-out, cancellation and socket error all end here; the caller gets the same -1 for
        // the three.
        if (received < 0) {
            say("Error on receive: ");
            return -1;
        }
        if (received > p::DATAGRAM_BYTES || sender.sin_port != addr_master.sin_port ||
            sender.sin_addr.s_addr != addr_master.sin_addr.s_addr)
            continue;
        // received is at most DATAGRAM_BYTES here, so the terminator lands in the extra byte at
        // worst.
        recv_string[received] = '\0';
        char* separator = std::strchr(recv_string, p::ID_SEPARATOR);
        if (separator == nullptr)
            continue;
        char* end = nullptr;
        const long received_id = std::strtol(recv_string, &end, 10);
        // The number must run right up to the separator and be the id just sent. While waiting for
        // 12, a late reply with 11 is skipped, and so is a prefix like 12x.
        if (end != separator || received_id != id)
            continue;
        // Drops the id so that the parsers see the bare reply. Source and target overlap, hence
        // memmove; the + 1 in the length carries the terminator along.
        std::memmove(recv_string, separator + 1, std::strlen(separator + 1) + 1);
        return 0;
    }
    return -1;
}

// One request and its reply, under the library lock held by the caller.
int exchange(Request_Text& request)
{
    if (!request.finish()) {
        say_too_long();
        return -1;
    }
    // Tested before sending, so after a cancellation no further command reaches the master until a
    // new preliminary_hook.
    if (requests_cancelled.load(std::memory_order_acquire))
        return -1;
    const int id = send_request(sock_master, request.text());
    if (id < 0)
        return -1;
    return recv_response(sock_master, id);
}

// An exchange for a command that takes as long as the bus needs (start,
// restart, state change): the receive waits up to the long bound, and the
// normal time-out is set again afterwards. 0, or -1 on any failure.
int exchange_without_timeout(Request_Text& request)
{
    // The time-out belongs to the shared socket and to receive_timeout_ms, so the library lock
    // must be held from here until the normal value is back.
    if (os_socket_set_timeout(LONG_REQUEST_TIMEOUT_NS) != 0)
        return -1;
    const int exchanged = exchange(request);
    // The time-out is restored first in the condition, so this also happens when the exchange
    // failed.
    if (os_socket_set_timeout(NORMAL_TIMEOUT_NS) != 0 || exchanged != 0)
        return -1;
    return 0;
}

// Compares only the beginning, so a newline or further text after the word does not matter.
// "started" does not match a reply of "start_only_valid_xml_data", but a new reply word must not
// begin with another one that is tested before it.
bool reply_is(const char* word)
{
    return std::strncmp(recv_string, word, std::strlen(word)) == 0;
}

// The reply as blank-separated decimals; at most max values, each of which
// must be a whole number. The number of values, or -1 when one is no number
// or there are more than max.
int reply_values(long* values, int max)
{
    // strtok_r writes terminators into the text it splits, so it works on a copy and recv_string
    // stays whole.
    char copy[sizeof(recv_string)];
    std::memcpy(copy, recv_string, sizeof(copy));
    int count = 0;
    char* save = nullptr;
    for (char* token = strtok_r(copy, " \n", &save); token != nullptr; token = strtok_r(nullptr, " \n", &save)) {
        // One value too many fails the whole reply: with max 1, "5 6" gives -1, although values[0]
        // has already been set to 5.
        if (count == max)
            return -1;
        char* end = nullptr;
        // strtol leaves errno alone on success, so it has to be cleared for the range check below
        // to mean anything.
        errno = 0;
        const long value = std::strtol(token, &end, 10);
        if (*end != '\0' || end == token || errno != 0)
            return -1;
        values[count++] = value;
    }
    return count;
}

// A list reply of n values whose first is n: the other n - 1 values, or false.
bool reply_list(int n, long* values)
{
    // A value and its blank take at least two characters, and the id and separator have used some
    // of the datagram too, so this many elements are enough.
    long all[p::DATAGRAM_BYTES / 2];
    const int count = reply_values(all, p::DATAGRAM_BYTES / 2);
    // With n = 4 the reply "4 2 17 1003" yields 2, 17 and 1003. Values beyond the nth are
    // tolerated and ignored; a parse failure (-1) falls under count < n.
    if (count < n || all[0] != n)
        return false;
    std::memcpy(values, all + 1, sizeof(long) * static_cast<std::size_t>(n - 1));
    return true;
}

// A reply of one decimal number.
bool reply_value(long* value)
{
    // An empty reply gives 0 values and is refused, as is a second number. *value may have been
    // written even when the result is false.
    return reply_values(value, 1) == 1;
}

// ---- guards --------------------------------------------------------------------
// Takes the lock, evaluates the condition, releases the lock: 0 when it holds.
template <typename Condition>
int guard(Condition condition, const char* message)
{
    // The lock is dropped again before the request proper takes it, so the guard describes the
    // state a moment ago. Do not call a guard with the library lock held: the mutex is of the
    // error-checking type, so the nested lock fails and the guard returns -1.
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    const bool holds = condition();
    if (!released(lock, LIB_UNLOCK_FAILED))
        return -1;
    if (holds)
        return 0;
    if (message != nullptr)
        say_line(message);
    return -1;
}

int test_system_connect()
{
    // Prints nothing on failure, since preliminary_hook expects this test to fail when it makes a
    // fresh connection.
    return guard([] { return is_system_connect != 0; }, nullptr);
}

int test_system_connect_and_xml_valid()
{
    return guard([] { return is_system_connect != 0 && is_xml_valid != 0; },
                 "\n!!! System NOT Connected or xml NOT valid !!!");
}

int test_system_connect_and_master_connect()
{
    return guard([] { return is_system_connect != 0 && is_master_connect != 0; },
                 "\n!!! System or Master NOT Connected !!!");
}

// ---- request patterns ----------------------------------------------------------
// The reply must not be "reply_error".
int request_not_error(Request_Text request)
{
    // The request comes by value because exchange appends the newline to it. Any reply other than
    // the error word counts as success, so this suits commands whose answer carries no further
    // information.
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    if (exchange(request) != 0 || reply_is(p::REPLY_ERROR))
        return release(lock, -1);
    return release(lock, 0);
}

// The reply must be "reply_ok".
int request_ok(Request_Text request)
{
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    // Stricter than request_not_error: a reply that is neither word counts as a failure here.
    if (exchange(request) != 0 || !reply_is(p::REPLY_OK))
        return release(lock, -1);
    return release(lock, 0);
}

// A reply of one decimal.
int request_value(Request_Text request, long* value)
{
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    if (exchange(request) != 0 || reply_is(p::REPLY_ERROR) || !reply_value(value))
        return release(lock, -1);
    return release(lock, 0);
}

// A list reply of n values; the n - 1 after the count go to values.
int request_list(Request_Text request, int n, long* values)
{
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    // n includes the leading count, so values must have room for n - 1 elements; it is filled only
    // when the whole list is accepted.
    if (exchange(request) != 0 || reply_is(p::REPLY_ERROR) || !reply_list(n, values))
        return release(lock, -1);
    return release(lock, 0);
}

void copy_slave_counts()
{
    if (ptr_info_shmem == nullptr)
        return;
    // The counts come from shared memory and later bound accesses to arrays of MAX_SLAVES
    // elements, so they are forced into 0 to MAX_SLAVES; a count of -3 becomes 0.
    const auto bounded = [](int32_t count) {
        return count < 0 ? 0 : count > ecm_shm::MAX_SLAVES ? ecm_shm::MAX_SLAVES : count;
    };
    m_slave_in_xml_number = bounded(ptr_info_shmem->num_of_xml_slaves);
    m_slave_active_number = bounded(ptr_info_shmem->num_of_active_slaves);
}

void clear_slave_counts()
{
    // With counts of 0 no address passes check_address_slave_type, so process data and slave
    // queries are refused until the counts are copied again.
    m_slave_in_xml_number = 0;
    m_slave_active_number = 0;
}

void init_library_mutex()
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    // Priority inheritance raises a low-priority thread that holds the lock while a more urgent
    // one waits for it.
    if (rc == 0)
        rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc != 0) {
        say(" ERROR preliminary_hook on pthread_mutexattr_setprotocol %s", std::strerror(rc));
        return;
    }
    // Error checking turns a second lock by the same thread, or an unlock by a thread that is not
    // the owner, into an error code instead of a deadlock or undefined behaviour.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc != 0) {
        say(" ERROR preliminary_hook on pthread_mutexattr_settype %s", std::strerror(rc));
        pthread_mutexattr_destroy(&attr);
        return;
    }
    rc = pthread_mutex_init(&m_mutex_lib, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        say(" ERROR preliminary_hook on pthread_mutex_init %s", std::strerror(rc));
        return;
    }
    // Non-blocking, because clear_cancellation reads until the counter is empty and would
    // otherwise hang there. A failure is tolerated: the descriptor is then -1.
    cancel_event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set last, so preliminary_hook goes on only with a finished mutex.
    m_mutex_lib_init_result = 0;
}

int connect_ecm_socket(int* sock, sockaddr_in* address, const char* host, int port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    std::memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(port));
    m_len_input = sizeof(sockaddr_in);
    if (inet_pton(AF_INET, host, &address->sin_addr) < 1) {
        std::perror(" Address creation error ");
        close(fd);
        return -1;
    }
    // Connected: a master that is gone is reported by the next receive
    // (ECONNREFUSED) instead of being waited for.
    if (connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(*address)) != 0) {
        std::perror(" Connect error ");
        close(fd);
        return -1;
    }
    // last_unhook leaves the socket open, so a second hook finds the old one here. It is closed
    // only once its successor is connected.
    if (*sock != -1)
        close(*sock);
    *sock = fd;
    say("IP address: %s\n", host);
    return 0;
}

[[maybe_unused]] int close_ecm_socket(int* sock)
{
    const int result = close(*sock);
    *sock = -1;
    return result;
}

// Maps one memory that the master created, without resizing it: a memory
// whose size is not the record's is refused.
template <typename Record>
int connect_shm(const char* name, int* fd, int* status, Record** ptr)
{
    // Without O_CREAT the call fails when the master has not created the memory yet; the client
    // never creates one itself.
    const int opened = shm_open(name, O_RDWR | O_CLOEXEC, ecm_shm::MODE);
    if (opened == -1)
        return -1;
    struct stat st {};
    if (fstat(opened, &st) != 0 || static_cast<std::size_t>(st.st_size) != sizeof(Record)) {
        say("\n!!! Error: shared memory %s has %lld bytes, expected %zu !!!\n", name,
            static_cast<long long>(st.st_size), sizeof(Record));
        close(opened);
        *status = 1;
        return -1;
    }
    void* mapped = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, opened, 0);
    // The failure paths return before *ptr and *fd change, so an earlier mapping stays in place
    // when the new one cannot be made.
    if (mapped == MAP_FAILED) {
        close(opened);
        *status = 1;
        return -1;
    }
    // A second hook after last_unhook maps afresh.
    if (*ptr != nullptr)
        munmap(*ptr, sizeof(Record));
    // The old mapping is gone by now, so no pointer into it may be kept across a hook or a remap.
    if (*fd != -1)
        close(*fd);
    *fd = opened;
    *status = 0;
    *ptr = static_cast<Record*>(mapped);
    return 0;
}

// Whether the memory of this name is still the one mapped through fd: a
// master that was started again has created new ones.
bool is_same_memory(const char* name, int fd)
{
    // Opens the name afresh and compares inode and device with the mapped descriptor. A name that
    // no longer exists, or a descriptor already closed, counts as different, which makes the
    // caller try to map again.
    struct stat mapped {};
    struct stat current {};
    const int opened = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (opened == -1)
        return false;
    const bool same = fstat(opened, &current) == 0 && fd != -1 && fstat(fd, &mapped) == 0 &&
                      mapped.st_ino == current.st_ino && mapped.st_dev == current.st_dev;
    close(opened);
    return same;
}

// Maps again every memory that the master has replaced since the hook.
int remap_replaced_memories()
{
    // A memory that has not been replaced keeps its mapping and address. The first failure stops
    // the sequence, so memories remapped before it stay remapped.
    if (!is_same_memory(ecm_shm::PDO_NAME, fd_pdo_shmem) && connect_pdo_shm_mem() != 0)
        return -1;
    if (!is_same_memory(ecm_shm::INFO_NAME, fd_info_shmem) && connect_info_shm_mem() != 0)
        return -1;
    if (!is_same_memory(ecm_shm::TICK_NAME, fd_tick_shmem) && connect_tick_shm_mem() != 0)
        return -1;
    return 0;
}

int disconnect_fd(int* fd)
{
    // Closes only the descriptor; the mapping made from it remains usable. With -1 stored,
    // is_same_memory reports a difference and the next remap maps the memory again.
    const int result = close(*fd);
    *fd = -1;
    return result;
}

// ---- process data ------------------------------------------------------------------
// Where one slave's data lies in one image, read from the info memory.
struct Slave_Place {
    int start_byte;
    // Position within start_byte, 0 to 7, counted from the least significant bit.
    int start_bit;
    // Must equal the byte count that the caller passes; place_fits refuses any other.
    int bytes;
    // Exact width of the field. copy_out needs it to spare neighbouring bits; copy_in hands out
    // whole bytes and ignores it.
    int bits;
};

// Seen from the client: INPUT copies from the shared image to the caller, OUTPUT from the caller
// to the shared image.
enum class Direction { INPUT, OUTPUT };

// The place of the slave at address, read without a lock; false when the
// slave has none.
bool read_place(int address, Direction direction, Slave_Place* place)
{
    const Shared_Slave_Info_Mem_Region& info = *ptr_info_shmem;
    // The index follows directly from the address, FIRST_SLAVE_NUMBER being 0. The caller must
    // have checked the address against the slave counts, or j leaves the arrays.
    const int j = address - ecm_shm::FIRST_SLAVE_NUMBER;
    if (direction == Direction::INPUT) {
        if (info.has_input[j] != 1)
            return false;
        *place = {info.in_shm_start_byte[j], info.in_shm_start_offs_bit[j], info.in_bytes[j], info.in_bits[j]};
    } else {
        if (info.has_output[j] != 1)
            return false;
        *place = {info.out_shm_start_byte[j], info.out_shm_start_offs_bit[j], info.out_bytes[j], info.out_bits[j]};
    }
    return true;
}

// A place that the copy can use: inside the image, the caller's byte count.
bool place_fits(const Slave_Place& place, int num_byte)
{
    // Subtracting from IMAGE_BYTES avoids a sum that could overflow. For 4 bytes the last allowed
    // start is IMAGE_BYTES - 4. The one further byte that a shifted input needs is handled in
    // copy_in.
    return place.start_byte >= 0 && place.start_bit >= 0 && place.start_bit <= 7 && place.bytes == num_byte &&
           num_byte >= 0 && place.start_byte <= IMAGE_BYTES - num_byte;
}

// The num_byte bytes that begin at bit start_bit of image + start_byte, as
// one little-endian bit string; a byte past the image counts as 0.
void copy_in(const uint8_t* image, const Slave_Place& place, int num_byte, uint8_t* inputs)
{
    const uint8_t* source = image + place.start_byte;
    const int s = place.start_bit;
    if (s == 0) {
        std::memcpy(inputs, source, static_cast<std::size_t>(num_byte));
        return;
    }
    // Each result byte joins the upper bits of one source byte with the lower bits of the next.
    // With start_bit 3 and source bytes 0xA8 0x05 the pair is 0x05A8, and shifted right by 3 its
    // low byte is 0xB5. Bits above the field's width in the last byte are not masked off.
    for (int i = 0; i < num_byte; ++i) {
        const unsigned low = source[i];
        const unsigned high = place.start_byte + i + 1 < IMAGE_BYTES ? source[i + 1] : 0u;
        inputs[i] = static_cast<uint8_t>(((low | (high << 8)) >> s) & 0xFFu);
    }
}

// Writes exactly the slave's bits [start_bit, start_bit + bits) of
// image + start_byte from the caller's bits [0, bits); the other bits of the
// bytes it shares with neighbours keep their values.
void copy_out(uint8_t* image, const Slave_Place& place, int num_byte, const uint8_t* outputs)
{
    uint8_t* destination = image + place.start_byte;
    const int s = place.start_bit;
    int bits = place.bits;
    // Bounds the width to what the caller's buffer holds, so a width from the info memory cannot
    // make the copy read past outputs.
    if (bits < 0)
        bits = 0;
    if (bits > num_byte * 8)
        bits = num_byte * 8;
    // A field of whole bytes on a byte boundary shares no byte with a neighbour, so it needs no
    // masks.
    if (s == 0 && bits % 8 == 0) {
        std::memcpy(destination, outputs, static_cast<std::size_t>(bits / 8));
        return;
    }
    // For start_bit 6 and 4 bits, end_bit is 10 and two bytes are touched. A caller byte 0x0B puts
    // 0xC0 into the first under mask 0xC0, and 0x02 into the second under mask 0x03.
    const int end_bit = s + bits;  // one past the field, counted from destination bit 0
    const int touched = (end_bit + 7) / 8;
    for (int i = 0; i < touched && place.start_byte + i < IMAGE_BYTES; ++i) {
        // The shifted field can reach one byte further than the caller's buffer; the missing byte
        // counts as 0 and only the carried bits of the previous one matter.
        const unsigned current = i < num_byte ? outputs[i] : 0u;
        const unsigned previous = i > 0 ? outputs[i - 1] : 0u;
        const unsigned shifted = ((current << s) | (s > 0 ? previous >> (8 - s) : 0u)) & 0xFFu;
        unsigned mask = 0xFFu;
        if (i == 0)
            mask &= (0xFFu << s) & 0xFFu;
        const int bits_below_end = end_bit - i * 8;
        // Cuts the mask at the end of the field. Since i is below touched, at least one bit is
        // left here, so the shift stays between 1 and 7. For a field of 0 bits with a start bit
        // above 0, both cuts together leave an empty mask and the byte keeps its value.
        if (bits_below_end < 8)
            mask &= (1u << bits_below_end) - 1u;
        // Reads, changes and writes back a byte that neighbours may share, so the process-data
        // mutex has to be held, or a concurrent writer's bits could be lost.
        destination[i] = static_cast<uint8_t>((destination[i] & ~mask) | (shifted & mask));
    }
}

// One slave's copy in either direction. lock_info / lock_pdo: whether the
// call takes the memory mutexes itself (the caller-locked variants do not).
int process_data_copy(int address_slave, int num_byte, uint8_t* bytes, Direction direction, bool take_locks)
{
    // Type 1 limits this to the active slaves, a narrower range than that of the configured ones.
    if (check_address_slave_type(address_slave, 1) != 0)
        return -1;
    if (ptr_info_shmem == nullptr || ptr_pdo_shmem == nullptr || bytes == nullptr)
        return -1;
    Slave_Place place{};
    if (take_locks) {
        Nothrow_Lock info(info_mutex());
        if (!taken(info, INFO_LOCK_FAILED))
            return -1;
        const bool placed = read_place(address_slave, direction, &place);
        // The release stands first so that the info mutex is given back even when the slave has no
        // place. It is released before the process-data mutex is taken, so this path never holds
        // both.
        if (!released(info, INFO_UNLOCK_FAILED) || !placed)
            return -1;
    } else if (!read_place(address_slave, direction, &place)) {
        return -1;
    }
    // Checks the local copy, which the copy step then uses too, so a later change in the info
    // memory cannot slip in between check and use.
    if (!place_fits(place, num_byte))
        return -1;
    // Here the caller is expected to hold both mutexes through lock_ecm_master_mutex_warning_use.
    if (!take_locks) {
        if (direction == Direction::INPUT)
            copy_in(ptr_pdo_shmem->shm_buf_in, place, num_byte, bytes);
        else
            copy_out(ptr_pdo_shmem->shm_buf_out, place, num_byte, bytes);
        return 0;
    }
    Nothrow_Lock pdo(pdo_mutex());
    if (!taken(pdo, PDO_LOCK_FAILED))
        return -1;
    if (direction == Direction::INPUT)
        copy_in(ptr_pdo_shmem->shm_buf_in, place, num_byte, bytes);
    else
        copy_out(ptr_pdo_shmem->shm_buf_out, place, num_byte, bytes);
    return released(pdo, PDO_UNLOCK_FAILED) ? 0 : -1;
}

// One field of the slave-info memory for the slave at address.
int slave_info_field(int address_slave, const int32_t (Shared_Slave_Info_Mem_Region::*field)[ecm_shm::MAX_SLAVES])
{
    // Read once, so that the address check and the search below use the same bound even if another
    // thread updates the count meanwhile.
    const int count = m_slave_in_xml_number;
    if (address_slave < ecm_shm::FIRST_SLAVE_NUMBER || address_slave > ecm_shm::FIRST_SLAVE_NUMBER - 1 + count)
        return -1;
    if (test_system_connect_and_xml_valid() != 0 || ptr_info_shmem == nullptr)
        return -1;
    Nothrow_Lock info(info_mutex());
    if (!taken(info, INFO_LOCK_FAILED))
        return -1;
    // Remains -1 when no entry has this address. Unlike read_place, this searches configaddress
    // instead of computing the index from the address.
    int value = -1;
    for (int j = 0; j < count; ++j) {
        if (ptr_info_shmem->configaddress[j] == address_slave) {
            value = (ptr_info_shmem->*field)[j];
            break;
        }
    }
    return released(info, INFO_UNLOCK_FAILED) ? value : -1;
}

// ---- tick ---------------------------------------------------------------------------
int load_and_check_master_tick_count()
{
    // Callers have already tested ptr_tick_shmem for null.
    Nothrow_Lock tick(client_mutex(&ptr_tick_shmem->shm_mutex, "ptr_tick_shmem->shm_mutex"));
    if (!taken(tick, "Error on SHM_TICK_MUTEX_LOCK"))
        return -1;
    tick_tmp = ptr_tick_shmem->tick_count;
    // Takes the count and leaves 0, so the next call sees only what was added since: a count of 3
    // is returned as 3. -1 is a marker and is not reset; it also clears the operational flag,
    // after which the tick waits return at once with a short sleep.
    if (tick_tmp != -1)
        ptr_tick_shmem->tick_count = 0;
    else
        is_master_in_operational_state = 0;
    // A local copy, because tick_tmp is shared by the whole process and may change once the mutex
    // is released.
    const int count = tick_tmp;
    if (!released(tick, "Error on SHM_TICK_MUTEX_UNLOCK"))
        return -1;
    ptr_tick_shmem->client_started_cyclic_op = 1;
    return count;
}

void clear_cancellation()
{
    uint64_t count = 0;
    // One read returns the whole event counter and sets it to 0; the next finds it empty and
    // fails, which ends the loop. An event left over would wake every later wait at once and make
    // the requests fail.
    if (cancel_event_fd != -1)
        while (read(cancel_event_fd, &count, sizeof(count)) > 0) {
        }
    requests_cancelled.store(false, std::memory_order_release);
}

void sleep_not_operational()
{
    // 10 ms, so that a caller looping on a tick wait does not use a whole processor while the
    // master is not operational.
    sleep_for_ns(10000000);
}

}  // namespace

// ==== connection =================================================================

int preliminary_hook(int /*system_port*/)
{
    // Returns the system version on success and -1 otherwise. The once control makes it possible
    // to hook again after last_unhook without initialising the mutex a second time.
    pthread_once(&m_mutex_lib_once, init_library_mutex);
    if (m_mutex_lib_init_result != 0)
        return -1;
    // Stands before the test for an existing connection, so a repeated hook returns -1 but still
    // lifts an earlier cancellation.
    clear_cancellation();
    if (test_system_connect() == 0) {
        say_line("\n!!! Error System Already Connected !!!");
        return -1;
    }
    {
        Nothrow_Lock lock(library_mutex());
        if (!taken(lock, LIB_LOCK_FAILED))
            return -1;
        // When a step fails, what was mapped before it stays and is_system_connect stays 0, so the
        // hook can simply be tried again; connect_shm then replaces the older mappings.
        if (connect_pdo_shm_mem() != 0 || connect_info_shm_mem() != 0 || connect_tick_shm_mem() != 0 ||
            connect_ecm_socket(&sock_master, &addr_master, p::CLIENT_ADDRESS, p::PORT) != 0)
            return release(lock, -1);
        is_master_connect = 0;
        is_system_connect = 1;
        // Released before the next test_system_connect, which takes the same lock itself.
        if (!released(lock, LIB_UNLOCK_FAILED))
            return -1;
    }
    if (test_system_connect() != 0)
        return -1;
    long version = 0;
    {
        Nothrow_Lock lock(library_mutex());
        if (!taken(lock, LIB_LOCK_FAILED))
            return -1;
        if (os_socket_set_timeout(NORMAL_TIMEOUT_NS) != 0)
            return release(lock, -1);
        Request_Text request(p::GET_SYSTEM_VERSION);
        if (exchange(request) != 0 || reply_is(p::REPLY_ERROR))
            return release(lock, -1);
        // A reply without leading digits yields 0 and is left to the comparison below.
        version = std::strtol(recv_string, nullptr, 10);
        if (!released(lock, LIB_UNLOCK_FAILED))
            return -1;
    }
    // From here on is_system_connect is already 1, so after a mismatch, or a failed version
    // request, a new hook needs last_unhook first.
    if (version != p::SYSTEM_VERSION) {
        say("ECM_SYSTEM_VERSION: %d\n", p::SYSTEM_VERSION);
        say("ret_value: %ld\n", version);
        say("PROJECT_VERSION_MINOR: %d\n", p::SYSTEM_VERSION);
        say_line("\n!!! Error User Lib and Ecm System version are not equal !!!");
        return -1;
    }
    return p::SYSTEM_VERSION;
}

// Sends the path of the XML file to the master and waits for the bus under the long bound. Returns
// 0 only when the master reports a start. If just the XML is valid, the result is -1 but
// is_xml_valid is set, so queries that need only the description, and reopen_connection, become
// possible.
int open_connection_with_master(const char* xml_twincat_file)
{
    if (test_system_connect() != 0)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    if (xml_twincat_file == nullptr || std::strlen(xml_twincat_file) > MAX_PATH_CHARACTERS) {
        say("\n!!! Error: Max filename length exceded ... ");
        return release(lock, -1);
    }
    // A master started again since the hook has new memories: those are the
    // ones the new bus is published in.
    if (remap_replaced_memories() != 0)
        return release(lock, -1);
    Request_Text request(p::START_ETHERCAT_MASTER);
    request.arg(xml_twincat_file);
    if (exchange_without_timeout(request) != 0)
        return release(lock, -1);
    if (reply_is(REPLY_STARTED)) {
        is_xml_valid = 1;
        is_master_connect = 1;
        copy_slave_counts();
        return release(lock, 0);
    }
    if (reply_is(REPLY_ONLY_VALID_XML)) {
        is_xml_valid = 1;
        copy_slave_counts();
        return release(lock, -1);
    }
    say_line("\n!!! Error: response not verified !!!");
    clear_slave_counts();
    return release(lock, -1);
}

// Needs only the system connection, not that this process opened the master, which is what lets
// join_running_master use it. On failure the result is -1 cast to the enum, so callers have to
// allow for a value outside its named states.
State_Enum peek_master_state()
{
    if (test_system_connect() != 0)
        return static_cast<State_Enum>(-1);
    long state = 0;
    if (request_value(Request_Text(p::GET_MASTER_ETHERCAT_STATE), &state) != 0)
        return static_cast<State_Enum>(-1);
    return static_cast<State_Enum>(state);
}

int join_running_master()
{
    // Asked before the lock is taken, because the request takes the library lock itself.
    const State_Enum state = peek_master_state();
    // The failure value -1 is neither of the two states, so a failed request is refused here as
    // well. No start command is sent, so a bus that is already running goes on undisturbed.
    if (state != SAFEOP_STATE && state != OP_STATE)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    if (remap_replaced_memories() != 0)
        return release(lock, -1);
    is_xml_valid = 1;
    is_master_connect = 1;
    copy_slave_counts();
    return release(lock, 0);
}

int reopen_connection()
{
    if (test_system_connect_and_xml_valid() != 0) {
        clear_slave_counts();
        return -1;
    }
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    Request_Text request(p::RESTART_MASTER_COMUNICATION_WITH_SLAVE);
    // A time-out or other transport failure leaves flags and counts as they were, whereas an
    // unknown reply further down clears them.
    if (exchange_without_timeout(request) != 0)
        return release(lock, -1);
    if (reply_is(REPLY_RESTART_OK)) {
        is_xml_valid = 1;
        is_master_connect = 1;
        copy_slave_counts();
        return release(lock, 0);
    }
    // The description is still usable but the bus is down, so calls guarded by is_master_connect
    // are refused from now on.
    if (reply_is(REPLY_ONLY_VALID_XML)) {
        is_master_connect = 0;
        is_xml_valid = 1;
        copy_slave_counts();
        return release(lock, -1);
    }
    is_xml_valid = 0;
    is_master_connect = 0;
    clear_slave_counts();
    say_line("\n!!! Error: response not verified !!!");
    return release(lock, -1);
}

// Uses the normal time-out, unlike starting and restarting. System connection, socket and mappings
// stay, so open_connection_with_master can follow without a new hook.
int close_connection_with_master()
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    Request_Text request(p::STOP_ETHERCAT_MASTER);
    if (exchange(request) != 0 || !reply_is(REPLY_STOPPED))
        return release(lock, -1);
    is_xml_valid = 0;
    is_master_connect = 0;
    return release(lock, 0);
}

// The library lock stays initialised for the life of the process: another
// thread may still be inside a call, and a later preliminary_hook uses it.
void cancel_master_requests()
{
    // Works without the library lock: a request holds that for its whole wait, so taking it here
    // would block until the very wait to be cancelled was over. The flag is raised before the
    // event, so a request that starts afterwards sees it too.
    requests_cancelled.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (cancel_event_fd != -1)
        (void)!write(cancel_event_fd, &one, sizeof(one));
}

int last_unhook()
{
    if (test_system_connect() != 0)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    // The lock is held during this second, so requests of other threads wait behind it and then
    // find the system disconnected if they test it again.
    sleep_for_ns(1000000000);
    // Only the flag changes; socket and memories stay open and are replaced by the next
    // preliminary_hook.
    is_system_connect = 0;
    if (!released(lock, LIB_UNLOCK_FAILED))
        return -1;
    say("\tuser_interface mutex destroy ... ");
    return 0;
}

// ==== requests =======================================================================

int check_address_slave_type(int address_slave, int slave_type)
{
    // Type 0 counts the slaves of the XML, type 1 the active ones. Valid addresses run on from
    // FIRST_SLAVE_NUMBER without gaps: with a count of 3 they are that number and the next two.
    // Returns 0 when valid.
    int count = 0;
    if (slave_type == 0) {
        count = m_slave_in_xml_number;
    } else if (slave_type == 1) {
        count = m_slave_active_number;
        if (count > m_slave_in_xml_number) {
            say_line("EtherCAT User Interface ERROR: m_slave_active_number > m_slave_in_xml_number");
            // Contradictory counts are treated as no slaves at all, so every address is refused.
            count = 0;
        }
    } else {
        say("slave_type %d \n### check_address_slave_type error slave_type not valid\n", slave_type);
        return -1;
    }
    return address_slave >= ecm_shm::FIRST_SLAVE_NUMBER && address_slave <= ecm_shm::FIRST_SLAVE_NUMBER - 1 + count
               ? 0
               : -1;
}

// Checks against the XML, so a slave that is configured but not active passes.
int check_address_slave(int address_slave)
{
    return check_address_slave_type(address_slave, 0);
}

int check_slaves_link()
{
    if (test_system_connect_and_xml_valid() != 0)
        return -1;
    return request_not_error(Request_Text(p::CHECK_SLAVES_LINK));
}

int get_last_system_error(ECM_Error_Struct* error_struct)
{
    if (test_system_connect() != 0)
        return -1;
    // Three values for a list of 4, because the first number of the reply is the length of the
    // list itself. The caller's structure is written only after the list is accepted.
    long values[3];
    if (request_list(Request_Text(p::GET_LAST_SYSTEM_ERROR), 4, values) != 0)
        return -1;
    error_struct->error_type = static_cast<Ec_Master_Error_Type>(values[0]);
    error_struct->error_code = static_cast<EC_Master_Error_Code>(values[1]);
    error_struct->possible_slave_in_error = static_cast<int32_t>(values[2]);
    return 0;
}

int get_frame_resend_info(int* num_frame_resend, int* max_consecutive_resend)
{
    if (test_system_connect() != 0)
        return -1;
    long values[2];
    if (request_list(Request_Text(p::GET_FRAME_RESEND_INFO), 3, values) != 0)
        return -1;
    *num_frame_resend = static_cast<int>(values[0]);
    *max_consecutive_resend = static_cast<int>(values[1]);
    return 0;
}

int get_slave_state_info(int address_slave, int* request_state, int* actual_state, int* error_code)
{
    // The address test comes first, as it reads only atomics and needs neither the lock nor a
    // request.
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect() != 0)
        return -1;
    long values[3];
    if (request_list(Request_Text(p::GET_SLAVE_STATE_INFO).arg(address_slave), 4, values) != 0)
        return -1;
    *request_state = static_cast<int>(values[0]);
    *actual_state = static_cast<int>(values[1]);
    *error_code = static_cast<int>(values[2]);
    return 0;
}

int get_slave_frame_errors_counters(int address_slave, int* port_in_rx_error, int* port_out_rx_error,
                                    int* port_in_fw_error, int* port_out_fw_error)
{
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect() != 0)
        return -1;
    long values[4];
    if (request_list(Request_Text(p::GET_SLAVE_ERRORS_COUNTERS).arg(address_slave), 5, values) != 0)
        return -1;
    *port_in_rx_error = static_cast<int>(values[0]);
    *port_out_rx_error = static_cast<int>(values[1]);
    *port_in_fw_error = static_cast<int>(values[2]);
    *port_out_fw_error = static_cast<int>(values[3]);
    return 0;
}

// A failed request gives the same SYSTEM_SETUP_FAILED as a master that reports it, so callers
// cannot tell the two apart.
Ec_System_State get_system_state()
{
    if (test_system_connect() != 0)
        return SYSTEM_SETUP_FAILED;
    long value = 0;
    if (request_value(Request_Text(p::GET_SYSTEM_STATE), &value) != 0)
        return SYSTEM_SETUP_FAILED;
    return static_cast<Ec_System_State>(value);
}

namespace {
// A timing list of n values into the n - 1 outputs.
int timing_list(const char* word, int n, int* const* outputs)
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    // Room for five values, so n may be 6 at most; get_master_time_info uses exactly that.
    long values[5];
    if (request_list(Request_Text(word), n, values) != 0)
        return -1;
    for (int i = 0; i < n - 1; ++i)
        *outputs[i] = static_cast<int>(values[i]);
    return 0;
}
}  // namespace

int get_master_time_info(int* master_slot_cycle_time_ns, int* master_max_slot_cycle_time_ns,
                         int* master_max_resend_slot_cycle_time_ns, int* master_jitter_time_ns,
                         int* master_max_jitter_time_ns)
{
    // The order must match that of the values in the reply, since timing_list assigns them by
    // position.
    int* const outputs[] = {master_slot_cycle_time_ns, master_max_slot_cycle_time_ns,
                            master_max_resend_slot_cycle_time_ns, master_jitter_time_ns, master_max_jitter_time_ns};
    return timing_list(p::GET_MASTER_TIME_INFO, 6, outputs);
}

int get_master_time_info_first_dc_frame(int* slave_ref_clock_ns, int* next_sync_time_ns, int* frame_send_time_ns,
                                        int* resto_ns)
{
    int* const outputs[] = {slave_ref_clock_ns, next_sync_time_ns, frame_send_time_ns, resto_ns};
    return timing_list(p::GET_MASTER_TIME_INFO_FIRST_FRAME, 5, outputs);
}

int get_master_slot_time_info(int* actual_time_ns, int* min_time_ns, int* max_time_ns)
{
    int* const outputs[] = {actual_time_ns, min_time_ns, max_time_ns};
    return timing_list(p::GET_MASTER_TIME_SLOT_INFO, 4, outputs);
}

int get_master_jitter_time_info(int* actual_time_ns, int* min_time_ns, int* max_time_ns)
{
    int* const outputs[] = {actual_time_ns, min_time_ns, max_time_ns};
    return timing_list(p::GET_MASTER_JITTER_INFO, 4, outputs);
}

int get_frame_gap_time_info(int* actual_time_ns, int* min_time_ns, int* max_time_ns)
{
    int* const outputs[] = {actual_time_ns, min_time_ns, max_time_ns};
    return timing_list(p::GET_FRAME_GAP_TIME_INFO, 4, outputs);
}

namespace {
// The identity list of the two EEPROM requests; signed values stored bit for bit.
int identity_list(Request_Text request, uint32_t* vendor_id, uint32_t* product_code, uint32_t* serial_number,
                  uint16_t* config_alias)
{
    // The casts keep the bit pattern: a vendor id sent as -1 becomes 0xFFFFFFFF. Of the alias only
    // the low 16 bits are kept.
    long values[4];
    if (request_list(request, 5, values) != 0)
        return -1;
    *vendor_id = static_cast<uint32_t>(values[0]);
    *product_code = static_cast<uint32_t>(values[1]);
    *serial_number = static_cast<uint32_t>(values[2]);
    *config_alias = static_cast<uint16_t>(values[3] & 0xFFFF);
    return 0;
}
}  // namespace

int get_slave_eeprom_information(int address_slave, uint32_t* vendor_id, uint32_t* product_code,
                                 uint32_t* serial_number, uint16_t* config_alias)
{
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect_and_xml_valid() != 0)
        return -1;
    return identity_list(Request_Text(p::GET_SLAVE_EEPROM_INFO).arg(address_slave), vendor_id, product_code,
                         serial_number, config_alias);
}

int get_slave_information_incr_read(int incr_slave_position, uint32_t* vendor_id, uint32_t* product_code,
                                    uint32_t* serial_number, uint16_t* config_alias)
{
    if (test_system_connect_and_xml_valid() != 0)
        return -1;
    if (incr_slave_position < 1) {
        say_line("\n!!! Error: get_slave_information_incr_read -> incr_slave_position < 1 !!!");
        return -1;
    }
    // The caller counts positions from 1 and the request from 0, so position 1 is sent as 0.
    return identity_list(Request_Text(p::AUTO_INCR_SLAVE_INFO).arg(incr_slave_position - 1), vendor_id, product_code,
                         serial_number, config_alias);
}

int get_slave_address(char* slave_name)
{
    if (test_system_connect_and_xml_valid() != 0 || slave_name == nullptr)
        return -1;
    long value = 0;
    if (request_value(Request_Text(p::GET_SLAVE_ADDRESS).arg(slave_name), &value) != 0)
        return -1;
    return static_cast<int>(value);
}

// Refuses unless this process has opened or joined the master; peek_master_state is the variant
// without that condition.
State_Enum get_master_state()
{
    if (test_system_connect_and_master_connect() != 0)
        return static_cast<State_Enum>(-1);
    return peek_master_state();
}

int get_slaves_number()
{
    if (test_system_connect() != 0)
        return -1;
    long value = 0;
    if (request_value(Request_Text(p::GET_SLAVES_NUMBER), &value) != 0)
        return -1;
    return static_cast<int>(value);
}

int go_into_new_state(State_Enum desired_state)
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    Request_Text request(p::GO_INTO_NEXT_STATE);
    request.arg(static_cast<long>(desired_state));
    if (exchange_without_timeout(request) != 0 || !reply_is(p::REPLY_OK))
        return release(lock, -1);
    // Opens or closes the tick waits: they block on the semaphore only while this is 1. It changes
    // only after reply_ok, so a refused or timed-out request leaves it alone.
    is_master_in_operational_state = desired_state == OP_STATE ? 1 : 0;
    return release(lock, 0);
}

int reset_all_timer_info()
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    return request_not_error(Request_Text(p::REQUEST_TIMER_INFO_RESET));
}

int set_operational_cycle_time_ns(int ns_time_cycle)
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    return request_ok(Request_Text(p::SET_OP_CYCLE_TIME).arg(ns_time_cycle));
}

int set_watchdog_on(int num_cycle)
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    return request_ok(Request_Text(p::SET_WATCHDOG_ON).arg(num_cycle));
}

int set_watchdog_off()
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    return request_ok(Request_Text(p::SET_WATCHDOG_OFF));
}

int write_config_alias_into_slave(int address_slave, uint16_t config_alias)
{
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect_and_master_connect() != 0)
        return -1;
    return request_ok(Request_Text(p::WRITE_INTO_EEPROM_CONFIG_ALIAS).arg(address_slave).arg(long{config_alias}));
}

namespace {
// Index, subindex and bit length of each of count entries, three requests each.
int entry_descriptions(int address_slave, int count, Info_Pdo_Struct* entries, const char* index_word,
                       const char* subindex_word, const char* bitlength_word)
{
    // Type 0 is enough, since the descriptions concern slaves of the XML, active or not.
    if (check_address_slave_type(address_slave, 0) != 0 || test_system_connect_and_xml_valid() != 0)
        return -1;
    // Held over the whole series, three exchanges per entry: 8 entries take 24 exchanges, during
    // which requests of other threads wait.
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    // Asking for no entries is a success without any request, and entries may then be null.
    if (count < 1)
        return release(lock, 0);
    if (entries == nullptr)
        return release(lock, -1);
    for (int i = 0; i < count; ++i) {
        const char* const words[] = {index_word, subindex_word, bitlength_word};
        long values[3];
        for (int k = 0; k < 3; ++k) {
            Request_Text request(words[k]);
            request.arg(address_slave).arg(i);
            if (exchange(request) != 0 || reply_is(p::REPLY_ERROR) || !reply_value(&values[k]))
                return release(lock, -1);
        }
        // Written once all three replies are in, so an entry is either complete or untouched. If a
        // later entry fails, those before it stay filled although the result is -1.
        entries[i].index = static_cast<uint32_t>(values[0]);
        entries[i].subindex = static_cast<uint32_t>(values[1]);
        entries[i].bitlength = static_cast<int>(values[2]);
    }
    return release(lock, 0);
}

// The byte list of an SDO write or queue push; false when it is no byte list.
bool append_bytes(Request_Text& request, int count, const uint8_t* bytes)
{
    // A null pointer is accepted for a count of 0. Text that grows too long is not reported here
    // but by finish, when the request is sent.
    if (count < 0 || (count > 0 && bytes == nullptr))
        return false;
    for (int i = 0; i < count; ++i)
        request.arg(long{bytes[i]});
    return true;
}
}  // namespace

int get_slave_inputs_address(int address_slave, int num_input, Info_Pdo_Struct* input_struct)
{
    return entry_descriptions(address_slave, num_input, input_struct, p::GET_SLAVE_INPUT_INDEX,
                              p::GET_SLAVE_INPUT_SUBINDEX, p::GET_SLAVE_INPUT_BITLENGTH);
}

int get_slave_outputs_address(int address_slave, int num_output, Info_Pdo_Struct* output_struct)
{
    return entry_descriptions(address_slave, num_output, output_struct, p::GET_SLAVE_OUTPUT_INDEX,
                              p::GET_SLAVE_OUTPUT_SUBINDEX, p::GET_SLAVE_OUTPUT_BITLENGTH);
}

int get_data_via_sdo_from_slave(uint16_t address_slave, int index_el, int sub_index_el, int dim_data_el,
                                uint8_t* data_el)
{
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect_and_master_connect() != 0)
        return -1;
    if (dim_data_el < 0 || (dim_data_el > 0 && data_el == nullptr))
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    Request_Text request(p::GET_DATA_VIA_SDO);
    request.arg(long{address_slave}).arg(index_el).arg(sub_index_el).arg(dim_data_el);
    if (exchange(request) != 0 || reply_is(p::REPLY_ERROR))
        return release(lock, -1);
    long values[p::DATAGRAM_BYTES / 2];
    const int count = reply_values(values, p::DATAGRAM_BYTES / 2);
    // The reply must hold exactly as many values as were asked for. A parse failure gives -1,
    // which cannot match because dim_data_el is not negative; for 0 bytes an empty reply fits.
    if (count != dim_data_el)
        return release(lock, -1);
    for (int i = 0; i < count; ++i)
        data_el[i] = static_cast<uint8_t>(values[i]);
    return release(lock, 0);
}

int set_data_via_sdo_to_slave(uint16_t address_slave, int index_el, int sub_index_el, int dim_data_el, uint8_t* data_el)
{
    if (check_address_slave_type(address_slave, 1) != 0 || test_system_connect_and_master_connect() != 0)
        return -1;
    Request_Text request(p::SET_DATA_VIA_SDO);
    request.arg(long{address_slave}).arg(index_el).arg(sub_index_el).arg(dim_data_el);
    if (!append_bytes(request, dim_data_el, data_el))
        return -1;
    return request_not_error(request);
}

int push_sdo_into_queue(uint16_t address_slave, int index_el, int sub_index_el, uint8_t sdo_code, int dim_data_el,
                        uint8_t* data_el)
{
    // A negative length is refused before it is written into the request; append_bytes would
    // detect it only afterwards.
    if (check_address_slave_type(address_slave, 1) != 0 || dim_data_el < 0 ||
        test_system_connect_and_master_connect() != 0)
        return -1;
    Request_Text request(p::PUSH_SDO_INTO_QUEUE);
    request.arg(long{address_slave}).arg(index_el).arg(sub_index_el).arg(long{sdo_code}).arg(dim_data_el);
    if (!append_bytes(request, dim_data_el, data_el))
        return -1;
    return request_not_error(request);
}

// Returns the leading number of the reply, 0 when nothing is waiting, or -1. On 0 and -1 the
// output parameters are untouched. data_el must have room for ECM_SDO_REPLY_MAX_BYTES, because the
// length is known only from the reply.
int pop_sdo_from_queue(uint16_t* address_slave, int* index_el, int* sub_index_el, uint8_t* sdo_code, int* dim_data_el,
                       uint8_t* data_el)
{
    if (test_system_connect_and_master_connect() != 0)
        return -1;
    Nothrow_Lock lock(library_mutex());
    if (!taken(lock, LIB_LOCK_FAILED))
        return -1;
    Request_Text request(p::POP_SDO_FROM_QUEUE);
    if (exchange(request) != 0 || reply_is(p::REPLY_ERROR))
        return release(lock, -1);
    long values[p::DATAGRAM_BYTES / 2];
    const int count = reply_values(values, p::DATAGRAM_BYTES / 2);
    if (count < 1 || values[0] < 0)
        return release(lock, -1);
    if (values[0] == 0)
        return release(lock, 0);
    // waiting, address, index, subindex, code, dim, then dim bytes
    const long dim = count >= 6 ? values[5] : -1;
    // The length has to agree with the values that arrived: a dim of 2 needs exactly 8. The upper
    // limit protects the caller's buffer.
    if (dim < 0 || dim > ECM_SDO_REPLY_MAX_BYTES || count != 6 + dim)
        return release(lock, -1);
    *address_slave = static_cast<uint16_t>(values[1]);
    *index_el = static_cast<int>(values[2]);
    *sub_index_el = static_cast<int>(values[3]);
    *sdo_code = static_cast<uint8_t>(values[4]);
    *dim_data_el = static_cast<int>(dim);
    for (long i = 0; i < dim; ++i)
        data_el[i] = static_cast<uint8_t>(values[6 + i]);
    return release(lock, static_cast<int>(values[0]));
}

int get_operational_cycle_time_ns()
{
    say_line("\nATTENZIONE get_operational_cycle_time() da implementare ###");
    return -1;
}

// ==== memories, process data and tick ====================================================

int connect_pdo_shm_mem()
{
    // Takes no lock itself; preliminary_hook and remap_replaced_memories call it with the library
    // lock held, and the other two connect functions likewise.
    return connect_shm(ecm_shm::PDO_NAME, &fd_pdo_shmem, &status_pdo_shmem, &ptr_pdo_shmem);
}

int connect_info_shm_mem()
{
    return connect_shm(ecm_shm::INFO_NAME, &fd_info_shmem, &status_info_shmem, &ptr_info_shmem);
}

int connect_tick_shm_mem()
{
    return connect_shm(ecm_shm::TICK_NAME, &fd_tick_shmem, &status_tick_shmem, &ptr_tick_shmem);
}

int disconnect_pdo_shm_mem()
{
    return disconnect_fd(&fd_pdo_shmem);
}

int disconnect_info_shm_mem()
{
    return disconnect_fd(&fd_info_shmem);
}

int disconnect_tick_shm_mem()
{
    return disconnect_fd(&fd_tick_shmem);
}

// Gives the num_byte that get_slave_inputs_values requires for this slave, as both read in_bytes;
// -1 when the slave is unknown.
int get_slave_input_byte_dim(int address_slave)
{
    return slave_info_field(address_slave, &Shared_Slave_Info_Mem_Region::in_bytes);
}

int get_slave_input_num(int address_slave)
{
    return slave_info_field(address_slave, &Shared_Slave_Info_Mem_Region::num_input);
}

// The counterpart for outputs: the num_byte that set_slave_outputs_values requires.
int get_slave_output_byte_dim(int address_slave)
{
    return slave_info_field(address_slave, &Shared_Slave_Info_Mem_Region::out_bytes);
}

int get_slave_output_num(int address_slave)
{
    return slave_info_field(address_slave, &Shared_Slave_Info_Mem_Region::num_output);
}

int get_slave_inputs_values(int address_slave, int num_byte, uint8_t* inputs)
{
    return process_data_copy(address_slave, num_byte, inputs, Direction::INPUT, true);
}

int set_slave_outputs_values(int address_slave, int num_byte, uint8_t* outputs)
{
    return process_data_copy(address_slave, num_byte, outputs, Direction::OUTPUT, true);
}

// For use between lock_ecm_master_mutex_warning_use and its unlock. Several slaves can then be
// copied under one hold of the mutexes instead of taking them again for each slave.
int get_slave_inputs_values_warning_use(int address_slave, int num_byte, uint8_t* inputs)
{
    return process_data_copy(address_slave, num_byte, inputs, Direction::INPUT, false);
}

int set_slave_outputs_value_warning_use(int address_slave, int num_byte, uint8_t* outputs)
{
    return process_data_copy(address_slave, num_byte, outputs, Direction::OUTPUT, false);
}

int lock_ecm_master_mutex_warning_use()
{
    if (ptr_info_shmem == nullptr || ptr_pdo_shmem == nullptr)
        return -1;
    // Info mutex first, then process data. Code that needs both at once must keep this order, or
    // two threads could each wait for the mutex that the other holds.
    if (info_mutex().lock_code() != 0) {
        say_line(INFO_LOCK_FAILED);
        return -1;
    }
    if (pdo_mutex().lock_code() != 0) {
        // Undoes the first lock, so after -1 from here the caller must not call the unlock
        // function.
        say_line(PDO_LOCK_FAILED);
        (void)info_mutex().unlock_code();
        return -1;
    }
    return 0;
}

int unlock_ecm_master_mutex_warning_use()
{
    if (ptr_info_shmem == nullptr || ptr_pdo_shmem == nullptr)
        return -1;
    int result = 0;
    // Releases in reverse order and goes on after a failure, so one bad release does not leave the
    // other mutex locked.
    if (pdo_mutex().unlock_code() != 0) {
        say_line(PDO_UNLOCK_FAILED);
        result = -1;
    }
    if (info_mutex().unlock_code() != 0) {
        say_line(INFO_UNLOCK_FAILED);
        result = -1;
    }
    return result;
}

// Blocks only after go_into_new_state has brought the master to OP_STATE from this process;
// otherwise it sleeps briefly and returns -1. There is no time limit, and cancel_master_requests
// does not wake it, as that concerns only the waits for replies.
int wait_master_tick()
{
    if (is_master_in_operational_state == 0 || ptr_tick_shmem == nullptr) {
        sleep_not_operational();
        return -1;
    }
    // A signal interrupts sem_wait with EINTR; without the loop that would be taken for a tick.
    while (sem_wait(&ptr_tick_shmem->shm_sem_tick_ready) != 0 && errno == EINTR) {
    }
    return load_and_check_master_tick_count();
}

int wait_master_tick_and_alerts(Master_Alerts* master_alerts)
{
    const int result = wait_master_tick();
    tick_tmp = result;
    // Copied whatever the result was, so the alerts are also delivered together with a -1.
    if (ptr_tick_shmem != nullptr && master_alerts != nullptr)
        *master_alerts = ptr_tick_shmem->previus_tick_alert;
    return result;
}

int wait_master_tick_with_timeout(unsigned int timeout_ms)
{
    if (is_master_in_operational_state == 0 || ptr_tick_shmem == nullptr) {
        sleep_not_operational();
        return -1;
    }
    // Multiplied in 64 bits: 5000 ms are already 5000000000 ns, more than 32 bits can hold.
    const int error =
        wait_semaphore_until(&ptr_tick_shmem->shm_sem_tick_ready, Deadline::after_ns(uint64_t{1000000} * timeout_ms));
    if (error != 0) {
        // A time-out has its own result, -2, so the caller can tell a missing tick from a failed
        // wait or a master that is not operational, both -1.
        if (error == ETIMEDOUT) {
            say("sem_timedwait :: timout elapsed ");
            return -2;
        }
        say("Failed to wait sem errno :: %d\n", error);
        return -1;
    }
    return load_and_check_master_tick_count();
}

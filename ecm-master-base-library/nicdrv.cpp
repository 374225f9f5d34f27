/*
 * Owns the raw packet socket and runs one frame exchange at a time: send, then wait for the reply
 * that matches in length, command and index. ec_setupnic comes first, since it creates the socket,
 * the mutex and the semaphore the rest relies on. The mutex keeps two exchanges from sharing the
 * socket and the receive buffer. The semaphore is a gate in front of it: once cyclic exchanges
 * run, a successful one posts a token, and non-priority init commands need a token to go on, which
 * places them behind a cyclic frame. Stopping the cyclic exchange releases the waiting senders.
 */
#include "nicdrv.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "deadline.h"
#include "ecm_log.h"
#include "ethercatbase.h"
#include "os_iface.h"

namespace {
constexpr int ETH_MIN_FRAME = 60;  // shortest Ethernet frame without its check sequence
constexpr int64_t NS_PER_S = 1000000000;
constexpr uint64_t FRAME_LOCK_LIMIT_NS = 1500000000;  // the longest wait for the frame lock

int sockhandle = -1;
// Frames with the EtherCAT type, then frames too short or of another type, then EtherCAT frames
// that were not the awaited reply.
std::atomic<int> ec_incnt{0};
std::atomic<int> ec_errcnt{0};
std::atomic<int> ec_dropcnt{0};

// Held for a whole exchange, send and receive, so that one sender cannot drain or read the reply
// meant for another.
pthread_mutex_t nic_frame_data_protection_mutex;
bool nic_frame_mutex_ready = false;
sem_t nic_frame_protection_sem;
bool nic_frame_sem_ready = false;

// Written by the cyclic thread, read by every sender without a lock.
std::atomic<bool> nic_frame_cyclic_is_running{false};
std::atomic<int64_t> nic_frame_cyclic_next_time_ns{0};  // CLOCK_MONOTONIC
std::atomic<uint32_t> nic_frame_cycle_time_us{0};

// Receive scratch buffer; used under the frame mutex only.
uint8_t ec_tempinbuf[EC_MAXFRAME];

// Index byte of the next frame; the reply must carry it back.
std::atomic<uint8_t> ec_next_index{0};

std::string error_text(int code)
{
    return std::string(std::strerror(code));
}

int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// Posts only when no token is left. Otherwise cycles in which nobody waits would pile up tokens,
// and these would later let a burst of senders through at the wrong time.
void post_if_empty(const char* failure_text)
{
    int value = 0;
    sem_getvalue(&nic_frame_protection_sem, &value);
    if (value <= 0 && sem_post(&nic_frame_protection_sem) != 0)
        ecm_log_err(std::string(failure_text) + error_text(errno));
}

// Waits for the gate's token; false when the cyclic exchange stopped
// meanwhile. The stop posts one token, which a sender woken by it passes on,
// so that every sender waiting at the gate, or about to, goes ungated.
bool take_gate_token()
{
    if (sem_wait(&nic_frame_protection_sem) != 0)
        ecm_log_err("ec_sem_wait: sem_wait ( nic_frame_protection_sem ) != 0");
    if (nic_frame_cyclic_is_running)
        return true;
    post_if_empty("ec_sem_wait: Failed to sem post");
    return false;
}

void close_socket()
{
    if (sockhandle >= 0)
        close(sockhandle);
    sockhandle = -1;
}

int setup_mutex()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Priority inheritance lifts a low-priority holder while a real-time thread waits for the
    // mutex, so threads of middle priority cannot prolong that wait.
    int rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc != 0) {
        ecm_log_err("pthread_mutexattr_setprotocol error = " + std::to_string(rc) + " " + error_text(rc));
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    // With error checking, a second lock by the owner or an unlock by another thread returns an
    // error code instead of hanging or being undefined.
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc != 0) {
        ecm_log_err("pthread_mutexattr_settype error = " + std::to_string(rc) + " " + error_text(rc));
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    // On a repeated setup the old mutex goes first, since initialising a live one is undefined.
    // The ready flag falls before the new init, so a failure there does not leave a destroyed
    // mutex marked as live.
    if (nic_frame_mutex_ready) {
        rc = pthread_mutex_destroy(&nic_frame_data_protection_mutex);
        if (rc != 0) {
            ecm_log_err("pthread_mutex_destroy error = " + std::to_string(rc));
            pthread_mutexattr_destroy(&attr);
            return -1;
        }
        nic_frame_mutex_ready = false;
    }
    rc = pthread_mutex_init(&nic_frame_data_protection_mutex, &attr);
    if (rc != 0) {
        pthread_mutex_destroy(&nic_frame_data_protection_mutex);
        rc = pthread_mutex_init(&nic_frame_data_protection_mutex, &attr);
        if (rc != 0) {
            ecm_log_err(" retry pthread_mutex_init error = " + error_text(rc));
            pthread_mutexattr_destroy(&attr);
            return -1;
        }
    }
    pthread_mutexattr_destroy(&attr);
    nic_frame_mutex_ready = true;
    return 0;
}

int setup_semaphore()
{
    if (nic_frame_sem_ready) {
        if (sem_destroy(&nic_frame_protection_sem) != 0) {
            ecm_log_err("Failed to sem_destroy " + error_text(errno));
            return errno;
        }
        nic_frame_sem_ready = false;
    }
    // Starts without a token, so a sender at the gate sleeps until a cyclic exchange or the stop
    // posts one.
    if (sem_init(&nic_frame_protection_sem, 0, 0) != 0) {
        sem_destroy(&nic_frame_protection_sem);
        if (sem_init(&nic_frame_protection_sem, 0, 0) != 0) {
            ecm_log_err("Failed to  sem_init again " + error_text(errno));
            return errno;
        }
    }
    nic_frame_sem_ready = true;
    return 0;
}

// Whether the received frame (n bytes in ec_tempinbuf) is the reply to the
// frame just sent, which is ec_txbuflength bytes long.
bool is_reply(const uint8_t* sent, ssize_t n, int ec_txbuflength)
{
    // Short frames are padded on the wire: a 32-byte frame may come back as 60 bytes and still
    // fits, while a 100-byte frame must come back as exactly 100.
    const bool length_fits = n == ec_txbuflength || (ec_txbuflength < ETH_MIN_FRAME && n == ETH_MIN_FRAME);
    if (!length_fits)
        return false;
    // EtherCAT header, first datagram's command and index as sent.
    return std::memcmp(ec_tempinbuf + EC_ETHERNET_HEADER, sent + EC_ETHERNET_HEADER, 4) == 0;
}

// The frame last handed to ec_outframe, for is_reply; under the frame mutex.
uint8_t ec_last_sent_header[EC_FRAME_HEADER + 2];
}  // namespace

// May be called again, but not during an exchange, because it closes the socket and rebuilds the
// mutex and the semaphore. Each failed return leaves sockhandle at -1.
int ec_setupnic(const char* ifname)
{
    close_socket();
    sockhandle = socket(PF_PACKET, SOCK_RAW, htons(ETH_P_ECAT));
    if (sockhandle < 0) {
        // Saved at once, since building and logging the message may change errno.
        const int err = errno;
        ecm_log_err("ERROR on  socket ( PF_PACKET, SOCK_RAW, htons ( ETH_P_ECAT ) errno: " + std::to_string(err) +
                    " strerror: " + error_text(err));
        sockhandle = -1;
        return -1;
    }
    ecm_log_inf("sockhandle " + std::to_string(sockhandle));

    int result = os_socket_option(sockhandle);
    if (result != 0) {
        const int err = errno;
        ecm_log_err("os_socket_option Errno: " + std::to_string(err) + " strerror: " + error_text(err));
        close_socket();
        return result;
    }

    // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name is
    // cut.
    ifreq request{};
    std::strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(sockhandle, SIOCGIFINDEX, &request) != 0) {
        const int err = errno;
        ecm_log_err("ioctl SIOCGIFINDEX " + std::string(ifname) + " errno: " + std::to_string(err) +
                    " strerror: " + error_text(err));
        close_socket();
        return -1;
    }
    // Must be saved here: ifreq keeps its results in a union, so the flags request below
    // overwrites the index.
    const int ifindex = request.ifr_ifindex;
    if (ioctl(sockhandle, SIOCGIFFLAGS, &request) != 0) {
        const int err = errno;
        ecm_log_err("ioctl SIOCGIFFLAGS " + std::string(ifname) + " errno: " + std::to_string(err) +
                    " strerror: " + error_text(err));
        close_socket();
        return -1;
    }

    // Ties the socket to one interface. Unbound, it would receive EtherCAT frames from other
    // interfaces too, and send would have no interface to go out on.
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ECAT);
    link.sll_ifindex = ifindex;
    if (bind(sockhandle, reinterpret_cast<sockaddr*>(&link), sizeof(link)) != 0) {
        const int err = errno;
        ecm_log_err("bind " + std::string(ifname) + " errno: " + std::to_string(err) + " strerror: " + error_text(err));
        close_socket();
        return -1;
    }

    result = os_socket_set_timeout(sockhandle);
    if (result != 0) {
        const int err = errno;
        ecm_log_err("os_socket_set_timeout Errno: " + std::to_string(err) + " strerror: " + error_text(err));
        close_socket();
        return result;
    }

    ec_incnt = 0;
    ec_errcnt = 0;
    ec_dropcnt = 0;

    if (setup_mutex() != 0) {
        close_socket();
        return -1;
    }
    result = setup_semaphore();
    if (result != 0) {
        close_socket();
        return result;
    }
    // Senders go ungated until the first successful cyclic exchange sets this flag again.
    nic_frame_cyclic_is_running = false;
    return 0;
}

int ec_closenic()
{
    close_socket();
    return 0;
}

// Writes the 14 Ethernet header bytes: broadcast destination, a source of six 0x01 bytes and the
// EtherType, high byte first.
void ec_setupheader(void* p)
{
    auto* bytes = static_cast<uint8_t*>(p);
    std::memset(bytes, 0xff, 6);
    std::memset(bytes + 6, 0x01, 6);
    bytes[12] = static_cast<uint8_t>(ETH_P_ECAT >> 8);
    bytes[13] = static_cast<uint8_t>(ETH_P_ECAT & 0xff);
}

int ec_outframe(ec_bufT* ec_txbuf, int ec_txbuflength)
{
    // Discards late replies of exchanges that timed out, so they are not read before the new one.
    // This overwrites ec_tempinbuf, hence the caller must hold the frame mutex.
    while (recv(sockhandle, ec_tempinbuf, EC_MAXFRAME, 0) > 0) {
    }
    // Stamp the frame so that its reply can be told from a late one.
    (*ec_txbuf)[EC_FRAME_HEADER + 1] = ec_next_index.fetch_add(1);
    // Copied after the stamp, because is_reply compares the index byte as it was sent. The index
    // wraps from 255 to 0.
    std::memcpy(ec_last_sent_header, *ec_txbuf, sizeof(ec_last_sent_header));
    return static_cast<int>(send(sockhandle, *ec_txbuf, static_cast<size_t>(ec_txbuflength), 0));
}

int ec_inframe(ec_bufT* ec_rxbuf, int ec_txbuflength)
{
    const ssize_t n = recv(sockhandle, ec_tempinbuf, EC_MAXFRAME, 0);
    if (n < 1)
        return EC_NO_FRAME;
    // The length test comes first, so the type bytes are not read from what an earlier frame left
    // in the buffer.
    if (n < EC_FRAME_HEADER || ec_tempinbuf[12] != (ETH_P_ECAT >> 8) || ec_tempinbuf[13] != (ETH_P_ECAT & 0xff)) {
        ecm_log_plain("### EtherCAT: else -> ec_errcnt++ ###\n");
        ++ec_errcnt;
        return EC_OTHER_ETHERTYPE;
    }
    ++ec_incnt;
    if (!is_reply(ec_last_sent_header, n, ec_txbuflength)) {
        ++ec_dropcnt;
        return EC_NO_FRAME;
    }
    std::memcpy(*ec_rxbuf, ec_tempinbuf + EC_ETHERNET_HEADER, static_cast<size_t>(ec_txbuflength - EC_ETHERNET_HEADER));
    // The low 12 bits of the EtherCAT header give the length L of all datagrams. They begin at
    // byte 2 of ec_rxbuf, so the last working counter lies at L and L + 1. One datagram with 4
    // data bytes has L = 10 + 4 + 2 = 16, its counter in bytes 16 and 17.
    const int datagrams_length = ((*ec_rxbuf)[0] | ((*ec_rxbuf)[1] << 8)) & 0x0FFF;
    return (*ec_rxbuf)[datagrams_length] | ((*ec_rxbuf)[datagrams_length + 1] << 8);
}

int ec_waitinframe_red(ec_bufT* ec_rxbuf, int ec_txbuflength, unsigned int timeout_us)
{
    const Deadline deadline = Deadline::after_ns(static_cast<uint64_t>(timeout_us) * 1000u);
    // Whether the time is up is read before each look at the socket, so the
    // last look comes after the deadline: a reply that came in time is taken
    // even when the thread was held between a look and the clock.
    for (;;) {
        const bool past = deadline.expired();
        const int result = ec_inframe(ec_rxbuf, ec_txbuflength);
        // A working counter of 0 is a reply as well and ends the wait; a negative result is tried
        // again until the deadline.
        if (result >= 0 || past)
            return result;
        // Asleep until a frame comes: a spin here, at a real-time priority,
        // would hold off the kernel's network processing on this processor,
        // and with it the reply.
        wait_ready(sockhandle, POLLIN, deadline);
    }
}

int ec_send_receive_frame(ec_bufT* ec_txbuf, int ec_txbuflength, ec_bufT* ec_rxbuf, unsigned int timeout_us)
{
    if (ec_txbuflength < EC_FRAME_HEADER || ec_txbuflength > EC_MAXFRAME)
        return EC_FRAME_TOO_LONG;
    // When the lock is not obtained nothing is sent, and the caller gets the same result as for a
    // missing reply.
    int rc = lock_mutex_until(&nic_frame_data_protection_mutex, Deadline::after_ns(FRAME_LOCK_LIMIT_NS));
    if (rc != 0) {
        ecm_log_err(
            "ec_send_receive_frame: Failed to pthread_mutex_timedlock nic_frame_data_protection_mutex "
            "MUTEX_TIMEOUT_EXPIRED ret: " +
            std::to_string(rc) + " " + error_text(rc));
        return EC_NO_FRAME;
    }
    ec_outframe(ec_txbuf, ec_txbuflength);
    const int result = ec_waitinframe_red(ec_rxbuf, ec_txbuflength, timeout_us);
    rc = pthread_mutex_unlock(&nic_frame_data_protection_mutex);
    if (rc != 0)
        ecm_log_err("ec_send_receive_frame: Failed to pthread_mutex_unlock nic_frame_data_protection_mutex ret: " +
                    std::to_string(rc) + " " + error_text(rc));
    return result;
}

// data is both source and target: its bytes are sent, then replaced by those of the reply if the
// working counter is above 0, and left alone otherwise. A priority command skips the gate but
// still queues for the frame mutex.
int ec_send_receive_initcmd(uint8_t cmd, uint16_t ADP, uint16_t ADO, uint16_t length, void* data,
                            unsigned int timeout_us, char is_priority_cmd)
{
    ec_bufT txbuf;
    ec_bufT rxbuf;
    int txlength = 0;
    if (ec_setupdatagram(txbuf, &txlength, cmd, ADP, ADO, length, data) != 0)
        return EC_FRAME_TOO_LONG;
    if (is_priority_cmd == 0)
        ec_sem_wait();
    // Worked out after the gate, because the cyclic exchange may have started or stopped while
    // this sender waited.
    const unsigned int timeout =
        ec_acyclic_timeout_us(nic_frame_cyclic_is_running, nic_frame_cycle_time_us, timeout_us);
    const int result = ec_send_receive_frame(&txbuf, txlength, &rxbuf, timeout);
    // The data follows the 2-byte EtherCAT header and the 10-byte datagram header, so it starts at
    // byte 12 of rxbuf.
    if (result > 0 && length > 0)
        std::memcpy(data, rxbuf + EC_FRAME_HEADER - EC_ETHERNET_HEADER + 10, length);
    return result;
}

// Take a 1 ms cycle whose window ends at 0.5 ms, with a token present. A sender at 0.2 ms goes at
// once and puts the token back. One at 0.7 ms uses up that token, sleeps until the next cyclic
// exchange posts another, and keeps it.
void ec_sem_wait()
{
    if (!nic_frame_cyclic_is_running)
        return;
    if (!take_gate_token())
        return;
    if (monotonic_ns() < nic_frame_cyclic_next_time_ns) {
        // Still inside the window: let the next sender in too.
        post_if_empty("ec_sem_wait: Failed to sem post");
        return;
    }
    // The window has passed: wait for the next cyclic frame, whose window
    // this sender then has for itself.
    take_gate_token();
}

// Adds half the cycle, rounded up for odd values: 5 ns gives 5 - 2 = 3. With a start at 999800000
// ns and a cycle of 1000000 ns the sum is 1000300000, which becomes one more second and 300000 ns.
timespec ec_acyclic_window_end(timespec start, unsigned int cycle_frame_time_ns)
{
    timespec end = start;
    end.tv_nsec += static_cast<long>(cycle_frame_time_ns - (cycle_frame_time_ns >> 1));
    if (end.tv_nsec > 999999999) {
        end.tv_sec += 1;
        end.tv_nsec -= NS_PER_S;
    }
    return end;
}

// While cyclic frames run, the requested time is ignored in favour of half the cycle, 1000 for a
// cycle of 2000, raised to the minimum if it is below that.
unsigned int ec_acyclic_timeout_us(bool cyclic_running, uint32_t cycle_time_us, unsigned int requested_us)
{
    if (!cyclic_running)
        return requested_us;
    const unsigned int half = cycle_time_us / 2;
    return half < EC_MIN_ACYCLIC_TIMEOUT_US ? EC_MIN_ACYCLIC_TIMEOUT_US : half;
}

void ec_set_frame_cyclic_next_time_and_post_sem(timespec time_start_frame, unsigned int cycle_frame_time_ns)
{
    const timespec end = ec_acyclic_window_end(time_start_frame, cycle_frame_time_ns);
    // Both times are stored before the flag and the flag before the post, so a sender that sees
    // the flag or wakes on the token finds the times already set.
    nic_frame_cyclic_next_time_ns = static_cast<int64_t>(end.tv_sec) * NS_PER_S + end.tv_nsec;
    nic_frame_cycle_time_us = cycle_frame_time_ns / 1000;
    nic_frame_cyclic_is_running = true;
    post_if_empty("ec_set_frame_cyclic_next_time_and_post_sem: Failed to sem post");
}

void ec_stop_cyclic_frame()
{
    ecm_log_war("ec_stop_cyclic_frame()");
    // Must precede the post: a sender woken while the flag was still true would keep the token as
    // its own window and leave the others asleep.
    nic_frame_cyclic_is_running = false;
    post_if_empty("ec_stop_cyclic_frame: Failed to sem post");
}

// Includes the frames counted by ec_get_dropcnt, so the matching replies are the difference of the
// two.
int ec_get_incnt()
{
    return ec_incnt;
}
int ec_get_errcnt()
{
    return ec_errcnt;
}
int ec_get_dropcnt()
{
    return ec_dropcnt;
}
bool ec_cyclic_is_running()
{
    return nic_frame_cyclic_is_running;
}

/*
 * Waits for semaphores, mutexes, message queues and plain sleeps up to a point on the monotonic
 * clock, so setting the wall clock does not shift them. A duration is turned into an absolute
 * Deadline once, and each retry after a signal or a failed attempt uses that same point, so
 * retries do not prolong the wait. The semaphore, mutex and queue functions return 0 or an error
 * number, with ETIMEDOUT once the deadline has passed. Queues are tried without waiting, with a
 * poll of the descriptor between attempts.
 */
#include "deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

// ThreadSanitizer does not intercept sem_clockwait() and
// pthread_mutex_clocklock(): what they take is annotated by hand, as its
// interceptors of sem_timedwait() and pthread_mutex_timedlock() do.
#if defined(__SANITIZE_THREAD__)
#define CELL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CELL_TSAN 1
#endif
#endif
#ifdef CELL_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace {
constexpr uint64_t NS_PER_S = 1000000000ULL;
constexpr uint64_t NS_PER_MS = 1000000ULL;
// The longest pause between two attempts at a mutex that has to be polled.
constexpr uint64_t LOCK_POLL_NS = NS_PER_MS;
// A wall-clock deadline long past: mq_timedreceive() and mq_timedsend()
// with it do not wait, whatever the wall clock says.
constexpr timespec LONG_PAST{0, 0};

void tsan_before_lock([[maybe_unused]] pthread_mutex_t* mutex) noexcept
{
#ifdef CELL_TSAN
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
}

// A failed attempt must be reported too, since it closes the one opened by tsan_before_lock.
void tsan_after_lock([[maybe_unused]] pthread_mutex_t* mutex, [[maybe_unused]] bool taken) noexcept
{
#ifdef CELL_TSAN
    __tsan_mutex_post_lock(mutex, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
#endif
}

void tsan_semaphore_taken([[maybe_unused]] sem_t* semaphore) noexcept
{
#ifdef CELL_TSAN
    __tsan_acquire(semaphore);
#endif
}

// Errors after which a queue call is tried again: the long-past deadline gives ETIMEDOUT, a
// non-blocking queue EAGAIN, and a signal EINTR.
bool would_wait(int error) noexcept
{
    return error == ETIMEDOUT || error == EAGAIN || error == EINTR;
}
}  // namespace

void wait_ready(int fd, short events, const Deadline& deadline) noexcept
{
    pollfd watched{fd, events, 0};
    const uint64_t left = deadline.remaining_ns();
    // 1500000000 ns left become 1 s and 500000000 ns, as tv_nsec must stay below one second.
    const timespec limit{static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
    ppoll(&watched, 1, &limit, nullptr);  // ready, time-out or EINTR: the call tells
}

timespec monotonic_now() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec time_after(const timespec& from, uint64_t ns) noexcept
{
    // The nanoseconds may carry into the seconds: 5 s 700000000 ns plus 1600000000 ns gives
    // 1300000000 here, 2 whole seconds below, and 7 s 300000000 ns as the result.
    const uint64_t nanoseconds = static_cast<uint64_t>(from.tv_nsec) + ns % NS_PER_S;
    const uint64_t seconds = ns / NS_PER_S + nanoseconds / NS_PER_S;
    constexpr time_t MAX_SECONDS = std::numeric_limits<time_t>::max();
    // Compares with the room left instead of adding first, as the signed sum could overflow. Past
    // the limit the latest expressible time is returned.
    if (from.tv_sec < 0 || seconds > static_cast<uint64_t>(MAX_SECONDS - from.tv_sec))
        return timespec{MAX_SECONDS, static_cast<long>(NS_PER_S - 1)};
    return timespec{from.tv_sec + static_cast<time_t>(seconds), static_cast<long>(nanoseconds % NS_PER_S)};
}

bool is_later(const timespec& a, const timespec& b) noexcept
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

uint64_t ms_to_ns(double ms) noexcept
{
    const double ns = ms * 1e6;
    // Written as a negation so that NaN, for which every comparison is false, gives 0 like zero
    // and negative values.
    if (!(ns > 0.0))
        return 0;
    if (ns >= 18446744073709549568.0)  // the largest double below 2^64
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ns);
}

// ---- Deadline ------------------------------------------------------------------

Deadline Deadline::after_ns(uint64_t ns) noexcept
{
    return Deadline(time_after(monotonic_now(), ns));
}

bool Deadline::expired() const noexcept
{
    // A deadline equal to the present counts as expired, in agreement with remaining_ns, which
    // then gives 0.
    return !is_later(m_when, monotonic_now());
}

uint64_t Deadline::remaining_ns() const noexcept
{
    const timespec now = monotonic_now();
    if (!is_later(m_when, now))
        return 0;
    const uint64_t seconds = static_cast<uint64_t>(m_when.tv_sec - now.tv_sec);
    // From 18446744073 s on, the product below might not fit 64 bits.
    if (seconds >= std::numeric_limits<uint64_t>::max() / NS_PER_S)
        return std::numeric_limits<uint64_t>::max();
    // Adding before subtracting keeps the unsigned sum from dropping below zero: from 5 s 900 ns
    // to 7 s 100 ns it is 2000000100 - 900 = 1999999200.
    return seconds * NS_PER_S + static_cast<uint64_t>(m_when.tv_nsec) - static_cast<uint64_t>(now.tv_nsec);
}

int Deadline::remaining_poll_ms() const noexcept
{
    // Rounded up, so a last fraction of a millisecond gives 1 and not 0, with which a poll would
    // return at once and the caller would spin.
    const uint64_t ms = remaining_ns() / NS_PER_MS + (remaining_ns() % NS_PER_MS != 0 ? 1 : 0);
    return static_cast<int>(std::min<uint64_t>(ms, INT_MAX));
}

// ---- waits ----------------------------------------------------------------------

int wait_semaphore_until(sem_t* semaphore, const Deadline& deadline) noexcept
{
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline.when()) == 0) {
            tsan_semaphore_taken(semaphore);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int lock_mutex_until(pthread_mutex_t* mutex, const Deadline& deadline) noexcept
{
    tsan_before_lock(mutex);
    const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline.when());
    // EOWNERDEAD means the lock was obtained although its last owner died holding it. It is passed
    // on, and the caller then holds the mutex and has to deal with the state left behind.
    tsan_after_lock(mutex, result == 0 || result == EOWNERDEAD);
    if (result == EINVAL || result == ENOSYS)
        return lock_mutex_by_polling_until(mutex, deadline);  // a mutex it refuses gives EINVAL there too
    return result;
}

int lock_mutex_by_polling_until(pthread_mutex_t* mutex, const Deadline& deadline) noexcept
{
    for (;;) {
        const int result = pthread_mutex_trylock(mutex);
        // Anything but EBUSY ends the loop, EOWNERDEAD included. The attempt comes before the
        // deadline test, so an expired deadline still gets one try.
        if (result != EBUSY)
            return result;
        if (deadline.expired())
            return ETIMEDOUT;
        sleep_for_ns(std::min(deadline.remaining_ns(), LOCK_POLL_NS));
    }
}

// Readiness is only a hint, as another receiver may take the message first, so the loop tries
// again after each wait. received is written on success alone, and an empty message with length 0
// is a success.
int receive_message_until(mqd_t queue, char* buffer, std::size_t size, const Deadline& deadline,
                          ssize_t* received) noexcept
{
    for (;;) {
        const ssize_t length = mq_timedreceive(queue, buffer, size, nullptr, &LONG_PAST);
        if (length >= 0) {
            *received = length;
            return 0;
        }
        if (!would_wait(errno))
            return errno;
        if (deadline.expired())
            return ETIMEDOUT;
        wait_ready(queue, POLLIN, deadline);
    }
}

int send_message_until(mqd_t queue, const char* bytes, std::size_t size, const Deadline& deadline) noexcept
{
    for (;;) {
        if (mq_timedsend(queue, bytes, size, 0, &LONG_PAST) == 0)
            return 0;
        if (!would_wait(errno))
            return errno;
        if (deadline.expired())
            return ETIMEDOUT;
        // Waits for room in the queue, which another sender may fill first; the loop then comes
        // back here until the deadline.
        wait_ready(queue, POLLOUT, deadline);
    }
}

void sleep_until(const Deadline& deadline) noexcept
{
    // clock_nanosleep returns its error instead of setting errno. With an absolute time, sleeping
    // again after a signal does not add to the total.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline.when(), nullptr) == EINTR) {
    }
}

void sleep_for_ns(uint64_t ns) noexcept
{
    sleep_until(Deadline::after_ns(ns));
}

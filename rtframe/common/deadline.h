#pragma once

#include <mqueue.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

// The one clock of every bounded wait of the cell: CLOCK_MONOTONIC. A step
// of the wall clock (the first time sync of a board that starts in 1970,
// `date -s`, an NTP or PTP correction) neither ends a wait early nor
// stretches it. The wall clock is left to log lines and records that show a
// time of day.

// CLOCK_MONOTONIC now. The clock always exists and the argument is valid:
// the read cannot fail.
timespec monotonic_now() noexcept;

// from + ns, saturated at the largest time a timespec holds (a huge
// time-out waits "for ever", it never wraps into the past).
timespec time_after(const timespec& from, uint64_t ns) noexcept;
// a strictly later than b.
bool is_later(const timespec& a, const timespec& b) noexcept;
// A time-out of ms milliseconds in whole nanoseconds (fractions count, the
// rest is cut), saturated; 0 for NaN, 0 or less.
uint64_t ms_to_ns(double ms) noexcept;

// A point on CLOCK_MONOTONIC by which a wait ends.
class Deadline {
public:
    static Deadline after_ns(uint64_t ns) noexcept;
    static Deadline after_ms(double ms) noexcept { return after_ns(ms_to_ns(ms)); }

    bool expired() const noexcept;
    // The time left, 0 once expired.
    uint64_t remaining_ns() const noexcept;
    // The time left for poll(): whole milliseconds rounded up, at most INT_MAX.
    int remaining_poll_ms() const noexcept;
    const timespec& when() const noexcept { return m_when; }

private:
    explicit Deadline(const timespec& when) noexcept : m_when(when) {}

    timespec m_when;
};

// The timed waits. Each returns 0 when done, ETIMEDOUT once the deadline
// has passed, or the system's error code; a signal does not end a wait.
int wait_semaphore_until(sem_t* semaphore, const Deadline& deadline) noexcept;
// A priority-inheriting mutex on a kernel that cannot time its lock on the
// monotonic clock (before Linux 5.14) is taken by lock_mutex_by_polling_until.
int lock_mutex_until(pthread_mutex_t* mutex, const Deadline& deadline) noexcept;
// Try-locks every millisecond until the deadline.
int lock_mutex_by_polling_until(pthread_mutex_t* mutex, const Deadline& deadline) noexcept;
// Receives one message into buffer (size bytes), its length into received.
// The queue is watched with poll() and read without waiting, since
// mq_timedreceive() and mq_timedsend() know only wall-clock deadlines.
int receive_message_until(mqd_t queue, char* buffer, std::size_t size, const Deadline& deadline,
                          ssize_t* received) noexcept;
int send_message_until(mqd_t queue, const char* bytes, std::size_t size, const Deadline& deadline) noexcept;

// Until the descriptor is ready for events (poll()'s) or the deadline
// passes; a signal ends it early. The caller tries its call again either way.
void wait_ready(int fd, short events, const Deadline& deadline) noexcept;

// Sleeps until the deadline, or for ns; a signal does not cut it short.
void sleep_until(const Deadline& deadline) noexcept;
void sleep_for_ns(uint64_t ns) noexcept;

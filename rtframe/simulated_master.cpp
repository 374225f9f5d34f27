/*
 * Holds one atomic flag that the signal handler writes and simulated_master_online reads.
 */
#include "simulated_master.h"

#include <signal.h>

#include <atomic>

namespace {
std::atomic<bool> online{true};
static_assert(std::atomic<bool>::is_always_lock_free, "written from a signal handler");

void on_signal(int number)
{
    // One handler serves both signals: SIGUSR2 stores true, SIGUSR1 false. Relaxed order is enough
    // because the flag announces no other data.
    online.store(number == SIGUSR2, std::memory_order_relaxed);
}
}  // namespace

void install_simulated_master_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;  // the timer's read goes on
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
}

bool simulated_master_online()
{
    return online.load(std::memory_order_relaxed);
}

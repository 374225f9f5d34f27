// A program whose stop never ends: it ignores SIGTERM, and a thread of its
// own spins without blocking.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {
std::atomic<unsigned long> g_turns{0};

__attribute__((noinline)) void spin_without_blocking()
{
    for (;;)
        g_turns.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

int main()
{
    signal(SIGTERM, SIG_IGN);
    std::thread spinner([] {
        pthread_setname_np(pthread_self(), "spinner");
        spin_without_blocking();
    });
    spinner.detach();
    // "spinning" only once the spinner runs under its name.
    while (g_turns.load(std::memory_order_relaxed) == 0)
        usleep(1000);
    std::puts("spinning");
    std::fflush(stdout);
    for (;;)
        pause();
}

#include "host_holds.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {
constexpr long long SLEEP_US = std::chrono::duration_cast<std::chrono::microseconds>(Host_Holds::SLEEP).count();
constexpr auto START = std::chrono::seconds(30);

long long microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

Host_Holds::Host_Holds() : m_start(std::chrono::steady_clock::now())
{
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    if (sched_getaffinity(0, sizeof(affinity), &affinity) != 0)
        throw std::runtime_error(std::string("Host_Holds::Host_Holds: sched_getaffinity: ") + std::strerror(errno));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &affinity))
            continue;
        auto watcher = std::make_unique<Watcher>(m_stop);
        watcher->owner = this;
        watcher->cpu = cpu;
        watcher->thread.start_ex(watch, watcher.get(), "host_holds");
        m_watchers.push_back(std::move(watcher));
    }
    // Each watcher measures from its start at its priority on.
    const auto deadline = std::chrono::steady_clock::now() + START;
    for (const auto& watcher : m_watchers) {
        while (watcher->started.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(SLEEP);
        const int started = watcher->started.load();
        if (started <= 0)
            throw std::runtime_error("Host_Holds::Host_Holds: the watcher of processor " +
                                     std::to_string(watcher->cpu) +
                                     (started < 0 ? ": " + watcher->refusal : " did not start within 30 s"));
    }
}

Host_Holds::~Host_Holds()
{
    m_stop.request();
    for (const auto& watcher : m_watchers)
        watcher->thread.join_ex();
}

void* Host_Holds::watch(void* arg)
{
    Watcher& self = *static_cast<Watcher*>(arg);
    if (const int error = pin_at_top_priority(self.cpu); error != 0) {
        self.refusal = std::string("pinned at the top real-time priority: ") + std::strerror(error);
        self.started.store(-1);
        return nullptr;
    }
    const auto start = self.owner->m_start;
    long long before = microseconds_since(start);
    self.woke_us.store(before);
    self.started.store(1);
    while (!self.owner->m_stop.is_set()) {
        std::this_thread::sleep_for(SLEEP);
        const long long now = microseconds_since(start);
        const long long late = now - before - SLEEP_US;
        if (late > self.worst_us.load()) {
            self.worst_us.store(late);
            self.at_us.store(now);
        }
        before = now;
        self.woke_us.store(now);
    }
    return nullptr;
}

Host_Holds::Hold Host_Holds::longest() const
{
    const long long now = microseconds_since(m_start);
    Hold hold;
    for (const auto& watcher : m_watchers) {
        long long worst = watcher->worst_us.load();
        long long at = watcher->at_us.load();
        if (const long long going_on = now - watcher->woke_us.load() - SLEEP_US; going_on > worst) {
            worst = going_on;
            at = now;
        }
        const auto length = std::chrono::milliseconds(worst / 1000);
        if (hold.cpu < 0 || length > hold.length) {
            hold.length = length;
            hold.cpu = watcher->cpu;
            hold.since_start = std::chrono::milliseconds(at / 1000);
        }
    }
    return hold;
}

int pin_at_priority(int cpu, int priority)
{
    // The priority first: moved at the normal policy onto a processor that a
    // real-time thread keeps busy, the thread would wait there for it to end.
    if (const int error = set_fifo_priority(priority); error != 0)
        return error;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
}

int pin_at_top_priority(int cpu)
{
    return pin_at_priority(cpu, sched_get_priority_max(SCHED_FIFO));
}

int last_allowed_cpu()
{
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    if (sched_getaffinity(0, sizeof(affinity), &affinity) != 0)
        throw std::runtime_error(std::string("last_allowed_cpu: sched_getaffinity: ") + std::strerror(errno));
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &affinity))
            last = cpu;
    return last;
}

void spin_for(std::chrono::milliseconds length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
    }
}

std::string inconclusive_hold(const Host_Holds::Hold& hold, std::chrono::milliseconds tolerance)
{
    if (hold.length <= tolerance)
        return "";
    char text[200];
    std::snprintf(text, sizeof(text),
                  "inconclusive: the host held processor %d for %lld ms, %.1f s into the case (the cell rides "
                  "through %lld ms)",
                  hold.cpu, static_cast<long long>(hold.length.count()), hold.since_start.count() / 1000.0,
                  static_cast<long long>(tolerance.count()));
    return text;
}

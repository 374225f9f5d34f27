#include "thread_stalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
constexpr auto START = std::chrono::seconds(30);

long long microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string first_line(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// /proc/<pid>/task/<tid> of the thread whose comm is name; empty when none.
std::string task_folder(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr)
        return "";
    std::string found;
    while (const dirent* entry = readdir(folder)) {
        const std::string task = tasks + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && first_line(task + "/comm") == name) {
            found = task;
            break;
        }
    }
    closedir(folder);
    return found;
}

struct Schedstat {
    long long run_ns = -1;  // -1: the thread is gone
    long long wait_ns = 0;
};

// One pread of the open schedstat file: the kernel makes its text afresh for
// each read from offset 0, so the sampler neither opens nor allocates.
Schedstat read_schedstat(int fd)
{
    Schedstat stat;
    char text[96];
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return stat;
    text[got] = '\0';
    char* end = nullptr;
    const long long run_ns = std::strtoll(text, &end, 10);
    if (end == text)
        return stat;
    const char* wait = end;
    stat.wait_ns = std::strtoll(wait, &end, 10);
    if (end != wait)
        stat.run_ns = run_ns;
    return stat;
}

constexpr unsigned long long EVERY_PROCESSOR = ~0ULL;

// The bit of the thread's processor (the 39th field of its stat, 36 fields
// after the state that follows its name's closing parenthesis), read with one
// pread as read_schedstat does; every bit when it cannot be read or is past 63.
unsigned long long read_processor_bit(int fd)
{
    char text[1024];
    const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return EVERY_PROCESSOR;
    text[got] = '\0';
    const char* field = std::strrchr(text, ')');
    for (int n = 0; field != nullptr && n < 37; ++n)
        field = std::strchr(field + 1, ' ');
    if (field == nullptr)
        return EVERY_PROCESSOR;
    char* end = nullptr;
    const long cpu = std::strtol(field + 1, &end, 10);
    return end == field + 1 || cpu < 0 || cpu > 63 ? EVERY_PROCESSOR : 1ULL << cpu;
}
}  // namespace

Thread_Stalls::Thread_Stalls(pid_t pid, const std::string& name, std::chrono::steady_clock::time_point start)
    : m_start(start), m_thread(m_stop)
{
    const std::string task = task_folder(pid, name);
    if (task.empty())
        throw std::runtime_error("Thread_Stalls::Thread_Stalls: process " + std::to_string(pid) + " has no thread " +
                                 name);
    m_schedstat = open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (m_schedstat < 0)
        throw std::runtime_error("Thread_Stalls::Thread_Stalls: cannot open " + task + "/schedstat");
    m_stat = open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (m_stat < 0) {
        close(m_schedstat);
        throw std::runtime_error("Thread_Stalls::Thread_Stalls: cannot open " + task + "/stat");
    }
    m_thread.start_ex(sample, this, "thread_stalls");
    // The watch begins once the sampler runs at its priority: started at the
    // normal policy, it could wait behind the very threads it is to watch.
    const auto deadline = std::chrono::steady_clock::now() + START;
    while (!m_sampling.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(SAMPLE);
    if (!m_sampling.load()) {
        m_stop.request();
        m_thread.join_ex();
        close(m_schedstat);
        close(m_stat);
        throw std::runtime_error("Thread_Stalls::Thread_Stalls: the sampler did not start within 30 s");
    }
}

Thread_Stalls::~Thread_Stalls()
{
    m_stop.request();
    m_thread.join_ex();
    close(m_schedstat);
    close(m_stat);
}

void* Thread_Stalls::sample(void* arg)
{
    Thread_Stalls& self = *static_cast<Thread_Stalls*>(arg);
    // Above every thread it may find stalled, so that its own samples are
    // not the ones held up; not pinned: any processor of the process serves.
    (void)set_fifo_priority(sched_get_priority_max(SCHED_FIFO));  // best effort: a late sample only coarsens
    Schedstat ran = read_schedstat(self.m_schedstat);
    unsigned long long cpus = read_processor_bit(self.m_stat);
    self.m_cpus.store(cpus);
    self.m_ran_us.store(microseconds_since(self.m_start));
    self.m_seen_us.store(self.m_ran_us.load());
    self.m_sampling.store(true);
    while (!self.m_stop.is_set() && ran.run_ns >= 0) {
        std::this_thread::sleep_for(SAMPLE);
        const Schedstat now = read_schedstat(self.m_schedstat);
        const long long at = microseconds_since(self.m_start);
        if (now.run_ns < 0)
            break;
        const unsigned long long processor = read_processor_bit(self.m_stat);
        cpus |= processor;
        self.m_cpus.store(cpus);
        if (now.run_ns != ran.run_ns) {
            // It ran between the last sample and this one, and its last stall
            // began after the sample before the one that last saw it run.
            const long long length = at - self.m_ran_us.load();
            if (length > self.m_worst_us.load()) {
                self.m_worst_us.store(length);
                self.m_worst_runnable_us.store((now.wait_ns - ran.wait_ns) / 1000);
                self.m_worst_at_us.store(at);
                self.m_worst_cpus.store(cpus);
            }
            cpus = processor;
            ran = now;
            self.m_ran_us.store(self.m_seen_us.load());
            self.m_changed_us.store(at);
        }
        self.m_seen_us.store(at);
    }
    self.m_ended.store(true);
    return nullptr;
}

Thread_Stalls::Stall Thread_Stalls::longest() const
{
    Stall stall;
    long long worst = m_worst_us.load();
    long long runnable = m_worst_runnable_us.load();
    long long at = m_worst_at_us.load();
    unsigned long long cpus = m_worst_cpus.load();
    // A stall still going on (the last sample saw no run): its runnable part
    // is counted when it runs. While sampling, it lasts to now, since the last
    // sample may be up to SAMPLE old; once the thread has ended, to the last
    // sample.
    const bool ended = m_ended.load();
    const long long seen = m_seen_us.load();
    const long long end = ended ? seen : microseconds_since(m_start);
    const long long going_on = seen != m_changed_us.load() ? end - m_ran_us.load() : 0;
    if (going_on > worst) {
        worst = going_on;
        runnable = 0;
        at = end;
        cpus = m_cpus.load();
        stall.going_on = true;
    }
    stall.cpus = cpus;
    stall.length = std::chrono::milliseconds(worst / 1000);
    stall.runnable = std::chrono::milliseconds(std::min(runnable, worst) / 1000);
    stall.since_start = std::chrono::milliseconds(at / 1000);
    return stall;
}

bool waited_on_processor(const Thread_Stalls::Stall& stall, int cpu)
{
    if (cpu < 0)
        return false;
    return cpu > 63 ? stall.cpus == EVERY_PROCESSOR : ((stall.cpus >> cpu) & 1) != 0;
}

namespace {
// ", on processor 1", ", on processors 0 and 1"; empty when not known.
std::string processors_text(unsigned long long cpus)
{
    if (cpus == EVERY_PROCESSOR)
        return "";
    std::vector<std::string> seen;
    for (int cpu = 0; cpu < 64; ++cpu)
        if ((cpus >> cpu) & 1)
            seen.push_back(std::to_string(cpu));
    return (seen.size() == 1 ? ", on processor " : ", on processors ") + listed(seen);
}
}  // namespace

std::string listed(const std::vector<std::string>& items)
{
    std::string text;
    for (size_t n = 0; n < items.size(); ++n)
        text += (n == 0 ? "" : n + 1 == items.size() ? " and " : ", ") + items[n];
    return text;
}

std::string stall_text(const std::string& who, const Thread_Stalls::Stall& stall)
{
    char text[200];
    if (stall.going_on)
        std::snprintf(text, sizeof(text), "%s has not run for %lld ms, %.1f s into the case", who.c_str(),
                      static_cast<long long>(stall.length.count()), stall.since_start.count() / 1000.0);
    else
        std::snprintf(text, sizeof(text),
                      "%s went %lld ms without running, %.1f s into the case: %lld ms runnable, %lld ms asleep",
                      who.c_str(), static_cast<long long>(stall.length.count()), stall.since_start.count() / 1000.0,
                      static_cast<long long>(stall.runnable.count()),
                      static_cast<long long>((stall.length - stall.runnable).count()));
    return text + processors_text(stall.cpus);
}

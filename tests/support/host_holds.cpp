/*
 * Measures how long the processors open to this process were taken away, so that a test can tell a
 * disturbed run from a failed one. One watcher thread per processor sleeps in a loop at the top
 * real-time priority, treats a late wake-up as a hold and samples the steal count of /proc/stat.
 * Watchers append to fixed arrays and publish the counts through atomics, so taken() and longest()
 * can read while they run. All times count from m_start, which makes them comparable between
 * processors. The functions at the end turn these figures into a message, or an empty string when
 * they do not excuse the result.
 */
#include "host_holds.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {
constexpr long long SLEEP_US = std::chrono::duration_cast<std::chrono::microseconds>(Host_Holds::SLEEP).count();
constexpr long long HOLD_KEPT_US = std::chrono::duration_cast<std::chrono::microseconds>(Host_Holds::HOLD_KEPT).count();
constexpr auto START = std::chrono::seconds(30);

long long microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

long long microseconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// With 100 ticks per second, 7 ticks are 70 ms, so steal is known no finer than 10 ms there.
std::chrono::milliseconds ticks_to_milliseconds(long long ticks)
{
    static const long hz = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds(hz > 0 ? ticks * 1000 / hz : 0);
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
        // Owner and processor must be set before the start, as the thread reads both at once. The
        // watcher is held by pointer, so its address stays the same while the vector grows.
        watcher->owner = this;
        watcher->cpu = cpu;
        watcher->thread.start_ex(watch, watcher.get(), "host_holds");
        m_watchers.push_back(std::move(watcher));
    }
    // Each watcher measures from its start at its priority on.
    const auto deadline = std::chrono::steady_clock::now() + START;
    // started is 0 until the watcher decides, then 1 when it measures or -1 when it gave up. The
    // refusal text is written before the -1 is stored, so it is complete once that is seen. The
    // deadline is one for all watchers together.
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
    // The stop is requested once for all before the first join, so the watchers end side by side
    // and not one sleep after another.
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
    // The watcher's own: read at each wake-up, closed at its end.
    self.proc_stat = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (self.proc_stat < 0) {
        self.refusal = std::string("cannot open /proc/stat: ") + std::strerror(errno);
        self.started.store(-1);
        return nullptr;
    }
    const auto start = self.owner->m_start;
    long long before = microseconds_since(start);
    // A first sample before started is set gives steal_between() a count to start from.
    sample_steal(self, before);
    self.woke_us.store(before);
    self.started.store(1);
    while (!self.owner->m_stop.is_set()) {
        std::this_thread::sleep_for(SLEEP);
        const long long now = microseconds_since(start);
        // Whatever exceeds the intended sleep counts as lateness: if SLEEP were 1000 us, waking
        // 3500 us after the last time would give 2500 us.
        const long long late = now - before - SLEEP_US;
        if (late > self.worst_us.load()) {
            self.worst_us.store(late);
            self.at_us.store(now);
        }
        if (late >= HOLD_KEPT_US)
            keep_hold(self, now, late);
        sample_steal(self, now);
        // now was read before the hold and the steal were recorded, so time lost during that work
        // shows up as lateness in the next round.
        before = now;
        self.woke_us.store(now);
    }
    close(self.proc_stat);
    return nullptr;
}

void Host_Holds::sample_steal(Watcher& self, long long at_us)
{
    // One pread from offset 0: the kernel makes the text afresh, and the
    // processors' lines come first.
    char text[4096];
    // One byte is kept back for the terminating zero that steal_ticks() relies on.
    const ssize_t got = pread(self.proc_stat, text, sizeof(text) - 1, 0);
    if (got <= 0)
        return;
    text[got] = '\0';
    const long long ticks = steal_ticks(text, self.cpu);
    const size_t count = self.steal_count.load(std::memory_order_relaxed);
    // Only a changed count takes an entry, so a quiet processor uses hardly any of the array. When
    // it is full, later changes are not recorded; an unreadable count (-1) is passed over.
    if (ticks < 0 || count == STEAL_SAMPLES || (count > 0 && self.steals[count - 1].ticks == ticks))
        return;
    self.steals[count] = Steal_Sample{at_us, ticks};
    // The entry is written first and the count released after it; the acquire in taken() then
    // guarantees that every entry below the count is complete. Entries are not rewritten
    // afterwards.
    self.steal_count.store(count + 1, std::memory_order_release);
}

void Host_Holds::keep_hold(Watcher& self, long long end_us, long long length_us)
{
    const size_t count = self.hold_count.load(std::memory_order_relaxed);
    if (count == HOLD_SAMPLES)
        return;
    // Stored by its end and length, so it began at end_us - length_us; the count is published as
    // for the steal samples.
    self.holds[count] = Hold_Sample{end_us, length_us};
    self.hold_count.store(count + 1, std::memory_order_release);
}

std::vector<Host_Holds::Taken> Host_Holds::taken(std::chrono::steady_clock::time_point from,
                                                 std::chrono::steady_clock::time_point to) const
{
    const long long from_us = microseconds_between(m_start, from);
    const long long to_us = microseconds_between(m_start, to);
    std::vector<Taken> taken;
    for (const auto& watcher : m_watchers) {
        const auto stolen = ticks_to_milliseconds(
            steal_between(watcher->steals.get(), watcher->steal_count.load(std::memory_order_acquire), from_us, to_us));
        const auto held = std::chrono::milliseconds(
            held_between(watcher->holds.get(), watcher->hold_count.load(std::memory_order_acquire), from_us, to_us) /
            1000);
        // The same loss can show both as steal and as a late wake-up, so the larger figure is
        // taken and not the sum. A processor that lost nothing is still listed, with 0 ms.
        taken.push_back(Taken{watcher->cpu, std::max(stolen, held)});
    }
    return taken;
}

Host_Holds::Hold Host_Holds::longest() const
{
    const long long now = microseconds_since(m_start);
    Hold hold;
    for (const auto& watcher : m_watchers) {
        long long worst = watcher->worst_us.load();
        long long at = watcher->at_us.load();
        // A watcher that is held right now cannot record it, so its silence is measured from
        // outside: last awake at 5000 us, now 90000 us and a SLEEP of 1000 us would make a hold of
        // 84000 us so far. It then counts as ending now.
        if (const long long going_on = now - watcher->woke_us.load() - SLEEP_US; going_on > worst) {
            worst = going_on;
            at = now;
        }
        const auto length = std::chrono::milliseconds(worst / 1000);
        // The negative cpu lets the first watcher in even with a length of 0; on a tie the earlier
        // one stays.
        if (hold.cpu < 0 || length > hold.length) {
            hold.length = length;
            hold.cpu = watcher->cpu;
            hold.since_start = std::chrono::milliseconds(at / 1000);
        }
    }
    return hold;
}

// Acts on the calling thread and returns 0 or an error number. If the move to the processor fails,
// the thread keeps its new priority.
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

// Keeps the processor busy for the whole time; a sleep would give it up to other threads.
void spin_for(std::chrono::milliseconds length)
{
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
    }
}

long long steal_ticks(const char* proc_stat, int cpu)
{
    // The trailing space keeps "cpu1 " from matching the line of cpu10, and the number keeps it
    // from matching the line of totals.
    const std::string name = "cpu" + std::to_string(cpu) + " ";
    const char* line = proc_stat;
    while (std::strncmp(line, name.c_str(), name.size()) != 0) {
        line = std::strchr(line, '\n');
        if (line == nullptr)
            return -1;
        ++line;
    }
    // user nice system idle iowait irq softirq steal
    const char* field = line + name.size();
    long long value = -1;
    // The eighth number is the steal: "cpu1 10 0 5 900 3 0 1 42" gives 42. On a line with fewer,
    // strtoll runs on to the next line, finds a letter there and converts nothing, which gives -1.
    for (int n = 0; n < 8; ++n) {
        char* end = nullptr;
        value = std::strtoll(field, &end, 10);
        if (end == field)
            return -1;
        field = end;
    }
    return value;
}

// Needs the samples in time order. With 5 ticks at 100 us and 9 at 400 us, the span from 200 to
// 500 us gives 9 - 5 = 4, and from 0 to 300 us gives 0, since a time before the first sample takes
// its count. An empty or reversed span gives 0.
long long steal_between(const Host_Holds::Steal_Sample* samples, size_t count, long long from_us, long long to_us)
{
    const Host_Holds::Steal_Sample* end = samples + count;
    // The count as of a time: that of the last change at or before it (the
    // first, for a time before any).
    const auto ticks_at = [&](long long at_us) {
        const auto* after =
            std::upper_bound(samples, end, at_us, [](long long at, const auto& sample) { return at < sample.at_us; });
        return after == samples ? (count > 0 ? samples->ticks : 0) : (after - 1)->ticks;
    };
    return to_us > from_us ? ticks_at(to_us) - ticks_at(from_us) : 0;
}

long long held_between(const Host_Holds::Hold_Sample* samples, size_t count, long long from_us, long long to_us)
{
    // Holds end in time order and do not overlap: the first that ends after
    // from_us, then each that begins before to_us.
    const Host_Holds::Hold_Sample* end = samples + count;
    const auto* hold =
        std::upper_bound(samples, end, from_us, [](long long at, const auto& sample) { return at < sample.end_us; });
    long long held = 0;
    // Only the part inside the span counts: a hold from 400 to 900 us adds 200 us to a span from
    // 600 to 800 us.
    for (; hold != end && hold->end_us - hold->length_us < to_us; ++hold)
        held += std::max(0LL, std::min(hold->end_us, to_us) - std::max(hold->end_us - hold->length_us, from_us));
    return held;
}

std::string taken_text(const std::vector<Host_Holds::Taken>& taken)
{
    std::vector<std::string> items;
    for (const auto& processor : taken)
        items.push_back(std::to_string(processor.length.count()) + " ms of processor " + std::to_string(processor.cpu));
    return "the host or the kernel took" + (items.empty() ? "" : " " + listed(items)) + " in that time";
}

std::string inconclusive_hold(const Host_Holds::Hold& hold, std::chrono::milliseconds tolerance)
{
    // A hold exactly as long as the tolerance is still ridden through, so it excuses nothing.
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

// Tells whether the stall would have stayed within the tolerance without the time taken from its
// processors. Say 120 ms long, 80 ms of it runnable, tolerance 50 ms, and 90 and 75 ms taken from
// the two processors waited on: 75 ms are credited, 45 remain, and the run is inconclusive. With
// 60 ms as the smaller figure 60 would remain, and the result is empty.
std::string inconclusive_taken(const Thread_Stalls::Stall& stall, const std::vector<Host_Holds::Taken>& taken,
                               std::chrono::milliseconds tolerance)
{
    // A stall going on has no runnable part yet: nothing to credit.
    if (stall.going_on || stall.length <= tolerance)
        return "";
    std::vector<Host_Holds::Taken> waited_on;
    for (const auto& processor : taken)
        if (waited_on_processor(stall, processor.cpu))
            waited_on.push_back(processor);
    if (waited_on.empty())
        return "";
    // Which of these processors cost the thread its time is not known, so only the smallest loss
    // is certain. The list is not empty here, so the iterator can be dereferenced.
    const auto least = std::min_element(waited_on.begin(), waited_on.end(), [](const auto& a, const auto& b) {
                           return a.length < b.length;
                       })->length;
    // Time taken while the thread was not runnable did not delay it, so the credit ends at its
    // runnable part.
    const auto credited = std::min(least, stall.runnable);
    if (credited.count() == 0 || stall.length - credited > tolerance)
        return "";
    std::vector<std::string> processors;
    for (const auto& processor : waited_on)
        processors.push_back(std::to_string(processor.cpu));
    char text[300];
    std::snprintf(text, sizeof(text),
                  "inconclusive: the host or the kernel took at least %lld ms of each processor the thread waited on "
                  "(%s) during a stall of %lld ms that ended %.1f s into the case, which leaves one within the %lld "
                  "ms the cell rides through",
                  static_cast<long long>(least.count()), listed(processors).c_str(),
                  static_cast<long long>(stall.length.count()), stall.since_start.count() / 1000.0,
                  static_cast<long long>(tolerance.count()));
    return text;
}

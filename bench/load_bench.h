#pragma once
// What the two file-load benchmarks share: a load and a bare parse of the
// same file timed in turns, so that both meet the same machine, and their
// median and p99.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

struct Load_Figures {
    double median_ms;
    double p99_ms;
};

inline Load_Figures load_figures_of(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    const std::size_t p99 = (times.size() * 99 + 99) / 100 - 1;
    return {times[times.size() / 2], times[std::min(p99, times.size() - 1)]};
}

inline double time_ms(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Load_And_Parse {
    Load_Figures load;
    Load_Figures parse;
};

// One untimed load and parse to warm the file cache and the allocator, then
// runs of both in turns.
inline Load_And_Parse load_and_parse_in_turns(const std::function<void()>& load, const std::function<void()>& parse,
                                              int runs)
{
    load();
    parse();
    std::vector<double> load_times;
    std::vector<double> parse_times;
    for (int i = 0; i < runs; ++i) {
        load_times.push_back(time_ms(load));
        parse_times.push_back(time_ms(parse));
    }
    return {load_figures_of(load_times), load_figures_of(parse_times)};
}

// The two rows and their ratio; goal names the bound the ratio should keep.
inline void print_load_and_parse(const char* load_name, const Load_And_Parse& f, const char* goal)
{
    std::printf("                      median        p99\n");
    std::printf("  %-16s : %8.2f ms %8.2f ms\n", load_name, f.load.median_ms, f.load.p99_ms);
    std::printf("  %-16s : %8.2f ms %8.2f ms\n", "libxml++ parse", f.parse.median_ms, f.parse.p99_ms);
    std::printf("  %-16s : %8.2f    %8.2f    (%s)\n", "ratio load/parse", f.load.median_ms / f.parse.median_ms,
                f.load.p99_ms / f.parse.p99_ms, goal);
}

}  // namespace bench

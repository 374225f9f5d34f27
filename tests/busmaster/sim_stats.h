#pragma once

#include <regex>
#include <string>

// A count of the simulator's "stats" reply ("received", "dropped", ...), -1
// when the reply has none of that name.
inline long long stats_count(const std::string& stats, const std::string& name)
{
    std::smatch m;
    if (!std::regex_search(stats, m, std::regex("\\b" + name + " ([0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

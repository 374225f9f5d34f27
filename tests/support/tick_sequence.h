#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the ticks of consecutive refreshes promise, as a list of what they
// break (empty when nothing). A refresh reads the tick of the slot's latest
// wake-up, which may already be a later one than the wake-up it took; the
// next refresh then takes that pending wake-up and reads the same tick
// again. So ticks never go back, and since the wake-ups taken are at least
// a period apart, the tick of refresh j + s is at least (s - 2) periods past
// that of refresh j.
inline std::string tick_sequence_faults(const std::vector<uint32_t>& ticks, uint32_t period)
{
    std::string faults;
    for (std::size_t j = 0; j < ticks.size(); ++j) {
        if (j + 1 < ticks.size() && ticks[j + 1] < ticks[j])
            faults += "tick " + std::to_string(ticks[j + 1]) + " after " + std::to_string(ticks[j]) + "; ";
        for (std::size_t s = 3; j + s < ticks.size(); ++s) {
            const int64_t least =
                static_cast<int64_t>(ticks[j]) + static_cast<int64_t>(period) * static_cast<int64_t>(s - 2);
            if (ticks[j + s] < least)
                faults += "tick " + std::to_string(ticks[j + s]) + " " + std::to_string(s) + " refreshes after " +
                          std::to_string(ticks[j]) + ", expected at least " + std::to_string(least) + "; ";
        }
    }
    return faults;
}

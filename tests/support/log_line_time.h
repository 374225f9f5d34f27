#pragma once
// The time a program stamped on a line of its log: "[YYYY-MM-DD hh:mm:ss.mmm"
// (UTC, a colour code may come first). A program stamps a line when it
// happens, so a late read of its log does not move the time.
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

// The stamp of the nth line (from 0) that holds text; none when there is no
// such line or it carries no stamp ahead of the text.
inline std::optional<std::chrono::system_clock::time_point> log_line_time(const std::string& log,
                                                                          const std::string& text, int nth = 0)
{
    static const std::regex stamp("(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find(text);
        if (at == std::string::npos || nth-- > 0)
            continue;
        const std::string head = line.substr(0, at);
        std::smatch m;
        if (!std::regex_search(head, m, stamp))
            return std::nullopt;
        std::tm utc{};
        utc.tm_year = std::stoi(m[1]) - 1900;
        utc.tm_mon = std::stoi(m[2]) - 1;
        utc.tm_mday = std::stoi(m[3]);
        utc.tm_hour = std::stoi(m[4]);
        utc.tm_min = std::stoi(m[5]);
        utc.tm_sec = std::stoi(m[6]);
        return std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(std::stoi(m[7]));
    }
    return std::nullopt;
}

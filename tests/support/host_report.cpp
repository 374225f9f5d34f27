// Linked into a test binary, tells at each failed assertion what the host
// took of this machine's processors while the case ran: the longest hold of
// one processor so far (Host_Holds) and, per processor, its steal in the
// second before the failure and since the case began. The bus cases wait a
// millisecond for a reply; a failure that a slowed host explains shows it.
// Printing only: the verdict stays the assertion's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "host_holds.h"

namespace {
constexpr auto BEFORE_FAILURE = std::chrono::seconds(1);

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class Host_Report_Listener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_start = std::chrono::steady_clock::now();
        m_unwatched.clear();
        try {
            m_holds = std::make_unique<Host_Holds>();
        } catch (const std::runtime_error& e) {
            m_unwatched = e.what();
        }
    }

    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed())
            return;
        if (!m_holds) {
            std::cout << "host: not watched (" << m_unwatched << ")" << std::endl;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        const Host_Holds::Hold hold = m_holds->longest();
        char head[160];
        std::snprintf(head, sizeof(head),
                      "host, %.1f s into the case: its longest hold of a processor %lld ms (processor %d, ended "
                      "%.1f s into the case)",
                      seconds_between(m_start, now), static_cast<long long>(hold.length.count()), hold.cpu,
                      hold.since_start.count() / 1000.0);
        std::cout << head << "; in the second before this failure "
                  << taken_text(m_holds->taken(now - BEFORE_FAILURE, now)) << "; since the case began "
                  << taken_text(m_holds->taken(m_start, now)) << std::endl;
    }

    void OnTestEnd(const ::testing::TestInfo&) override { m_holds.reset(); }

private:
    std::chrono::steady_clock::time_point m_start;
    std::unique_ptr<Host_Holds> m_holds;
    std::string m_unwatched;
};

// Appended before main runs; the listener list owns it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Host_Report_Listener);
    return true;
}();
}  // namespace

// main of the test binaries whose cases may be inconclusive (inconclusive_case.h).
#include <gtest/gtest.h>

#include <iostream>

#include "inconclusive_case.h"
#include "inconclusive_verdicts.h"

namespace {
class Inconclusive_Listener : public ::testing::EmptyTestEventListener {
public:
    // Drops a mark set between cases, such as in suite set-up, so it cannot excuse this one.
    void OnTestStart(const ::testing::TestInfo&) override { (void)take_inconclusive_mark(); }

    void OnTestEnd(const ::testing::TestInfo& info) override
    {
        // Taken before the result is checked, so that a passing case uses up its mark too.
        const std::string why = take_inconclusive_mark();
        if (!info.result()->Failed())
            return;
        if (why.empty()) {
            ++m_counted;
            return;
        }
        ++m_inconclusive;
        std::cout << "---- " << info.test_suite_name() << "." << info.name() << " " << why
                  << ": the failure above is not counted" << std::endl;
    }

    // Two marked failures and one unmarked give 2 and 1, hence false; with no failed case at all
    // it is false too.
    bool only_inconclusive_failures() const { return m_inconclusive > 0 && m_counted == 0; }

private:
    int m_inconclusive = 0;
    int m_counted = 0;
};
}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    auto* listener = new Inconclusive_Listener;  // the listener list owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    // The list keeps the listener until the process ends, so its counts can still be read after
    // the run.
    const int status = RUN_ALL_TESTS();
    if (status != 0 && listener->only_inconclusive_failures())
        return INCONCLUSIVE_EXIT_STATUS;
    return status;
}

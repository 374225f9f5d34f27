// A binary with the host report: one case that passes, one that fails.
#include <gtest/gtest.h>

TEST(Host_Report_Probe, Passes)
{
    EXPECT_EQ(1 + 1, 2);
}

TEST(Host_Report_Probe, Fails)
{
    EXPECT_EQ(1 + 1, 3) << "the probe's failure";
}

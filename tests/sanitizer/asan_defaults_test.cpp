// The options a sanitized build starts its programs with, against the fault
// they are there for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"

using namespace std::chrono_literals;

// With whole call stacks kept for each allocation the probe's threads of the
// higher priority spin for good on a lock of the sanitizer's stack table that
// the lower one holds (within two seconds on two processors).
TEST(Asan_Defaults, ThreadsOfTwoPrioritiesAllocatingOnNewCallPathsAllMoveOn)
{
    Child_Process probe(ALLOCATION_PRIORITY_PROBE, {"10"}, "/tmp/allocation_priority_probe.log");
    EXPECT_EQ(probe.wait_exit(60s), 0) << probe.log();
}

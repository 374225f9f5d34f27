// Cases for inconclusive_case_test: each fails, throws or passes, with or
// without an inconclusive mark; the test picks them with --gtest_filter.
#include <gtest/gtest.h>

#include <stdexcept>

#include "inconclusive_case.h"

namespace {
const char* const WHY = "inconclusive: the host held processor 1 for 150 ms";
}

TEST(Marked, Fails)
{
    mark_case_inconclusive(WHY);
    ADD_FAILURE() << "the drive did not stand";
}

TEST(Marked, Throws)
{
    mark_case_inconclusive(WHY);
    throw std::runtime_error("no server is waiting");
}

TEST(Marked, Passes)
{
    mark_case_inconclusive(WHY);
}

TEST(Unmarked, Fails)
{
    ADD_FAILURE() << "the drive did not stand";
}

TEST(Unmarked, Passes) {}

// How the reads of a dump are sent again while no frame comes back.

#include <gtest/gtest.h>

#include <vector>

#include "frame_resends.h"

namespace {

constexpr int NEVER = -1;       // a read whose frames never come back
constexpr int SENT_AGAIN = -2;  // a read sent more than once (its whole window)

struct Dump {
    const char* name;
    std::vector<int> lost;   // per read: how many of its frames are lost, or NEVER
    std::vector<int> sends;  // per read: how often it goes out, or SENT_AGAIN
};

void PrintTo(const Dump& dump, std::ostream* out)
{
    *out << dump.name;
}

class Reads_Until_Gone_Test : public ::testing::TestWithParam<Dump> {};

TEST_P(Reads_Until_Gone_Test, SendsAgainUntilTwoWindowsInARowGetNoFrame)
{
    Reads_Until_Gone reads;
    const Dump& dump = GetParam();
    for (size_t i = 0; i < dump.lost.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        int sends = 0;
        const int wkc = reads.read([&] {
            ++sends;
            return dump.lost[i] == NEVER || sends <= dump.lost[i] ? -1 : 1;
        });
        EXPECT_EQ(wkc, dump.lost[i] == NEVER ? -1 : 1);
        if (dump.sends[i] == SENT_AGAIN)
            EXPECT_GT(sends, 1);
        else
            EXPECT_EQ(sends, dump.sends[i]);
    }
}

const Dump dumps[] = {
    {"FramesComeBack", {0, 0, 0}, {1, 1, 1}},
    {"AHeldPeerCostsNoRead", {3, 0, 5}, {4, 1, 6}},
    {"AHeldPeerAfterARegisterThatNeverAnswers", {NEVER, 6, 0}, {SENT_AGAIN, 7, 1}},
    {"ARegisterNeverAnswersAndTheOthersDo", {NEVER, 0, NEVER, 0}, {SENT_AGAIN, 1, SENT_AGAIN, 1}},
    {"AGoneSegmentHoldsTheDumpForTwoWindows", {NEVER, NEVER, NEVER, NEVER}, {SENT_AGAIN, SENT_AGAIN, 1, 1}},
    {"AFrameBackAfterItSendsAgainOnceMore",
     {NEVER, NEVER, NEVER, 0, NEVER},
     {SENT_AGAIN, SENT_AGAIN, 1, 1, SENT_AGAIN}},
};

INSTANTIATE_TEST_SUITE_P(Dumps, Reads_Until_Gone_Test, ::testing::ValuesIn(dumps),
                         [](const ::testing::TestParamInfo<Dump>& row) { return row.param.name; });

}  // namespace

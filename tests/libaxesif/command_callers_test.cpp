// Who is told how a command ended, with callers on several threads.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "command_callers.h"

namespace {
using End = Command_Callers::End;

// Runs f on a thread of its own and waits for it: another caller.
template <typename F>
auto on_other_thread(F f)
{
    decltype(f()) result{};
    std::thread other([&] { result = f(); });
    other.join();
    return result;
}

TEST(Command_Callers, TheLastCommandsEndIsToldOnceToEachThread)
{
    Command_Callers callers;
    callers.sent(4);
    callers.ended(End::DONE);
    EXPECT_TRUE(on_other_thread([&] { return callers.tell_once() && !callers.tell_once(); }));
    EXPECT_TRUE(callers.tell_once());
    EXPECT_FALSE(callers.tell_once());
    EXPECT_EQ(callers.followed_own(), nullptr) << "the sender's command is the last one";
    callers.sent(1);
    EXPECT_TRUE(callers.tell_once()) << "a new command is told again";
}

// The sender's command ended before another thread's command followed it:
// the sender is still told its own end, and only that end, once.
struct Followed_Case {
    const char* name;
    End end;
    bool sender_told_first;  // the sender was told before the other command came
    bool own_end_reported;   // followed_own gives the sender's command
};

void PrintTo(const Followed_Case& c, std::ostream* out)
{
    *out << c.name;
}

class Command_Callers_Followed : public ::testing::TestWithParam<Followed_Case> {};

TEST_P(Command_Callers_Followed, TheSenderLearnsItsOwnEnd)
{
    const Followed_Case& c = GetParam();
    Command_Callers callers;
    callers.sent(4);
    callers.ended(c.end, c.end == End::NOT_SENT ? "No server is waiting for command" : "");
    if (c.sender_told_first) {
        ASSERT_TRUE(callers.tell_once());
    }
    on_other_thread([&] {
        const bool told = callers.tell_once();
        callers.sent(5);  // another caller's command follows
        return told;
    });
    Command_Callers::Own* own = callers.followed_own();
    ASSERT_EQ(own != nullptr, c.own_end_reported);
    if (own == nullptr)
        return;
    EXPECT_EQ(own->code, 4);
    EXPECT_EQ(own->end, c.end);
    EXPECT_EQ(own->told, c.sender_told_first);
    EXPECT_EQ(own->send_error.empty(), c.end != End::NOT_SENT);
    callers.sent(1);
    EXPECT_EQ(callers.followed_own(), nullptr) << "the sender's next command is the last one";
}

INSTANTIATE_TEST_SUITE_P(Ends, Command_Callers_Followed,
                         ::testing::Values(Followed_Case{"Done", End::DONE, false, true},
                                           Followed_Case{"Refused", End::REFUSED, false, true},
                                           Followed_Case{"NotSent", End::NOT_SENT, false, true},
                                           Followed_Case{"DoneAndToldAlready", End::DONE, true, true},
                                           // A motion still running when another command replaces it has
                                           // no end of its own: its sender follows the last command.
                                           Followed_Case{"AcceptedMotion", End::ACCEPTED, false, false},
                                           Followed_Case{"Pending", End::PENDING, false, false}),
                         [](const ::testing::TestParamInfo<Followed_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

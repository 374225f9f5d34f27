// How cellapp's start-up scan meets the master, against a scripted master:
// a bus that another client owns (a configuration held in any state, or a
// framework there or starting) is waited for once and joined, never started;
// the master is started on the scan ENI only when nobody owns it, and a bus
// held for a framework that does not bring it up ends the scan.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_master.h"
#include "framework_shared_memory.h"
#include "master_join.h"
#include "xelo_ethercat_user_interface.h"

namespace {
using namespace std::chrono_literals;

const std::string ENI = "/opt/cell/scan.xml";

Master_Step state(const char* reply, bool repeat = false)
{
    return {"get_master_ethercat_state\n", reply, true, 0, repeat};
}

enum class Outcome { JOINED, STARTED, ENDED };

struct Meeting {
    const char* name;
    bool framework_there;            // an info segment of a framework run exists
    std::vector<Master_Step> steps;  // after the hook's handshake
    Outcome outcome;
};

void PrintTo(const Meeting& m, std::ostream* os)
{
    *os << m.name;
}

const Meeting MEETINGS[] = {
    {"BusRunningIsJoined", false, {state("8")}, Outcome::JOINED},
    {"ConfigurationInInitIsWaitedForUntilItRuns",
     false,
     {state("1"), state("1"), state("1"), state("4")},
     Outcome::JOINED},
    {"ConfigurationInPreOpIsWaitedFor", false, {state("2"), state("2"), state("8")}, Outcome::JOINED},
    {"NoConfigurationAndNoFrameworkIsStartedHere",
     false,
     {state("0"), state("0"), {"start_ethercat_master " + ENI + "\n", "started"}},
     Outcome::STARTED},
    {"AFrameworkStartingIsWaitedFor", true, {state("0"), state("0"), state("0"), state("8")}, Outcome::JOINED},
    // The framework's bus never comes: after one wait the master is started.
    {"AFrameworkWaitedForInVainOnce",
     true,
     {state("0", true), {"start_ethercat_master " + ENI + "\n", "started"}},
     Outcome::STARTED},
    // A configuration that no framework brings up (a scan killed half way
    // left it): after one wait the master is started on the scan ENI.
    {"AConfigurationNoFrameworkBringsUpIsTakenOverAfterOneWait",
     false,
     {state("2", true), {"start_ethercat_master " + ENI + "\n", "started"}},
     Outcome::STARTED},
    // A configuration held for a framework whose bus never comes: after one
    // wait the scan ends, and the master is left as it is.
    {"AConfigurationAFrameworkDoesNotBringUpEndsTheScanAfterOneWait", true, {state("1", true)}, Outcome::ENDED},
};

Outcome meet(const std::string& eni, std::chrono::milliseconds limit)
{
    try {
        return join_or_start_master(eni, limit) ? Outcome::JOINED : Outcome::STARTED;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no bus runs after 1 s"), std::string::npos) << e.what();
        return Outcome::ENDED;
    }
}

class Master_Join : public ::testing::TestWithParam<Meeting> {};

TEST_P(Master_Join, OwnedBusesAreJoinedAndOnlyAFreeMasterIsStarted)
{
    const Meeting& m = GetParam();
    if (m.framework_there) {
        const int fd = shm_open(framework_names::INFO, O_CREAT | O_RDWR, 0600);
        ASSERT_NE(fd, -1);
        close(fd);
    }
    Fake_Master_Memories memories;
    memories.set_slave_counts(2, 2);
    Scripted_Master master({version_step()});
    ASSERT_EQ(preliminary_hook(1081), 32);
    master.add(m.steps);
    EXPECT_EQ(meet(ENI, 1200ms), m.outcome);
    const std::vector<std::string> problems = master.finish();
    std::string text;
    for (const std::string& p : problems)
        text += p + "\n";
    EXPECT_TRUE(problems.empty()) << text;
    if (m.framework_there)
        shm_unlink(framework_names::INFO);
}

INSTANTIATE_TEST_SUITE_P(Table, Master_Join, ::testing::ValuesIn(MEETINGS),
                         [](const ::testing::TestParamInfo<Meeting>& p) { return std::string(p.param.name); });
// The hook: a master that is there but silent, as while it serves another
// client's start, is tried again until the limit; none there fails at once.
struct Hooking {
    const char* name;
    bool master_there;               // the master's memories exist
    std::vector<Master_Step> steps;  // the handshakes the master answers, or not
    bool hooked;
};

void PrintTo(const Hooking& h, std::ostream* os)
{
    *os << h.name;
}

Master_Step silent_version(bool repeat)
{
    Master_Step step = version_step();
    step.answer = false;
    step.repeat = repeat;
    return step;
}

const Hooking HOOKINGS[] = {
    {"AnAnsweringMasterIsHooked", true, {version_step()}, true},
    {"ABusyMasterIsTriedAgain", true, {silent_version(false), version_step()}, true},
    {"ASilentMasterFailsAtTheLimit", true, {silent_version(true)}, false},
    {"NoMasterFailsAtOnce", false, {}, false},
};

class Master_Hook : public ::testing::TestWithParam<Hooking> {};

TEST_P(Master_Hook, ASilentMasterIsWaitedForWithinTheLimit)
{
    const Hooking& h = GetParam();
    constexpr auto LIMIT = 1200ms;
    std::unique_ptr<Fake_Master_Memories> memories;
    if (h.master_there)
        memories = std::make_unique<Fake_Master_Memories>();
    Scripted_Master master(h.steps);
    const auto started = std::chrono::steady_clock::now();
    // Without a master the call ends at once, however long its limit.
    EXPECT_EQ(hook_master(h.hooked || !h.master_there ? 60s : LIMIT), h.hooked);
    const auto took = std::chrono::steady_clock::now() - started;
    if (!h.hooked && h.master_there) {
        EXPECT_GE(took, LIMIT);
    }
    if (!h.master_there) {
        EXPECT_LT(took, 30s) << "no master: no wait";
    }
    const std::vector<std::string> problems = master.finish();
    std::string text;
    for (const std::string& p : problems)
        text += p + "\n";
    EXPECT_TRUE(problems.empty()) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, Master_Hook, ::testing::ValuesIn(HOOKINGS),
                         [](const ::testing::TestParamInfo<Hooking>& p) { return std::string(p.param.name); });
}  // namespace

/*
 * Steps a simulated drive through its operation modes and checks position, velocity and the
 * statusword bits whose meaning changes with the mode. Most tests power the axis up, pick a mode
 * through object 0x6060, write a target and then drive bit 4 or bit 8 of the controlword while
 * time advances in 1 ms steps. Nothing moves between steps, so a bit or position read after a
 * cycle is that of its last step. Fixtures built on other drive options cover instant homing, a
 * late acknowledge, failing homing and a mode display that disagrees. They skip the profile set up
 * for the ordinary mode tests, so their tests power up themselves.
 */
#include <cstdlib>
#include <ostream>

#include "drive_fixture.h"

using namespace sim;

namespace {

class Mode_Test : public Drive_Fixture {
protected:
    // Runs before each test of this fixture, so these start in Operation enabled with controlword
    // 0x0F and a known motion profile.
    void SetUp() override
    {
        power_up();
        sdo_set<uint32_t>(0x6081, 0, 100000);  // 100 increments per ms
        // 1000000/s^2 adds 1000/s per step: full speed of 100000/s takes 100 steps and about 5000
        // increments, and so does braking from it.
        sdo_set<uint32_t>(0x6083, 0, 1000000);
        sdo_set<uint32_t>(0x6084, 0, 1000000);
    }
    // New set-point handshake: bit 4 up until acknowledged, then down.
    void set_point(int32_t target, uint16_t extra_bits = 0)
    {
        // The target is written before bit 4 rises, because the drive takes it over on that edge.
        // The handshake costs two steps, so the axis is already under way on return. A failing
        // ASSERT here ends this helper but not the test that called it.
        sdo_set<int32_t>(0x607A, 0, target);
        cycle(static_cast<uint16_t>(0x1F | extra_bits));
        ASSERT_TRUE(drive.status_word() & 0x1000) << "set-point acknowledge";
        // The extra bits (0x20 change immediately, 0x40 relative) stay in the controlword after
        // the return, until a later cycle sends a word without them.
        cycle(static_cast<uint16_t>(0x0F | extra_bits));
        EXPECT_FALSE(drive.status_word() & 0x1000) << "acknowledge follows bit 4 down";
    }
};

TEST_F(Mode_Test, ModeDisplayFollowsAfterOneStepAndUnsupportedModesAreRefused)
{
    // Written directly rather than through set_mode(), which would also run a step and hide that
    // the display still shows the old mode.
    ASSERT_EQ(drive.sdo_write(0x6060, 0, to_bytes<int8_t>(1)), 0u);
    EXPECT_EQ(drive.mode_display(), 0);
    cycle(0x0F);
    EXPECT_EQ(drive.mode_display(), 1);
    for (int8_t bad : {2, 4, 9, 10, 11, -1})
        EXPECT_EQ(drive.sdo_write(0x6060, 0, to_bytes<int8_t>(bad)), abort_code::VALUE_RANGE) << int(bad);
    for (int8_t good : {0, 3, 6, 7, 8})
        EXPECT_EQ(drive.sdo_write(0x6060, 0, to_bytes<int8_t>(good)), 0u);
}

TEST_F(Mode_Test, ProfilePositionAbsoluteMoveReachesItsTarget)
{
    set_mode(1);
    EXPECT_TRUE(drive.status_word() & 0x400) << "standing axis is at its target";
    set_point(5000);
    EXPECT_FALSE(drive.status_word() & 0x400);
    // The two steps of the handshake have moved the axis a little, but 5000 increments need far
    // more of them.
    EXPECT_GT(drive.position(), 0);
    EXPECT_LT(drive.position(), 5000);
    ASSERT_TRUE(step_until(0x400, 0x400));
    EXPECT_EQ(drive.position(), 5000);
    EXPECT_EQ(drive.velocity(), 0);
}

TEST_F(Mode_Test, ProfilePositionSpeedFollowsTheProfile)
{
    set_mode(1);
    // At 100 increments per step this target is some 10000 steps away, so the axis is still moving
    // in all that follows.
    set_point(1000000);
    cycle(0x0F, 200);  // accelerated for 0.2 s at 1e6/s^2 but capped at 1e5/s
    EXPECT_EQ(drive.velocity(), 100000);
    sdo_set<uint32_t>(0x6081, 0, 0);
    set_point(0, 0x20);  // change immediately with profile velocity 0: the axis stops where it is
    // 200 steps leave room for braking, which takes 100 from full speed. Bit 10 must stay down
    // afterwards, since the axis stands but not at its target of 0.
    cycle(0x0F, 200);
    const int32_t stopped = drive.position();
    cycle(0x0F, 10);
    EXPECT_EQ(drive.position(), stopped);
    EXPECT_GT(stopped, 0);
    EXPECT_FALSE(drive.status_word() & 0x400);
}

TEST_F(Mode_Test, ProfilePositionRelativeMovesAddToThePreviousTarget)
{
    set_mode(1);
    set_point(1000);
    ASSERT_TRUE(step_until(0x400, 0x400));
    // Bit 6 makes the target relative: 1000 - 300 = 700.
    set_point(-300, 0x40);
    ASSERT_TRUE(step_until(0x400, 0x400));
    EXPECT_EQ(drive.position(), 700);
}

TEST_F(Mode_Test, SetPointDuringAMoveIsBufferedUnlessChangeImmediately)
{
    set_mode(1);
    set_point(20000);
    cycle(0x0F, 20);
    set_point(-1000);  // buffered: the first target is reached first
    int32_t furthest = 0;
    // Bit 10 must stay down when the first target is passed. If it rose there, the loop would end
    // at 20000 and the check for -1000 would fail.
    for (int i = 0; i < 5000 && !(drive.status_word() & 0x400); ++i) {
        drive.step(DT);
        furthest = std::max(furthest, drive.position());
    }
    EXPECT_EQ(furthest, 20000);
    EXPECT_EQ(drive.position(), -1000);

    set_point(20000);
    cycle(0x0F, 20);
    set_point(-1000, 0x20);  // immediately: turns before reaching 20000
    // Restarts the maximum from where the axis now stands, otherwise the 20000 of the first part
    // would remain in it.
    furthest = -1000;
    for (int i = 0; i < 5000 && !(drive.status_word() & 0x400); ++i) {
        drive.step(DT);
        furthest = std::max(furthest, drive.position());
    }
    EXPECT_LT(furthest, 20000);
    EXPECT_EQ(drive.position(), -1000);
}

TEST_F(Mode_Test, HaltStopsShortOfTheTargetAndReportsStandstill)
{
    set_mode(1);
    set_point(1000000);
    cycle(0x0F, 100);
    // Bit 8 is halt. While it is set, bit 10 tells that the axis stands, not that the target was
    // reached, which is why it rises short of 1000000.
    cycle(0x10F);
    EXPECT_FALSE(drive.status_word() & 0x400);
    ASSERT_TRUE(step_until(0x400, 0x400, 1000));
    EXPECT_EQ(drive.velocity(), 0);
    EXPECT_LT(drive.position(), 1000000);
    cycle(0x0F);  // halt released: the move goes on
    EXPECT_FALSE(drive.status_word() & 0x400);
}

TEST_F(Mode_Test, TargetReachedWaitsForTheWindowTime)
{
    // A window time of 5 ms is five steps. The loop counts the arriving step and the one that
    // raises bit 10, so the count is exactly 5.
    sdo_set<uint16_t>(0x6068, 0, 5);
    set_mode(1);
    set_point(100);
    int steps_in_position = 0;
    for (int i = 0; i < 1000 && !(drive.status_word() & 0x400); ++i) {
        drive.step(DT);
        if (drive.position() == 100)
            ++steps_in_position;
    }
    EXPECT_EQ(steps_in_position, 5);
}

TEST_F(Mode_Test, TargetsOutsideTheSoftwareLimitsAreClipped)
{
    // Subindex 2 is the upper limit. The target of 5000 is cut to 3000 and bit 11 reports it; bit
    // 10 then refers to the clipped target. The next target, 2000, lies inside and clears bit 11.
    sdo_set<int32_t>(0x607D, 2, 3000);
    set_mode(1);
    set_point(5000);
    EXPECT_TRUE(drive.status_word() & 0x800) << "internal limit active";
    ASSERT_TRUE(step_until(0x400, 0x400));
    EXPECT_EQ(drive.position(), 3000);
    set_point(2000);
    EXPECT_FALSE(drive.status_word() & 0x800);
}

TEST_F(Mode_Test, ProfileVelocityRampsToTheTargetAndHaltsToZero)
{
    set_mode(3);
    // Bit 12 means speed zero in this mode, where profile position uses it as the set-point
    // acknowledge.
    EXPECT_TRUE(drive.status_word() & 0x1000) << "speed 0";
    sdo_set<int32_t>(0x60FF, 0, -50000);
    cycle(0x0F);
    EXPECT_FALSE(drive.status_word() & 0x400);
    EXPECT_FALSE(drive.status_word() & 0x1000);
    ASSERT_TRUE(step_until(0x400, 0x400, 1000));
    EXPECT_EQ(drive.velocity(), -50000);
    // The ramp to -50000/s takes 50 steps at 1000/s each and covers about 1250 increments, hence
    // the bound of -1000.
    EXPECT_LT(drive.position(), -1000);
    cycle(0x10F);
    ASSERT_TRUE(step_until(0x1400, 0x1400, 1000));
    EXPECT_EQ(drive.velocity(), 0);
}

TEST_F(Mode_Test, HomingCurrentPositionSetsTheHomeOffsetAtOnce)
{
    set_mode(1);
    set_point(4321);
    ASSERT_TRUE(step_until(0x400, 0x400));
    sdo_set<int32_t>(0x607C, 0, 0);
    set_mode(6);
    // The mask 0x3400 picks bit 13 (homing error), bit 12 (attained) and bit 10 (target reached).
    // Bit 10 alone means that homing has not started or was interrupted.
    EXPECT_EQ(drive.status_word() & 0x3400, 0x0400) << "not started";
    cycle(0x1F);
    EXPECT_EQ(drive.status_word() & 0x3400, 0x1400);
    // The position goes from 4321 to the home offset of 0 within one step: the scale is set anew,
    // no way is travelled.
    EXPECT_EQ(drive.position(), 0);
}

TEST_F(Mode_Test, SearchHomingRunsToTheSwitchThenReportsAttained)
{
    sdo_set<int8_t>(0x6098, 0, 1);
    sdo_set<int32_t>(0x607C, 0, 250);
    set_mode(1);
    // Moves away first, so that the search takes time and the state in progress, with all three
    // bits down, can be seen.
    set_point(-3000);
    ASSERT_TRUE(step_until(0x400, 0x400));
    set_mode(6);
    cycle(0x1F);
    EXPECT_EQ(drive.status_word() & 0x3400, 0) << "in progress";
    ASSERT_TRUE(step_until(0x3400, 0x1400));
    // On the switch the position takes the value of the home offset, 250.
    EXPECT_EQ(drive.position(), 250);
}

TEST_F(Mode_Test, HomingInterruptedByBitFourFalling)
{
    sdo_set<int8_t>(0x6098, 0, 1);
    set_mode(1);
    // Far enough out that ten steps of searching cannot end the homing before bit 4 falls.
    set_point(-30000);
    ASSERT_TRUE(step_until(0x400, 0x400));
    set_mode(6);
    cycle(0x1F, 10);
    cycle(0x0F);
    // Neither attained nor error, but standing: the limit of 1000 steps leaves the axis time to
    // brake.
    ASSERT_TRUE(step_until(0x3400, 0x0400, 1000));
    EXPECT_NE(drive.position(), 0);
}

TEST_F(Mode_Test, CyclicSynchronousPositionFollowsWithinMaxVelocity)
{
    sdo_set<uint32_t>(0x607F, 0, 200000);  // 200 per step
    set_mode(8);
    sdo_set<int32_t>(0x607A, 0, 150);
    cycle(0x0F);
    EXPECT_EQ(drive.position(), 150);
    EXPECT_TRUE(drive.status_word() & 0x1000);
    // 1000 increments away, but one step covers at most 200: 150 + 200 = 350. The earlier target
    // of 150 lay within that reach and was met in a single step.
    sdo_set<int32_t>(0x607A, 0, 1150);
    cycle(0x0F);
    EXPECT_EQ(drive.position(), 350);
    EXPECT_EQ(drive.velocity(), 200000);
}

TEST_F(Mode_Test, InterpolatedFollowsOnlyWhileEnabled)
{
    set_mode(7);
    sdo_set<int32_t>(0x60C1, 1, 100);
    // The set-point is in place, yet with bit 4 down the axis ignores it for five steps. Raising
    // bit 4 takes it to 100 in one.
    cycle(0x0F, 5);
    EXPECT_EQ(drive.position(), 0);
    EXPECT_FALSE(drive.status_word() & 0x1000);
    cycle(0x1F);
    EXPECT_EQ(drive.position(), 100);
    EXPECT_TRUE(drive.status_word() & 0x1000);
}

// The flags are positional, so a call must keep this order: instant homing, homing error,
// disagreeing display.
Drive_Options with(bool instant, bool error, bool disagree)
{
    Drive_Options o;
    o.instant_homing = instant;
    o.homing_error = error;
    o.disagreeing_mode_display = disagree;
    return o;
}

struct Instant_Homing : Drive_Fixture {
    Instant_Homing() : Drive_Fixture(with(true, false, false)) {}
};

TEST_F(Instant_Homing, AttainedFromPowerUpAndAfterEveryStart)
{
    power_up();
    set_mode(6);
    // Bit 4 has not risen yet: the mode change alone already reports attained.
    EXPECT_EQ(drive.status_word() & 0x3400, 0x1400);
    sdo_set<int8_t>(0x6098, 0, 1);  // even a search method ends at once
    cycle(0x1F);
    EXPECT_EQ(drive.status_word() & 0x3400, 0x1400);
    EXPECT_EQ(drive.position(), 0);
}

struct Late_Acknowledge : Drive_Fixture {
    Late_Acknowledge() : Drive_Fixture(late_acknowledge()) {}
    // Static, because it is called for the argument of the base constructor, before this object's
    // own part exists.
    static Drive_Options late_acknowledge()
    {
        Drive_Options o;
        o.ack_delay = std::chrono::milliseconds(5);
        return o;
    }
};

// The acknowledge stays up 5 ms after bit 4 falls; a rising bit 4 while it
// is up is no new set-point, one after it fell is.
TEST_F(Late_Acknowledge, FallsItsDelayAfterBitFourAndOnlyThenTakesTheNextSetPoint)
{
    power_up();
    set_mode(1);
    sdo_set<int32_t>(0x607A, 0, 100);
    cycle(0x1F);
    ASSERT_TRUE(drive.status_word() & 0x1000);
    cycle(0x0F, 2);
    sdo_set<int32_t>(0x607A, 0, 200);
    cycle(0x1F);  // while the acknowledge is up
    // Bit 4 first fell seven steps ago by now, longer than the 5 ms delay. The acknowledge is
    // still up because the second pulse made the delay count anew from its own fall.
    cycle(0x0F, 4);
    EXPECT_TRUE(drive.status_word() & 0x1000) << "4 ms after bit 4 fell";
    cycle(0x0F);
    EXPECT_FALSE(drive.status_word() & 0x1000) << "5 ms after bit 4 fell";
    ASSERT_TRUE(step_until(0x400, 0x400, 1000));
    EXPECT_EQ(drive.position(), 100) << "bit 4 rising while acknowledged took no set-point";
    // 0x607A still holds 200 from before, so this edge takes it without a new write.
    cycle(0x1F);
    EXPECT_EQ(drive.status_word() & 0x1400, 0x1000) << "taken once the acknowledge fell";
    ASSERT_TRUE(step_until(0x400, 0x400, 1000));
    EXPECT_EQ(drive.position(), 200);
}

struct Homing_Error : Drive_Fixture {
    Homing_Error() : Drive_Fixture(with(false, true, false)) {}
};

TEST_F(Homing_Error, EndsInErrorAtStandstill)
{
    power_up();
    set_mode(6);
    cycle(0x1F);
    // Bit 13 for the error, with bit 10 at once because the axis was standing.
    EXPECT_EQ(drive.status_word() & 0x3400, 0x2400);
}

struct Disagreeing_Display : Drive_Fixture {
    Disagreeing_Display() : Drive_Fixture(with(false, false, true)) {}
};

TEST_F(Disagreeing_Display, NeverShowsTheRequestedMode)
{
    power_up();
    for (int8_t mode : {1, 3, 6, 0}) {
        set_mode(mode);
        // Three more steps show that the display is not merely late.
        cycle(0x0F, 3);
        EXPECT_NE(drive.mode_display(), mode);
    }
}

// A homing started while the axis still runs out a move ends at once
// (home on the current position, or an error), but bit 10 waits for the
// standstill: 010 then 011, 100 then 101.
struct Homing_While_Moving_Case {
    // Also used as the suffix of the test's name, so it must be unique among the cases and hold
    // only letters, digits and underscores.
    const char* name;
    bool error;
    uint16_t moving;    // bits 13 12 10 while the axis runs out
    uint16_t standing;  // and once it stands
};

// The case's name, so that the test's name stays the same from build to build.
void PrintTo(const Homing_While_Moving_Case& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the parameter interface alone, since Drive_Fixture already derives from testing::Test and
// TestWithParam would bring in a second one.
class Homing_While_Moving : public Drive_Fixture, public ::testing::WithParamInterface<Homing_While_Moving_Case> {
protected:
    // GetParam() is static and set before the fixture is built, so it can be used in the base
    // initializer.
    Homing_While_Moving() : Drive_Fixture(with(false, GetParam().error, false)) {}
};

TEST_P(Homing_While_Moving, TargetReachedWaitsForTheStandstill)
{
    power_up();
    // The same profile as in Mode_Test, whose SetUp does not run here.
    sdo_set<uint32_t>(0x6081, 0, 100000);
    sdo_set<uint32_t>(0x6083, 0, 1000000);
    sdo_set<uint32_t>(0x6084, 0, 1000000);
    set_mode(1);
    sdo_set<int32_t>(0x607A, 0, 1000000);
    cycle(0x1F);
    cycle(0x0F, 200);
    ASSERT_EQ(drive.velocity(), 100000);
    set_mode(6);
    cycle(0x1F);
    // Two steps have passed since full speed, and braking at 1000/s per step needs about 100.
    EXPECT_GT(drive.velocity(), 0);
    EXPECT_EQ(drive.status_word() & 0x3400, GetParam().moving);
    ASSERT_TRUE(step_until(0x3400, GetParam().standing, 1000));
    EXPECT_EQ(drive.velocity(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, Homing_While_Moving,
                         ::testing::Values(Homing_While_Moving_Case{"Attained", false, 0x1000, 0x1400},
                                           Homing_While_Moving_Case{"Error", true, 0x2000, 0x2400}),
                         [](const ::testing::TestParamInfo<Homing_While_Moving_Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

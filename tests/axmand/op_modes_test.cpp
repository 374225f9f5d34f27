// The operation modes' control words and status-word verdicts, on the
// variables of a real framework (rtframe -o with the Schneider example).

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "global_define.h"
#include "op_modes.h"
#include "rtframe_child.h"
#include "xelo_framework_shm_manager.h"

namespace {

// The tables below hold plain hex words. These two helpers wrap them for the mode calls, and
// results are compared through dby again.
bitsetConvertor_cw cw(uint16_t value)
{
    bitsetConvertor_cw word;
    word.dby = value;
    return word;
}

bitsetConvertor_sw sw(uint16_t value)
{
    bitsetConvertor_sw word;
    word.dby = value;
    return word;
}

// Four modes on the same axis share one framework attachment and one command channel. Googletest
// builds a new fixture for each test, so what a mode remembers of an earlier start never passes
// from one test to the next.
class Op_Modes : public ::testing::Test {
protected:
    // The order matters: the descriptor must be on disk before the child is started with its path,
    // the child must be ready before the framework attaches, and the modes need the channel number
    // that only the attached framework can give.
    void SetUp() override
    {
        write_file("/tmp/axes_descriptor.xml", read_file(std::string(EXAMPLES_DIR) + "/schneider.xml"));
        rtframe = std::make_unique<Rtframe_Child>(offline_server_arguments("/tmp/axes_descriptor.xml"));
        rtframe->wait_ready_ex();
        framework.init_with_h_compatibility_check_ex("op_modes_test", 4, 1);
        channel = framework.get_cmd_channel_id_as_server_ex("axmngr_0");
        homing = std::make_unique<OpMode_Homing>(&framework, "axmngr_0", channel, "axmngr_0_ax_0");
        position = std::make_unique<OpMode_Profile_Pos>(&framework, "axmngr_0", channel, "axmngr_0_ax_0");
        velocity = std::make_unique<OpMode_Profile_Vel>(&framework, "axmngr_0", channel, "axmngr_0_ax_0");
        interpolated = std::make_unique<OpMode_Interpolated>(&framework, "axmngr_0", channel, "axmngr_0_ax_0");
    }
    void TearDown() override
    {
        // The framework lets go while the server still runs. A stop result other than 0 fails the
        // test even if its body passed.
        framework.unlink();
        EXPECT_EQ(rtframe->stop(), 0);
    }

    // Members are destroyed in reverse order, so the modes go before the framework whose address
    // they were given, and the child goes last. Keep this order when adding members.
    std::unique_ptr<Rtframe_Child> rtframe;
    Framework_Shared_Memory_Manager framework;
    int channel = -1;
    std::unique_ptr<OpMode_Base> homing, position, velocity, interpolated;
};

TEST_F(Op_Modes, CodesAndTheirAsynchronousVariables)
{
    EXPECT_EQ(homing->get_code(), 6);
    EXPECT_EQ(position->get_code(), 1);
    EXPECT_EQ(velocity->get_code(), 3);
    EXPECT_EQ(interpolated->get_code(), 8);
    // The lookup answers -1 for a variable of another mode, not just for an unknown name: position
    // refuses the target velocity that velocity finds on the next line.
    EXPECT_NE(position->get_async_output_id("axmngr_0_ax_0_profile_pos_target_pos"), -1);
    EXPECT_EQ(position->get_async_output_id("axmngr_0_ax_0_profile_vel_target_vel"), -1);
    EXPECT_NE(velocity->get_async_output_id("axmngr_0_ax_0_profile_vel_target_vel"), -1);
    EXPECT_NE(homing->get_async_output_id("axmngr_0_ax_0_homing_method"), -1);
    // Only a target velocity sets an enabled drive moving as the mode is entered.
    EXPECT_EQ(velocity->get_standing_set_point_id(),
              velocity->get_async_output_id("axmngr_0_ax_0_profile_vel_target_vel"));
    for (const OpMode_Base* mode : {homing.get(), position.get(), interpolated.get()})
        EXPECT_EQ(mode->get_standing_set_point_id(), -1) << mode->get_label();
    // Setting the outputs leaves them marked as pending. The test lowers the flags itself, which
    // is enough to turn the verdict.
    position->set_all_async_output();
    EXPECT_FALSE(position->is_all_async_vecs_updated());
    position->clear_all_async_updated_flags();
    EXPECT_TRUE(position->is_all_async_vecs_updated());
    EXPECT_TRUE(interpolated->is_all_async_vecs_updated()) << "a mode without variables is updated at once";
}

TEST_F(Op_Modes, ControlWordOfEachPhase)
{
    // Whole words are compared, so a mode that touches a bit it should leave alone fails too. For
    // example, velocity start turns 0x017F into 0x007F: halt (0x0100) goes, bits 4 to 6 stay.
    // Position in progress turns 0x007F into 0x006F, which drops 0x0010 alone.
    const struct {
        const char* what;
        OpMode_Base* mode;
        int slot;  // 0 ready, 1 start, 2 in progress, 3 finished, 4 while starting
        uint16_t in, out;
    } cases[] = {
        {"position start, both data 0", position.get(), 1, 0x000F, 0x001F},
        {"position start clears bits 5 and 6", position.get(), 1, 0x006F, 0x001F},
        {"position in progress clears bit 4 only", position.get(), 2, 0x007F, 0x006F},
        {"position finished", position.get(), 3, 0x003F, 0x002F},
        {"velocity start clears halt only", velocity.get(), 1, 0x017F, 0x007F},
        {"velocity in progress keeps it", velocity.get(), 2, 0x010F, 0x010F},
        {"velocity finished keeps it", velocity.get(), 3, 0x000F, 0x000F},
        {"homing start", homing.get(), 1, 0x000F, 0x001F},
        {"homing in progress", homing.get(), 2, 0x001F, 0x001F},
        {"homing finished", homing.get(), 3, 0x001F, 0x000F},
        {"interpolated start", interpolated.get(), 1, 0x000F, 0x001F},
        {"interpolated finished", interpolated.get(), 3, 0x001F, 0x001F},
        {"ready to start", position.get(), 0, 0x012F, 0x012F},
        {"homing while starting", homing.get(), 4, 0x001F, 0x001F},
        {"velocity while starting", velocity.get(), 4, 0x000F, 0x000F},
        {"interpolated while starting", interpolated.get(), 4, 0x001F, 0x001F},
    };
    for (const auto& c : cases) {
        uint16_t out = 0;
        switch (c.slot) {
        case 0: out = c.mode->get_specific_control_word_when_procedure_is_ready_to_start(cw(c.in)).dby; break;
        // Bit 12 is clear in 0x0637, so a position start may raise bit 4 at once. With that bit
        // set the word would stay 0x000F, as the set-point test below shows.
        case 1: out = c.mode->get_specific_control_word_to_start_procedure(cw(c.in), sw(0x0637)).dby; break;
        case 2: out = c.mode->get_specific_control_word_when_procedure_is_in_progress(cw(c.in)).dby; break;
        // Bit 12 is set here. The three modes listed for this slot must hand their word back
        // unchanged; position, which waits for the acknowledge, has its own test.
        case 4: out = c.mode->get_specific_control_word_while_procedure_is_starting(cw(c.in), sw(0x1637)).dby; break;
        // Slot 3 lands here, and so would any number without a case, so a new phase needs a case
        // of its own.
        default: out = c.mode->get_specific_control_word_when_procedure_is_finished(cw(c.in)).dby; break;
        }
        EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST_F(Op_Modes, StatusWordVerdicts)
{
    // The two words differ in bit 12 alone, so the set-point acknowledge decides.
    EXPECT_FALSE(position->is_procedure_started(sw(0x0237)));
    EXPECT_TRUE(position->is_procedure_started(sw(0x1237)));
    EXPECT_TRUE(position->is_procedure_finished(sw(0x0637)));
    EXPECT_TRUE(position->is_procedure_in_error(sw(0x2237), AXIS_OMRON));
    // 0x3637 is 0x1637 plus bit 13. Target reached and homing attained are both up in it, yet the
    // error bit must turn the verdict.
    EXPECT_FALSE(homing->is_procedure_finished(sw(0x3637))) << "homing error wins";
    EXPECT_TRUE(homing->is_procedure_finished(sw(0x1637)));
    EXPECT_TRUE(homing->is_axis_moving(sw(0x0237), AXIS_SCHNEIDER));
    // Bit 13 counts as a velocity error for Schneider, but not for these types, even with all bits
    // up. The cast prints the type as a number, since int8_t would stream as a character.
    for (int8_t type : {AXIS_OMRON, AXIS_INFRANOR, AXIS_YASKAWA, AXIS_FESTO, AXIS_INGENIA})
        EXPECT_FALSE(velocity->is_procedure_in_error(sw(0xFFFF), type)) << int(type);
    EXPECT_TRUE(velocity->is_procedure_in_error(sw(0x2237), AXIS_SCHNEIDER));
    // Yaskawa needs target reached (bit 10) as well as speed 0 (bit 12) to count as standing, so
    // 0x1237 still moves and 0x1637 does not. For Schneider, speed 0 is enough.
    EXPECT_TRUE(velocity->is_axis_moving(sw(0x1237), AXIS_YASKAWA)) << "speed 0 alone";
    EXPECT_FALSE(velocity->is_axis_moving(sw(0x1637), AXIS_YASKAWA));
    EXPECT_FALSE(velocity->is_axis_moving(sw(0x1237), AXIS_SCHNEIDER));
    // The two extremes: all bits set does not finish this mode, and no bit set still counts as
    // moving.
    EXPECT_FALSE(interpolated->is_procedure_finished(sw(0xFFFF)));
    EXPECT_TRUE(interpolated->is_axis_moving(sw(0), AXIS_SCHNEIDER));
}

// A position move's start, for each status word the drive can show when it
// comes: the new set-point (bit 4) rises once the acknowledge of the move
// before is seen clear, and only an acknowledge after that starts the move.
TEST_F(Op_Modes, APositionMoveStartsOnTheAcknowledgeOfItsOwnSetPoint)
{
    struct Pass {
        uint16_t sw;
        uint16_t cw;  // the word written in that pass
        bool started;
    };
    const struct {
        const char* what;
        uint16_t at_start;  // the status word when the start comes
        uint16_t start_cw;
        // Order matters within a row, as the verdict depends on what was seen before. In the
        // second row bit 12 is up in 0x1637 without a start, then 0x0637 lets bit 4 rise, and only
        // then does bit 12 in 0x1237 count.
        std::vector<Pass> passes;
    } rows[] = {
        {"standing, acknowledge clear", 0x0637, 0x001F, {{0x0637, 0x001F, false}, {0x1237, 0x001F, true}}},
        {"standing, the acknowledge of the move before still set",
         0x1637,
         0x000F,
         {{0x1637, 0x000F, false}, {0x1637, 0x000F, false}, {0x0637, 0x001F, false}, {0x1237, 0x001F, true}}},
        {"moving, acknowledge still set",
         0x1237,
         0x000F,
         {{0x1237, 0x000F, false}, {0x0237, 0x001F, false}, {0x1237, 0x001F, true}}},
        {"moving, acknowledge clear", 0x0237, 0x001F, {{0x0237, 0x001F, false}, {0x1237, 0x001F, true}}},
    };
    // All rows use the same position object, so each start call must also wipe what the row before
    // left: the first ends as started, the second must begin as not started.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        bitsetConvertor_cw word = position->get_specific_control_word_to_start_procedure(cw(0x000F), sw(row.at_start));
        EXPECT_EQ(word.dby, row.start_cw);
        for (const Pass& pass : row.passes) {
            // The word returned by one pass is the input of the next, so bit 4 stays up once it
            // has risen.
            word = position->get_specific_control_word_while_procedure_is_starting(word, sw(pass.sw));
            EXPECT_EQ(word.dby, pass.cw) << "status word 0x" << std::hex << pass.sw;
            EXPECT_EQ(position->is_procedure_started(sw(pass.sw)), pass.started)
                << "status word 0x" << std::hex << pass.sw;
        }
    }
}

// A start whose status words all show the drive at rest on its target (a
// homing the drive ends at once, a velocity it holds already) counts as
// started only after 100 ms: the first status words after a start may come
// from before the drive took it.
TEST_F(Op_Modes, AStartAnsweredOnlyAtRestCountsAsStartedAfterOneHundredMilliseconds)
{
    // The delay is counted in calls, one per cycle: 100 ms at 1000000 ns makes 100 calls. With
    // another cycle time the 99 below would not hold.
    ASSERT_EQ(framework.get_master_cycle_time_ns_ex(), 1000000u);
    const struct {
        OpMode_Base* mode;
        uint16_t at_rest;  // target reached, homing attained or speed 0
    } rows[] = {{homing.get(), 0x1637}, {velocity.get(), 0x1637}, {velocity.get(), 0x0637}};
    for (const auto& row : rows) {
        // Twice: a new start counts from 0 again.
        for (int start = 0; start < 2; ++start) {
            // The start sees the same at-rest word as the calls after it, so no bit changes and
            // only the count can end the wait.
            row.mode->get_specific_control_word_to_start_procedure(cw(0x0F), sw(row.at_rest));
            int calls = 0;
            // The call that returns true is not counted, hence 99 and not 100. The limit of 1000
            // turns a start that never counts into a failure instead of an endless loop.
            while (!row.mode->is_procedure_started(sw(row.at_rest)) && calls < 1000)
                ++calls;
            EXPECT_EQ(calls, 99) << row.mode->get_label() << " at 0x" << std::hex << row.at_rest
                                 << ": false on the first 99 calls, true on the 100th";
        }
        // 0x0237 has bit 10 clear, which proves a move, so the first call after a new start is
        // enough.
        row.mode->get_specific_control_word_to_start_procedure(cw(0x0F), sw(row.at_rest));
        EXPECT_TRUE(row.mode->is_procedure_started(sw(0x0237)))
            << row.mode->get_label() << ": target reached cleared, the drive moves";
    }

    // Here bit 12 is clear at the start, so its rise in 0x1637 is news and counts at once. In the
    // rows above it was already up, which left nothing but the delay.
    homing->get_specific_control_word_to_start_procedure(cw(0x0F), sw(0x0637));
    EXPECT_FALSE(homing->is_procedure_started(sw(0x0637)));
    EXPECT_TRUE(homing->is_procedure_started(sw(0x1637))) << "rising edge of homing attained";
}

}  // namespace

// The timed waits of libframeshm, of the logging queue and of the master
// client API while the wall clock steps. The binary runs with
// tests/support/wall_clock_shift preloaded: the wall clock that the process
// (and every program it starts) reads is the kernel's plus an offset the
// test sets. 30 s behind the kernel's, a deadline computed from a read lies
// in the kernel's past (as after a forward step); 30 s ahead, that far in its
// future (as after a backward step). Either way every wait returns at its
// bound as the monotonic clock measures it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_framework.h"
#include "fake_master.h"
#include "framework_view.h"
#include "rtframe_child.h"
#include "test_descriptor.h"
#include "wall_clock_shift_control.h"
#include "xelo_ethercat_user_interface.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_queue.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto SHORT_BOUND = 300ms;
constexpr auto REFRESH_BOUND = std::chrono::nanoseconds(Framework_Shared_Memory_Manager::DEFAULT_REFRESH_TIMEOUT_NS);
constexpr auto REQUEST_BOUND = 2s;  // the client API's normal time-out
// What a busy machine may add to a bound.
constexpr auto LATE = 1500ms;

std::chrono::nanoseconds since_epoch(const timespec& time)
{
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// The kernel's own wall clock, past the preloaded one.
std::chrono::nanoseconds kernel_wall_clock()
{
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return since_epoch(now);
}

std::unique_ptr<Framework_Shared_Memory_Manager> attached(const std::string& name)
{
    auto manager = std::make_unique<Framework_Shared_Memory_Manager>();
    manager->init_with_h_compatibility_check_ex(name, XELO_FRAMEWORK_SHM_MANAGER_VERSION_MAJOR,
                                                XELO_FRAMEWORK_SHM_MANAGER_VERSION_MINOR);
    return manager;
}

// ---- the peers of the waits -------------------------------------------------------
// Each prepares its side and gives the wait, which answers what went wrong
// (nothing when it ended as a time-out ends).
using Wait = std::function<std::string()>;

std::string unless(bool timed_out, const std::string& what)
{
    return timed_out ? "" : what;
}

// An application attached to a fake server that never wakes it.
struct Unwoken_Application {
    Fake_Framework framework{Fake_Framework::Layout{}};
    std::unique_ptr<Framework_Shared_Memory_Manager> manager = attached("unwoken");
};

Wait refresh_never_woken()
{
    auto peer = std::make_shared<Unwoken_Application>();
    return [peer] { return unless(peer->manager->refresh_data_ex(nullptr) == -2, "the refresh was woken"); };
}

Wait refresh_of_a_released_slot()
{
    auto peer = std::make_shared<Unwoken_Application>();
    const int slot = peer->manager->get_application_number();
    peer->framework.slot(slot).overflow = -1;  // the sign of a slot the watchdog freed
    peer->framework.post(slot);
    if (peer->manager->refresh_data_ex(nullptr) != -1)
        throw std::runtime_error("the slot was not given up");
    return [peer] { return unless(peer->manager->refresh_data_ex(nullptr) == -2, "the refresh did not time out"); };
}

// An application of rtframe -o waiting on the data group "command", which
// nobody posts.
struct Group_Reader {
    Rtframe_Child server{offline_server_arguments(Test_Descriptor().write())};
    std::unique_ptr<Framework_Shared_Memory_Manager> manager;
    int group = -1;

    Group_Reader()
    {
        server.wait_ready_ex();
        Framework_View().wait_ticking_ex();
        manager = attached("reader");
        group = manager->get_sem_data_group_read_id_ex("command");
    }
    ~Group_Reader()
    {
        manager.reset();
        (void)server.stop();
    }
};

Wait group_never_posted()
{
    auto peer = std::make_shared<Group_Reader>();
    return [peer] {
        return unless(!peer->manager->wait_sem_data_group_ex(peer->group, SHORT_BOUND.count(), 0, nullptr),
                      "the group was posted");
    };
}

struct Queue_Ends {
    Posix_Queue_Message_Reader reader;
    Posix_Queue_Message_Writer writer;

    Queue_Ends()
    {
        reader.open_ex(true, sizeof(Posix_Queue_Msg), 4);
        writer.open_ex(true);
    }
};

Wait send_to_a_full_queue()
{
    auto queue = std::make_shared<Queue_Ends>();
    for (int i = 0; i < 4; ++i)
        if (!queue->writer.send_queue_cyclic_wait_ex(100, 0))
            throw std::runtime_error("the queue does not take four messages");
    return [queue] {
        return unless(!queue->writer.send_queue_cyclic_wait_ex(100, static_cast<float>(SHORT_BOUND.count())),
                      "the message was queued");
    };
}

Wait receive_from_an_empty_queue()
{
    auto queue = std::make_shared<Queue_Ends>();
    return [queue] {
        Posix_Queue_Msg message;
        return unless(!queue->reader.recv_queue_msg_ex(&message, static_cast<float>(SHORT_BOUND.count())),
                      "a message arrived");
    };
}

// The client API hooked to a fake master whose bus is in OP.
struct Master_In_Op {
    Fake_Master_Memories memories;
    Scripted_Master master{{version_step()}};

    Master_In_Op()
    {
        memories.set_slave_counts(3, 3);
        master.add({{"start_ethercat_master /tmp/cell.xml\n", "started"}, {"go_into_next_state 8\n", "reply_ok"}});
        if (preliminary_hook(1081) != 32 || open_connection_with_master("/tmp/cell.xml") != 0 ||
            go_into_new_state(OP_STATE) != 0)
            throw std::runtime_error("the client did not come to OP");
    }
    // What the script of the fake master found wrong.
    std::string problems()
    {
        std::string text;
        for (const std::string& problem : master.finish())
            text += problem + "\n";
        return text;
    }
};

Wait tick_never_posted()
{
    auto peer = std::make_shared<Master_In_Op>();
    return [peer] {
        const std::string wrong = unless(wait_master_tick_with_timeout(SHORT_BOUND.count()) == -2, "a tick came");
        return wrong + peer->problems();
    };
}

Wait request_never_answered()
{
    auto peer = std::make_shared<Master_In_Op>();
    peer->master.add({{"get_slaves_number\n", "", false}});
    return [peer] {
        const std::string wrong = unless(get_slaves_number() == -1, "the request was answered");
        return wrong + peer->problems();
    };
}

struct Timed_Wait {
    const char* name;
    std::chrono::nanoseconds bound;
    Wait (*prepare)();
};

void PrintTo(const Timed_Wait& wait, std::ostream* out)
{
    *out << wait.name;
}

const Timed_Wait WAITS[] = {
    {"RefreshNeverWoken", REFRESH_BOUND, refresh_never_woken},
    {"RefreshOfAReleasedSlot", REFRESH_BOUND, refresh_of_a_released_slot},
    {"DataGroupNeverPosted", SHORT_BOUND, group_never_posted},
    {"QueueSendWhileFull", SHORT_BOUND, send_to_a_full_queue},
    {"QueueReceiveWhileEmpty", SHORT_BOUND, receive_from_an_empty_queue},
    {"MasterTickNeverPosted", SHORT_BOUND, tick_never_posted},
    {"MasterRequestNeverAnswered", REQUEST_BOUND, request_never_answered},
};

struct Shift {
    const char* name;
    std::chrono::seconds offset;
};

void PrintTo(const Shift& shift, std::ostream* out)
{
    *out << shift.name;
}

const Shift SHIFTS[] = {{"WallClock30sBehind", -30s}, {"WallClock30sAhead", 30s}};
}  // namespace

class Wait_Under_Shift : public testing::TestWithParam<std::tuple<Timed_Wait, Shift>> {};

TEST_P(Wait_Under_Shift, EndsAtItsBoundOnTheMonotonicClock)
{
    const auto& [wait, shift] = GetParam();
    Wall_Clock_Shift wall_clock;
    const Wait timed_wait = wait.prepare();
    wall_clock.set(shift.offset);
    const auto start = Clock::now();
    const std::string wrong = timed_wait();
    const auto waited = Clock::now() - start;
    wall_clock.set(0s);
    EXPECT_EQ(wrong, "");
    const auto in_ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
    EXPECT_GE(in_ms(waited), in_ms(wait.bound));
    EXPECT_LT(in_ms(waited), in_ms(wait.bound + LATE));
}

INSTANTIATE_TEST_SUITE_P(Waits, Wait_Under_Shift, testing::Combine(testing::ValuesIn(WAITS), testing::ValuesIn(SHIFTS)),
                         [](const testing::TestParamInfo<Wait_Under_Shift::ParamType>& param) {
                             return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
                         });

// The tool itself: every read of the wall clock is shifted, no other clock.
TEST(Wall_Clock_Shift, ShiftsEveryWallClockReadAndNoOther)
{
    struct Read {
        const char* name;
        std::chrono::nanoseconds (*read)();
        bool shifted;
    };
    const Read reads[] = {
        {"clock_gettime(CLOCK_REALTIME)",
         [] {
             timespec now{};
             clock_gettime(CLOCK_REALTIME, &now);
             return since_epoch(now);
         },
         true},
        {"clock_gettime(CLOCK_REALTIME_COARSE)",
         [] {
             timespec now{};
             clock_gettime(CLOCK_REALTIME_COARSE, &now);
             return since_epoch(now);
         },
         true},
        {"gettimeofday",
         [] {
             timeval now{};
             gettimeofday(&now, nullptr);
             return std::chrono::nanoseconds(std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_usec));
         },
         true},
        {"time", [] { return std::chrono::nanoseconds(std::chrono::seconds(time(nullptr))); }, true},
        {"timespec_get",
         [] {
             timespec now{};
             timespec_get(&now, TIME_UTC);
             return since_epoch(now);
         },
         true},
        {"std::chrono::system_clock",
         [] { return std::chrono::nanoseconds(std::chrono::system_clock::now().time_since_epoch()); }, true},
        {"clock_gettime(CLOCK_MONOTONIC) against the kernel's",
         [] {
             timespec now{};
             clock_gettime(CLOCK_MONOTONIC, &now);
             timespec kernel{};
             syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &kernel);
             return since_epoch(now) - since_epoch(kernel) + kernel_wall_clock();
         },
         false},
    };
    Wall_Clock_Shift wall_clock;
    for (const auto offset : {-30s, 30s}) {
        wall_clock.set(offset);
        for (const Read& read : reads) {
            const auto ahead = read.read() - kernel_wall_clock();
            const auto expected = read.shifted ? std::chrono::nanoseconds(offset) : 0ns;
            EXPECT_NEAR(std::chrono::duration<double>(ahead - expected).count(), 0.0, 1.5)
                << read.name << " with " << offset.count() << " s";
        }
    }
}

// Asynchronous variables against rtframe -o, whose asynchronous service the
// test responder plays in the segments.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "async_responder.h"
#include "group_test.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// Start of the expected exception texts; a test appends the method name, "] " and the message.
const std::string METHOD = "[Framework_Shared_Memory_Manager][";

// Polls once per cycle until the request is done; the poll's exception
// passes on.
template <typename Poll>
void poll_until_done(Framework_Shared_Memory_Manager& app, Poll poll)
{
    // A failed ASSERT_GE returns from this helper alone: the calling test goes on, with its
    // request possibly still pending.
    while (poll() == 0)
        ASSERT_GE(app.refresh_data_ex(nullptr), 0);
}
}  // namespace

// Fixture with a responder in place before the application attaches, so that a request posted by a
// test body finds its server. Teardown runs the other way round: the application detaches, the
// responder's failure text is read, and the responder goes before the base fixture does.
class Async : public Rtframe_Test {
protected:
    void SetUp() override
    {
        Rtframe_Test::SetUp();
        responder = std::make_unique<Async_Responder>();
        app = attach("async");
    }

    void TearDown() override
    {
        app.reset();
        // Still null when SetUp was left by an exception before the responder was made; TearDown
        // would otherwise dereference it.
        if (responder) {
            EXPECT_EQ(responder->failure(), "");
        }
        responder.reset();
        Rtframe_Test::TearDown();
    }

    // Declared before app, so that by the reverse order of destruction app goes first even if
    // TearDown did not reset them.
    std::unique_ptr<Async_Responder> responder;
    std::unique_ptr<Framework_Shared_Memory_Manager> app;
};

// One read and one write from look-up to result: get the id, post the request, poll it across
// refreshes until done, then compare the value and the error code with what the responder holds.
TEST_F(Async, AReadAndAWriteComplete)
{
    EXPECT_EQ(app->get_async_input_total_number(), 1u);
    EXPECT_EQ(app->get_async_output_total_number(), 1u);
    // Low byte first: 0x34 and 0x12 are read back below as the unsigned short 0x1234.
    responder->set_input_value("error_code", {0x34, 0x12});
    const int input = app->get_async_input_id_ex("error_code");
    EXPECT_EQ(input, 0);
    EXPECT_EQ(app->get_async_input_id_ex("error_code"), input);  // inputs are shared
    EXPECT_EQ(app->get_async_input_label_ex(input, true), "error_code");
    EXPECT_EQ(app->get_async_input_type_ex(input), UINT16_FSM);

    app->refresh_async_input_ex(input);
    // Neither 0 nor 1, so the check for 1 passes only if the poll wrote the flag.
    uint8_t online = 9;
    poll_until_done(*app, [&] { return app->is_async_input_refresh_ex(input, &online); });
    EXPECT_EQ(online, 1);
    EXPECT_EQ(app->get_async_input_ex<unsigned short>(input), 0x1234);
    EXPECT_EQ(app->get_async_input_refresh_error_ex(input), 0u);
    // Repeated polling must not post the request again: one refresh call, one read served.
    EXPECT_EQ(responder->reads_served("error_code"), 1);

    const int output = app->get_async_output_id_ex("max_torque");
    EXPECT_EQ(app->get_async_output_type_ex(output), UINT16_FSM);
    app->set_async_output_ex<unsigned short>(output, 1500);
    poll_until_done(*app, [&] { return app->is_async_output_set_ex(output, nullptr); });
    const std::vector<uint8_t> written = responder->last_written("max_torque");
    ASSERT_GE(written.size(), 2u);
    // The shift binds tighter than the or. 1500 is 0x05DC, so the bytes are 0xDC and 0x05: 220 | 5
    // << 8 = 220 + 1280 = 1500.
    EXPECT_EQ(written[0] | written[1] << 8, 1500);
    EXPECT_EQ(app->get_async_output_set_error_ex(output), 0u);
}

// A reply that comes after both processes posted their request completes
// both: each remembered the same earlier time stamp.
TEST_F(Async, OneReplyCompletesTheRequestsOfTwoApplications)
{
    auto other = attach("other");
    Async_Responder::Behaviour slow;
    // Leaves time for both applications to post before the reply is written; without the delay the
    // first request could be served alone and the second would cause another read.
    slow.delay = 50ms;
    responder->set_behaviour("error_code", slow);
    responder->set_input_value("error_code", {7, 0});
    const int input = app->get_async_input_id_ex("error_code");
    ASSERT_EQ(other->get_async_input_id_ex("error_code"), input);
    app->refresh_async_input_ex(input);
    other->refresh_async_input_ex(input);
    poll_until_done(*app, [&] { return app->is_async_input_refresh_ex(input, nullptr); });
    // By now the reply is there, since app has seen it; other must recognise it too, without a
    // request of its own being served.
    poll_until_done(*other, [&] { return other->is_async_input_refresh_ex(input, nullptr); });
    EXPECT_EQ(other->get_async_input_ex<short>(input), 7);
    EXPECT_EQ(responder->reads_served("error_code"), 1);
}

// A device whose SDO server waits (a simulator's own lock held elsewhere)
// holds no client of the framework back: while the sink of a write has not
// returned, a client's poll of that write, which takes the framework's
// asynchronous mutex each cycle, still answers.
TEST_F(Async, ASinkThatWaitsHoldsNoClientBack)
{
    // Shared with the sink, which the responder may still run after the body
    // returns on a failed assertion; released on every way out.
    struct Sink_State {
        // Guards both flags; changed is notified when either of them turns true.
        std::mutex lock;
        std::condition_variable changed;
        // Set by the sink once it has been entered, so that the test polls while the write is
        // really held up.
        bool in_sink = false;
        bool released = false;
        void release()
        {
            std::lock_guard<std::mutex> guard(lock);
            released = true;
            changed.notify_all();
        }
    };
    const auto state = std::make_shared<Sink_State>();
    // Its destructor also runs when an ASSERT returns early, which lets a waiting sink go on at
    // once instead of sitting out its 20 s.
    struct Release_On_Exit {
        std::shared_ptr<Sink_State> state;
        ~Release_On_Exit() { state->release(); }
    } const release_on_exit{state};
    // state is captured by value: this copy of the shared pointer keeps the mutex and the flags
    // alive for a sink that outlasts the test body.
    responder->set_output_sink("max_torque", [state](const std::vector<uint8_t>&) {
        std::unique_lock<std::mutex> guard(state->lock);
        state->in_sink = true;
        state->changed.notify_all();
        // Waiting gives the mutex up, so the test can lock it to see in_sink and to set released.
        // The 20 s limit ends the sink even if nobody releases it.
        state->changed.wait_for(guard, 20s, [&] { return state->released; });
        return uint32_t{0};
    });
    const int output = app->get_async_output_id_ex("max_torque");
    app->set_async_output_ex<unsigned short>(output, 1500);
    {
        // The predicate is checked before waiting, so a sink entered earlier is not missed. The
        // enclosing block drops the lock before release() takes the same mutex further down.
        std::unique_lock<std::mutex> guard(state->lock);
        ASSERT_TRUE(state->changed.wait_for(guard, 10s, [&] { return state->in_sink; }));
    }
    // Pending, or expired when the host held the case past the descriptor's
    // 100 ms: either answers without waiting for the sink.
    auto poll = std::async(std::launch::async, [&]() -> std::string {
        // An exception is turned into text inside the task, so poll.get() returns an answer for
        // each of the outcomes; an unexpected error keeps its own text and shows up in the failed
        // check.
        try {
            return app->is_async_output_set_ex(output, nullptr) != 0 ? "done" : "pending";
        } catch (const std::exception& error) {
            const std::string text = error.what();
            return text.find("Error, async_output_id request expired") != std::string::npos ? "expired" : text;
        }
    });
    // The poll runs on its own thread so that a blocked one shows up as a time-out here instead of
    // hanging the test. get() is called only after that, because it would block as well.
    const bool answered = poll.wait_for(10s) == std::future_status::ready;
    const std::string while_in_sink = answered ? poll.get() : "";
    // Comes before the checks and before poll.wait() below: a poll that is stuck behind the sink
    // could not end until the sink returns.
    state->release();
    EXPECT_TRUE(answered) << "the poll waited for the sink";
    EXPECT_TRUE(while_in_sink == "pending" || while_in_sink == "expired")
        << "the poll while in the sink answered \"" << while_in_sink << "\"";
    // The task may still be inside app; it has to finish before this thread calls app again.
    if (!answered)
        poll.wait();
    const auto end = Clock::now() + 10s;
    while (responder->writes_served("max_torque") == 0 && Clock::now() < end)
        std::this_thread::sleep_for(1ms);
    // Must be done even if the poll above had expired: the reply that came late still completes
    // the request.
    EXPECT_EQ(app->is_async_output_set_ex(output, nullptr), 1);
    EXPECT_EQ(app->get_async_output_set_error_ex(output), 0u);
}

// One row of the failure test: which kind of variable is requested, how the request fails, and the
// message expected after the method name.
struct Failed_Request {
    // True reads "error_code", false writes "max_torque".
    bool input;
    bool never_answer;  // else answered with the error flag
    std::string message;
};

// Found by GoogleTest through argument-dependent lookup; it prints a row as its message in test
// output.
void PrintTo(const Failed_Request& request, std::ostream* os)
{
    *os << request.message;
}

class Async_Failure : public Async, public testing::WithParamInterface<Failed_Request> {};

// Makes the responder fail or stay silent, posts one request, and polls until the poll throws. The
// text must name the variable, its id and size, and its flags.
TEST_P(Async_Failure, ThrowsWithTheVariableInTheText)
{
    const Failed_Request& c = GetParam();
    Async_Responder::Behaviour behaviour;
    behaviour.never_answer = c.never_answer;
    // The two flags are opposites, so a row tests either an error reply or silence.
    behaviour.fail = !c.never_answer;
    behaviour.error_code = 0x06010000;
    responder->set_default_behaviour(behaviour);
    const int id = c.input ? app->get_async_input_id_ex("error_code") : app->get_async_output_id_ex("max_torque");
    // Taken before the request is posted, so the time measured below cannot be shorter than the
    // wait of the request itself.
    const auto start = Clock::now();
    if (c.input)
        app->refresh_async_input_ex(id);
    else
        app->set_async_output_ex<short>(id, 3);
    const std::string text = thrown_text([&] {
        if (c.input)
            poll_until_done(*app, [&] { return app->is_async_input_refresh_ex(id, nullptr); });
        else
            poll_until_done(*app, [&] { return app->is_async_output_set_ex(id, nullptr); });
    });
    const std::string kind = c.input ? "input" : "output";
    const std::string operation = c.input ? "is_async_input_refresh_ex" : "is_async_output_set_ex";
    // rfind with position 0 matches at the start of the text or not at all, which makes this a
    // prefix test; what follows the size is checked separately.
    EXPECT_EQ(text.rfind(METHOD + operation + "] " + c.message + "\n\t\t\t given async_" + kind +
                             "_id :: 0\n\t\t\t Additional info..\n\t\t\t async_" + kind + "_label :: " +
                             (c.input ? "error_code" : "max_torque") + "\n\t\t\t async_" + kind + "_size :: 2",
                         0),
              0u)
        << text;
    // flags as digits
    EXPECT_NE(text.find("\n\t\t\t async_" + kind + "_to_update :: 0\n\t\t\t async_" + kind +
                        "_error_flag :: " + (c.never_answer ? "0" : "1")),
              std::string::npos)
        << text;
    if (c.never_answer) {
        EXPECT_GE(Clock::now() - start, 100ms);  // the descriptor's time-out
    } else {
        // The code stays readable after the poll has thrown.
        const uint32_t code =
            c.input ? app->get_async_input_refresh_error_ex(id) : app->get_async_output_set_error_ex(id);
        EXPECT_EQ(code, 0x06010000u);
        // The same code in decimal: 6 x 16777216 + 1 x 65536 = 100728832.
        EXPECT_NE(text.find("_error_code :: 100728832"), std::string::npos) << text;
    }
}

// Both kinds of variable with both kinds of failure. The messages are compared letter by letter,
// and the input and output texts for an error reply differ by a comma.
INSTANTIATE_TEST_SUITE_P(Requests, Async_Failure,
                         testing::Values(Failed_Request{true, false, "Error, on async_input_id request"},
                                         Failed_Request{false, false, "Error on async_output_id request"},
                                         Failed_Request{true, true, "Error, async_input_id request expired"},
                                         Failed_Request{false, true, "Error, async_output_id request expired"}),
                         [](const testing::TestParamInfo<Failed_Request>& param) {
                             // Gives InputFails, OutputFails, InputExpires and OutputExpires;
                             // GoogleTest needs these names to be unique.
                             return std::string(param.param.input ? "Input" : "Output") +
                                    (param.param.never_answer ? "Expires" : "Fails");
                         });

TEST_F(Async, AnOutputIsClaimedOnce)
{
    const int output = app->get_async_output_id_ex("max_torque");
    const std::string refused = METHOD + "get_async_output_id_ex] async output name is not valid: max_torque";
    // The holder itself is refused with the same text as another application: a second look-up
    // does not return the id again, as it does for an input.
    EXPECT_EQ(thrown_text([&] { app->get_async_output_id_ex("max_torque"); }), refused);
    auto other = attach("other");
    EXPECT_EQ(thrown_text([&] { other->get_async_output_id_ex("max_torque"); }), refused);
    // Names are matched with their case: the variable is called "error_code".
    EXPECT_EQ(thrown_text([&] { other->get_async_input_id_ex("Error_code"); }),
              METHOD + "get_async_input_id_ex] async input name is not valid: Error_code");

    // a process that did not claim the output cannot write it
    const std::string text = thrown_text([&] { other->set_async_output_ex<short>(output, 1); });
    EXPECT_EQ(text.rfind(METHOD + "set_async_output_ex] Sorry, output_id not taken!", 0), 0u) << text;
    // The two fields speak of different applications: is_taken is 0 for the caller, other, while
    // the holder is app, shown as 100 plus its number, so number 0 appears as 100.
    EXPECT_NE(text.find("\n\t\t\t async_output_is_taken :: 0\n\t\t\t async_output_taken_by_app_id :: " +
                        std::to_string(100 + app->get_application_number()) + "\n\t ( exception @ "),
              std::string::npos)
        << text;
}

TEST_F(Async, ChecksOfIdAndSize)
{
    const int input = app->get_async_input_id_ex("error_code");
    // The variable is a UINT16_FSM of 2 bytes, and int asks for 4.
    const std::string size = thrown_text([&] { app->get_async_input_ex<int>(input); });
    EXPECT_EQ(size.rfind(METHOD + "get_async_input_ex] Sorry, size is not correct!!\n\t\t\t given async_input_id :: "
                                  "0\n\t\t\t given async_input_size :: 4\n\t\t\t Additional info..",
                         0),
              0u)
        << size;
    EXPECT_EQ(without_source_line(thrown_text([&] { app->refresh_async_input_ex(-1); })),
              METHOD +
                  "refresh_async_input_ex] Sorry, async input id not valid!\n\t\t\t given async_input_id :: "
                  "-1\n\t\t\t ");
    // With one input the highest id is 0, so 1 is the first id past the end.
    EXPECT_EQ(without_source_line(thrown_text([&] { app->get_async_input_label_ex(1, false); })),
              METHOD +
                  "get_async_input_label_ex] Sorry, async input id not valid!\n\t\t\t given async_input_id :: "
                  "1\n\t\t\t Additional info..\n\t\t\t max available input id :: 0\n\t\t\t ");
    // The label can be read by an application that did not look the input up, but polling it is
    // refused.
    auto other = attach("other");  // never looked the input up
    EXPECT_EQ(other->get_async_input_label_ex(input, false), "error_code");
    const std::string not_taken = thrown_text([&] { other->is_async_input_refresh_ex(input, nullptr); });
    EXPECT_EQ(not_taken.rfind(METHOD + "is_async_input_refresh_ex] Sorry, async input id not taken!", 0), 0u)
        << not_taken;
    EXPECT_NE(not_taken.find("\n\t\t\t async_input_is_taken :: 0\n\t\t\t ( exception @ "), std::string::npos)
        << not_taken;
}

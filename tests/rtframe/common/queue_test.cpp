/*
 * Exercises the framework's message queue: how a message is printed and stamped, and how a reader
 * and a writer exchange messages through a real POSIX queue. The reader has to open first, because
 * its open creates the queue with the given message size and capacity, while a writer can only
 * join a queue that exists. Outcomes come back in two ways: a full or empty queue gives false,
 * while misuse and system errors are thrown, and thrown_text hands their text to the checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mqueue.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "thrown_text.h"
#include "xelo_macros_ms.h"
#include "xelo_queue.h"

// Every case runs in its own IPC namespace: the queue name is private to it.
namespace {
std::string text_of(const Posix_Queue_Msg& msg)
{
    std::ostringstream out;
    out << msg;
    return out.str();
}

Posix_Queue_Msg message_at(Message_Type type, int app, int group)
{
    Posix_Queue_Msg msg;
    msg.message_type = type;
    // A fixed time 42 ms after the epoch makes the printed stamp predictable: 42000000 ns shows as
    // .042.
    msg.ts = Shared_Timespec{0, 42000000};
    msg.application_id = app;
    msg.sem_data_group_id = group;
    return msg;
}

// The time-out of 0 makes a blocking writer wait for room without limit, so count must not exceed
// the free places or the test hangs. The messages carry the application numbers 100, 101 and so
// on.
void fill_queue(Posix_Queue_Message_Writer& writer, int count)
{
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(writer.send_queue_cyclic_wait_ex(100 + i, 0));
}
}  // namespace

TEST(Posix_Queue_Msg, TextOfEachType)
{
    const std::string stamp = "1970-01-01 00:00:00.042";
    // Lower-case letters stand for the cyclic semaphore and upper-case ones for a data group's. A
    // cyclic wait leaves the group out, although 9 is set here, and the cyclic post shows X in
    // place of the application number -2.
    EXPECT_EQ(text_of(message_at(CYCLIC_SEMAPHORE_WAIT, 103, 9)), stamp + " 103 w");
    EXPECT_EQ(text_of(message_at(CYCLIC_SEMAPHORE_POST, -2, 3)), stamp + " X p 3");
    EXPECT_EQ(text_of(message_at(SEM_DATA_SEMAPHORE_WAIT, 101, 4)), stamp + " 101 W 4");
    EXPECT_EQ(text_of(message_at(SEM_DATA_SEMAPHORE_POST, 105, 0)), stamp + " 105 P 0");
    // A type outside the known ones throws instead of printing something misleading.
    EXPECT_EQ(thrown_text([] { text_of(message_at(static_cast<Message_Type>(4), 100, 0)); }),
              "message type not recognized!");
}

TEST(Posix_Queue_Msg, ConstructorsStampAndDefault)
{
    const Posix_Queue_Msg empty;
    EXPECT_EQ(empty.ts.tv_sec, 0);
    EXPECT_EQ(empty.application_id, -1);
    EXPECT_EQ(empty.sem_data_group_id, -1);

    timespec before{};
    // Read before the message is made, so the message's second can be equal or later but not
    // earlier.
    clock_gettime(CLOCK_REALTIME, &before);
    const Posix_Queue_Msg msg(SEM_DATA_SEMAPHORE_POST, 104, 7, true);
    EXPECT_EQ(msg.message_type, SEM_DATA_SEMAPHORE_POST);
    EXPECT_EQ(msg.application_id, 104);
    EXPECT_EQ(msg.sem_data_group_id, 7);
    EXPECT_GE(msg.ts.tv_sec, static_cast<int32_t>(before.tv_sec));
    EXPECT_LT(msg.ts.tv_nsec, 1000000000);
}

TEST(Posix_Queue, WriterBeforeTheQueueExistsFails)
{
    Posix_Queue_Message_Writer writer;
    // Opening as a writer does not create the queue; the system's reason is appended to the
    // message.
    EXPECT_EQ(thrown_text([&] { writer.open_ex(true); }),
              "cannot open writer queue, name :: /linux_framework_queue --> No such file or directory");
    EXPECT_FALSE(writer.is_open());
}

TEST(Posix_Queue, MessagesArriveInOrderWithTheirFields)
{
    Posix_Queue_Message_Reader reader;
    // The arguments are blocking mode, message size and capacity, as the two getters confirm. 20
    // is the size of one Posix_Queue_Msg.
    reader.open_ex(true, 20, 1000);
    EXPECT_EQ(reader.get_queue_max_msg_number_ex(), 1000u);
    EXPECT_EQ(reader.get_queue_max_msg_size_ex(), 20u);
    Posix_Queue_Message_Writer writer;
    writer.open_ex(true);

    // The last argument is a time-out in milliseconds, and 0 means none. The queue has room, so it
    // plays no part in these four sends.
    EXPECT_TRUE(writer.send_queue_cyclic_wait_ex(103, 0.05f));
    EXPECT_TRUE(writer.send_queue_cyclic_post_ex(3, 0.05f));
    EXPECT_TRUE(writer.send_queue_sem_wait_ex(101, 2, 0));
    EXPECT_TRUE(writer.send_queue_sem_post_ex(102, 5, 0));
    EXPECT_EQ(reader.get_queue_current_msg_number_ex(), 4u);

    // The cyclic calls take one number each, and the other field keeps a marker: -1 for the group
    // of a wait, -2 for the application of a post.
    const std::tuple<Message_Type, int, int> expected[] = {
        {CYCLIC_SEMAPHORE_WAIT, 103, -1},
        {CYCLIC_SEMAPHORE_POST, -2, 3},
        {SEM_DATA_SEMAPHORE_WAIT, 101, 2},
        {SEM_DATA_SEMAPHORE_POST, 102, 5},
    };
    for (const auto& [type, app, group] : expected) {
        Posix_Queue_Msg msg;
        ASSERT_TRUE(reader.recv_queue_msg_ex(&msg, 1.0f));
        EXPECT_EQ(msg.message_type, type);
        EXPECT_EQ(msg.application_id, app);
        EXPECT_EQ(msg.sem_data_group_id, group);
        EXPECT_GT(msg.ts.tv_sec, 0);
    }
    Posix_Queue_Msg none;
    // The four messages have been taken, so this receive runs into its 1 ms time-out; that is
    // reported as false, not thrown.
    EXPECT_FALSE(reader.recv_queue_msg_ex(&none, 1.0f));
}

TEST(Posix_Queue, FullQueueDropsAfterTheTimeOut)
{
    Posix_Queue_Message_Reader reader;
    reader.open_ex(true, 20, 4);
    Posix_Queue_Message_Writer writer;
    writer.open_ex(true);
    fill_queue(writer, 4);

    const auto start = std::chrono::steady_clock::now();
    // All four places are taken and nobody reads, so the send gives up after 0.05 ms and its
    // message is lost. The count stays at 4, and the one-second limit only catches a send that
    // hangs.
    EXPECT_FALSE(writer.send_queue_cyclic_wait_ex(100, 0.05f));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(reader.get_queue_current_msg_number_ex(), 4u);

    Posix_Queue_Message_Writer non_blocking;
    non_blocking.open_ex(false);
    // A time-out of 0 on a full queue returns false at once here, where the blocking writer above
    // would wait for room.
    EXPECT_FALSE(non_blocking.send_queue_cyclic_wait_ex(100, 0));
}

TEST(Posix_Queue, BlockingSendWithoutTimeOutWaitsForRoom)
{
    Posix_Queue_Message_Reader reader;
    reader.open_ex(true, 20, 2);
    Posix_Queue_Message_Writer writer;
    writer.open_ex(true);
    fill_queue(writer, 2);

    // The reader takes one message after 100 ms. The send below is blocked until then, and the
    // count ends at 2 - 1 + 1 = 2.
    std::thread drain([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Posix_Queue_Msg msg;
        reader.recv_queue_msg_ex(&msg, 0);
    });
    EXPECT_TRUE(writer.send_queue_sem_post_ex(100, 1, 0));
    drain.join();
    EXPECT_EQ(reader.get_queue_current_msg_number_ex(), 2u);
}

TEST(Posix_Queue, TimeOutOnNonBlockingQueueIsRefused)
{
    Posix_Queue_Message_Reader reader;
    reader.open_ex(false, 20, 10);
    Posix_Queue_Message_Writer writer;
    writer.open_ex(false);
    const std::string text = "queue /linux_framework_queue is non_blocking!, timeout_ms must be default one!";
    // A time-out makes no sense on a queue that never waits, so it is refused by a throw. The
    // count of 0 further down shows that nothing was sent before the refusal.
    EXPECT_EQ(thrown_text([&] { writer.send_queue_cyclic_wait_ex(100, 0.05f); }), text);
    Posix_Queue_Msg msg;
    EXPECT_EQ(thrown_text([&] { reader.recv_queue_msg_ex(&msg, 1.0f); }), text);
    EXPECT_EQ(reader.get_queue_current_msg_number_ex(), 0u);
    EXPECT_FALSE(reader.recv_queue_msg_ex(&msg, 0));  // empty, returns at once
}

TEST(Posix_Queue, ShorterMessageIsASizeMismatch)
{
    Posix_Queue_Message_Reader reader;
    reader.open_ex(true, 30, 10);
    // The short message goes in through a raw descriptor. A queue accepts any length up to its
    // message size, here 30, so the mismatch (10 against 20) is for the reader to notice.
    const mqd_t raw = mq_open(FRAMEWORK_QUEUE_NAME, O_WRONLY);
    ASSERT_NE(raw, static_cast<mqd_t>(-1));
    const char shorter[10] = {};
    ASSERT_EQ(mq_send(raw, shorter, sizeof(shorter), 0), 0);
    mq_close(raw);
    Posix_Queue_Msg msg;
    EXPECT_EQ(thrown_text([&] { reader.recv_queue_msg_ex(&msg, 1.0f); }),
              "reader queue size mismatch, name :: /linux_framework_queue, recived size :: 10, expected :: 20");
}

TEST(Posix_Queue, ReaderCloseRemovesTheQueue)
{
    Posix_Queue_Message_Writer writer;
    {
        Posix_Queue_Message_Reader reader;
        reader.open_ex(true, 20, 10);
        // Closing the reader also removes the queue's name, so a writer that opens later finds
        // nothing to join.
        reader.close();
        EXPECT_FALSE(reader.is_open());
        reader.close();  // a second close touches nothing
    }
    EXPECT_NE(thrown_text([&] { writer.open_ex(true); }).find("cannot open writer queue"), std::string::npos);
}

TEST(Posix_Queue, ReaderReopenReplacesAStaleQueue)
{
    Posix_Queue_Message_Reader first;
    first.open_ex(true, 20, 10);
    Posix_Queue_Message_Writer writer;
    writer.open_ex(true);
    ASSERT_TRUE(writer.send_queue_cyclic_wait_ex(100, 0));

    Posix_Queue_Message_Reader second;
    // Opened while the first reader still has its queue with one message in it. A count of 0 shows
    // that a new queue was made instead of the old one being joined.
    second.open_ex(true, 20, 10);
    EXPECT_EQ(second.get_queue_current_msg_number_ex(), 0u);
}

TEST(Posix_Queue, SystemLimitBelowTheCapacityIsNamedInTheError)
{
    // Only this case's IPC namespace sees the lowered limit.
    {
        // The stream is a temporary, so the value is written and the file closed before the reader
        // opens. The limit of 10 is then below the 1000 asked for.
        std::ofstream("/proc/sys/fs/mqueue/msg_max") << 10;
    }
    Posix_Queue_Message_Reader reader;
    const std::string text = thrown_text([&] { reader.open_ex(true, 20, 1000); });
    EXPECT_NE(text.find("cannot open reader queue, name :: /linux_framework_queue --> "), std::string::npos) << text;
    EXPECT_NE(text.find("fs.mqueue.msg_max"), std::string::npos) << text;
    // The suggested command carries the capacity that was asked for, so it can be used as it
    // stands.
    EXPECT_NE(text.find("sysctl -w fs.mqueue.msg_max=1000"), std::string::npos) << text;
    EXPECT_FALSE(reader.is_open());
}

TEST(Posix_Queue, LinuxQueueStubsDoNothing)
{
    Posix_Queue_Message_Writer writer;
    // The writer's side stays quiet: opening does not throw, sending answers false and the size is
    // 0. The reader's open, by contrast, throws.
    writer.open_linux_ex(true);
    EXPECT_FALSE(writer.send_linux_queue_cyclic_wait_ex(100, 0));
    EXPECT_EQ(writer.get_linux_queue_max_msg_number_ex(), 0u);
    Posix_Queue_Message_Reader reader;
    Posix_Queue_Msg msg;
    EXPECT_FALSE(reader.recv_linux_queue_msg_ex(&msg, 0));
    EXPECT_NE(thrown_text([&] {
                  reader.open_linux_ex(true, 20, 10);
              }).find("cannot open reader linux queue, name :: NotAvailable --> "),
              std::string::npos);
}

/*
 * Carries fixed-size records of semaphore waits and posts over a POSIX message queue and turns
 * them into log text. The reader creates the queue and the writer only opens an existing one, so
 * the reader's open_ex has to come first. The writer's helpers all end in one send function that
 * stamps and sends the record; the reader receives into its own buffer, checks the length and
 * copies the record out. On both sides a full or empty queue or a passed deadline gives false,
 * while other errors throw. Both use the base class's descriptor, where -1 means closed.
 */
#include "xelo_queue.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "deadline.h"
#include "xelo_macros_ms.h"

Posix_Queue_Msg::Posix_Queue_Msg() : ts{0, 0}, application_id(-1), sem_data_group_id(-1) {}

Posix_Queue_Msg::Posix_Queue_Msg(Message_Type type, int app_id, int group_id, bool /*unused*/)
    : message_type(type), ts{0, 0}, application_id(app_id), sem_data_group_id(group_id)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);  // the log file's line shows the time of day
    // The record leaves eight bytes for the time (offsets 4 to 12), so the timespec is converted
    // to the shared form, not copied as it is.
    ts = to_shared_timespec(now);
}

std::ostream& operator<<(std::ostream& os, Message_Type type)
{
    static const char letters[] = {'w', 'p', 'W', 'P'};
    // The value may come straight from received bytes, so it is checked before it indexes the four
    // letters. Small letters stand for cyclic traffic, capitals for sem_data: 1 gives 'p', 2 gives
    // 'W', 4 throws.
    if (type < CYCLIC_SEMAPHORE_WAIT || type > SEM_DATA_SEMAPHORE_POST)
        throw std::runtime_error("message type not recognized!");
    return os << letters[type];
}

// A cyclic wait of application 5 prints as "<timestamp> 5 w"; a cyclic post of semaphore 3, sent
// under the server's id -2, prints as "<timestamp> X p 3".
std::ostream& operator<<(std::ostream& os, const Posix_Queue_Msg& msg)
{
    const timespec ts = from_shared_timespec(msg.ts);
    os << get_timestamp_from_timespec_no_context_switch(&ts);
    if (msg.application_id == QUEUE_SERVER_APPLICATION_ID)
        os << " X";
    else
        os << ' ' << msg.application_id;
    os << ' ' << msg.message_type;
    // A cyclic wait carries only the filler -1 in this field; for a cyclic post the same field
    // holds the semaphore index.
    if (msg.message_type != CYCLIC_SEMAPHORE_WAIT)
        os << ' ' << msg.sem_data_group_id;
    return os;
}

// ---- manager ----------------------------------------------------------------

uint32_t Posix_Queue_Message_Manager::get_queue_current_msg_number_ex()
{
    // Refreshes the whole attribute record, so the getters for the maximum number and size also
    // answer from this reading afterwards. A closed descriptor makes the call fail and so throws.
    if (mq_getattr(m_queue, &m_queue_attribute) != 0)
        throw std::runtime_error("cannot read quque attribute, name :: " + m_queue_name + " --> " +
                                 std::strerror(errno));
    return static_cast<uint32_t>(m_queue_attribute.mq_curmsgs);
}

void Posix_Queue_Message_Manager::check_timeout_allowed(float timeout_ms) const
{
    // Exactly 0 is the mark for "no deadline". Before the first open_ex m_is_blocking is false, so
    // a time-out is refused then too.
    if (timeout_ms != 0.0f && !m_is_blocking)
        throw std::runtime_error("queue " + m_queue_name + " is non_blocking!, timeout_ms must be default one!");
}

void Posix_Queue_Message_Manager::close_descriptor()
{
    if (m_queue == static_cast<mqd_t>(-1))
        return;
    mq_close(m_queue);
    // The reset makes a second call do nothing, so an explicit close() followed by the destructor
    // cannot close a descriptor number that has since been given to something else.
    m_queue = static_cast<mqd_t>(-1);
}

// ---- writer -----------------------------------------------------------------

Posix_Queue_Message_Writer::~Posix_Queue_Message_Writer()
{
    close();
}

void Posix_Queue_Message_Writer::open_ex(bool is_blocking)
{
    m_is_blocking = is_blocking;
    // Without O_CREAT the open fails while no reader has created the queue, and the writer never
    // decides its sizes.
    const int flags = O_WRONLY | O_CLOEXEC | (is_blocking ? 0 : O_NONBLOCK);
    const mqd_t queue = mq_open(m_queue_name.c_str(), flags);
    if (queue == static_cast<mqd_t>(-1))
        throw std::runtime_error("cannot open writer queue, name :: " + m_queue_name + " --> " + std::strerror(errno));
    if (mq_getattr(queue, &m_queue_attribute) != 0) {
        // Saved first, because mq_close may overwrite errno before the text is built.
        const int err = errno;
        mq_close(queue);
        throw std::runtime_error("cannot read queue attribute, name :: " + m_queue_name + " --> " + std::strerror(err));
    }
    // The earlier descriptor is closed only once the new one has been opened and queried, so a
    // failed reopen does not close it.
    close_descriptor();
    m_queue = queue;
}

bool Posix_Queue_Message_Writer::send_queue_msg_ex(Message_Type type, int application_id, int sem_data_group_id,
                                                   float timeout_ms)
{
    check_timeout_allowed(timeout_ms);
    const Posix_Queue_Msg msg(type, application_id, sem_data_group_id, false);
    const char* bytes = reinterpret_cast<const char*>(&msg);
    // Both paths yield an error number, 0 for success. With time-out 0 a blocking writer waits in
    // mq_send for room, while a non-blocking one gets EAGAIN at once from a full queue.
    const int error = timeout_ms == 0.0f
                          ? (mq_send(m_queue, bytes, sizeof(msg), 0) == 0 ? 0 : errno)
                          : send_message_until(m_queue, bytes, sizeof(msg), Deadline::after_ms(timeout_ms));
    if (error == 0)
        return true;
    if (error == EAGAIN || error == ETIMEDOUT)
        return false;
    throw std::runtime_error("cannot send message on queue, name :: " + m_queue_name + " --> " + std::strerror(error));
}

bool Posix_Queue_Message_Writer::send_queue_cyclic_wait_ex(int application_id, float timeout_ms)
{
    return send_queue_msg_ex(CYCLIC_SEMAPHORE_WAIT, application_id, -1, timeout_ms);
}

bool Posix_Queue_Message_Writer::send_queue_cyclic_post_ex(int semaphore_index, float timeout_ms)
{
    // The semaphore index travels in the group field, as the record has no field of its own for
    // it.
    return send_queue_msg_ex(CYCLIC_SEMAPHORE_POST, QUEUE_SERVER_APPLICATION_ID, semaphore_index, timeout_ms);
}

bool Posix_Queue_Message_Writer::send_queue_sem_wait_ex(int application_id, int sem_data_group_id, float timeout_ms)
{
    return send_queue_msg_ex(SEM_DATA_SEMAPHORE_WAIT, application_id, sem_data_group_id, timeout_ms);
}

bool Posix_Queue_Message_Writer::send_queue_sem_post_ex(int application_id, int sem_data_group_id, float timeout_ms)
{
    return send_queue_msg_ex(SEM_DATA_SEMAPHORE_POST, application_id, sem_data_group_id, timeout_ms);
}

void Posix_Queue_Message_Writer::close()
{
    close_descriptor();
}

// ---- reader -----------------------------------------------------------------

namespace {
long system_queue_msg_max()
{
    std::ifstream file("/proc/sys/fs/mqueue/msg_max");
    // Stays -1 when the file cannot be opened, which queue_limit_hint takes as "limit unknown".
    long value = -1;
    file >> value;
    return value;
}

std::string queue_limit_hint(int err, int max_message_number)
{
    if (err == EMFILE)
        return " (the queue memory of this user is exhausted: RLIMIT_MSGQUEUE, 'ulimit -q', counts every queue the"
               " user holds)";
    if (err != EINVAL && err != ENOMEM)
        return "";
    const long msg_max = system_queue_msg_max();
    // The hint appears only when the limit explains the failure: with a limit of 10, asking for
    // 100 messages gives it, asking for 10 does not.
    if (msg_max < 0 || max_message_number <= msg_max)
        return "";
    return " (the system admits at most " + std::to_string(msg_max) + " messages per queue, fs.mqueue.msg_max, and " +
           std::to_string(max_message_number) +
           " were asked for: raise it as root with 'sysctl -w fs.mqueue.msg_max=" + std::to_string(max_message_number) +
           "')";
}
}  // namespace

Posix_Queue_Message_Reader::~Posix_Queue_Message_Reader()
{
    close();
}

void Posix_Queue_Message_Reader::open_ex(bool is_blocking, int max_message_size, int max_message_number)
{
    // An existing queue would otherwise be opened with its old sizes and waiting messages, since
    // O_CREAT ignores the attributes then. A missing name is no error here. Writers that still
    // hold the old queue do not reach the new one and must open again.
    mq_unlink(m_queue_name.c_str());
    mq_attr attribute{};
    attribute.mq_flags = 0;
    attribute.mq_maxmsg = max_message_number;
    attribute.mq_msgsize = max_message_size;
    attribute.mq_curmsgs = 0;
    m_is_blocking = is_blocking;
    const int flags = O_RDONLY | O_CREAT | O_CLOEXEC | (is_blocking ? 0 : O_NONBLOCK);
    const mqd_t queue = mq_open(m_queue_name.c_str(), flags, 0666, &attribute);
    if (queue == static_cast<mqd_t>(-1)) {
        // Kept before the message is built, as the hint may read a file and change errno.
        const int err = errno;
        throw std::runtime_error("cannot open reader queue, name :: " + m_queue_name + " --> " + std::strerror(err) +
                                 queue_limit_hint(err, max_message_number));
    }
    close_descriptor();
    m_queue = queue;
    m_queue_attribute = attribute;
    // mq_receive refuses a buffer smaller than the queue's message size, so the buffer follows
    // max_message_size and not the 20 bytes of a record. The test keeps a negative size from
    // turning into a huge unsigned one.
    m_receive_buffer.assign(static_cast<std::size_t>(max_message_size > 0 ? max_message_size : 0), 0);
}

bool Posix_Queue_Message_Reader::recv_queue_msg_ex(Posix_Queue_Msg* msg, float timeout_ms)
{
    check_timeout_allowed(timeout_ms);
    ssize_t received = -1;
    int error = 0;
    if (timeout_ms == 0.0f) {
        received = mq_receive(m_queue, m_receive_buffer.data(), m_receive_buffer.size(), nullptr);
        error = received < 0 ? errno : 0;
    } else {
        // The helper returns the error number and puts the length into received, so both branches
        // leave the same pair for the checks below.
        error = receive_message_until(m_queue, m_receive_buffer.data(), m_receive_buffer.size(),
                                      Deadline::after_ms(timeout_ms), &received);
    }
    if (error != 0) {
        if (error == EAGAIN || error == ETIMEDOUT)
            return false;
        throw std::runtime_error("cannot read queue, name :: " + m_queue_name + " --> " + std::strerror(error));
    }
    // A message of another length has already been taken off the queue when this throws; msg is
    // written only after the check has passed.
    if (received != static_cast<ssize_t>(sizeof(Posix_Queue_Msg)))
        throw std::runtime_error("reader queue size mismatch, name :: " + m_queue_name + ", recived size :: " +
                                 std::to_string(received) + ", expected :: " + std::to_string(sizeof(Posix_Queue_Msg)));
    std::memcpy(msg, m_receive_buffer.data(), sizeof(Posix_Queue_Msg));
    return true;
}

void Posix_Queue_Message_Reader::close()
{
    // Without this test a reader that never opened, or was closed before, would remove a name that
    // another reader may have created meanwhile.
    if (!is_open())
        return;
    close_descriptor();
    // Only the name goes: the queue itself lives on until the last process holding it closes its
    // descriptor.
    mq_unlink(m_queue_name.c_str());
}

void Posix_Queue_Message_Reader::open_linux_ex(bool, int, int)
{
    if (m_linux_queue >= 0)
        return;
    throw std::runtime_error("cannot open reader linux queue, name :: " + m_linux_queue_name + " --> " +
                             std::strerror(errno));
}

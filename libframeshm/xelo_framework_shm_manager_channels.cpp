// Command channels: a client writes a command into the group
// "<name>_sender" and posts it to the server waiting there; the server
// answers through "<name>_receiver" to that one client. Every step is a
// data-group operation; this file keeps the process's table of channels and
// the mark by which a server says that it waits.

#include <semaphore.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// Ids handed out run from 0 to 999: the opening code refuses a new channel once the count stands
// at 1000, so m_pair_sem_ids must have at least that many rows.
constexpr int32_t MAX_PAIR_SEM_IDS = 1000;
// Marks both an unset reply address in a channel row and a cleared waiting mark in a shared group
// record. Both fields hold application ids otherwise, so no application may ever use -1 as its id.
constexpr int32_t NOBODY = -1;

// Reads a field of a shared record without taking the group mutex. The acquire order pairs with
// the release store in set_server_waiting_mark_ex. The value is a snapshot that another process
// may change right after the load.
template <typename T>
T shared_load(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
}  // namespace

// ---- opening --------------------------------------------------------------------------------

int Framework_Shared_Memory_Manager::get_cmd_channel_id_as_client_ex(std::string cmd_channel_name)
{
    return open_cmd_channel_ex(cmd_channel_name, false);
}

int Framework_Shared_Memory_Manager::get_cmd_channel_id_as_server_ex(std::string cmd_channel_name)
{
    return open_cmd_channel_ex(cmd_channel_name, true);
}

// A client reads answers and writes commands, a server the other way round;
// only the index of the written group is taken here, not the right to write.
int Framework_Shared_Memory_Manager::open_cmd_channel_ex(const std::string& cmd_channel_name, bool as_server)
{
    // The count is tested before either group is opened, so a full table throws without touching
    // any data group.
    if (m_pair_sem_last_idx >= MAX_PAIR_SEM_IDS)
        throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][get_cmd_channel_id_as_") +
                                 (as_server ? "server" : "client") + "] Error : MAX_PAIR_SEM_IDS reached");
    // Both sides build the same two names, so they meet in the same groups: for a channel "arm"
    // these are "arm_sender" for commands and "arm_receiver" for answers. Changing a suffix on one
    // side alone would separate clients from servers.
    const std::string commands = cmd_channel_name + "_sender";
    const std::string answers = cmd_channel_name + "_receiver";
    const int recv = get_sem_data_group_read_id_ex(as_server ? commands : answers);
    const int send = get_sem_data_group_write_id_ex(as_server ? answers : commands, true);
    // Opening the same channel again in the same role returns the earlier id and leaves its row,
    // including the stored reply address, as it was. The other role has the two groups swapped, so
    // a process that is both client and server of one channel gets two ids.
    for (int32_t i = 0; i < m_pair_sem_last_idx; ++i) {
        const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(i)];
        if (entry.id_to_recv == recv && entry.id_to_send == send)
            return i;
    }
    Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(m_pair_sem_last_idx)];
    entry.id_to_send = send;
    entry.id_to_recv = recv;
    // No command has been taken yet, so send_answer_ex refuses to answer until a wait has stored a
    // client's id here.
    entry.app_id_to_reply = NOBODY;
    // Passed to wait_sem_data_group_ex on each wait of this channel: a client waits for answers
    // with 1, a server waits for commands with 0.
    entry.ack_on_poster_release = as_server ? 0 : 1;
    // Exactly one of the two flags is set. cmd_group and answ_group look at the client flag alone,
    // and the channel check rejects a row that has both.
    entry.application_is_server = as_server;
    entry.application_is_client = !as_server;
    // The id is the count before the increment: with 3 channels open the new row is 3 and the
    // count becomes 4. The row is filled before the count covers it, because the channel check
    // accepts every id below the count.
    return m_pair_sem_last_idx++;
}

// ---- channel check ---------------------------------------------------------------------------

void Framework_Shared_Memory_Manager::check_channel_data_input_param_ex(const char* caller, const char* file, int line,
                                                                        int channel_id, bool check_client,
                                                                        bool check_server) const
{
    // The attachment to the run is checked first, so a detached process gets that error and not
    // one about its channel id.
    check_attached_run_ex(caller);
    std::string message;
    // The bound is the number of channels this process has opened, not the table size. With none
    // open, every id fails and the message gives -1 as the highest available.
    if (channel_id < 0 || channel_id >= m_pair_sem_last_idx) {
        message = "invalid cmd channel id, required :: " + num2str(channel_id) +
                  ", max available :: " + num2str(m_pair_sem_last_idx - 1);
    } else {
        const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(channel_id)];
        // A row with both roles is reported whatever the caller asked for. When check_client and
        // check_server are both false, either role passes, which is how the description getters
        // below use this check.
        if (entry.application_is_server && entry.application_is_client)
            message = "invalid cmd channel configuration (both server and client flags are set!), cmd_channel id  :: " +
                      num2str(channel_id);
        else if (check_server && !entry.application_is_server)
            message = "cmd_channel id not taken as server!, cmd_channel id  :: " + num2str(channel_id);
        else if (check_client && !entry.application_is_client)
            message = "cmd_channel id not taken as client!, cmd_channel id  :: " + num2str(channel_id);
        else
            return;
    }
    // Reached only with a message set, since a valid channel has already returned. The file and
    // line are those of the calling method, so the text points to the call that was refused and
    // not to this helper.
    throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][") + caller + "] " + message +
                             ", ( exception @ " + file + ":" + num2str(line) + " )");
}

// Finds the commands group from either side: a client writes it, a server reads it. The id is used
// as an index unchecked, so callers run check_channel_data_input_param_ex first.
int Framework_Shared_Memory_Manager::cmd_group(int cmd_id) const
{
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    return entry.application_is_client ? entry.id_to_send : entry.id_to_recv;
}

// The mirror of cmd_group: the answers group is the one a client reads and a server writes. It
// needs the same check of the id beforehand.
int Framework_Shared_Memory_Manager::answ_group(int cmd_id) const
{
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    return entry.application_is_client ? entry.id_to_recv : entry.id_to_send;
}

// ---- ownership --------------------------------------------------------------------------------

bool Framework_Shared_Memory_Manager::try_acquire_cmd_as_client_ex(int cmd_id)
{
    // The right taken here is on the commands group. A client must keep it until its answer has
    // come, because send_answer_ex compares the holder of this group with the sender of the
    // command.
    check_channel_data_input_param_ex("try_acquire_cmd_as_client_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    return try_acquire_sem_data_group_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send);
}

// The server that takes a channel is not waiting yet: a mark left by a
// server that ended inside its wait is cleared, so that no client sends into
// the void.
bool Framework_Shared_Memory_Manager::try_acquire_cmd_as_server_ex(int cmd_id)
{
    check_channel_data_input_param_ex("try_acquire_cmd_as_server_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    // The right to the answers group is taken before any mark is touched. A second server that
    // fails here returns false and leaves the mark of the running server alone.
    if (!try_acquire_sem_data_group_ex(entry.id_to_send))
        return false;
    set_server_waiting_mark_ex(entry.id_to_send, NOBODY);
    // This is the commands group, whose mark clients test in send_cmd_ex and
    // is_server_waiting_for_command_ex.
    set_server_waiting_mark_ex(entry.id_to_recv, NOBODY);
    return true;
}

void Framework_Shared_Memory_Manager::release_cmd_as_client_ex(int cmd_id)
{
    check_channel_data_input_param_ex("release_cmd_as_client_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    // The last argument is false here, while the server's release passes true to have the waiting
    // clients told.
    release_sem_data_group_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, false);
}

// Clients waiting for an answer learn that none will come.
void Framework_Shared_Memory_Manager::release_cmd_as_server_ex(int cmd_id)
{
    check_channel_data_input_param_ex("release_cmd_as_server_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    release_sem_data_group_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, true);
}

// ---- the exchange -------------------------------------------------------------------------------

void Framework_Shared_Memory_Manager::set_server_waiting_mark_ex(int sem_group_id, int32_t value)
{
    check_sem_data_input_param_ex("set_server_waiting_mark_ex", SOURCE_FILE, __LINE__, sem_group_id, false, false, -1,
                                  -1, -1);
    Shared_Sem_Data_Group_Struct& group = group_record(sem_group_id);
    // The mutex lies in the shared record, so it orders writers from different processes. The
    // group id must have passed the check above before it indexes the record and the name table.
    Robust_Mutex held(&group.mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(sem_group_id)]);
    std::unique_lock<Robust_Mutex> lock(held);
    // The store is atomic even under the mutex, because clients read the mark through shared_load
    // without locking.
    __atomic_store_n(&group.is_server_waiting_cmd_setter, value, __ATOMIC_RELEASE);
    // Unlocking by hand lets an exception from the unlock reach the caller. Thrown from the
    // destructor of the lock, it would terminate the process.
    lock.unlock();
}

// Clears the mark while another exception is already on its way out of wait_cmd_marked_ex.
void Framework_Shared_Memory_Manager::clear_server_waiting_mark(int sem_group_id)
{
    if (attached_run_stopped())
        return;  // the record belongs to the next run now
    try {
        // A failure derived from std::exception is logged and dropped here, since letting it out
        // would replace the exception that ended the wait, which the caller is about to rethrow.
        set_server_waiting_mark_ex(sem_group_id, NOBODY);
    } catch (const std::exception& e) {
        log_err(std::string("[Framework_Shared_Memory_Manager][wait_cmd_ex] ") + e.what());
    }
}

bool Framework_Shared_Memory_Manager::is_server_waiting_for_command_ex(int cmd_id)
{
    check_channel_data_input_param_ex("is_server_waiting_for_command_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send;
    check_sem_data_input_param_ex("is_server_waiting_for_command_ex", SOURCE_FILE, __LINE__, g, false, false, -1, -1,
                                  -1);
    // The mark sits in the commands group, which is the client's id_to_send and the server's
    // id_to_recv. The result tells the state at the moment of the load; it does not reserve the
    // server.
    return shared_load(group_record(g).is_server_waiting_cmd_setter) != NOBODY;
}

void Framework_Shared_Memory_Manager::send_cmd_ex(int cmd_id)
{
    check_channel_data_input_param_ex("send_cmd_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send;
    check_sem_data_input_param_ex("send_cmd_ex", SOURCE_FILE, __LINE__, g, false, false, -1, -1, -1);
    // Commands are not queued for a server that comes later: a client that sends before the server
    // has entered its wait gets this exception and nothing is posted. A caller that starts
    // together with its server can poll is_server_waiting_for_command_ex first.
    if (shared_load(group_record(g).is_server_waiting_cmd_setter) == NOBODY)
        throw std::runtime_error("[Framework_Shared_Memory_Manager][send_cmd] No server is waiting for a command!");
    // The -1 names no particular receiver, whereas send_answer_ex passes the id of one client in
    // the same place.
    post_sem_data_group_ex(g, true, -1);
}

bool Framework_Shared_Memory_Manager::wait_answer_ex(int cmd_id, double timeout_ms)
{
    check_channel_data_input_param_ex("wait_answer_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    // The client passes nullptr because it needs no reply address; the server's wait passes the
    // address of app_id_to_reply instead.
    return wait_sem_data_group_ex(entry.id_to_recv, timeout_ms, entry.ack_on_poster_release, nullptr);
}

bool Framework_Shared_Memory_Manager::send_cmd_and_wait_answer_ex(int cmd_id, double timeout_ms)
{
    // If the send throws, no wait is started. The timeout covers only the wait for the answer, not
    // the sending.
    send_cmd_ex(cmd_id);
    return wait_answer_ex(cmd_id, timeout_ms);
}

// The server is marked as waiting for exactly as long as it is inside the
// wait, whichever way the wait ends.
bool Framework_Shared_Memory_Manager::wait_cmd_ex(int cmd_id, double timeout_ms)
{
    check_channel_data_input_param_ex("wait_cmd_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    bool waited = false;
    // Makes the shared loop wait exactly once. On the first call exchange returns false and sets
    // waited, so the condition is true; on the second it returns true, so the condition is false
    // and the loop ends even when the timeout has run out without a command.
    return wait_cmd_marked_ex(cmd_id, timeout_ms, [&] { return !std::exchange(waited, true); });
}

bool Framework_Shared_Memory_Manager::wait_cmd_while_ex(int cmd_id, double slice_ms,
                                                        const std::function<bool()>& keep_waiting)
{
    check_channel_data_input_param_ex("wait_cmd_while_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    // The condition is asked before each slice, the first included: if it is false at the start,
    // the method returns false without waiting. It is not asked during a slice, so slice_ms limits
    // how quickly a change is noticed.
    return wait_cmd_marked_ex(cmd_id, slice_ms, keep_waiting);
}

// Waits of timeout_ms each while keep_waiting() says so, under one mark.
bool Framework_Shared_Memory_Manager::wait_cmd_marked_ex(int cmd_id, double timeout_ms,
                                                         const std::function<bool()>& keep_waiting)
{
    // A reference that can be written, since the wait stores the id of the command's sender in
    // app_id_to_reply for send_answer_ex to use later.
    Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    const int g = entry.id_to_recv;
    // The mark has to stand before the wait begins, because clients refuse to send without it. It
    // is set outside the try block: if setting it throws, no wait has been started.
    set_server_waiting_mark_ex(g, my_application_id());
    bool received = false;
    try {
        // received is tested first, so keep_waiting is not called again once a command is in. If
        // one arrives during the third slice, the condition has been asked three times. The mark
        // stays set between slices, so clients see no gap.
        while (!received && keep_waiting())
            received = wait_sem_data_group_ex(g, timeout_ms, entry.ack_on_poster_release, &entry.app_id_to_reply);
    } catch (...) {
        // An exception from the wait or from keep_waiting itself ends up here. Without this step,
        // clients would go on sending to a server that no longer listens.
        clear_server_waiting_mark(g);
        throw;
    }
    set_server_waiting_mark_ex(g, NOBODY);
    return received;
}

// Only the client whose command was taken, and only while it still holds
// the command group, gets the answer.
void Framework_Shared_Memory_Manager::send_answer_ex(int cmd_id)
{
    check_channel_data_input_param_ex("send_answer_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    check_sem_data_input_param_ex("send_answer_ex", SOURCE_FILE, __LINE__, entry.id_to_recv, false, false, -1, -1, -1);
    // The holder is read from the commands group, which the client acquired, and not from the
    // answers group, which belongs to the server.
    const int32_t holder = shared_load(group_record(entry.id_to_recv).rw_app_id);
    // If the command came from application 7 and application 9 holds the group by now, 9 differs
    // from 7 and the answer is refused. The test for NOBODY is needed as well: with no command
    // taken, a holder field of -1 would otherwise count as a match.
    if (entry.app_id_to_reply == NOBODY || holder != entry.app_id_to_reply)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][send_answer] Error, application that sent command "
            "has not taken the _sender semaphore anymore");
    // The reply address is left in the row after posting; it stays there until a later wait writes
    // it again.
    post_sem_data_group_ex(entry.id_to_send, false, entry.app_id_to_reply);
}

void Framework_Shared_Memory_Manager::clear_cmd_from_client_ex(int cmd_id)
{
    check_channel_data_input_param_ex("clear_cmd_from_client_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    const Pair_Sem_Ids& entry = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)];
    check_sem_data_input_param_ex("clear_cmd_from_client_ex", SOURCE_FILE, __LINE__, entry.id_to_send, false, false, -1,
                                  -1, -1);
    const int32_t holder = shared_load(group_record(entry.id_to_send).rw_app_id);
    // Only the application that holds the commands group may drain. For any other caller this is a
    // logged no-op and not an error.
    if (holder != my_application_id()) {
        log_inf("Framework_Shared_Memory_Manager::clear_cmd_from_client -> rw_app_id =" + num2str(holder) +
                " app_num_with_offset = " + num2str(my_application_id()) + ", nothing to do");
        return;
    }
    // Both directions are emptied, so that neither a post left in the commands group nor an answer
    // that came too late is taken for part of the next exchange.
    drain_own_group_semaphore_ex(entry.id_to_send, "while cleaning id_to_send ");
    drain_own_group_semaphore_ex(entry.id_to_recv, "while cleaning id_to_recv ");
}

void Framework_Shared_Memory_Manager::drain_own_group_semaphore_ex(int sem_group_id, const char* getvalue_error)
{
    const std::string method = "[Framework_Shared_Memory_Manager][clear_cmd_from_client] ";
    // The semaphore is the one in this application's own row of the group, so rows of other
    // applications are not drained.
    sem_t* sem = &own_group_row_ex(sem_group_id, "clear_cmd_from_client_ex").sem;
    const std::string me = num2str(my_application_id());
    int value = 0;
    if (sem_getvalue(sem, &value) != 0) {
        // errno is saved at once, because building the message may call functions that change it.
        const int err = errno;
        throw std::runtime_error(method + "Failed to sem getvalue " + me + std::strerror(err));
    }
    // Takes posts away until the semaphore reads zero. Starting at 3 with nobody else posting,
    // three passes read 2, 1 and 0. A semaphore that is already at zero is left untouched.
    while (value > 0) {
        // sem_trywait is used because it does not block: if another thread takes the last post
        // after the value was read, the call fails with EAGAIN. That case is only logged, and the
        // value is read afresh below; any other error throws.
        if (sem_trywait(sem) != 0) {
            const int err = errno;
            if (err != EAGAIN)
                throw std::runtime_error(method + "Failed to sem_wait... " + std::strerror(err));
            log_inf("Framework_Shared_Memory_Manager::clear_cmd_from_client -> sem_trywait() EAGAIN");
        }
        // The value is read again instead of being counted down, so posts that arrive during the
        // draining are removed too.
        if (sem_getvalue(sem, &value) != 0) {
            const int err = errno;
            throw std::runtime_error(method + "Failed to sem getvalue " + getvalue_error + me + std::strerror(err));
        }
    }
}

// ---- data description ------------------------------------------------------------------------------

int Framework_Shared_Memory_Manager::get_cmd_data_id_to_send_ex(int cmd_id, std::string data_label)
{
    // Either role may ask. Send and receive are seen from this process: for a client the sent data
    // are the commands, for a server the answers.
    check_channel_data_input_param_ex("get_cmd_data_id_to_send_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_sem_data_group_data_id_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_label);
}

int Framework_Shared_Memory_Manager::get_cmd_data_id_to_recv_ex(int cmd_id, std::string data_label)
{
    check_channel_data_input_param_ex("get_cmd_data_id_to_recv_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_sem_data_group_data_id_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv, data_label);
}

Type_Definition Framework_Shared_Memory_Manager::get_send_data_type_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_send_data_type_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send;
    // The datum id is checked against the group before datum_record uses it, so the direct read
    // below depends on this order.
    check_sem_datum_param_ex("get_send_data_type_ex", SOURCE_FILE, __LINE__, g, false, false, data_id, -1, -1);
    return datum_record(g, data_id).type;
}

Type_Definition Framework_Shared_Memory_Manager::get_recv_data_type_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_recv_data_type_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv;
    check_sem_datum_param_ex("get_recv_data_type_ex", SOURCE_FILE, __LINE__, g, false, false, data_id, -1, -1);
    return datum_record(g, data_id).type;
}

unsigned Framework_Shared_Memory_Manager::get_send_data_dim_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_send_data_dim_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send;
    check_sem_datum_param_ex("get_send_data_dim_ex", SOURCE_FILE, __LINE__, g, false, false, data_id, -1, -1);
    // The size is given in bytes, as stored in the datum's record, and not as a number of
    // elements.
    return datum_record(g, data_id).byte_dim;
}

unsigned Framework_Shared_Memory_Manager::get_recv_data_dim_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_recv_data_dim_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    const int g = m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv;
    check_sem_datum_param_ex("get_recv_data_dim_ex", SOURCE_FILE, __LINE__, g, false, false, data_id, -1, -1);
    return datum_record(g, data_id).byte_dim;
}

unsigned Framework_Shared_Memory_Manager::get_cmd_data_dim_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_cmd_data_dim_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    // Commands and answers are named here by direction, not by who asks: cmd_group turns the
    // channel's role into the right group, so client and server get the description of the same
    // datum from the same call.
    return get_sem_data_group_data_dim_ex(cmd_group(cmd_id), data_id);
}

unsigned Framework_Shared_Memory_Manager::get_answ_data_dim_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_answ_data_dim_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_sem_data_group_data_dim_ex(answ_group(cmd_id), data_id);
}

Type_Definition Framework_Shared_Memory_Manager::get_cmd_data_type_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_cmd_data_type_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_sem_data_group_data_type_ex(cmd_group(cmd_id), data_id);
}

Type_Definition Framework_Shared_Memory_Manager::get_answ_data_type_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_answ_data_type_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_sem_data_group_data_type_ex(answ_group(cmd_id), data_id);
}

unsigned Framework_Shared_Memory_Manager::get_cmd_data_byte_array_dim_ex(int cmd_id, int data_id, bool as_client)
{
    // The caller states its role, and the check turns that into exactly one test: as_client true
    // demands a client channel, false a server channel. The group that is looked up depends on the
    // channel's own flags, not on this argument.
    check_channel_data_input_param_ex("get_cmd_data_byte_array_dim_ex", SOURCE_FILE, __LINE__, cmd_id, as_client,
                                      !as_client);
    return get_sem_data_group_data_byte_array_dim_ex(cmd_group(cmd_id), data_id);
}

unsigned Framework_Shared_Memory_Manager::get_answ_data_byte_array_dim_ex(int cmd_id, int data_id, bool as_client)
{
    check_channel_data_input_param_ex("get_answ_data_byte_array_dim_ex", SOURCE_FILE, __LINE__, cmd_id, as_client,
                                      !as_client);
    return get_sem_data_group_data_byte_array_dim_ex(answ_group(cmd_id), data_id);
}

std::vector<std::string> Framework_Shared_Memory_Manager::get_list_cmd_send_data_args_ex(int cmd_id)
{
    check_channel_data_input_param_ex("get_list_cmd_send_data_args_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    // Lists the data of the group this side writes; the receiving counterpart below lists those of
    // the group it reads.
    return get_list_sem_data_group_data_name_from_id_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send);
}

std::vector<std::string> Framework_Shared_Memory_Manager::get_list_cmd_recv_data_args_ex(int cmd_id)
{
    check_channel_data_input_param_ex("get_list_cmd_recv_data_args_ex", SOURCE_FILE, __LINE__, cmd_id, false, false);
    return get_list_sem_data_group_data_name_from_id_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv);
}

// ---- typed data ---------------------------------------------------------------------------------------

template <typename T>
void Framework_Shared_Memory_Manager::set_cmd_data_ex(int cmd_id, int data_id, T data_value)
{
    // Only the role check separates this method from set_answ_data_ex. Both write to id_to_send,
    // so without it a server could store an answer through the call meant for commands.
    check_channel_data_input_param_ex("set_cmd_data_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    set_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id, data_value);
}

template <typename T>
void Framework_Shared_Memory_Manager::set_answ_data_ex(int cmd_id, int data_id, T data_value)
{
    check_channel_data_input_param_ex("set_answ_data_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    set_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id, data_value);
}

template <typename T>
T Framework_Shared_Memory_Manager::get_cmd_data_ex(int cmd_id, int data_id)
{
    // A server reads commands from its id_to_recv; get_answ_data_ex reads the same field for a
    // client, where it means the answers group.
    check_channel_data_input_param_ex("get_cmd_data_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    return get_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv, data_id);
}

template <typename T>
T Framework_Shared_Memory_Manager::get_answ_data_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_answ_data_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    return get_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv, data_id);
}

template <typename T>
T Framework_Shared_Memory_Manager::get_cmd_data_to_send_ex(int cmd_id, int data_id)
{
    // Reads back what this client has put into the commands group, from the group it writes and
    // not the one it receives.
    check_channel_data_input_param_ex("get_cmd_data_to_send_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    return get_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id);
}

template <typename T>
T Framework_Shared_Memory_Manager::get_answ_data_to_send_ex(int cmd_id, int data_id)
{
    check_channel_data_input_param_ex("get_answ_data_to_send_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    return get_sem_data_group_data_ex<T>(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id);
}

// The templates are defined in this source file, so other translation units can link only to the
// instantiations made here. A new typed accessor needs its own line in this macro.
#define FRAMEWORK_SHM_CMD_TYPED_ACCESS(T)                                             \
    template void Framework_Shared_Memory_Manager::set_cmd_data_ex<T>(int, int, T);   \
    template void Framework_Shared_Memory_Manager::set_answ_data_ex<T>(int, int, T);  \
    template T Framework_Shared_Memory_Manager::get_cmd_data_ex<T>(int, int);         \
    template T Framework_Shared_Memory_Manager::get_answ_data_ex<T>(int, int);        \
    template T Framework_Shared_Memory_Manager::get_cmd_data_to_send_ex<T>(int, int); \
    template T Framework_Shared_Memory_Manager::get_answ_data_to_send_ex<T>(int, int);

// Takes the first column of a row in the type list and drops the rest, so the list may carry
// further columns for other uses.
#define FRAMEWORK_SHM_CMD_TYPED_ACCESS_ROW(manager_type, ...) FRAMEWORK_SHM_CMD_TYPED_ACCESS(manager_type)
// Instantiates the six accessors for each type in the list. A call with a type that is not listed
// compiles elsewhere but fails at link time.
FRAMEWORK_DATA_VALUE_TYPES(FRAMEWORK_SHM_CMD_TYPED_ACCESS_ROW)
#undef FRAMEWORK_SHM_CMD_TYPED_ACCESS_ROW
#undef FRAMEWORK_SHM_CMD_TYPED_ACCESS

// ---- byte arrays ----------------------------------------------------------------------------------------

void Framework_Shared_Memory_Manager::set_cmd_data_byte_array_ex(int cmd_id, int data_id, const uint8_t* array_out,
                                                                 int byte_dim, int byte_offset)
{
    // Despite its name, array_out is the source here: the bytes go from the caller's array out to
    // the commands group.
    check_channel_data_input_param_ex("set_cmd_data_byte_array_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    set_sem_data_group_data_byte_array_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id,
                                          array_out, byte_dim, byte_offset);
}

void Framework_Shared_Memory_Manager::set_answ_data_byte_array_ex(int cmd_id, int data_id, const uint8_t* array_out,
                                                                  int byte_dim, int byte_offset)
{
    check_channel_data_input_param_ex("set_answ_data_byte_array_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    set_sem_data_group_data_byte_array_ex(m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id,
                                          array_out, byte_dim, byte_offset);
}

void Framework_Shared_Memory_Manager::get_cmd_data_byte_array_ex(int cmd_id, int data_id, uint8_t* array_in,
                                                                 int byte_dim, int byte_offset)
{
    check_channel_data_input_param_ex("get_cmd_data_byte_array_ex", SOURCE_FILE, __LINE__, cmd_id, false, true);
    // The final true keeps the reader check on, as this is a group the server reads. The two
    // methods for reading back written bytes pass false.
    read_sem_data_group_byte_array_ex("get_sem_data_group_data_byte_array_ex",
                                      m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv, data_id, array_in,
                                      byte_dim, byte_offset, true);
}

void Framework_Shared_Memory_Manager::get_answ_data_byte_array_ex(int cmd_id, int data_id, uint8_t* array_in,
                                                                  int byte_dim, int byte_offset)
{
    check_channel_data_input_param_ex("get_answ_data_byte_array_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    read_sem_data_group_byte_array_ex("get_sem_data_group_data_byte_array_ex",
                                      m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_recv, data_id, array_in,
                                      byte_dim, byte_offset, true);
}

// The group this side writes is not one it reads: its own bytes are read back
// without the reader check.
void Framework_Shared_Memory_Manager::get_cmd_data_byte_array_to_send_ex(int cmd_id, int data_id, uint8_t* array_in,
                                                                         int byte_dim, int byte_offset)
{
    check_channel_data_input_param_ex("get_cmd_data_byte_array_to_send_ex", SOURCE_FILE, __LINE__, cmd_id, true, false);
    read_sem_data_group_byte_array_ex("get_cmd_data_byte_array_to_send_ex",
                                      m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id, array_in,
                                      byte_dim, byte_offset, false);
}

void Framework_Shared_Memory_Manager::get_answ_data_byte_array_to_send_ex(int cmd_id, int data_id, uint8_t* array_in,
                                                                          int byte_dim, int byte_offset)
{
    check_channel_data_input_param_ex("get_answ_data_byte_array_to_send_ex", SOURCE_FILE, __LINE__, cmd_id, false,
                                      true);
    // The server's counterpart for the answers group: it also reads id_to_send with the reader
    // check off, but demands a server channel.
    read_sem_data_group_byte_array_ex("get_answ_data_byte_array_to_send_ex",
                                      m_pair_sem_ids[static_cast<std::size_t>(cmd_id)].id_to_send, data_id, array_in,
                                      byte_dim, byte_offset, false);
}

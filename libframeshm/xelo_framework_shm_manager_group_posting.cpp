// Data groups: the writer and reader roles, publishing the local image with
// the wake-up of the readers, and waiting for a post. A group mutex is held
// only around shared fields and data, never while a semaphore is posted or
// waited on, and never together with another one.

#include <semaphore.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// 0.05 ms is 50 microseconds: the limit for handing a record to the logging queue. Running into it
// costs a warning and not the post or wait being logged.
constexpr float QUEUE_TIMEOUT_MS = 0.05f;
// 2 ms, the pause before wait_sem_data_group_ex waits again after a wake-up caused by a lost
// writer.
constexpr uint64_t WATCHDOG_RETRY_NS = 2000000;

// Fields that are read or written without the group mutex.
template <typename T>
T shared_load(const T& field)
{
    // The acquire order keeps later reads from moving ahead of this one. The value may be outdated
    // as soon as it is returned, so claiming the writer role or clearing a flag is decided again
    // under the mutex.
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
}  // namespace

// ---- roles -----------------------------------------------------------------------------

int Framework_Shared_Memory_Manager::get_sem_data_group_write_id_ex(std::string semaphore_name,
                                                                    bool take_only_shared_id)
{
    const int g = find_sem_data_group(semaphore_name);
    if (g == -1)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][get_sem_data_group_write_id_ex] Error "
            "semaphorized group data not found... " +
            semaphore_name);
    // Returns the id without claiming the writer role, and before the released check, so a lookup
    // still works for an application that has been released.
    if (take_only_shared_id)
        return g;
    check_not_released_ex("get_sem_data_group_write_id_ex");
    Shared_Sem_Data_Group_Struct& group = group_record(g);
    const int32_t me = my_application_id();
    int32_t writer;
    // Test and claim happen in one locked section; otherwise two applications could both see -1
    // and both become writer.
    with_lock(Robust_Mutex(&group.mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(g)]), [&] {
        // Keeps the owner found before the claim, which tells the three outcomes apart afterwards:
        // -1 means claimed just now, the own id means it was held already, and any other id leads
        // to the refusal.
        writer = group.rw_app_id;
        if (writer == -1) {
            group.rw_app_id = me;
            // A new writer withdraws the notice left by a lost one, so that readers do not take
            // its first post for a release.
            group.is_posted_from_watchdog = 0;
        }
    });
    if (writer == me)
        log_inf("[Framework_Shared_Memory_Manager][get_sem_data_group_write_id_ex] sema_data_group" + semaphore_name +
                "already taken by application " + num2str(me));
    else if (writer != -1)
        throw std::runtime_error(get_sem_data_additional_info("get_sem_data_group_write_id_ex", SOURCE_FILE, __LINE__,
                                                              "Error semaphorize group data is already taken in "
                                                              "writing",
                                                              g, -1, -1, -1));
    // Reached by a fresh claim and by a repeated call of the present writer, so asking twice does
    // no harm.
    return g;
}

// Posts made before this application read the group are dropped: its first
// wait takes the next post.
int Framework_Shared_Memory_Manager::get_sem_data_group_read_id_ex(std::string sem_data_group_name)
{
    const char* caller = "get_sem_data_group_read_id_ex";
    const int g = find_sem_data_group(sem_data_group_name);
    if (g == -1)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][get_sem_data_group_read_id_ex] Error semaphorize "
            "group data not found... " +
            sem_data_group_name);
    check_not_released_ex(caller);
    Shared_Sem_Data_Group_Sem_Struct& row = own_group_row_ex(g, caller);
    const int32_t me = my_application_id();
    bool claimed;
    with_lock(Robust_Mutex(&group_record(g).mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(g)]), [&] {
        // A row that already belongs to this application counts as claimed, so the method can be
        // called again; a row held by a different application is left untouched.
        claimed = row.application_id == -1 || row.application_id == me;
        if (claimed) {
            row.application_id = me;
            // Without this reset a mark from an earlier release would make the next wait throw at
            // once.
            row.application_has_been_released = 0;
        }
    });
    if (!claimed)
        throw std::runtime_error(get_sem_data_additional_info(caller, SOURCE_FILE, __LINE__,
                                                              "Error semaphorize group data reading mode already taken",
                                                              g, -1, -1, -1));
    // sem_trywait takes one count at a time and fails instead of blocking when the count is zero,
    // which ends the loop. A repeated call therefore also discards a wake-up that is still
    // pending.
    while (sem_trywait(&row.sem) == 0) {
    }
    return g;
}

// The first look is taken without the lock; a writer that appears between
// that look and the lock makes the attempt fail like an owned group.
bool Framework_Shared_Memory_Manager::try_acquire_sem_data_group_ex(int sem_data_group_id)
{
    check_sem_data_input_param_ex("try_acquire_sem_data_group_ex", SOURCE_FILE, __LINE__, sem_data_group_id, false,
                                  false, -1, -1, -1);
    check_not_released_ex("try_acquire_sem_data_group_ex");
    Shared_Sem_Data_Group_Struct& group = group_record(sem_data_group_id);
    const int32_t me = my_application_id();
    // Answers the two frequent cases, own group and foreign group, without touching the mutex.
    // Only a group that looks free goes on to the locked attempt.
    const int32_t seen = shared_load(group.rw_app_id);
    if (seen == me)
        return true;
    if (seen != -1)
        return false;
    int32_t writer;
    with_lock(Robust_Mutex(&group.mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(sem_data_group_id)]),
              [&] {
                  // The owner is read again because another application may have claimed the group
                  // since the first look.
                  writer = group.rw_app_id;
                  if (writer == -1) {
                      group.is_posted_from_watchdog = 0;
                      group.rw_app_id = me;
                  }
              });
    if (writer == me)
        log_inf("[Framework_Shared_Memory_Manager][acquire_sem_data_group_rw] sem_data_group_id " +
                num2str(sem_data_group_id) + " already taken by application " + num2str(me));
    // -1 means the group was free and has just been claimed. A group owned by someone else gives
    // false here, where get_sem_data_group_write_id_ex throws.
    return writer == -1 || writer == me;
}

// With is_server_released every reader is woken and told that no post of
// this writer will come.
void Framework_Shared_Memory_Manager::release_sem_data_group_ex(int semaphore_id, bool is_server_released)
{
    check_sem_data_input_param_ex("release_sem_data_group_ex", SOURCE_FILE, __LINE__, semaphore_id, true, false, -1, -1,
                                  -1);
    check_not_released_ex("release_sem_data_group_ex");
    Shared_Sem_Data_Group_Struct& group = group_record(semaphore_id);
    bool still_writer;
    bool flag_raised = false;
    with_lock(Robust_Mutex(&group.mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(semaphore_id)]), [&] {
        // Ownership is tested again under the lock, so a role that has passed to another
        // application in the meantime is not taken away from it.
        still_writer = group.rw_app_id == my_application_id();
        if (still_writer) {
            group.rw_app_id = -1;
            if (is_server_released) {
                // True only when the flag goes from 0 to 1, so the warning below is not repeated
                // while an earlier notice has not been consumed.
                flag_raised = group.is_posted_from_watchdog == 0;
                group.is_posted_from_watchdog = 1;
                group.sem_posted = 1;
            }
        }
    });
    if (!still_writer)
        throw std::runtime_error(get_sem_data_additional_info("release_sem_data_group_ex", SOURCE_FILE, __LINE__,
                                                              "Sem data group not taken by this application",
                                                              semaphore_id, -1, -1, -1));
    // A plain release wakes nobody: readers go on waiting for whichever writer comes next.
    if (!is_server_released)
        return;
    if (flag_raised)
        log_war("Going to set warning flag and posting an answer on sem data id " + num2str(semaphore_id));
    // Follows the locked section because a woken reader needs the same mutex to fetch the flag.
    // The flag was set before the posts, so a reader woken by them can find it.
    post_all_sem_semaphorized_data_group_ex(semaphore_id);
}

// ---- posting -----------------------------------------------------------------------------

// Expects the group mutex held.
void Framework_Shared_Memory_Manager::publish_local_data(int sem_group_id)
{
    const std::size_t g = static_cast<std::size_t>(sem_group_id);
    // A group with ring slots publishes its whole ring buffer, any other group its plain data
    // vector. The length of the local vector decides how many bytes are copied, so the shared area
    // must be at least that large.
    const std::vector<uint8_t>& source =
        ring_slots(sem_group_id) > 0 ? m_sem_data_group_ring_buffer_data[g] : m_sem_data_group_data_vectors[g];
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!source.empty())
        std::memcpy(m_shm_sem_group_data.data[g], source.data(), source.size());
}

// The writer is checked again under the lock: a writer lost in the meantime
// publishes nothing.
void Framework_Shared_Memory_Manager::post_sem_data_group_ex(int sem_group_id, bool is_exclusive_cmd,
                                                             int app_id_to_reply)
{
    check_sem_data_input_param_ex("post_sem_data_group_ex", SOURCE_FILE, __LINE__, sem_group_id, true, false, -1, -1,
                                  -1);
    check_not_released_ex("post_sem_data_group_ex");
    Shared_Sem_Data_Group_Struct& group = group_record(sem_group_id);
    const int32_t me = my_application_id();
    bool still_writer;
    // This is the same group mutex as in the other methods; just the name passed along with it
    // differs.
    with_lock(Robust_Mutex(&group.mutex, m_sem_data_group_post_mutex_names[static_cast<std::size_t>(sem_group_id)]),
              [&] {
                  still_writer = group.rw_app_id == me;
                  if (still_writer) {
                      // An exclusive command leaves the sender's id for the readers, who receive
                      // it through app_id_to_reply of the wait; any other post resets it to -1 so
                      // that no old sender is reported.
                      group.last_post_cmd_app_id = is_exclusive_cmd ? me : -1;
                      publish_local_data(sem_group_id);
                      group.sem_posted = 1;
                      // The write position is stored in the same locked section as the data, so a
                      // reader never combines a new buffer with an old position. Groups without a
                      // ring store 0.
                      group.ring_buffer_post_id =
                          ring_slots(sem_group_id) > 0
                              ? m_sem_data_group_ring_buffer_writing_id[static_cast<std::size_t>(sem_group_id)]
                              : 0;
                      // A post to all leaves the previous value in place.
                      if (app_id_to_reply != -1)
                          group.last_post_app_id_to_answ = app_id_to_reply;
                  }
              });
    if (!still_writer)
        throw std::runtime_error(get_sem_data_additional_info("post_sem_data_group_ex", SOURCE_FILE, __LINE__,
                                                              "Sem data group not taken by this application",
                                                              sem_group_id, -1, -1, -1));
    const bool to_all = app_id_to_reply == -1;
    try {
        // Turns the application id into a row index: FRAMEWORK_APPLICATION_ID_OFFSET + 2 addresses
        // row 2. An id outside the rows wakes nobody and raises no error, although the data has
        // been published by then.
        const int reader = app_id_to_reply - FRAMEWORK_APPLICATION_ID_OFFSET;
        if (to_all)
            post_all_sem_semaphorized_data_group_ex(sem_group_id);
        else if (reader >= 0 && reader < m_rt_app_number)
            post_single_sem_semaphorized_data_group_ex(sem_group_id, reader);
    } catch (const std::exception& e) {
        // The digit in the text tells the two paths apart: 2 for a post to all, 1 for a post to
        // one reader. The data stays published even if the wake-up fails.
        log_inf(std::string("[Framework_Shared_Memory_Manager][post_sem_data_group_ex] EXCEPTION ") +
                (to_all ? "2" : "1") + " unlocked :: " + sem_data_group_name(sem_group_id));
        throw std::runtime_error(e.what());
    }
    if (m_trace_semaphore)
        trace_semaphore("post_sem_data_group", app_id_to_reply);
}

// Posts only a reader of the group whose wake-up is not already pending.
bool Framework_Shared_Memory_Manager::post_single_sem_semaphorized_data_group_ex(int sem_id, int app_id_no_offset)
{
    if (!sem_data_group_valid(sem_id))
        throw std::runtime_error(get_sem_data_additional_info("post_single_sem_semaphorized_data_group_ex", SOURCE_FILE,
                                                              __LINE__, "Sorry, sem group_id not valid!", sem_id, -1,
                                                              -1, -1));
    Shared_Sem_Data_Group_Sem_Struct* rows = m_shm_sem_group_data.semaphores[static_cast<std::size_t>(sem_id)];
    // A missing row table or an index outside it is answered with false and not with an exception,
    // unlike an invalid group id.
    if (rows == nullptr || app_id_no_offset < 0 || app_id_no_offset >= m_rt_app_number)
        return false;
    Shared_Sem_Data_Group_Sem_Struct& row = rows[app_id_no_offset];
    // -1 marks a row that no reader has claimed, so a post there would only pile up unseen.
    if (shared_load(row.application_id) == -1)
        return false;
    auto failure = [&](const char* what) {
        // errno is saved first because building the message can change it.
        const int err = errno;
        return std::runtime_error(std::string(what) + num2str(sem_id) + ", app_id_no_offset :: " +
                                  num2str(app_id_no_offset) + " -- erno :: " + std::strerror(err));
    };
    int value = 0;
    if (sem_getvalue(&row.sem, &value) != 0)
        throw failure("Failed to sem getvalue, sem id :: ");
    // Keeps a wake-up from being counted twice. If a reader is busy during three posts, the first
    // raises the count to 1 and the other two stop here; the reader then wakes once and finds the
    // latest data. So false can also mean that a wake-up was already under way.
    if (value > 0)
        return false;
    if (sem_post(&row.sem) != 0)
        throw failure("Failed to sem post, sem id :: ");
    // The semaphore has been posted at this point, so a full logging queue loses the log record
    // but not the wake-up.
    if (m_sem_data_logging_enabled &&
        !m_logging_queue_writer.send_queue_sem_post_ex(my_application_id(), sem_id, QUEUE_TIMEOUT_MS))
        log_war("[Framework_Shared_Memory_Manager][post_single_sem_semaphorized_data_group_ex] send_queue_timeout!");
    return true;
}

bool Framework_Shared_Memory_Manager::post_all_sem_semaphorized_data_group_ex(int sem_id)
{
    bool posted = false;
    for (int32_t app = 0; app < m_rt_app_number; ++app)
        posted = post_single_sem_semaphorized_data_group_ex(sem_id, app) || posted;
    return posted;
}

// ---- waiting ------------------------------------------------------------------------------

bool Framework_Shared_Memory_Manager::wait_sem_data_group_ex(int sem_group_id, double timeout_ms,
                                                             int ack_on_poster_release, int* app_id_to_reply)
{
    const char* caller = "wait_sem_data_group_ex";
    const char* method = "[Framework_Shared_Memory_Manager][wait_sem_data_group_ex] ";
    // NaN compares false with everything, so it would fail the "timeout_ms > 0" test further down
    // and turn into a wait without a limit.
    if (std::isnan(timeout_ms))
        throw std::runtime_error(std::string(method) + "time-out is not a number: " + std::strerror(EINVAL));
    check_sem_data_input_param_ex(caller, SOURCE_FILE, __LINE__, sem_group_id, false, false, -1, -1, -1);
    Shared_Sem_Data_Group_Sem_Struct& row = own_group_row_ex(sem_group_id, caller);
    // Tested before blocking: nobody posts to a row that this application no longer holds, so the
    // wait might never end.
    if (m_cyclic_sem_released || shared_load(row.application_id) != my_application_id()) {
        if (m_cyclic_sem_released || shared_load(row.application_has_been_released) == 1)
            throw std::runtime_error(std::string(method) + "this application has been released from framework!!");
        throw std::runtime_error("Error semaphore taken by wrong application ... ");
    }
    // Runs again only after a wake-up that came from a lost writer; every other outcome leaves the
    // loop by return, break or exception.
    for (;;) {
        const bool posted = wait_own_group_semaphore_ex(sem_group_id, row, timeout_ms);
        check_attached_run_ex(caller);
        // After a time-out the local data and app_id_to_reply are left unchanged.
        if (!posted) {
            if (m_trace_semaphore)
                trace_semaphore("wait_sem_data_group", -1);
            return false;
        }
        if (m_sem_data_logging_enabled &&
            !m_logging_queue_writer.send_queue_sem_wait_ex(my_application_id(), sem_group_id, QUEUE_TIMEOUT_MS))
            log_war(std::string(method) + "send_queue_timeout!");
        // A wake-up can also mean that this application itself was released. This has to be found
        // out before any data is taken over.
        if (shared_load(row.application_has_been_released) == 1)
            throw std::runtime_error(std::string(method) +
                                     "semaphore posted because this application has been released from framework!!");
        if (!take_posted_from_watchdog_flag_ex(sem_group_id))
            break;
        log_war("[Framework_Shared_Memory_Manager][wait_sem_data_group] semdata group " + num2str(sem_group_id) +
                " is is posted from watchdog");
        // A nonzero value asks for an exception when the writer is gone. With 0 the method goes
        // back to waiting for a new writer, and each round gets the full time-out again: with 100
        // ms and a notice after 80 ms, the call can last 80 + 2 + 100 ms.
        if (ack_on_poster_release != 0)
            throw std::runtime_error(get_sem_data_additional_info(caller, SOURCE_FILE, __LINE__,
                                                                  "application supposed to post has been released",
                                                                  sem_group_id, -1, -1, -1));
        sleep_for_ns(WATCHDOG_RETRY_NS);
        log_war(std::string(method) + "sem_data_group " + num2str(sem_group_id) + " unexpected behaviour!!");
    }
    // The copy is made under the mutex after the wake-up, so it holds the latest publication,
    // which may be newer than the post that ended the wait.
    take_published_data_ex(sem_group_id, app_id_to_reply);
    if (m_trace_semaphore && timeout_ms > 0)
        trace_semaphore("wait_sem_data_group", app_id_to_reply != nullptr ? *app_id_to_reply : -1);
    return true;
}

// false on time-out. A signal does not end the wait: a timed one goes on
// towards the same deadline.
bool Framework_Shared_Memory_Manager::wait_own_group_semaphore_ex(int sem_group_id,
                                                                  Shared_Sem_Data_Group_Sem_Struct& row,
                                                                  double timeout_ms)
{
    // Zero and negative values mean waiting without a limit.
    const bool timed = timeout_ms > 0;
    // Computed once before the loop, so repeated signals cannot stretch the wait.
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    for (;;) {
        int err = 0;
        // The two waits report errors differently: wait_semaphore_until returns the error code,
        // whereas sem_wait returns -1 and leaves the code in errno. Both end up in err.
        if (timed)
            err = wait_semaphore_until(&row.sem, deadline);
        else if (sem_wait(&row.sem) != 0)
            err = errno;
        if (err == 0)
            return true;
        if (err == EINTR)
            continue;
        if (timed && err == ETIMEDOUT)
            return false;
        log_inf("errno :: " + num2str(err) + ", strerrno :: " + std::strerror(err));
        if (timed)
            throw std::runtime_error(get_sem_data_additional_info("wait_sem_data_group_ex", SOURCE_FILE, __LINE__,
                                                                  "wait_sem_data_group(): Failed to wait sem ... ",
                                                                  sem_group_id, -1, -1, -1));
        throw std::runtime_error(std::string("wait_sem_data_group(): Failed to wait sem ... ") + std::strerror(err));
    }
}

// The flag of a lost writer is seen and cleared by exactly one reader.
bool Framework_Shared_Memory_Manager::take_posted_from_watchdog_flag_ex(int sem_group_id)
{
    Shared_Sem_Data_Group_Struct& group = group_record(sem_group_id);
    // Spares the mutex in the normal case, where no writer has been lost.
    if (shared_load(group.is_posted_from_watchdog) == 0)
        return false;
    Robust_Mutex held(&group.mutex, m_sem_data_group_mutex_names[static_cast<std::size_t>(sem_group_id)]);
    std::unique_lock<Robust_Mutex> lock(held);
    // Reading and clearing under one lock decides between readers that both saw the flag raised:
    // the first gets true, the second reads 0 and treats its wake-up as an ordinary post.
    const bool raised = group.is_posted_from_watchdog != 0;
    group.is_posted_from_watchdog = 0;
    lock.unlock();
    return raised;
}

void Framework_Shared_Memory_Manager::load_published_sem_data_group_ex(int sem_group_id)
{
    check_sem_data_input_param_ex("load_published_sem_data_group_ex", SOURCE_FILE, __LINE__, sem_group_id, true, false,
                                  -1, -1, -1);
    // Copies without waiting for a post and without asking for the sender. Local changes that have
    // not been posted are overwritten.
    take_published_data_ex(sem_group_id, nullptr);
}

void Framework_Shared_Memory_Manager::take_published_data_ex(int sem_group_id, int* app_id_to_reply)
{
    const std::size_t g = static_cast<std::size_t>(sem_group_id);
    Shared_Sem_Data_Group_Struct& group = group_record(sem_group_id);
    const bool ring = ring_slots(sem_group_id) > 0;
    // Mirrors publish_local_data: the same choice between ring buffer and data vector, with the
    // copy running the other way. The vector must already have its full size, as that sets the
    // number of bytes read.
    std::vector<uint8_t>& target = ring ? m_sem_data_group_ring_buffer_data[g] : m_sem_data_group_data_vectors[g];
    Robust_Mutex held(&group.mutex, m_sem_data_group_mutex_names[g]);
    // The lock covers data, ring position and sender id together, so all three belong to the same
    // post.
    std::unique_lock<Robust_Mutex> lock(held);
    if (!target.empty())
        std::memcpy(target.data(), m_shm_sem_group_data.data[g], target.size());
    if (ring)
        m_sem_data_group_ring_buffer_writing_id[g] = ring_position(sem_group_id, group.ring_buffer_post_id);
    // Receives the sender of an exclusive command, or -1 if the last post was not exclusive.
    if (app_id_to_reply != nullptr)
        *app_id_to_reply = group.last_post_cmd_app_id;
    lock.unlock();
}

// ---- traces ---------------------------------------------------------------------------------

uint32_t Framework_Shared_Memory_Manager::own_absolute_tick() const
{
    const int32_t n = m_my_application_number;
    // Without a valid row of its own the application reports tick 0, so a trace can be written
    // even before the cyclic data is mapped.
    if (n < 0 || n >= m_sems_size || m_shm_cyclic_data.sems_ptr == nullptr)
        return 0;
    return shared_load(m_shm_cyclic_data.sems_ptr[n].framework_absolute_tick_number);
}

void Framework_Shared_Memory_Manager::trace_semaphore(const char* operation, int answer_id) const
{
    std::cout << "[framework share memory manager] [" << operation << "] [trace semaphore] --> app id ---> "
              << m_my_application_number << " answer id :: " << answer_id << " absolute tick :: " << own_absolute_tick()
              << std::endl;
}

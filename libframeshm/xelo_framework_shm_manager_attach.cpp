// Attaching: connect every segment, check versions, wait for the server,
// take an application slot, publish the name, take the first images.

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// The version compiled into the library. It is compared with the numbers the caller passes to
// init_with_h_compatibility_check_ex, which may stem from another state of the header.
constexpr uint32_t LIBRARY_VERSION_MAJOR = XELO_FRAMEWORK_SHM_MANAGER_VERSION_MAJOR;
constexpr uint32_t LIBRARY_VERSION_MINOR = XELO_FRAMEWORK_SHM_MANAGER_VERSION_MINOR;
// The major version the running server must report in the info segment. It is independent of the
// library's own version.
constexpr uint32_t FRAMEWORK_VERSION_MAJOR = 4;

// "Mon Jul 26 15:55:45 2021" for the moment this file was compiled.
std::string library_build_time()
{
    // Zeroed because strptime sets only the fields it parses.
    tm build{};
    const std::string stamp = std::string(__DATE__) + " " + __TIME__;
    // If the stamp cannot be parsed it is returned as it is; the text is only logged, so a
    // different layout does no harm.
    if (strptime(stamp.c_str(), "%b %d %Y %H:%M:%S", &build) == nullptr)
        return stamp;
    // The way through time_t fills in the weekday, which the compiler's stamp lacks. Both
    // conversions use UTC, so the clock time comes out unchanged whatever the local zone.
    const time_t seconds = timegm(&build);
    gmtime_r(&seconds, &build);
    char text[32] = {};
    strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &build);
    return text;
}

int segment_count_ex(int64_t count, const std::string& name)
{
    // The counts arrive as unsigned 32-bit or wider numbers while the connect call is given an
    // int. The 64-bit parameter keeps them intact for this test: 3000000000 is refused here
    // instead of becoming negative in the cast.
    if (count < 0 || count > INT_MAX)
        throw std::runtime_error("Failed to shmem_size " + name + " :: " + num2str(count) +
                                 " bytes do not fit a segment");
    return static_cast<int>(count);
}
}  // namespace

void Framework_Shared_Memory_Manager::init_with_h_compatibility_check_ex(std::string application_name, int32_t h_major,
                                                                         int32_t h_minor)
{
    log_inf("Framework_Shared_Memory_Manager::Framework_Shared_Memory_Manager ( \"" + application_name + "\" )");
    // A descriptor other than -1 marks an attached manager. This is refused before the try block,
    // because the cleanup there would tear down the attachment that is still in use.
    if (m_shm_info.shm_info.fd != -1)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][init_with_h_compatibility_check_ex] already attached, detach first");
    try {
        attach_steps_ex(application_name, h_major, h_minor);
    } catch (const std::exception& e) {
        // Copied into a string first, so that the cleanup cannot affect the text that is logged
        // and thrown again.
        const std::string text = e.what();
        log_err(text);
        // Comes before unlink because it still needs the mapped cyclic mutex and semaphores. It
        // does nothing if the attach failed before a slot was taken.
        give_back_cyclic_sem();
        unlink();
        m_init_done = false;
        // Whatever standard exception stopped the attach, the caller receives a runtime_error with
        // the same text.
        throw std::runtime_error(text);
    }
}

void Framework_Shared_Memory_Manager::attach_steps_ex(const std::string& application_name, int32_t h_major,
                                                      int32_t h_minor)
{
    // The order of these steps matters. The info segment supplies the sizes for everything else,
    // the records must be mapped before aliases are resolved, the name needs the slot number, and
    // the logging switches are read from the first image.
    memories_connect_and_check_compatibility_ex(h_major, h_minor);
    build_alias_map_ex();
    check_application_data_layout_ex();
    // Bypassing lets a client attach to a server that is still starting; the next line then
    // records that it was not ready.
    if (!m_bypass_ready_to_start)
        wait_ready_to_start();
    // Looks for exactly 1, whereas the wait ends at any value other than 0.
    m_attached_run_was_ready = __atomic_load_n(&m_shm_info.ptr->ready_to_start, __ATOMIC_ACQUIRE) == 1;
    note_exchange();
    acquire_cyclic_sem_ex();
    set_application_name_ex(application_name);
    take_first_images_ex();
    // Kept so that the asynchronous polls can query the master state without a lookup by name each
    // time.
    m_is_ethercat_master_online_id = static_cast<uint32_t>(get_input_id_ex("is_ethercat_master_online"));
    // Set before the last two steps; if one of them throws, init_with_h_compatibility_check_ex
    // resets it.
    m_init_done = true;
    m_logging_queue_writer.open_ex(true);
    init_logging_switches_ex();
}

void Framework_Shared_Memory_Manager::memories_connect_and_check_compatibility_ex(int32_t h_major, int32_t h_minor)
{
    log_inf("Framework_Shared_Memory_Manager::memories_connect ( ... )");
    // The versions are checked between the info segment and the others, so a client that does not
    // match stops before it maps segments whose layout it may not know.
    connect_info_memory_ex();
    check_framework_version_ex();
    check_h_compatibility_version_ex(h_major, h_minor);
    connect_cyclic_memory_ex();
    connect_application_data_memory_ex();
    connect_async_data_memory_ex();
    connect_sem_data_group_memory();
}

void Framework_Shared_Memory_Manager::connect_info_memory_ex()
{
    log_inf("\t connect_info_memory_ex ... ");
    open_and_connect_memory_ex(&m_shm_info.shm_info, &m_shm_info.ptr, framework_names::INFO, 1);
    Shared_Info_Struct& info = *m_shm_info.ptr;
    // All sizes are copied under one lock so that they describe a single state of the server. From
    // here on the attach works with these copies.
    with_lock(Robust_Mutex(&info.mutex, INFO_MUTEX), [&] {
        m_input_app_size = info.application_data_inputs_num;
        m_output_app_size = info.application_data_outputs_num;
        m_input_cycle_size = info.cyclic_input_byte_dim;
        m_output_cycle_size = info.cyclic_output_byte_dim;
        m_master_cycle_time_ns = info.master_cycle_time;
        m_async_data_timeout_ns = info.async_data_timeout_ns;
        m_async_input_size = info.async_inputs_num;
        m_async_output_size = info.async_outputs_num;
        m_sem_data_group_number = info.num_data_sem_group;
        log_inf("tmp_rt_app_number :: " + num2str(info.cyclic_xeno_sem_dim));
        log_inf("tmp_linux_app_number :: " + num2str(info.cyclic_linux_sem_dim));
        // A Linux count other than -1 wins, even 0: Linux 8 gives 8 whatever the other count is,
        // and Linux -1 with the other at 5 gives 5. The result is the number of slots that
        // acquire_cyclic_sem_ex searches.
        m_sems_size = info.cyclic_linux_sem_dim != -1 ? info.cyclic_linux_sem_dim : info.cyclic_xeno_sem_dim;
        // The same number sizes the semaphore array of each data group.
        m_rt_app_number = m_sems_size;
    });
    // Must follow the copy above, as the vectors take their lengths from the new counts.
    size_process_vectors();
    log_inf("\t m_input_app_size: " + num2str(m_input_app_size));
    log_inf("\t m_output_app_size: " + num2str(m_output_app_size));
    log_inf("\t m_input_cycle_size: " + num2str(m_input_cycle_size));
    log_inf("\t m_output_cycle_size: " + num2str(m_output_cycle_size));
    log_inf("\t m_sems_size: " + num2str(m_sems_size));
    log_inf("\t m_async_input_size: " + num2str(m_async_input_size));
    log_inf("\t m_async_output_size: " + num2str(m_async_output_size));
    log_inf("\t master_cycle_time: " + num2str(m_master_cycle_time_ns));
}

void Framework_Shared_Memory_Manager::size_process_vectors()
{
    // Using assign instead of resize also clears what an earlier attachment left, so no id counts
    // as taken until it is looked up again.
    m_input_is_taken.assign(m_input_app_size, 0);
    m_output_is_rw.assign(m_output_app_size, 0);
    m_output_is_taken.assign(m_output_app_size, 0);
    m_output_is_modify.assign(m_output_app_size, 0);
    m_output_has_to_save.assign(m_output_app_size, 0);
    m_output_modified_list.clear();
    // Room for every output is reserved now, so listing each modified output once needs no
    // allocation during the cycle.
    m_output_modified_list.reserve(m_output_app_size);
    // Zero times mean that no request has been made. The saved stamp and the deadline of an id are
    // filled in by refresh_async_input_ex or set_async_output_ex.
    m_async_input_clock_value.assign(m_async_input_size, timespec{});
    m_async_input_max_clock_value.assign(m_async_input_size, timespec{});
    m_async_output_clock_value.assign(m_async_output_size, timespec{});
    m_async_output_max_clock_value.assign(m_async_output_size, timespec{});
    m_async_input_is_taken.assign(m_async_input_size, 0);
    m_async_output_is_taken.assign(m_async_output_size, 0);
    m_cyclic_sem_released = false;
    m_watchdog_turned_on = false;
}

void Framework_Shared_Memory_Manager::check_framework_version_ex()
{
    const uint32_t major = m_shm_info.ptr->project_version_major;
    log_inf("Framework_Shared_Memory_Manager::check_framework_version_ex ( ... )");
    log_inf("Framework PROJECT_VERSION_MAJOR is " + num2str(major));
    log_inf("Framework shm manager PROJECT_VERSION_MAJOR is " + num2str(FRAMEWORK_VERSION_MAJOR));
    // Only the major number counts, and it must match exactly in both directions.
    if (major != FRAMEWORK_VERSION_MAJOR)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][check_framework_version_ex] Framework shm manager "
            "NOT COMPATIBLE with running framework!!!!!!");
}

void Framework_Shared_Memory_Manager::check_h_compatibility_version_ex(int32_t h_major, int32_t h_minor)
{
    log_inf("Framework_Shared_Memory_Manager::check_h_compatibility_version_ex ( ... )");
    log_inf("xelo_framework_shm_manager PROJECT_VERSION_MAJOR is " + num2str(h_major));
    log_inf("xelo_framework_shm_manager PROJECT_VERSION_MINOR is " + num2str(h_minor));
    log_inf("Framework shm manager PROJECT_VERSION_MAJOR is " + num2str(LIBRARY_VERSION_MAJOR));
    log_inf("Framework shm manager PROJECT_VERSION_MINOR is " + num2str(LIBRARY_VERSION_MINOR));
    // Callers built with an older minor version are accepted, newer ones are not: with a library
    // at 3.5, a caller from 3.4 or 3.5 passes, while 3.6 and 4.0 are refused.
    const bool compatible = h_major == static_cast<int32_t>(LIBRARY_VERSION_MAJOR) &&
                            h_minor <= static_cast<int32_t>(LIBRARY_VERSION_MINOR);
    if (!compatible)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][check_h_compatibility_version_ex] "
            "xelo_framework_shm_manager not compatible with this library version!");
    log_inf("Framework shm manager library build time :: " + library_build_time());
}

void Framework_Shared_Memory_Manager::connect_cyclic_memory_ex()
{
    log_inf("\t connect_cyclic_memory_ex ... ");
    auto& cyclic = m_shm_cyclic_data;
    // The mutex is mapped even if all images are empty, because the slot search and the first
    // image copy lock it regardless.
    open_and_connect_memory_ex(&cyclic.mutex_shm_info, &cyclic.mutex_ptr, framework_names::CYCLIC_MUTEX, 1);
    // A segment for an empty image is not opened, so its pointer must not be used while the size
    // is 0. The copies in take_first_images_ex test the size for this reason.
    if (m_input_cycle_size != 0)
        open_and_connect_memory_ex(&cyclic.inputs_shm_info, &cyclic.inputs_ptr, framework_names::CYCLIC_INPUTS,
                                   segment_count_ex(m_input_cycle_size, framework_names::CYCLIC_INPUTS));
    if (m_output_cycle_size != 0)
        open_and_connect_memory_ex(&cyclic.outputs_shm_info, &cyclic.outputs_ptr, framework_names::CYCLIC_OUTPUTS,
                                   segment_count_ex(m_output_cycle_size, framework_names::CYCLIC_OUTPUTS));
    if (m_sems_size != 0)
        open_and_connect_memory_ex(&cyclic.sems_shm_info, &cyclic.sems_ptr, framework_names::CYCLIC_SEMS, m_sems_size);
    // Private copies of the images, filled for the first time by take_first_images_ex. Their
    // lengths must equal the mapped byte counts, as whole images are copied.
    m_input.resize(m_input_cycle_size);
    m_output.resize(m_output_cycle_size);
}

void Framework_Shared_Memory_Manager::connect_application_data_memory_ex()
{
    log_inf("\t connect_application_data_memory_ex ... ");
    auto& in = m_shm_application_input_data;
    auto& out = m_shm_application_output_data;
    // Inputs and outputs have a mutex each, so both are opened separately and even if there are no
    // records.
    open_and_connect_memory_ex(&in.mutex_shm_info, &in.mutex_ptr, framework_names::APP_INPUT_MUTEX, 1);
    if (m_input_app_size != 0)
        open_and_connect_memory_ex(&in.app_data_shm_info, &in.app_data_ptr, framework_names::APP_INPUT_DATA,
                                   segment_count_ex(m_input_app_size, framework_names::APP_INPUT_DATA));
    open_and_connect_memory_ex(&out.mutex_shm_info, &out.mutex_ptr, framework_names::APP_OUTPUT_MUTEX, 1);
    if (m_output_app_size != 0)
        open_and_connect_memory_ex(&out.app_data_shm_info, &out.app_data_ptr, framework_names::APP_OUTPUT_DATA,
                                   segment_count_ex(m_output_app_size, framework_names::APP_OUTPUT_DATA));
}

void Framework_Shared_Memory_Manager::connect_async_data_memory_ex()
{
    log_inf("\t connect_async_data_memory_ex ... ");
    // Without asynchronous variables not even the mutex is mapped. The lookups therefore test for
    // mapped segments before they lock it.
    if (m_async_input_size == 0 && m_async_output_size == 0)
        return;
    auto& async = m_shm_async_data;
    open_and_connect_memory_ex(&async.mutex_shm_info, &async.mutex_ptr, framework_names::ASYNC_MUTEX, 1);
    if (m_async_input_size != 0) {
        // One count serves both directions, which is what allows a single id to index the reply
        // and the request record.
        const int count = segment_count_ex(m_async_input_size, framework_names::ASYNC_INPUT_FROM_FRAMEWORK);
        open_and_connect_memory_ex(&async.input_data_from_framework_shm_info, &async.input_data_from_framework_ptr,
                                   framework_names::ASYNC_INPUT_FROM_FRAMEWORK, count);
        open_and_connect_memory_ex(&async.input_data_to_framework_shm_info, &async.input_data_to_framework_ptr,
                                   framework_names::ASYNC_INPUT_TO_FRAMEWORK, count);
    }
    if (m_async_output_size != 0) {
        const int count = segment_count_ex(m_async_output_size, framework_names::ASYNC_OUTPUT_FROM_FRAMEWORK);
        open_and_connect_memory_ex(&async.output_data_from_framework_shm_info, &async.output_data_from_framework_ptr,
                                   framework_names::ASYNC_OUTPUT_FROM_FRAMEWORK, count);
        open_and_connect_memory_ex(&async.output_data_to_framework_shm_info, &async.output_data_to_framework_ptr,
                                   framework_names::ASYNC_OUTPUT_TO_FRAMEWORK, count);
    }
}

void Framework_Shared_Memory_Manager::connect_sem_data_group_memory()
{
    log_inf("connect sem data group memory ... ");
    // The tables below keep their former content in this case; the group count of 0 is what says
    // that there are none.
    if (m_sem_data_group_number == 0)
        return;
    auto& groups = m_shm_sem_group_data;
    open_and_connect_memory_ex(&groups.sem_data_group_struct_shm_info, &groups.share_sem_group_struct,
                               framework_names::SEM_DATA_GROUP_STRUCT,
                               segment_count_ex(m_sem_data_group_number, framework_names::SEM_DATA_GROUP_STRUCT));
    const std::size_t count = m_sem_data_group_number;
    // All tables get their full length before the loop, since the loop passes addresses of their
    // elements to the connect call. Growing a vector in between would move the elements and leave
    // those addresses invalid.
    groups.semaphores.assign(count, nullptr);
    groups.sem_data_group_struct_sem_shm_info.assign(count, Shared_Memory_Info());
    groups.data_info.assign(count, nullptr);
    groups.sem_data_group_struct_data_info_shm_info.assign(count, Shared_Memory_Info());
    groups.data.assign(count, nullptr);
    groups.sem_data_group_struct_data_shm_info.assign(count, Shared_Memory_Info());
    m_sem_data_group_data_vectors.assign(count, std::vector<uint8_t>());
    m_sem_data_group_ring_buffer_data.assign(count, std::vector<uint8_t>());
    m_sem_data_group_ring_buffer_reading_id.assign(count, 0);
    m_sem_data_group_ring_buffer_writing_id.assign(count, 0);
    m_sem_data_group_ring_buffer_fisrt_post.assign(count, false);
    m_sem_data_group_ring_buffer_last_tick.assign(count, 0);
    m_sem_data_group_mutex_names.assign(count, std::string());
    m_sem_data_group_post_mutex_names.assign(count, std::string());

    for (std::size_t g = 0; g < count; ++g) {
        const Shared_Sem_Data_Group_Struct& group = groups.share_sem_group_struct[g];
        // Each group has its own segments, told apart by this name appended to a common prefix.
        const std::string name = sem_data_group_name(static_cast<int>(g));
        const std::string sem_name = framework_names::SEM_DATA_GROUP_SEM + name;
        const std::string info_name = framework_names::SEM_DATA_GROUP_DATA_INFO + name;
        const std::string data_name = framework_names::SEM_DATA_GROUP_DATA + name;
        log_inf("mem is going to open :: " + sem_name);
        // One semaphore per application slot, so that a group can wake each application
        // separately.
        if (m_rt_app_number != 0)
            open_and_connect_memory_ex(&groups.sem_data_group_struct_sem_shm_info[g], &groups.semaphores[g], sem_name,
                                       m_rt_app_number);
        if (group.data_num != 0)
            open_and_connect_memory_ex(&groups.sem_data_group_struct_data_info_shm_info[g], &groups.data_info[g],
                                       info_name, segment_count_ex(group.data_num, info_name));
        // The byte count goes through the same range test as the element counts, so a group too
        // large for an int is refused before anything is mapped for its data.
        const int data_bytes = segment_count_ex(sem_data_group_data_bytes(group), data_name);
        if (data_bytes != 0)
            open_and_connect_memory_ex(&groups.sem_data_group_struct_data_shm_info[g], &groups.data[g], data_name,
                                       data_bytes);
        // The layout is checked before the group is prepared, so the preparation can rely on it.
        check_sem_data_group_layout_ex(static_cast<int>(g));
        prepare_sem_data_group(static_cast<int>(g));
    }
}

void Framework_Shared_Memory_Manager::build_alias_map_ex()
{
    // Each id is resolved once at attach, so that later accesses reach the real variable with one
    // index. The tables are as long as the record arrays and must be rebuilt when those change.
    m_actual_input_id.resize(m_input_app_size);
    m_actual_output_id.resize(m_output_app_size);
    for (uint32_t i = 0; i < m_input_app_size; ++i)
        m_actual_input_id[i] = get_pointed_input_id_ex(static_cast<int>(i), 0);
    for (uint32_t i = 0; i < m_output_app_size; ++i)
        m_actual_output_id[i] = get_pointed_output_id_ex(static_cast<int>(i), 0);
}

// Every variable that accesses go to must lie inside its image; aliases are
// only ever used through the variable they stand for.
void Framework_Shared_Memory_Manager::check_application_data_layout_ex() const
{
    auto check = [](const Shared_Application_Data_Struct& record, uint32_t image_size, const char* what) {
        // An alias's own offset is not used for access, so it is not judged; its target is checked
        // under its own id.
        if (record.is_alias != 0)
            return;
        // Bits are counted as one whole byte whatever byte_dim says. The sums use 64 bits because
        // in 32 bits 4294967295 + 1 would wrap to 0 and pass.
        const uint64_t end = uint64_t{record.byte_offs} + (record.type == BIT_FSM ? 1u : record.byte_dim);
        // The end may equal the image size: in an image of 100 bytes, offset 96 with 4 bytes ends
        // at 100 and passes, while offset 97 ends at 101 and is refused. The second test still
        // applies byte_dim to bits.
        if (end <= image_size && uint64_t{record.byte_offs} + record.byte_dim <= image_size)
            return;
        throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][check_application_data_layout_ex] ") +
                                 what + " '" + label_of(record.name_id) + "' lies outside the cyclic " + what +
                                 " image ( byte_offs :: " + num2str(record.byte_offs) + ", byte_dim :: " +
                                 num2str(record.byte_dim) + ", image size :: " + num2str(image_size) + " )");
    };
    for (uint32_t i = 0; i < m_input_app_size; ++i)
        check(input_record(static_cast<int>(i)), m_input_cycle_size, "input");
    for (uint32_t i = 0; i < m_output_app_size; ++i)
        check(output_record(static_cast<int>(i)), m_output_cycle_size, "output");
}

void Framework_Shared_Memory_Manager::wait_ready_to_start()
{
    const uint32_t* ready = &m_shm_info.ptr->ready_to_start;
    // Started once before the loop, so the limit covers the whole wait and not a single round.
    const Deadline limit = Deadline::after_ns(m_ready_to_start_limit_ns);
    log_war("CHECK m_shm_info.ptr->ready_to_start ....");
    // The acquire load keeps the reads that follow from being moved ahead of the flag, so that
    // they see what the server stored before it released the flag.
    while (__atomic_load_n(ready, __ATOMIC_ACQUIRE) == 0) {
        // A segment left by a run that ended never becomes ready.
        if (info_segment_replaced())
            throw std::runtime_error(
                "[Framework_Shared_Memory_Manager][wait_ready_to_start] the info segment was replaced by a new "
                "framework run: attach again");
        // A limit of 0 means waiting without end. The limit is tested once per round, so the
        // exception can come up to about a second late: 2500 ms is noticed in the round after 3 s.
        if (m_ready_to_start_limit_ns != 0 && limit.expired())
            throw std::runtime_error(
                "[Framework_Shared_Memory_Manager][wait_ready_to_start] the framework is not ready_to_start after " +
                num2str(m_ready_to_start_limit_ns / 1000000ULL) + " ms");
        log_war("wait....");
        sleep(1);
    }
    log_war("CHECK m_shm_info.ptr->ready_to_start .... Ok! ");
}

void Framework_Shared_Memory_Manager::acquire_cyclic_sem_ex()
{
    log_inf("Framework_Shared_Memory_Manager::acquire_cyclic_sem ( ... )");
    {
        // Searching and marking under one lock keeps two applications that attach together from
        // taking the same slot.
        Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
        std::unique_lock<Robust_Mutex> lock(held);
        // The lowest free slot wins: with the first two assigned, the third gives application
        // number 2. With no slots or no mapped segment the loop does not run and the number is
        // left as it was.
        for (int32_t i = 0; i < m_sems_size && m_shm_cyclic_data.sems_ptr != nullptr; ++i) {
            Shared_Sem_Struct& slot = m_shm_cyclic_data.sems_ptr[i];
            if (slot.is_assigned == 0) {
                slot.is_assigned = 1;
                slot.overflow = 0;  // not the -1 a watchdog expiry leaves
                m_my_application_number = i;
                break;
            }
        }
        lock.unlock();
    }
    // Logged before the test, so that the log shows the number even when the attach fails here.
    log_inf("\t Application number = " + num2str(m_my_application_number) +
            ", application number offset = " + num2str(FRAMEWORK_APPLICATION_ID_OFFSET));
    // Still -1 means that no free slot was found, either because all are assigned or because none
    // are configured.
    if (m_my_application_number == -1)
        throw std::runtime_error("Failed to acquire_cyclic_sem, check application number in .xml cfg file");
}

// A failed attach must not keep the slot it took: nobody would ever free it
// without a watchdog. Wake-ups posted in the meantime are drained so that the
// next owner does not start with a stale one.
void Framework_Shared_Memory_Manager::give_back_cyclic_sem()
{
    const int32_t n = m_my_application_number;
    // Covers a failure before a slot was taken as well as a missing segment, so the caller can use
    // this without knowing how far the attach got.
    if (n < 0 || n >= m_sems_size || m_shm_cyclic_data.sems_ptr == nullptr)
        return;
    try {
        Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
        std::unique_lock<Robust_Mutex> lock(held);
        Shared_Sem_Struct& slot = m_shm_cyclic_data.sems_ptr[n];
        slot.is_assigned = 0;
        // sem_trywait never blocks; it takes one pending post at a time and fails once the count
        // is 0, which ends the loop. This is done while the mutex is held, so nobody can take the
        // slot before it is drained.
        while (sem_trywait(&slot.sem) == 0) {
        }
        lock.unlock();
        log_war("[Framework_Shared_Memory_Manager][init_with_h_compatibility_check_ex] application slot " + num2str(n) +
                " given back");
    } catch (const std::exception& e) {
        // Only logged, because this already runs while another error is being handled. Letting it
        // escape would skip the rest of the cleanup and hide the original reason.
        log_err(std::string("[Framework_Shared_Memory_Manager][init_with_h_compatibility_check_ex] ") + e.what());
    }
}

void Framework_Shared_Memory_Manager::set_application_name_ex(const std::string& application_name)
{
    const int32_t n = m_my_application_number;
    // The number indexes the rows of app_names below, so both ends of its range are tested before
    // anything is written.
    if (n < 0)
        throw std::runtime_error("[Framework_Shared_Memory_Manager][set_application_name_ex] application number :: " +
                                 num2str(n) + " < 0, it should not be!");
    if (n >= FRAMEWORK_MAX_APPLICATIONS)
        throw std::runtime_error("[Framework_Shared_Memory_Manager][set_application_name_ex] application number :: " +
                                 num2str(n) + " > max app num, which is " + num2str(FRAMEWORK_MAX_APPLICATIONS));
    // The length is tested in bytes before the lock is taken, so an overlong name leaves the
    // shared row untouched.
    if (application_name.size() > static_cast<std::size_t>(FRAMEWORK_APP_NAME_SIZE))
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][set_application_name_ex] application name length "
            "is greater than maximum size, which is  " +
            num2str(FRAMEWORK_APP_NAME_SIZE));
    with_lock(Robust_Mutex(info_mutex(), INFO_MUTEX), [&] {
        char* row = m_shm_info.ptr->app_names[n];
        // The row can still hold the name of a former owner. Without clearing it, writing "ab"
        // over "xyz" would leave "abz".
        std::memset(row, 0, FRAMEWORK_APP_NAME_SIZE);
        std::memcpy(row, application_name.data(), application_name.size());
    });
    // The private copy is set only after the shared one, so a refused name is not remembered.
    m_my_application_name = application_name;
}

void Framework_Shared_Memory_Manager::take_first_images_ex()
{
    // Both images are copied under one lock, so they belong to the same moment. Outputs start from
    // what the server holds, which keeps this client from beginning with zeros for values that
    // others have set.
    Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    if (m_input_cycle_size != 0)
        std::memcpy(m_input.data(), m_shm_cyclic_data.inputs_ptr, m_input_cycle_size);
    if (m_output_cycle_size != 0)
        std::memcpy(m_output.data(), m_shm_cyclic_data.outputs_ptr, m_output_cycle_size);
    lock.unlock();
}

void Framework_Shared_Memory_Manager::init_logging_switches_ex()
{
    const int refresh_id = get_input_id_ex("enable_refresh_logging");
    const int sem_data_id = get_input_id_ex("enable_sem_data_logging");
    // The offset is taken from the resolved variable, since an alias's own offset is not checked.
    // Storing it lets the switch be read straight from the image without a lookup.
    m_refresh_logging_offset = static_cast<int32_t>(input_record(m_actual_input_id[refresh_id]).byte_offs);
    m_sem_data_logging_offset = static_cast<int32_t>(input_record(m_actual_input_id[sem_data_id]).byte_offs);
    // The starting state comes from the image copied in take_first_images_ex, so this must run
    // after it; any value other than 0 turns logging on.
    m_refresh_logging_enabled = m_input[m_refresh_logging_offset] != 0;
    m_sem_data_logging_enabled = m_input[m_sem_data_logging_offset] != 0;
    log_inf(std::string("[init] refresh logging enable --> ") + (m_refresh_logging_enabled ? "1" : "0"));
    log_inf(std::string("[init] sem_data logging enable --> ") + (m_sem_data_logging_enabled ? "1" : "0"));
}

/*
 * Attaches to the framework's shared memory segments and gives a client access to its wake-up
 * slot, the process images and the variable tables. The info segment comes first, because its
 * counts size the other mappings. A client then takes a slot, marks its outputs as taken, and
 * repeats a cycle of waiting, copying the inputs and writing outputs. Variables are found by name
 * in the tables, whose records give the place in the image. Separate mutexes guard the images and
 * slots, the output table and the info segment, and each method locks what it changes.
 */
#include "thin_client.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "deadline.h"
#include "framework_shm_segment.h"
#include "robust_mutex.h"
#include "xelo_thread_mtx_wrapper.h"

namespace {
// Passed to each Robust_Mutex below as the name of the locking client.
const char* const CLIENT = "thin_client";

// Compares with a fixed-size field that may have no terminating zero, hence strnlen. The lengths
// must agree too, so "speed" does not match a field holding "speed_2".
bool has_name(const char* field, std::size_t size, const std::string& name)
{
    const std::size_t length = strnlen(field, size);
    return length == name.size() && std::memcmp(field, name.data(), length) == 0;
}
}  // namespace

// Polls until the info segment exists, is large enough and has its ready flag set. The test sits
// at the end of the loop, so even a zero timeout looks once. Each look maps the segment afresh and
// leaves nothing open.
bool Thin_Client::wait_until_ready(std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        const int fd = shm_open(framework_names::INFO, O_RDONLY, 0600);
        if (fd != -1) {
            struct stat st {};
            bool ready = false;
            // A segment can exist before it has been given its size. Reading a mapped page beyond
            // its end would raise SIGBUS, so the size is checked before the flag is touched.
            if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(Shared_Info_Struct)) {
                void* data = mmap(nullptr, sizeof(Shared_Info_Struct), PROT_READ, MAP_SHARED, fd, 0);
                if (data != MAP_FAILED) {
                    ready = __atomic_load_n(&static_cast<Shared_Info_Struct*>(data)->ready_to_start, __ATOMIC_ACQUIRE);
                    munmap(data, sizeof(Shared_Info_Struct));
                }
            }
            close(fd);
            if (ready)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Opens a segment and notes it for closing. The note is made only after the open has returned, so
// the list holds just what was attached. It keeps the address of info, which must therefore not
// move while the client lives.
template <typename T>
void Thin_Client::attach(Shared_Memory_Info* info, T** ptr, const std::string& name, uint32_t count)
{
    open_and_connect_memory_ex(info, ptr, name, static_cast<int>(count));
    m_mappings.push_back(Mapping{info, *ptr, sizeof(T) * count});
}

Thin_Client::Thin_Client()
{
    try {
        attach(&m_info.shm_info, &m_info.ptr, framework_names::INFO, 1);
        const Shared_Info_Struct& info = *m_info.ptr;
        attach(&m_cyclic.mutex_shm_info, &m_cyclic.mutex_ptr, framework_names::CYCLIC_MUTEX, 1);
        // A segment is attached only if the info segment gives it bytes or entries; the mutexes
        // are attached in any case.
        if (info.cyclic_input_byte_dim != 0)
            attach(&m_cyclic.inputs_shm_info, &m_cyclic.inputs_ptr, framework_names::CYCLIC_INPUTS,
                   info.cyclic_input_byte_dim);
        if (info.cyclic_output_byte_dim != 0)
            attach(&m_cyclic.outputs_shm_info, &m_cyclic.outputs_ptr, framework_names::CYCLIC_OUTPUTS,
                   info.cyclic_output_byte_dim);
        if (slot_count() > 0)
            attach(&m_cyclic.sems_shm_info, &m_cyclic.sems_ptr, framework_names::CYCLIC_SEMS,
                   static_cast<uint32_t>(slot_count()));
        attach(&m_inputs.mutex_shm_info, &m_inputs.mutex_ptr, framework_names::APP_INPUT_MUTEX, 1);
        if (info.application_data_inputs_num != 0)
            attach(&m_inputs.app_data_shm_info, &m_inputs.app_data_ptr, framework_names::APP_INPUT_DATA,
                   info.application_data_inputs_num);
        attach(&m_outputs.mutex_shm_info, &m_outputs.mutex_ptr, framework_names::APP_OUTPUT_MUTEX, 1);
        if (info.application_data_outputs_num != 0)
            attach(&m_outputs.app_data_shm_info, &m_outputs.app_data_ptr, framework_names::APP_OUTPUT_DATA,
                   info.application_data_outputs_num);
        attach_groups();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the segments
        // attached so far are closed here before the exception goes on.
        for (Mapping& mapping : m_mappings)
            close_memory(mapping.info, mapping.ptr, mapping.size);
        throw;
    }
}

void Thin_Client::attach_groups()
{
    const uint32_t groups = m_info.ptr->num_data_sem_group;
    if (groups == 0)
        return;
    // Must come before the loop, because group_name() reads the names from this table to build
    // each semaphore segment's name.
    attach(&m_groups.sem_data_group_struct_shm_info, &m_groups.share_sem_group_struct,
           framework_names::SEM_DATA_GROUP_STRUCT, groups);
    // Both vectors get their final size before the loop: attach() is given the addresses of their
    // elements, and growing them later would move those elements.
    m_groups.semaphores.assign(groups, nullptr);
    m_groups.sem_data_group_struct_sem_shm_info.assign(groups, Shared_Memory_Info{});
    for (uint32_t g = 0; g < groups; ++g)
        if (slot_count() > 0)
            attach(&m_groups.sem_data_group_struct_sem_shm_info[g], &m_groups.semaphores[g],
                   framework_names::SEM_DATA_GROUP_SEM + group_name(g), static_cast<uint32_t>(slot_count()));
}

Thin_Client::~Thin_Client()
{
    // Each mapping carries its own size, so closing does not depend on the info segment, which is
    // the first to go.
    for (Mapping& mapping : m_mappings)
        close_memory(mapping.info, mapping.ptr, mapping.size);
}

// A Linux count of -1 selects the Xenomai count instead; 0 is a valid count and is returned as it
// is. Callers test for more than 0 before attaching anything per slot.
int Thin_Client::slot_count() const
{
    const Shared_Info_Struct& info = *m_info.ptr;
    return info.cyclic_linux_sem_dim != -1 ? info.cyclic_linux_sem_dim : info.cyclic_xeno_sem_dim;
}

std::string Thin_Client::group_name(uint32_t group) const
{
    const char* name = m_groups.share_sem_group_struct[group].group_name;
    return std::string(name, strnlen(name, FRAMEWORK_GROUP_NAME_SIZE));
}

// Claims the first free slot and returns its index. If a slot is already held the search is
// skipped, so a second call keeps that slot and its period and only rewrites the name.
int Thin_Client::take_slot(const std::string& name, uint32_t period_ticks)
{
    {
        Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
        // Held over both the test and the claim, so two clients that follow this lock cannot pick
        // the same slot.
        std::lock_guard<Robust_Mutex> guard(guard_mutex);
        for (int i = 0; i < slot_count() && m_slot == -1; ++i) {
            if (m_cyclic.sems_ptr[i].is_assigned)
                continue;
            m_cyclic.sems_ptr[i].is_assigned = 1;
            m_cyclic.sems_ptr[i].start_value = period_ticks;
            m_slot = i;
        }
    }
    if (m_slot == -1)
        throw std::runtime_error("Failed to acquire_cyclic_sem, check application number in .xml cfg file");
    // The cyclic mutex has been released by now, so the two locks are never held together here.
    Robust_Mutex guard_mutex(&m_info.ptr->mutex, "m_shm_info.ptr->mutex", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    // Clearing first removes the rest of a longer earlier name. A name that fills the field is
    // stored without a terminating zero, so readers must limit the length.
    std::memset(m_info.ptr->app_names[m_slot], 0, FRAMEWORK_APP_NAME_SIZE);
    std::memcpy(m_info.ptr->app_names[m_slot], name.data(),
                std::min<std::size_t>(name.size(), FRAMEWORK_APP_NAME_SIZE));
    return m_slot;
}

// Works on any slot in range, not just the one this client holds.
void Thin_Client::set_watchdog_of(int slot, int32_t max_overflow, bool active)
{
    if (slot < 0 || slot >= slot_count())
        throw std::runtime_error("[Thin_Client] no slot " + std::to_string(slot));
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    Shared_Sem_Struct& record = m_cyclic.sems_ptr[slot];
    // Cleared along with the new limit, so that overflows counted earlier are not measured against
    // it.
    record.overflow = 0;
    record.watchdog_max_value = max_overflow;
    record.watchdog_is_active = active ? 1 : 0;
}

Shared_Sem_Struct Thin_Client::slot_record(int slot) const
{
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    Shared_Sem_Struct copy;
    // A copy of the bytes under the lock gives one consistent record. The semaphore inside the
    // copy is not usable for waiting or posting.
    std::memcpy(static_cast<void*>(&copy), &m_cyclic.sems_ptr[slot], sizeof(copy));
    return copy;
}

// Needs a slot from take_slot(), as m_slot indexes the table. A timeout is an ordinary result and
// returns false with tick and overflow untouched; any other error throws.
bool Thin_Client::wait_wakeup(std::chrono::microseconds timeout, uint32_t* tick, int32_t* overflow)
{
    Shared_Sem_Struct& record = m_cyclic.sems_ptr[m_slot];
    const int error =
        wait_semaphore_until(&record.sem,
                             Deadline::after_ns(static_cast<uint64_t>(std::chrono::nanoseconds(timeout).count())));
    if (error == ETIMEDOUT)
        return false;
    if (error != 0)
        throw std::runtime_error(std::string("[Thin_Client] sem_timedwait: ") + std::strerror(error));
    // Read before the reset below, so the caller gets the count built up since the previous
    // wake-up.
    if (overflow != nullptr)
        *overflow = record.overflow;
    record.overflow = 0;
    if (tick != nullptr)
        *tick = record.framework_absolute_tick_number;
    return true;
}

// Takes the posts already waiting without blocking, so the next wait_wakeup() returns for a new
// one and not for a backlog. With three posts pending, the loop runs three times and stops at the
// fourth try.
void Thin_Client::discard_pending_wakeup()
{
    while (sem_trywait(&m_cyclic.sems_ptr[m_slot].sem) == 0) {
    }
}

// Searches from the start and returns the first match. An unknown name throws, so callers always
// get a valid reference into the table.
const Shared_Application_Data_Struct& Thin_Client::record_ex(const Shared_Application_Data_Struct* table,
                                                             uint32_t count, const std::string& name) const
{
    for (uint32_t i = 0; i < count; ++i)
        if (has_name(table[i].name_id, FRAMEWORK_NAME_ID_SIZE, name))
            return table[i];
    throw std::runtime_error("[Thin_Client] no variable named " + name);
}

const Shared_Application_Data_Struct& Thin_Client::input_record(const std::string& name) const
{
    return record_ex(m_inputs.app_data_ptr, m_info.ptr->application_data_inputs_num, name);
}

const Shared_Application_Data_Struct& Thin_Client::output_record(const std::string& name) const
{
    return record_ex(m_outputs.app_data_ptr, m_info.ptr->application_data_outputs_num, name);
}

// The record is a reference into the table, so subtracting the table's start gives its index: the
// fourth entry gives 3. Methods that change a record use this to reach it through the writable
// table.
int Thin_Client::output_index(const std::string& name) const
{
    return static_cast<int>(&output_record(name) - m_outputs.app_data_ptr);
}

// Copies the whole image under the lock, so values taken from one result belong together. Separate
// calls may return images from different cycles.
std::vector<uint8_t> Thin_Client::inputs() const
{
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    return std::vector<uint8_t>(m_cyclic.inputs_ptr, m_cyclic.inputs_ptr + m_info.ptr->cyclic_input_byte_dim);
}

std::vector<uint8_t> Thin_Client::outputs() const
{
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    return std::vector<uint8_t>(m_cyclic.outputs_ptr, m_cyclic.outputs_ptr + m_info.ptr->cyclic_output_byte_dim);
}

// Takes a fresh image for each call. To read several texts from the same moment, call inputs()
// once and use input_text_in().
std::string Thin_Client::get_input_text(const std::string& name) const
{
    return input_text_in(inputs(), name);
}

std::string Thin_Client::input_text_in(const std::vector<uint8_t>& image, const std::string& name) const
{
    const Shared_Application_Data_Struct& record = input_record(name);
    // The whole field must lie inside the given image: 80 bytes at offset 100 need at least 180
    // bytes.
    if (record.byte_offs + record.byte_dim > image.size())
        throw std::runtime_error("[Thin_Client] text outside the image");
    const char* text = reinterpret_cast<const char*>(image.data() + record.byte_offs);
    return std::string(text, strnlen(text, record.byte_dim));
}

void Thin_Client::take_output(const std::string& name)
{
    Robust_Mutex guard_mutex(m_outputs.mutex_ptr, "m_shm_application_output_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    Shared_Application_Data_Struct& record = m_outputs.app_data_ptr[output_index(name)];
    // The entry stores the slot number plus a fixed offset, so take_slot() must have succeeded
    // before this is called.
    record.is_already_rw = 1;
    record.application_number_take_rw = m_slot + FRAMEWORK_APPLICATION_ID_OFFSET;
}

void Thin_Client::write_output_bytes(const Shared_Application_Data_Struct& record, const void* bytes, std::size_t size)
{
    // The limit is the end of the image, not the variable's own size, so the caller must pass a
    // value of the variable's width. In a 100-byte image, 4 bytes at offset 96 fit and at offset
    // 98 are refused.
    if (record.byte_offs + size > m_info.ptr->cyclic_output_byte_dim)
        throw std::runtime_error("[Thin_Client] value outside the output image");
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    std::memcpy(m_cyclic.outputs_ptr + record.byte_offs, bytes, size);
}

void Thin_Client::set_output_bit(const std::string& name, bool value)
{
    const Shared_Application_Data_Struct& record = output_record(name);
    // A negated output stores the opposite of the value: true with is_negated set clears the bit.
    const bool stored = value != (record.is_negated != 0);
    const uint8_t mask = static_cast<uint8_t>(1u << record.bit_offs);
    Robust_Mutex guard_mutex(m_cyclic.mutex_ptr, "m_shm_cyclic_data.mutex_ptr", CLIENT);
    // The byte is read, changed and written back under the lock, since up to seven other bits
    // share it and a write in between would be lost. Bit offset 3 gives mask 0x08.
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    uint8_t& byte = m_cyclic.outputs_ptr[record.byte_offs];
    byte = stored ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

void Thin_Client::set_output_default(const std::string& name, const void* bytes, std::size_t size)
{
    Robust_Mutex guard_mutex(m_outputs.mutex_ptr, "m_shm_application_output_data.mutex_ptr", CLIENT);
    std::lock_guard<Robust_Mutex> guard(guard_mutex);
    Shared_Application_Data_Struct& record = m_outputs.app_data_ptr[output_index(name)];
    // Zeroed first, so a shorter value leaves no bytes of the previous default behind it. A value
    // longer than the field is cut.
    std::memset(record.default_value, 0, sizeof(record.default_value));
    std::memcpy(record.default_value, bytes, std::min(size, sizeof(record.default_value)));
}

// Marks the named outputs, raises the general request and waits for that request to be cleared.
// False means it was still set at the timeout; it is not withdrawn.
bool Thin_Client::save_defaults(const std::vector<std::string>& names, std::chrono::milliseconds timeout)
{
    {
        Robust_Mutex guard_mutex(&m_info.ptr->mutex, "m_shm_info.ptr->mutex", CLIENT);
        std::lock_guard<Robust_Mutex> guard(guard_mutex);
        // The marks are set before the general flag and under the same lock, so whoever takes that
        // lock sees the complete set. An unknown name throws before the general flag is raised.
        for (const std::string& name : names)
            m_outputs.app_data_ptr[output_index(name)].has_to_save = 1;
        m_info.ptr->has_to_save = 1;
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // Sleeps before taking the lock, which is released at the end of each pass, so the mutex
        // stays free between looks for the side that clears the flag.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Robust_Mutex guard_mutex(&m_info.ptr->mutex, "m_shm_info.ptr->mutex", CLIENT);
        std::lock_guard<Robust_Mutex> guard(guard_mutex);
        if (m_info.ptr->has_to_save == 0)
            return true;
    }
    return false;
}

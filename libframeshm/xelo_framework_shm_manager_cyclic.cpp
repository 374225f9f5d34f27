// The cyclic exchange with the server and the typed access to the private
// images between two exchanges. Nothing here allocates unless it throws or
// logs.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// This is 50 microseconds, the time each refresh grants the logging queue while refresh logging is
// on. It delays the image exchange, so a larger value costs cycle time.
constexpr float QUEUE_TIMEOUT_MS = 0.05f;

// Stops a null pointer before it reaches memcpy, where it would be undefined behaviour even for a
// size of 0. The operation name goes into the message so that the failing call can be found.
void require_buffer_ex(const void* buffer, const char* operation)
{
    if (buffer == nullptr)
        throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][") + operation +
                                 "] the byte buffer is null");
}

// Offset 3 gives 0x08. An offset above 7 gives 0, and with that mask a write leaves the byte as it
// was and a read sees a cleared bit.
uint8_t bit_mask(uint32_t bit_offs)
{
    return bit_offs <= 7 ? static_cast<uint8_t>(1u << bit_offs) : 0;
}

template <typename T>
T read_value(const uint8_t* image, const Shared_Application_Data_Struct& record)
{
    if constexpr (std::is_same_v<T, bool>) {
        // With byte 0x28 and bit offset 3 the test is 0x28 & 0x08, which is nonzero, so the value
        // is true, or false if the record is negated.
        const bool value = (image[record.byte_offs] & bit_mask(record.bit_offs)) != 0;
        return record.is_negated != 0 ? !value : value;
    } else {
        return Container_Traits<T>::build(image + record.byte_offs);
    }
}

template <typename T>
void write_value(uint8_t* image, const Shared_Application_Data_Struct& record, T value)
{
    if constexpr (std::is_same_v<T, bool>) {
        // The negation is undone on the way in, so that read_value returns what was written.
        // Writing true to a negated bit 3 clears it: 0xFF becomes 0xF7, and the neighbouring bits
        // stay.
        const bool bit = record.is_negated != 0 ? !value : value;
        const uint8_t mask = bit_mask(record.bit_offs);
        uint8_t& byte = image[record.byte_offs];
        byte = static_cast<uint8_t>(bit ? (byte | mask) : (byte & ~mask));
    } else {
        // memcpy is used because byte_offs need not be aligned for T; an assignment through a cast
        // pointer would require that.
        std::memcpy(image + record.byte_offs, &value, sizeof(T));
    }
}
}  // namespace

// ---- refresh -------------------------------------------------------------------------

Shared_Sem_Struct& Framework_Shared_Memory_Manager::my_cyclic_sem_ex(const char* operation)
{
    // The number is a valid index only from 0 to m_sems_size - 1. The check runs before the array
    // is touched, so a call made before attaching throws instead of reading outside it.
    const int32_t n = m_my_application_number;
    if (n < 0 || n >= m_sems_size || m_shm_cyclic_data.sems_ptr == nullptr)
        throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][") + operation +
                                 "] no application slot, attach first");
    return m_shm_cyclic_data.sems_ptr[n];
}

// The application number of a slot that the framework watchdog freed may
// already name the next application.
void Framework_Shared_Memory_Manager::check_not_released_ex(const char* operation) const
{
    // The flag is set by exchange_images when it finds the slot freed. Calls that use the
    // application number check it here first.
    if (m_cyclic_sem_released)
        throw std::runtime_error(std::string("[Framework_Shared_Memory_Manager][") + operation +
                                 "] application slot was released by the framework watchdog");
}

// The return value is the slot's overflow after an exchange, -1 when this refresh finds the slot
// freed, and -2 on a time-out or on later refreshes of a freed slot. After -2 neither images nor
// tick have changed, and outputs set so far stay in the modified list, so they go out with the
// next successful exchange.
int Framework_Shared_Memory_Manager::refresh_data_ex(uint32_t* tick)
{
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("refresh_data_ex");
    // The deadline is fixed once at entry, and both the normal wait and the path of a freed slot
    // run against it.
    const Deadline deadline = Deadline::after_ns(m_refresh_timeout_ns);
    if (m_cyclic_sem_released)
        return refresh_after_slot_release(deadline);

    const int err = wait_semaphore_until(&slot.sem, deadline);
    if (err != 0) {
        // Only a time-out is an ordinary result. Any other error number means that the semaphore
        // itself cannot be used, so it is thrown.
        if (err != ETIMEDOUT)
            throw std::runtime_error("refresh_data_ex(): Failed to wait refresh sem ... errno :: " + num2str(err));
        log_err("[Framework_Shared_Memory_Manager][refresh_data_ex] application refresh sem post timeout");
        return -2;
    }
    // The switches are read from the private image before it is renewed, so a switch that arrives
    // with this exchange takes effect at the next refresh.
    update_logging_switches();
    // A full queue costs at most the time-out and a warning; the exchange below still takes place.
    if (m_refresh_logging_enabled &&
        !m_logging_queue_writer.send_queue_cyclic_wait_ex(m_my_application_number + FRAMEWORK_APPLICATION_ID_OFFSET,
                                                          QUEUE_TIMEOUT_MS))
        log_war("[Framework_Shared_Memory_Manager][refresh_data_ex] send_queue_timeout!");
    exchange_images(slot, tick);
    return m_overflow;
}

// After the watchdog freed the slot its semaphore belongs to whoever attaches
// next: the refresh only lets its time-out pass.
int Framework_Shared_Memory_Manager::refresh_after_slot_release(const Deadline& deadline)
{
    // Sleeping for the full time-out keeps a cyclic caller at its usual pace. Returning at once
    // would turn its loop into a busy one.
    sleep_until(deadline);
    log_err("[Framework_Shared_Memory_Manager][refresh_data_ex] application refresh sem post timeout");
    return -2;
}

void Framework_Shared_Memory_Manager::update_logging_switches()
{
    // Both switches are single input bytes, and any nonzero value means on. A message is written
    // only when a state changes, so a steady switch does not fill the log at every cycle.
    const bool refresh_logging = m_input[m_refresh_logging_offset] != 0;
    const bool sem_data_logging = m_input[m_sem_data_logging_offset] != 0;
    if (refresh_logging != m_refresh_logging_enabled) {
        log_war(std::string("[Framework_Shared_Memory_Manager][refresh_data_ex] refresh logging enable --> ") +
                (refresh_logging ? "1" : "0"));
        m_refresh_logging_enabled = refresh_logging;
    }
    if (sem_data_logging != m_sem_data_logging_enabled) {
        log_war(std::string("[Framework_Shared_Memory_Manager][refresh_data_ex] sem data logging enable --> ") +
                (sem_data_logging ? "1" : "0"));
        m_sem_data_logging_enabled = sem_data_logging;
    }
}

// Must be called with the cyclic mutex held, as both callers do, so that the three fields belong
// together. The watchdog test counts only if this application turned it on; otherwise an inactive
// watchdog would be normal and every such slot would look freed.
bool Framework_Shared_Memory_Manager::slot_freed(const Shared_Sem_Struct& slot) const
{
    return slot.is_assigned == 0 || slot.overflow < 0 || (m_watchdog_turned_on && slot.watchdog_is_active == 0);
}

bool Framework_Shared_Memory_Manager::is_slot_released_ex()
{
    // An application that is not attached gets an exception here and not the answer true.
    Shared_Sem_Struct& slot = my_cyclic_sem_ex("is_slot_released_ex");
    if (m_cyclic_sem_released)
        return true;
    // The wrapper is declared before the lock so that it outlives it: destruction runs in reverse
    // order and the unlock needs the wrapper. The query does not set m_cyclic_sem_released; only
    // an exchange does that.
    Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
    std::lock_guard<Robust_Mutex> lock(held);
    return slot_freed(slot);
}

// The slot's overflow and tick are taken under the cyclic mutex together
// with the images. A slot that the framework watchdog freed (no longer
// assigned, the -1 overflow of a released slot, or the watchdog this
// application turned on found off) is given up for good: it may already
// belong to the next application, and nothing is written any more.
void Framework_Shared_Memory_Manager::exchange_images(Shared_Sem_Struct& slot, uint32_t* tick)
{
    // Sorting is done before the mutex is taken, so that other processes do not wait for it. The
    // outputs are then written in ascending index order.
    std::sort(m_output_modified_list.begin(), m_output_modified_list.end());
    Robust_Mutex held(m_shm_cyclic_data.mutex_ptr, CYCLIC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    if (slot_freed(slot)) {
        m_cyclic_sem_released = true;
        m_overflow = -1;
        // The mutex is released before logging, so that slow log output does not hold up the other
        // users of the shared images.
        lock.unlock();
        log_err("[Framework_Shared_Memory_Manager][refresh_data_ex] application slot " +
                num2str(m_my_application_number) +
                " was released by the framework watchdog: outputs are no longer written");
        return;
    }
    // Read and reset happen under one lock, so no overflow noted in between is lost. A slot value
    // of 3 is returned once, and the next refresh starts from 0.
    m_overflow = slot.overflow;
    slot.overflow = 0;
    note_exchange();
    if (tick != nullptr)
        *tick = slot.framework_absolute_tick_number;
    // With a size of 0 the shared pointer may not be usable, and memcpy must not be given a null
    // pointer even for no bytes.
    if (m_input_cycle_size != 0)
        std::memcpy(m_input.data(), m_shm_cyclic_data.inputs_ptr, m_input_cycle_size);
    // The modified outputs have to go out before the shared image is copied back. In the reverse
    // order the copy would overwrite the private image and the new values would be lost.
    // Afterwards the private image holds these values together with what others wrote.
    write_modified_outputs();
    if (m_output_cycle_size != 0)
        std::memcpy(m_output.data(), m_shm_cyclic_data.outputs_ptr, m_output_cycle_size);
    lock.unlock();
}

// Runs with the cyclic mutex held by exchange_images. Only outputs in the list are copied, so
// values of other applications are not overwritten by an older private copy.
void Framework_Shared_Memory_Manager::write_modified_outputs()
{
    uint8_t* shared = m_shm_cyclic_data.outputs_ptr;
    for (const uint32_t index : m_output_modified_list) {
        Shared_Application_Data_Struct& record = output_record(static_cast<int>(index));
        record.is_modified = 1;
        m_output_is_modify[index] = 0;
        const uint32_t offs = record.byte_offs;
        if (record.type == BIT_FSM) {
            const uint8_t mask = bit_mask(record.bit_offs);
            // Several bits of one byte may have different owners, so only the masked bit is taken
            // over. With shared 0xA0, private 0x0C and mask 0x04 the result is 0xA4; private bit 3
            // does not leak into the shared byte.
            shared[offs] = static_cast<uint8_t>((shared[offs] & ~mask) | (m_output[offs] & mask));
        } else {
            std::memcpy(shared + offs, m_output.data() + offs, record.byte_dim);
        }
    }
    // The flags were cleared in the loop and the list is emptied here. Both must go together, or
    // mark_output_modified would skip an output that is no longer listed.
    m_output_modified_list.clear();
}

void Framework_Shared_Memory_Manager::mark_output_modified(int actual_index)
{
    // The flag keeps each output in the list at most once. An output set a hundred times between
    // two refreshes is copied once, with its last value, and the list cannot outgrow the number of
    // outputs.
    if (m_output_is_modify[actual_index] != 0)
        return;
    m_output_is_modify[actual_index] = 1;
    m_output_modified_list.push_back(static_cast<uint32_t>(actual_index));
}

int Framework_Shared_Memory_Manager::refresh_data_and_get_ec_master_state_ex(uint8_t* is_ethercat_master_online,
                                                                             uint32_t* tick)
{
    // The state is read before the refresh, so it comes from the exchange before this one. It is
    // delivered even if the refresh then times out, and the pointer may be null.
    const uint8_t online = get_input_ex<unsigned char>(static_cast<int>(m_is_ethercat_master_online_id), false);
    if (is_ethercat_master_online != nullptr)
        *is_ethercat_master_online = online;
    return refresh_data_ex(tick);
}

// ---- typed access ------------------------------------------------------------------

template <typename T>
T Framework_Shared_Memory_Manager::get_input_ex(int input_id, bool check_taken) const
{
    // The check turns the id into the record index and throws on a mismatch. It receives the width
    // of T, and -1 in place of an offset because a whole value is read.
    const int actual = check_input_input_param_and_get_actual_id_ex("get_input_ex", SOURCE_FILE, __LINE__, input_id,
                                                                    check_taken, Container_Traits<T>::dim, -1);
    return read_value<T>(m_input.data(), input_record(actual));
}

template <typename T>
T Framework_Shared_Memory_Manager::get_output_ex(int output_id, bool check_taken) const
{
    // Outputs need one step more than inputs: output_index_of turns the caller's id into an index
    // before the check. The value comes from the private image, so it includes outputs set since
    // the last refresh.
    const int actual = check_output_input_param_and_get_actual_id_ex("get_output_ex", SOURCE_FILE, __LINE__,
                                                                     output_index_of(output_id), check_taken,
                                                                     Container_Traits<T>::dim, -1);
    return read_value<T>(m_output.data(), output_record(actual));
}

template <typename T>
T Framework_Shared_Memory_Manager::get_output_default_value_ex(int output_id) const
{
    const int actual =
        check_output_input_param_and_get_actual_id_ex("get_output_default_value_ex", SOURCE_FILE, __LINE__,
                                                      output_index_of(output_id), false, Container_Traits<T>::dim, -1);
    // No bit mask or negation is applied, because the default of a bit is stored as a plain 0 or 1
    // in the first byte.
    return Container_Traits<T>::build(output_record(actual).default_value);
}

template <typename T>
void Framework_Shared_Memory_Manager::set_output_ex(int output_id, T value)
{
    // The taken check is always on for a write, while the readers leave it to the caller. If the
    // check throws, neither the image nor the modified list has changed.
    const int actual =
        check_output_input_param_and_get_actual_id_ex("set_output_ex", SOURCE_FILE, __LINE__,
                                                      output_index_of(output_id), true, Container_Traits<T>::dim, -1);
    write_value<T>(m_output.data(), output_record(actual), value);
    mark_output_modified(actual);
}

// The template bodies are in this source file, so other sources can link only to types
// instantiated here. A type missing from the list compiles there but fails at link time.
#define FRAMEWORK_SHM_TYPED_ACCESS(T)                                                      \
    template T Framework_Shared_Memory_Manager::get_input_ex<T>(int, bool) const;          \
    template T Framework_Shared_Memory_Manager::get_output_ex<T>(int, bool) const;         \
    template T Framework_Shared_Memory_Manager::get_output_default_value_ex<T>(int) const; \
    template void Framework_Shared_Memory_Manager::set_output_ex<T>(int, T);

// The rows carry more columns than are needed; this adapter keeps the first and drops the rest.
#define FRAMEWORK_SHM_TYPED_ACCESS_ROW(manager_type, ...) FRAMEWORK_SHM_TYPED_ACCESS(manager_type)
FRAMEWORK_VALUE_TYPES(FRAMEWORK_SHM_TYPED_ACCESS_ROW)
#undef FRAMEWORK_SHM_TYPED_ACCESS_ROW
#undef FRAMEWORK_SHM_TYPED_ACCESS

// ---- byte arrays ---------------------------------------------------------------------

void Framework_Shared_Memory_Manager::get_input_byte_array_ex(int input_id, uint8_t* destination, int size,
                                                              int offset) const
{
    const int actual = check_input_input_param_and_get_actual_id_ex("get_input_byte_array_ex", SOURCE_FILE, __LINE__,
                                                                    input_id, true, size, offset);
    if (offset == -1)
        throw std::runtime_error("[Framework_Shared_Memory_Manager][get_input_byte_array_ex] given byte_offset :: " +
                                 num2str(offset));
    require_buffer_ex(destination, "get_input_byte_array_ex");
    // The offset counts from the start of this input, not of the image: an input at byte 16 read
    // with offset 2 and size 4 gives image bytes 18 to 21.
    std::memcpy(destination, m_input.data() + input_record(actual).byte_offs + offset, static_cast<size_t>(size));
}

// An array access needs an offset of 0 or more: the -1 that passes the
// parameter check (a script's 0xFFFFFFFF) would address before the datum.
void Framework_Shared_Memory_Manager::get_output_byte_array_ex(int output_id, uint8_t* destination, int size,
                                                               int offset) const
{
    const int index = output_index_of(output_id);
    const int actual = check_output_input_param_and_get_actual_id_ex("get_output_byte_array_ex", SOURCE_FILE, __LINE__,
                                                                     index, true, size, offset);
    // The refusal comes after the parameter check because its message needs the actual index, and
    // before the pointer arithmetic that would use the offset.
    if (offset < 0)
        throw std::runtime_error(
            output_offset_refusal("get_output_byte_array_ex", SOURCE_FILE, __LINE__, index, actual, size, offset));
    require_buffer_ex(destination, "get_output_byte_array_ex");
    std::memcpy(destination, m_output.data() + output_record(actual).byte_offs + offset, static_cast<size_t>(size));
}

void Framework_Shared_Memory_Manager::set_output_byte_array_ex(int output_id, const uint8_t* source, int size,
                                                               int offset)
{
    const int index = output_index_of(output_id);
    const int actual = check_output_input_param_and_get_actual_id_ex("set_output_byte_array_ex", SOURCE_FILE, __LINE__,
                                                                     index, true, size, offset);
    if (offset < 0)
        throw std::runtime_error(
            output_offset_refusal("set_output_byte_array_ex", SOURCE_FILE, __LINE__, index, actual, size, offset));
    require_buffer_ex(source, "set_output_byte_array_ex");
    std::memcpy(m_output.data() + output_record(actual).byte_offs + offset, source, static_cast<size_t>(size));
    // Even a partial write marks the whole output. Changing bytes 2 and 3 of an 8-byte output
    // publishes all 8 from the private image at the next refresh.
    mark_output_modified(actual);
}

void Framework_Shared_Memory_Manager::set_current_value_as_default_ex(int output_id)
{
    const int actual =
        check_output_input_param_and_get_actual_id_ex("set_current_value_as_default_ex", SOURCE_FILE, __LINE__,
                                                      output_index_of(output_id), true, -1, -1);
    // The records are guarded by the output mutex, not by the cyclic one that protects the images.
    // The source is the private image, so no cyclic lock is needed.
    with_lock(Robust_Mutex(m_shm_application_output_data.mutex_ptr, OUTPUT_MUTEX), [&] {
        Shared_Application_Data_Struct& record = output_record(actual);
        if (record.type == BIT_FSM) {
            // The bit is stored as its logical value, with the negation already applied. An offset
            // above 7 stores 0 without reading, since read_value would return true there for a
            // negated record.
            const bool addressable = record.bit_offs <= 7;
            record.default_value[0] = addressable && read_value<bool>(m_output.data(), record) ? 1 : 0;
        } else {
            // Copies no more than the default field can hold, so a longer output keeps only its
            // first FRAMEWORK_DEFAULT_VALUE_SIZE bytes as default. For a shorter one the remaining
            // bytes of the field stay as they were.
            const uint32_t bytes = std::min<uint32_t>(record.byte_dim, FRAMEWORK_DEFAULT_VALUE_SIZE);
            std::memcpy(record.default_value, m_output.data() + record.byte_offs, bytes);
        }
    });
    // Set only once the record holds the new default, so an exception on the way leaves no save
    // request behind.
    m_output_has_to_save[actual] = 1;
}

// Asynchronous (SDO) variables: the client posts a read or write request in
// the asynchronous segments and polls for the server's reply, which is new
// when its time stamp is later than the one seen at the request.

#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// An index equal to count is already outside: with count 3 the ids 0 to 2 pass, and an empty table
// accepts none. The sign is tested before the cast, since -1 would otherwise turn into 4294967295
// and be judged only by its size.
bool in_table(int index, uint32_t count)
{
    return index >= 0 && static_cast<uint32_t>(index) < count;
}

// One-byte flags as digits, never as raw bytes.
std::string flag_text(uint8_t flag)
{
    return num2str(static_cast<unsigned>(flag));
}

// Both times come from the server's own stamps in the record, the older one saved when the request
// was made. The client's clock plays no part here, so the two processes need not agree on the
// time. Only the expiry in the polls uses the client's monotonic clock.
bool reply_is_new(const Shared_Timespec& ts, const timespec& at_request)
{
    return is_later(from_shared_timespec(ts), at_request);
}

// The texts in which asynchronous inputs and outputs differ.
struct Async_Texts {
    // Initialised by position in the two tables below, so a new field must be added at the same
    // place in both of them.
    const char* id_not_valid;
    const char* id_not_taken;
    const char* not_byte_array;
    // Spells out the -1 inside the text, because async_additional_info leaves out the size line
    // when the size is -1.
    const char* size_not_given;
    const char* given_id;
    const char* given_size;
    const char* given_offset;
    // This label and those down to taken_by_app_id introduce values read from the records, while
    // the given_ labels introduce what the caller passed in.
    const char* label;
    const char* size;
    const char* to_update;
    const char* error_flag;
    const char* error_code;
    const char* is_taken;
    const char* taken_by_app_id;  // only outputs are claimed by an application
    // Printed instead of the record's values when a non-negative id has no record to show.
    const char* max_id;
    const char* exception_at;
};

// The null stands for taken_by_app_id. It is never appended for inputs, because the statement that
// uses it is compiled for the output side only.
const Async_Texts ASYNC_INPUT_TEXTS = {
    "Sorry, async input id not valid!",
    "Sorry, async input id not taken!",
    "Sorry, async input_id type is not BYTE_ARRAY!",
    "Sorry, size is not correct!!\n\t\t\t given async input_size :: -1",
    "\n\t\t\t given async_input_id :: ",
    "\n\t\t\t given async_input_size :: ",
    "\n\t\t\t given async_input_offset :: ",
    "\n\t\t\t async_input_label :: ",
    "\n\t\t\t async_input_size :: ",
    "\n\t\t\t async_input_to_update :: ",
    "\n\t\t\t async_input_error_flag :: ",
    "\n\t\t\t async_input_error_code :: ",
    "\n\t\t\t async_input_is_taken :: ",
    nullptr,
    "\n\t\t\t max available input id :: ",
    "\n\t\t\t ( exception @ ",
};

// Fills in the owner label as well, since an output's request record carries the number of the
// application that claimed it.
const Async_Texts ASYNC_OUTPUT_TEXTS = {
    "Sorry, output_id not valid!",
    "Sorry, output_id not taken!",
    "Sorry, output_id type is not BYTE_ARRAY!",
    "Sorry, size is not correct!!\n\t\t\t given output_size :: -1",
    "\n\t\t\t given async_output_id :: ",
    "\n\t\t\t given async_output_size :: ",
    "\n\t\t\t given async_output_offset :: ",
    "\n\t\t\t async_output_label :: ",
    "\n\t\t\t async_output_size :: ",
    "\n\t\t\t async_output_to_update :: ",
    "\n\t\t\t async_output_error_flag :: ",
    "\n\t\t\t async_output_error_code :: ",
    "\n\t\t\t async_output_is_taken :: ",
    "\n\t\t\t async_output_taken_by_app_id :: ",
    "\n\t\t\t max available async_output_id :: ",
    "\n\t ( exception @ ",
};

// One kind's records: what the server publishes and what the client requests.
template <typename From, typename To>
struct Async_Side {
    // The side holds references and raw pointers into the manager, so it is built for one call and
    // must not be kept. A later attach changes the counts and the mapped addresses.
    const Async_Texts& texts;
    uint32_t count;
    // Written by the server: name, type, dimension, error state and, through the time stamp, the
    // sign of a new reply. It is null while the segment is not mapped, which the check treats as
    // an invalid id.
    const From* from;
    // Written by the client under the same mutex. It is indexed with the same id as from, so both
    // arrays must have count elements.
    const To* to;
    // Private to this process, one entry per id. It records what this manager has looked up, not
    // what other applications use.
    const std::vector<uint8_t>& is_taken;
};

using Async_Input_Side = Async_Side<Shared_Async_Input_Data_From_Framework, Shared_Async_Input_Data_To_Framework>;
using Async_Output_Side = Async_Side<Shared_Async_Output_Data_From_Framework, Shared_Async_Output_Data_To_Framework>;
}  // namespace

// Handed to Robust_Mutex together with the pointer, as the name of the lock. The segment that
// holds the mutex is opened under a different constant, framework_names::ASYNC_MUTEX.
const std::string Framework_Shared_Memory_Manager::ASYNC_MUTEX = "m_shm_async_data.mutex_ptr";

// ---- lookup ---------------------------------------------------------------------------------

int Framework_Shared_Memory_Manager::get_async_input_id_ex(std::string async_input_name)
{
    // Stays -1 both when no name matches and when no input segment is mapped, so the two cases end
    // in the same exception.
    int found = -1;
    if (async_inputs_mapped()) {
        // The lock refers to held, so held must be declared first and outlive it.
        Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
        std::unique_lock<Robust_Mutex> lock(held);
        for (uint32_t i = 0; i < m_async_input_size && found == -1; ++i) {
            if (label_equals(m_shm_async_data.input_data_from_framework_ptr[i].name_id, async_input_name)) {
                // Taking an input only marks it in this process; nothing is written to shared
                // memory. Several applications can therefore take the same input, and a repeated
                // lookup returns the same id again.
                m_async_input_is_taken[i] = 1;
                found = static_cast<int>(i);
            }
        }
        lock.unlock();
    }
    // Thrown after the unlock, so building the message does not hold up the server or other
    // clients.
    if (found == -1)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][get_async_input_id_ex] async input name is not "
            "valid: " +
            async_input_name);
    return found;
}

// An output already claimed, also by this application, is not found.
int Framework_Shared_Memory_Manager::get_async_output_id_ex(std::string async_output_name)
{
    // The value -1 covers three cases that the exception does not tell apart: an unknown name, an
    // output that is already claimed, and no mapped output segment.
    int found = -1;
    if (async_outputs_mapped()) {
        Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
        std::unique_lock<Robust_Mutex> lock(held);
        for (uint32_t i = 0; i < m_async_output_size; ++i) {
            if (!label_equals(m_shm_async_data.output_data_from_framework_ptr[i].name_id, async_output_name))
                continue;
            // The claim lives in the request record in shared memory, where other applications can
            // see it, unlike the local mark of an input.
            Shared_Async_Output_Data_To_Framework& request = m_shm_async_data.output_data_to_framework_ptr[i];
            // The test and the claim happen under one lock. Without it two applications could both
            // read -1 and both believe they own the output.
            if (request.application_number_take_rw == -1) {
                request.application_number_take_rw = my_application_id();
                // The local mark is what later calls such as set_async_output_ex test; they do not
                // compare the owner in shared memory again.
                m_async_output_is_taken[i] = 1;
                found = static_cast<int>(i);
            }
            // The first record with the name decides, even if it is already claimed, so a second
            // record with the same name would not be tried.
            break;
        }
        lock.unlock();
    }
    if (found == -1)
        throw std::runtime_error(
            "[Framework_Shared_Memory_Manager][get_async_output_id_ex] async output name is not "
            "valid: " +
            async_output_name);
    return found;
}

// ---- checks and their texts -------------------------------------------------------------------

template <typename Side>
void Framework_Shared_Memory_Manager::check_async_param_ex(const Side& side, const char* caller, const char* file,
                                                           int line, int id, bool check_taken, int size, int offset)
{
    // Builds the exception and leaves the throw to the call site. The shown values are separate
    // arguments because a -1 drops that line from the message, so each refusal shows just the
    // numbers that matter to it.
    auto refuse = [&](const std::string& message, int shown_size, int shown_offset) {
        return std::runtime_error(
            async_additional_info(side, caller, file, line, message, id, shown_size, shown_offset));
    };
    // Must come first, because the id indexes both is_taken and the records below. The null test
    // covers a side whose segment is not mapped.
    if (!in_table(id, side.count) || side.from == nullptr)
        throw refuse(side.texts.id_not_valid, -1, -1);
    // The lookup by name sets this mark, so an id that is merely in range is refused until
    // get_async_input_id_ex or get_async_output_id_ex has returned it.
    if (check_taken && side.is_taken[static_cast<std::size_t>(id)] == 0)
        throw refuse(side.texts.id_not_taken, -1, -1);
    const auto& record = side.from[id];
    // Widened to a signed type so that negative arguments compare correctly. As uint32_t a size of
    // -5 would become 4294967291 and pass for a huge one.
    const int64_t dim = record.byte_dimension;
    // An offset of -1 means access to the whole variable. The size must then match exactly, or be
    // -1 when the caller transfers no value: for a dimension of 4 the sizes -1 and 4 pass and 2 is
    // refused. The type is not looked at on this path.
    if (offset == -1) {
        if (size == -1 || size == dim)
            return;
        throw refuse("Sorry, size is not correct!!", size, -1);
    }
    // From here on a part of the variable is addressed, which only byte arrays allow.
    if (record.type != BYTE_ARRAY_FSM)
        throw refuse(side.texts.not_byte_array, -1, -1);
    // A partial access has no default length, so the -1 that is accepted for whole variables is
    // refused here.
    if (size == -1)
        throw refuse(side.texts.size_not_given, -1, offset);
    if (size < 1 || size > dim)
        throw refuse("Sorry, size is not correct!!", size, offset);
    if (offset < 0 || offset >= dim)
        throw refuse("Sorry, offset is not correct!!", size, offset);
    // Size and offset can each be in range and still reach past the end: for a dimension of 10,
    // size 4 at offset 6 ends at 10 and passes, while offset 7 ends at 11 and is refused. The sum
    // is taken in 64 bits because two large ints could overflow.
    if (int64_t{size} + offset > dim)
        throw refuse("Sorry, combination size + offset is not correct!!", size, offset);
}

// Binds the input tables to the shared check. The caller, file and line go into the exception text
// only. It returns silently if the arguments are acceptable and takes no lock, so it can be called
// before the mutex is acquired.
void Framework_Shared_Memory_Manager::check_async_input_input_param_ex(const char* caller, const char* file, int line,
                                                                       int given_async_input_id, bool check_taken,
                                                                       int given_async_input_size,
                                                                       int given_async_input_offset) const
{
    const Async_Input_Side side{ASYNC_INPUT_TEXTS, m_async_input_size, m_shm_async_data.input_data_from_framework_ptr,
                                m_shm_async_data.input_data_to_framework_ptr, m_async_input_is_taken};
    check_async_param_ex(side, caller, file, line, given_async_input_id, check_taken, given_async_input_size,
                         given_async_input_offset);
}

void Framework_Shared_Memory_Manager::check_async_output_input_param_ex(const char* caller, const char* file, int line,
                                                                        int given_async_output_id, bool check_taken,
                                                                        int given_async_output_size,
                                                                        int given_async_output_offset) const
{
    // The type of this side matters too: it makes async_additional_info compile in the line that
    // names the owning application.
    const Async_Output_Side side{ASYNC_OUTPUT_TEXTS, m_async_output_size,
                                 m_shm_async_data.output_data_from_framework_ptr,
                                 m_shm_async_data.output_data_to_framework_ptr, m_async_output_is_taken};
    check_async_param_ex(side, caller, file, line, given_async_output_id, check_taken, given_async_output_size,
                         given_async_output_offset);
}

// The records are read for the text without the lock.
template <typename Side>
std::string Framework_Shared_Memory_Manager::async_additional_info(const Side& side, const std::string& caller,
                                                                   const std::string& file, int line,
                                                                   const std::string& msg, int id, int size, int offset)
{
    const Async_Texts& texts = side.texts;
    std::string text = "[Framework_Shared_Memory_Manager][" + caller + "] " + msg;
    text += texts.given_id + num2str(id);
    // By convention -1 means not given, so the line is omitted instead of printing a misleading
    // number.
    if (size != -1)
        text += texts.given_size + num2str(size);
    if (offset != -1)
        text += texts.given_offset + num2str(offset);
    // A negative id gets neither record values nor the highest valid id, only the message and the
    // given arguments.
    if (id >= 0) {
        text += "\n\t\t\t Additional info..";
        // The range is tested again because this text is also built for ids that the check has
        // just refused; indexing with them would read outside the segment.
        if (in_table(id, side.count) && side.from != nullptr) {
            const auto& from = side.from[id];
            const auto& to = side.to[id];
            const uint32_t dim = from.byte_dimension;
            const uint32_t code = from.error_code;
            text += texts.label + label_of(from.name_id);
            text += texts.size + num2str(dim);
            text += texts.to_update + flag_text(to.to_update);
            text += texts.error_flag + flag_text(from.error_flag);
            text += texts.error_code + num2str(code);
            text += texts.is_taken + flag_text(side.is_taken[static_cast<std::size_t>(id)]);
            // Decided at compile time. For inputs the branch is discarded, so neither the null
            // label nor the owner field, which belongs to the output request, is touched.
            if constexpr (std::is_same_v<Side, Async_Output_Side>) {
                const int32_t owner = to.application_number_take_rw;
                text += texts.taken_by_app_id + num2str(owner);
            }
        } else {
            // Computed in 64 bits so that an empty table shows -1; in uint32_t, 0 - 1 would print
            // 4294967295.
            text += texts.max_id + num2str(int64_t{side.count} - 1);
        }
    }
    text += texts.exception_at + file + ":" + num2str(line) + " )";
    return text;
}

// Gives the polls the same detailed text as the argument check. They call it after releasing the
// mutex, so the values shown can be newer than those that led to the error.
std::string Framework_Shared_Memory_Manager::get_async_input_additional_info(std::string caller, std::string file,
                                                                             int line, std::string msg,
                                                                             int async_input_id, int async_input_size,
                                                                             int async_input_offset) const
{
    const Async_Input_Side side{ASYNC_INPUT_TEXTS, m_async_input_size, m_shm_async_data.input_data_from_framework_ptr,
                                m_shm_async_data.input_data_to_framework_ptr, m_async_input_is_taken};
    return async_additional_info(side, caller, file, line, msg, async_input_id, async_input_size, async_input_offset);
}

std::string Framework_Shared_Memory_Manager::get_async_output_additional_info(std::string caller, std::string file,
                                                                              int line, std::string msg,
                                                                              int async_output_id,
                                                                              int async_output_size,
                                                                              int async_output_offset) const
{
    const Async_Output_Side side{ASYNC_OUTPUT_TEXTS, m_async_output_size,
                                 m_shm_async_data.output_data_from_framework_ptr,
                                 m_shm_async_data.output_data_to_framework_ptr, m_async_output_is_taken};
    return async_additional_info(side, caller, file, line, msg, async_output_id, async_output_size,
                                 async_output_offset);
}

// ---- metadata ------------------------------------------------------------------------------------

std::string Framework_Shared_Memory_Manager::get_async_input_label_ex(int async_input_id, bool taken_check) const
{
    // Size and offset of -1 reduce the check to the id and, if asked for, the taken mark. Passing
    // false for taken_check lets a caller list labels without taking the inputs.
    check_async_input_input_param_ex("get_async_input_label_ex", SOURCE_FILE, __LINE__, async_input_id, taken_check, -1,
                                     -1);
    return label_of(m_shm_async_data.input_data_from_framework_ptr[async_input_id].name_id);
}

std::string Framework_Shared_Memory_Manager::get_async_output_label_ex(int async_output_id, bool taken_check) const
{
    // An output that another application has claimed can still be named this way when taken_check
    // is false, since the check looks at the local mark only.
    check_async_output_input_param_ex("get_async_output_label_ex", SOURCE_FILE, __LINE__, async_output_id, taken_check,
                                      -1, -1);
    return label_of(m_shm_async_data.output_data_from_framework_ptr[async_output_id].name_id);
}

Type_Definition Framework_Shared_Memory_Manager::get_async_input_type_ex(int async_input_id) const
{
    // The type may be asked for before the input is taken, so a caller can choose the matching T
    // for get_async_input_ex first.
    check_async_input_input_param_ex("get_async_input_type_ex", SOURCE_FILE, __LINE__, async_input_id, false, -1, -1);
    return with_lock(Robust_Mutex(m_shm_async_data.mutex_ptr, ASYNC_MUTEX),
                     [&] { return m_shm_async_data.input_data_from_framework_ptr[async_input_id].type; });
}

Type_Definition Framework_Shared_Memory_Manager::get_async_output_type_ex(int async_output_id) const
{
    // Needs no claim, so the type can be inspected without reserving the output for this
    // application.
    check_async_output_input_param_ex("get_async_output_type_ex", SOURCE_FILE, __LINE__, async_output_id, false, -1,
                                      -1);
    return with_lock(Robust_Mutex(m_shm_async_data.mutex_ptr, ASYNC_MUTEX),
                     [&] { return m_shm_async_data.output_data_from_framework_ptr[async_output_id].type; });
}

uint32_t Framework_Shared_Memory_Manager::get_async_input_refresh_error_ex(int async_input_id) const
{
    check_async_input_input_param_ex("get_async_input_refresh_error_ex", SOURCE_FILE, __LINE__, async_input_id, true,
                                     -1, -1);
    // Returns the code the server published last and waits for nothing. It is of use after
    // is_async_input_refresh_ex has thrown for a set error flag.
    return with_lock(Robust_Mutex(m_shm_async_data.mutex_ptr, ASYNC_MUTEX),
                     [&] { return m_shm_async_data.input_data_from_framework_ptr[async_input_id].error_code; });
}

uint32_t Framework_Shared_Memory_Manager::get_async_output_set_error_ex(int async_output_id) const
{
    check_async_output_input_param_ex("get_async_output_set_error_ex", SOURCE_FILE, __LINE__, async_output_id, true, -1,
                                      -1);
    // The counterpart for writes: the code belongs to the last reply in the record, so read it
    // only once the poll has reported on the request.
    return with_lock(Robust_Mutex(m_shm_async_data.mutex_ptr, ASYNC_MUTEX),
                     [&] { return m_shm_async_data.output_data_from_framework_ptr[async_output_id].error_code; });
}

// ---- requests -----------------------------------------------------------------------------------

void Framework_Shared_Memory_Manager::refresh_async_input_ex(int async_input_id)
{
    check_async_input_input_param_ex("refresh_async_input_ex", SOURCE_FILE, __LINE__, async_input_id, true, -1, -1);
    const std::size_t i = static_cast<std::size_t>(async_input_id);
    Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    // The old stamp is saved under the same lock that raises the flag. If it were read after the
    // unlock, a quick reply could be saved as the old stamp, the poll would never see anything
    // newer, and the request would expire.
    m_async_input_clock_value[i] = from_shared_timespec(m_shm_async_data.input_data_from_framework_ptr[i].ts);
    m_shm_async_data.input_data_to_framework_ptr[i].to_update = 1;
    // The deadline is on the client's monotonic clock, with the timeout read from the info segment
    // at attach. A second request for the same id overwrites both the stamp and the deadline, so
    // one request per id can be followed at a time.
    m_async_input_max_clock_value[i] = time_after(monotonic_now(), m_async_data_timeout_ns);
    lock.unlock();
}

// The value and the flag are published together under the lock.
template <typename T>
void Framework_Shared_Memory_Manager::set_async_output_ex(int async_output_id, T new_value)
{
    // The size of T must equal the variable's dimension, so a 2-byte T is refused for a 4-byte
    // variable. Only the size is compared: a float passes for a 4-byte integer variable and its
    // bytes are stored unchanged.
    check_async_output_input_param_ex("set_async_output_ex", SOURCE_FILE, __LINE__, async_output_id, true,
                                      static_cast<int>(sizeof(T)), -1);
    const std::size_t i = static_cast<std::size_t>(async_output_id);
    Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    // Saved before the flag becomes visible to the server, for the same reason as in
    // refresh_async_input_ex.
    m_async_output_clock_value[i] = from_shared_timespec(m_shm_async_data.output_data_from_framework_ptr[i].ts);
    Shared_Async_Output_Data_To_Framework& request = m_shm_async_data.output_data_to_framework_ptr[i];
    request.to_update = 1;
    std::memcpy(request.new_value, &new_value, sizeof(T));
    m_async_output_max_clock_value[i] = time_after(monotonic_now(), m_async_data_timeout_ns);
    lock.unlock();
}

// Returns the value the server published last; it neither requests nor waits. For a fresh value
// call refresh_async_input_ex, poll is_async_input_refresh_ex until it returns 1 with the master
// online, then call this.
template <typename T>
T Framework_Shared_Memory_Manager::get_async_input_ex(int async_input_id) const
{
    check_async_input_input_param_ex("get_async_input_ex", SOURCE_FILE, __LINE__, async_input_id, true,
                                     static_cast<int>(sizeof(T)), -1);
    T value;
    Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    // Copied under the lock so that the server cannot replace the value halfway through. The check
    // has made sizeof(T) equal to the dimension, so every byte of value is filled.
    std::memcpy(&value, m_shm_async_data.input_data_from_framework_ptr[async_input_id].value, sizeof(T));
    lock.unlock();
    return value;
}

// The templates are defined in a source file, so other units can link only against the types
// instantiated here. A new value type needs an entry, or its users fail at link time.
#define FRAMEWORK_SHM_ASYNC_TYPED_ACCESS(T)                                       \
    template T Framework_Shared_Memory_Manager::get_async_input_ex<T>(int) const; \
    template void Framework_Shared_Memory_Manager::set_async_output_ex<T>(int, T);

// Adapts the macro to a type table whose rows have several columns: the first is used and the rest
// are swallowed.
#define FRAMEWORK_SHM_ASYNC_TYPED_ACCESS_ROW(manager_type, ...) FRAMEWORK_SHM_ASYNC_TYPED_ACCESS(manager_type)
FRAMEWORK_SMALL_INTEGER_VALUE_TYPES(FRAMEWORK_SHM_ASYNC_TYPED_ACCESS_ROW)
FRAMEWORK_SHM_ASYNC_TYPED_ACCESS(float)
#undef FRAMEWORK_SHM_ASYNC_TYPED_ACCESS_ROW
#undef FRAMEWORK_SHM_ASYNC_TYPED_ACCESS

// ---- polls ------------------------------------------------------------------------------------

uint8_t Framework_Shared_Memory_Manager::ethercat_master_state() const
{
    // The state is an ordinary cyclic input whose id was looked up during the attach, so the polls
    // depend on a completed attach.
    return get_input_ex<unsigned char>(static_cast<int>(m_is_ethercat_master_online_id), false);
}

uint8_t Framework_Shared_Memory_Manager::is_async_input_refresh_ex(int async_input_id,
                                                                   uint8_t* is_ethercat_master_online)
{
    const char* caller = "is_async_input_refresh_ex";
    check_async_input_input_param_ex(caller, SOURCE_FILE, __LINE__, async_input_id, true, -1, -1);
    // Queried before the asynchronous mutex is taken, so the two accesses are not nested.
    const uint8_t online = ethercat_master_state();
    if (is_ethercat_master_online != nullptr)
        *is_ethercat_master_online = online;
    // With the master offline no reply is expected, so the poll ends the wait with 1 and skips the
    // error and expiry tests. The caller can tell this from a real reply only through
    // is_ethercat_master_online, which may be null if that does not matter.
    if (online == 0)
        return 1;
    const std::size_t i = static_cast<std::size_t>(async_input_id);
    Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    // Stamp and error flag are copied under one lock so that they belong to the same reply.
    const Shared_Timespec ts = m_shm_async_data.input_data_from_framework_ptr[i].ts;
    const uint8_t error_flag = m_shm_async_data.input_data_from_framework_ptr[i].error_flag;
    lock.unlock();
    // Tested before the deadline, so a reply that has arrived counts even if the caller polls
    // late. A request must have been made first: until then both saved times are zero, and the
    // poll sees any stamped record as new and anything else as expired.
    if (reply_is_new(ts, m_async_input_clock_value[i])) {
        if (error_flag != 0)
            throw std::runtime_error(get_async_input_additional_info(caller, SOURCE_FILE, __LINE__,
                                                                     "Error, on async_input_id request", async_input_id,
                                                                     -1, -1));
        return 1;
    }
    // With a timeout of 500 ms and a request at 10.0 s, polls return 0 up to 10.5 s and throw
    // afterwards. The deadline stays in place, so further polls throw too until a reply arrives or
    // a new request is made.
    if (is_later(monotonic_now(), m_async_input_max_clock_value[i]))
        throw std::runtime_error(get_async_input_additional_info(caller, SOURCE_FILE, __LINE__,
                                                                 "Error, async_input_id request expired",
                                                                 async_input_id, -1, -1));
    return 0;
}

uint8_t Framework_Shared_Memory_Manager::is_async_output_set_ex(int async_output_id, uint8_t* is_ethercat_master_online)
{
    const char* caller = "is_async_output_set_ex";
    check_async_output_input_param_ex(caller, SOURCE_FILE, __LINE__, async_output_id, true, -1, -1);
    const uint8_t online = ethercat_master_state();
    if (is_ethercat_master_online != nullptr)
        *is_ethercat_master_online = online;
    // Here too a 1 does not prove that the value was written: with the master offline it means
    // only that there is nothing to wait for.
    if (online == 0)
        return 1;
    const std::size_t i = static_cast<std::size_t>(async_output_id);
    Robust_Mutex held(m_shm_async_data.mutex_ptr, ASYNC_MUTEX);
    std::unique_lock<Robust_Mutex> lock(held);
    const Shared_Timespec ts = m_shm_async_data.output_data_from_framework_ptr[i].ts;
    const uint8_t error_flag = m_shm_async_data.output_data_from_framework_ptr[i].error_flag;
    lock.unlock();
    // The stamp was saved by set_async_output_ex. A newer one shows that the server has answered,
    // and the error flag then tells whether the write failed.
    if (reply_is_new(ts, m_async_output_clock_value[i])) {
        if (error_flag != 0)
            throw std::runtime_error(get_async_output_additional_info(caller, SOURCE_FILE, __LINE__,
                                                                      "Error on async_output_id request",
                                                                      async_output_id, -1, -1));
        return 1;
    }
    // Reached only without a new reply, so a caller sees 0 while pending, 1 when done and an
    // exception on failure or expiry.
    if (is_later(monotonic_now(), m_async_output_max_clock_value[i]))
        throw std::runtime_error(get_async_output_additional_info(caller, SOURCE_FILE, __LINE__,
                                                                  "Error, async_output_id request expired",
                                                                  async_output_id, -1, -1));
    return 0;
}

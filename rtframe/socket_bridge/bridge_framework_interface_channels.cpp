// The bridge's data groups and command channels: registration, the name and
// type lists, and the moves between their images and the local framework.
// Each group and each channel is served by one channel thread.
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge_framework_interface.h"
#include "bridge_images.h"
#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"

using bridge_images::form_of;
using bridge_images::names_of;
using bridge_images::types_of;

namespace {
// A datum of this name is passed over when a group is registered, so it gets no descriptor, takes
// no bytes in the image and is missing from the name and type lists.
const char* const RING_TICK = "framework_abs_tick";
// Both sides of a command channel try this often. The server tries back to back, the client sleeps
// CLIENT_RETRY_US after each refusal, so a client that is refused five times has slept at least 5
// ms before it throws.
constexpr int ACQUIRE_ATTEMPTS = 5;
// 20 polls of 5000 us give a server about 100 ms to start waiting before the command is sent
// regardless.
constexpr int SERVER_WAIT_POLLS = 20;
constexpr useconds_t SERVER_WAIT_POLL_US = 5000;
// Each poll of the server is taken in short slices: a server that starts
// waiting within one gets the command at once, not at the poll's end.
constexpr useconds_t SERVER_WAIT_SLICE_US = 100;
constexpr useconds_t CLIENT_RETRY_US = 1000;

// A registration refused: its ERR line says why, the exception carries no
// text of its own.
struct Registration_Refused : std::runtime_error {
    Registration_Refused() : std::runtime_error("") {}
};

// Calls visit with a value of the C++ type of a group or channel datum;
// false for BIT, BYTE_ARRAY and unknown types, which groups and channels do
// not move one by one.
template <typename Visit>
bool with_data_type(Type_Definition type, Visit&& visit)
{
    // The result tells whether visit ran. write_datum and read_datum drop it, so a BIT datum is
    // passed over without an error and its byte in the image stays as it is.
    return bridge_images::with_value_type<false>(type, std::forward<Visit>(visit));
}

// The datum's value read from an image and handed to write(T), or taken
// from read() and stored in the image; byte arrays go through the array calls.
template <typename Write, typename Write_Array>
void write_datum(const DataDescriptor& data, const uint8_t* image, Write&& write, Write_Array&& write_array)
{
    // The offset is not checked against the image, so the image must be the one laid out for these
    // descriptors, or a ring slot of the same size.
    const uint8_t* bytes = image + data.byte_offset;
    if (data.type == BYTE_ARRAY_FSM) {
        // An array of length zero makes no framework call at all.
        if (data.byte_len != 0)
            write_array(bytes, static_cast<int>(data.byte_len));
        return;
    }
    // Only the type of kind matters here, its value is never read: decltype turns the runtime type
    // tag into the C++ type that build and write are compiled for.
    with_data_type(data.type, [&](auto kind) {
        using T = decltype(kind);
        write(Container_Traits<T>::build(bytes));
    });
}

// The mirror of write_datum. read gets kind as an argument so that the caller's lambda can name
// the template argument of its framework getter through decltype(kind).
template <typename Read, typename Read_Array>
void read_datum(const DataDescriptor& data, uint8_t* image, Read&& read, Read_Array&& read_array)
{
    uint8_t* bytes = image + data.byte_offset;
    if (data.type == BYTE_ARRAY_FSM) {
        if (data.byte_len != 0)
            read_array(bytes, static_cast<int>(data.byte_len));
        return;
    }
    with_data_type(data.type, [&](auto kind) {
        using T = decltype(kind);
        const T value = read(kind);
        // A byte copy works at any offset, whereas storing through a T pointer would need the
        // datum to be aligned in the image.
        std::memcpy(bytes, &value, sizeof(T));
    });
}

// Lengths are handed out as 32 bits, so an image must stay below 4 GiB for the cast to keep its
// size.
uint32_t size_of(const std::vector<uint8_t>& image)
{
    return static_cast<uint32_t>(image.size());
}
}  // namespace

// ---- registration ------------------------------------------------------------------------

void Bridge_Framework_Interface::warn_of_bits(const char* operation, const std::string& item,
                                              const std::vector<DataDescriptor>& data) const
{
    // One warning is logged for each BIT datum and registration goes on; the datum keeps its
    // descriptor and its place in the layout.
    for (const DataDescriptor& datum : data)
        if (datum.type == BIT_FSM)
            log_war(std::string("[Bridge_Framework_Interface][") + operation + "] " + item + ": the BIT datum " +
                    datum.name + " takes its byte in the image, but its value does not cross the bridge");
}

void Bridge_Framework_Interface::add_input_sem_var(std::string name)
{
    add_sem_var(name, true);
}

void Bridge_Framework_Interface::add_output_sem_var(std::string name)
{
    add_sem_var(name, false);
}

// The descriptor is built in a local variable and joins the list only at the end, so a
// registration that throws leaves the list as it was. Input groups are looked up by write id,
// because the bridge writes them into the framework, and output groups by read id.
void Bridge_Framework_Interface::add_sem_var(const std::string& name, bool input)
{
    const std::string head =
        std::string("[Bridge_Framework_Interface][") + (input ? "add_input_sem_var" : "add_output_sem_var") + "] ";
    std::vector<SemVarDescriptor>& list = input ? m_input_semaphorized_data : m_output_semaphorized_data;
    SemVarDescriptor group;
    group.sem_name = name;
    // The list size before the push is the index the group will have: with two groups registered
    // the next gets local_id 2. The data calls below take that index.
    group.local_id = static_cast<uint32_t>(list.size());
    int sem_id = 0;
    try {
        sem_id = input ? m_framework->get_sem_data_group_write_id_ex(name, false)
                       : m_framework->get_sem_data_group_read_id_ex(name);
    } catch (const std::exception& error) {
        log_err(head + "sem group var name  " + name + " not found in framework :: " + error.what());
        throw Registration_Refused();
    }
    group.sem_id = static_cast<unsigned>(sem_id);
    // Taken over after a restart of the bridge: the posts of the set-up
    // must carry the values delivered last, and a ring goes on where it was.
    if (input)
        m_framework->load_published_sem_data_group_ex(sem_id);
    const int slots = m_framework->get_sem_data_group_ring_buffer_slot_number_ex(sem_id);
    // A zero or negative slot count is stored as 0, which get_all_ring_buffer_slots takes to mean
    // that there is no ring to read.
    group.ring_buffer_slot_number = slots > 0 ? static_cast<uint32_t>(slots) : 0;
    for (const std::string& datum_name : m_framework->get_list_sem_data_group_data_name_from_id_ex(sem_id)) {
        if (datum_name == RING_TICK)
            continue;
        DataDescriptor datum;
        datum.name = datum_name;
        try {
            datum.framework_id = static_cast<unsigned>(m_framework->get_sem_data_group_data_id_ex(sem_id, datum_name));
        } catch (const std::exception& error) {
            log_err(head + "var name  " + datum_name + " not found in framework :: " + error.what());
            throw Registration_Refused();
        }
        const int id = static_cast<int>(datum.framework_id);
        datum.type = m_framework->get_sem_data_group_data_type_ex(sem_id, id);
        // The framework is asked for an array dimension only for byte arrays; other types pass 0
        // as the dimension.
        datum.byte_len =
            byte_len_ex(datum.type, datum.type == BYTE_ARRAY_FSM
                                        ? m_framework->get_sem_data_group_data_byte_array_dim_ex(sem_id, id)
                                        : 0);
        // The datum is moved from here, so nothing may use it afterwards. The descriptor list and
        // the image are handed over together because the one describes the layout of the other.
        append(group.sem_data_descriptors, group.sem_data_values, std::move(datum));
    }
    // One flat buffer holds all slots, slot n starting at n times the image size: 4 slots of a 12
    // byte image take 48 bytes. This must come after the loop, when the image has its final size.
    // The product is formed in size_t, not in 32 bits.
    group.ring_buffer_values.assign(std::size_t{group.ring_buffer_slot_number} * group.sem_data_values.size(), 0);
    warn_of_bits(input ? "add_input_sem_var" : "add_output_sem_var", "sem group " + name, group.sem_data_descriptors);
    // The push may move the whole vector, so a reference to a group taken earlier does not survive
    // a later registration. The log line below reads list.back() because group has been moved
    // from.
    list.push_back(std::move(group));
    log_inf(head + (input ? "input sem correctly added: " : "output sem data correctly added: ") +
            form_of(list.back()));
}

void Bridge_Framework_Interface::add_input_command(std::string name)
{
    add_command(name, true);
}

void Bridge_Framework_Interface::add_output_command(std::string name)
{
    add_command(name, false);
}

// The server (output command) receives command data and sends answer data,
// the client (input command) the other way round; a byte array's length
// comes from the side of the channel that gave its type.
void Bridge_Framework_Interface::add_command(const std::string& name, bool input)
{
    const std::string head =
        std::string("[Bridge_Framework_Interface][") + (input ? "add_input_command" : "add_output_command") + "] ";
    std::vector<CmdDescriptor>& list = input ? m_input_cmds : m_output_cmds;
    CmdDescriptor command;
    command.cmd_name = name;
    command.local_id = static_cast<uint32_t>(list.size());
    int cmd_id = 0;
    // Stays -1 for an input command, which never stores it.
    int answer_group = -1;
    try {
        cmd_id = input ? m_framework->get_cmd_channel_id_as_client_ex(name)
                       : m_framework->get_cmd_channel_id_as_server_ex(name);
        // The server also needs the write id of the channel's answer group, whose name is the
        // channel name plus a suffix: channel "start" gives "start_receiver". The lookup sits in
        // the same try, so a missing answer group refuses the command too.
        if (!input)
            answer_group = m_framework->get_sem_data_group_write_id_ex(name + "_receiver", true);
    } catch (const std::exception& error) {
        log_err(head + (input ? "cmd name " : "cmd name  ") + name + " not found in framework :: " + error.what());
        throw Registration_Refused();
    }
    command.cmd_id = static_cast<unsigned>(cmd_id);
    // Runs once per direction and fills that direction's descriptors and image. A throw from here
    // leaves add_command before the push, so no half-described command gets into the list.
    auto add_data = [&](bool receiving) {
        const std::vector<std::string> names = receiving ? m_framework->get_list_cmd_recv_data_args_ex(cmd_id)
                                                         : m_framework->get_list_cmd_send_data_args_ex(cmd_id);
        for (const std::string& datum_name : names) {
            DataDescriptor datum;
            datum.name = datum_name;
            try {
                datum.framework_id =
                    static_cast<unsigned>(receiving ? m_framework->get_cmd_data_id_to_recv_ex(cmd_id, datum_name)
                                                    : m_framework->get_cmd_data_id_to_send_ex(cmd_id, datum_name));
            } catch (const std::exception& error) {
                log_err(head + (input && receiving ? "data name " : "data name  ") + datum_name +
                        " not found in framework for command " + name + " :: " + error.what());
                throw Registration_Refused();
            }
            const int id = static_cast<int>(datum.framework_id);
            datum.type = receiving ? m_framework->get_recv_data_type_ex(cmd_id, id)
                                   : m_framework->get_send_data_type_ex(cmd_id, id);
            unsigned array_dim = 0;
            if (datum.type == BYTE_ARRAY_FSM) {
                // Command data: what a server receives and a client sends.
                const bool command_data = receiving != input;
                array_dim = command_data ? m_framework->get_cmd_data_byte_array_dim_ex(cmd_id, id, input)
                                         : m_framework->get_answ_data_byte_array_dim_ex(cmd_id, id, input);
            }
            datum.byte_len = byte_len_ex(datum.type, array_dim);
            if (receiving)
                append(command.data_recv_descriptors, command.data_recv_values, std::move(datum));
            else
                append(command.data_send_descriptors, command.data_send_values, std::move(datum));
        }
    };
    add_data(true);
    add_data(false);
    const char* operation = input ? "add_input_command" : "add_output_command";
    warn_of_bits(operation, "command " + name + " received data", command.data_recv_descriptors);
    warn_of_bits(operation, "command " + name + " sent data", command.data_send_descriptors);
    list.push_back(std::move(command));
    // Only output commands add an entry, right after their descriptor, so both vectors share one
    // index. give_back_cmd_as_server relies on that.
    if (!input)
        m_output_cmd_answer_groups.push_back(answer_group);
    log_inf(head + (input ? "input command correctly added: " : "output command correctly added: ") +
            form_of(list.back()));
}

// ---- name and type lists -------------------------------------------------------------------

std::vector<std::string> Bridge_Framework_Interface::get_input_sem_data_name_list(int index) const
{
    // The index is not checked in any of these list getters: it must name a registered entry, and
    // a negative one would turn into a huge size_t. The name list and the type list of an entry
    // come from the same descriptors.
    return names_of(m_input_semaphorized_data[static_cast<std::size_t>(index)].sem_data_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_input_sem_data_type_list(int index) const
{
    return types_of(m_input_semaphorized_data[static_cast<std::size_t>(index)].sem_data_descriptors);
}

std::vector<std::string> Bridge_Framework_Interface::get_output_sem_data_name_list(int index) const
{
    return names_of(m_output_semaphorized_data[static_cast<std::size_t>(index)].sem_data_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_output_sem_data_type_list(int index) const
{
    return types_of(m_output_semaphorized_data[static_cast<std::size_t>(index)].sem_data_descriptors);
}

std::vector<std::string> Bridge_Framework_Interface::get_input_cmd_data_send_name_list(int index) const
{
    // For an input command the sent data are the command's arguments, since the bridge is the
    // client there.
    return names_of(m_input_cmds[static_cast<std::size_t>(index)].data_send_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_input_cmd_data_send_type_list(int index) const
{
    return types_of(m_input_cmds[static_cast<std::size_t>(index)].data_send_descriptors);
}

std::vector<std::string> Bridge_Framework_Interface::get_input_cmd_data_recv_name_list(int index) const
{
    // For an input command the received data are the server's answer.
    return names_of(m_input_cmds[static_cast<std::size_t>(index)].data_recv_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_input_cmd_data_recv_type_list(int index) const
{
    return types_of(m_input_cmds[static_cast<std::size_t>(index)].data_recv_descriptors);
}

std::vector<std::string> Bridge_Framework_Interface::get_output_cmd_data_send_name_list(int index) const
{
    // For an output command the directions turn round: the bridge is the server, so what it sends
    // is the answer.
    return names_of(m_output_cmds[static_cast<std::size_t>(index)].data_send_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_output_cmd_data_send_type_list(int index) const
{
    return types_of(m_output_cmds[static_cast<std::size_t>(index)].data_send_descriptors);
}

std::vector<std::string> Bridge_Framework_Interface::get_output_cmd_data_recv_name_list(int index) const
{
    // For an output command the received data are the arguments of the client's command.
    return names_of(m_output_cmds[static_cast<std::size_t>(index)].data_recv_descriptors);
}

std::vector<Type_Definition> Bridge_Framework_Interface::get_output_cmd_data_recv_type_list(int index) const
{
    return types_of(m_output_cmds[static_cast<std::size_t>(index)].data_recv_descriptors);
}

// ---- data groups ------------------------------------------------------------------------------

void Bridge_Framework_Interface::write_sem_data(SemVarDescriptor& group, const unsigned char* buffer)
{
    // buffer must hold at least get_input_sem_data_len bytes. The guard is needed because an empty
    // vector may return a null data pointer, which memcpy may not be given even for zero bytes.
    // The image is changed without a lock, so two threads must not serve the same group at once.
    if (!group.sem_data_values.empty())
        std::memcpy(group.sem_data_values.data(), buffer, group.sem_data_values.size());
    const int sem_id = static_cast<int>(group.sem_id);
    // The values go into the framework one by one and nothing is posted here; the caller decides
    // whether a post or a ring insertion follows.
    for (const DataDescriptor& data : group.sem_data_descriptors) {
        const int id = static_cast<int>(data.framework_id);
        write_datum(
            data, group.sem_data_values.data(),
            [&](auto value) { m_framework->set_sem_data_group_data_ex(sem_id, id, value); },
            [&](const uint8_t* bytes, int length) {
                m_framework->set_sem_data_group_data_byte_array_ex(sem_id, id, bytes, length, 0);
            });
    }
}

// The target image is a parameter, so the same routine fills the group's own image for
// get_output_sem_data and a single slot of ring_buffer_values for get_all_ring_buffer_slots.
void Bridge_Framework_Interface::read_sem_data(const SemVarDescriptor& group, uint8_t* image)
{
    const int sem_id = static_cast<int>(group.sem_id);
    for (const DataDescriptor& data : group.sem_data_descriptors) {
        const int id = static_cast<int>(data.framework_id);
        read_datum(
            data, image, [&](auto kind) { return m_framework->get_sem_data_group_data_ex<decltype(kind)>(sem_id, id); },
            [&](uint8_t* bytes, int length) {
                m_framework->get_sem_data_group_data_byte_array_ex(sem_id, id, bytes, length, 0);
            });
    }
}

// The post comes after all values are set; posted earlier, it could wake a reader on a mix of old
// and new data.
void Bridge_Framework_Interface::set_input_sem_data(unsigned int index, const unsigned char* buffer)
{
    SemVarDescriptor& group = m_input_semaphorized_data[index];
    write_sem_data(group, buffer);
    m_framework->post_sem_data_group_ex(static_cast<int>(group.sem_id), false, -1);
}

// Takes the same write path as set_input_sem_data, but ends in a ring slot instead of a post. A
// post, where one is wanted, is the separate call post_input_sem_data_group.
void Bridge_Framework_Interface::insert_ring_buffer_slot(unsigned int index, const unsigned char* buffer)
{
    SemVarDescriptor& group = m_input_semaphorized_data[index];
    write_sem_data(group, buffer);
    m_framework->insert_ring_buffer_slot_ex(static_cast<int>(group.sem_id));
}

// Posts without writing anything, so the group goes out with the values it already holds. Right
// after registration these are the ones add_sem_var loaded.
void Bridge_Framework_Interface::post_input_sem_data_group(unsigned int index)
{
    m_framework->post_sem_data_group_ex(static_cast<int>(m_input_semaphorized_data[index].sem_id), false, -1);
}

// buffer needs room for get_output_sem_data_len bytes. The data are first gathered in the group's
// own image and then copied out in one piece.
void Bridge_Framework_Interface::get_output_sem_data(unsigned int index, unsigned char* buffer)
{
    SemVarDescriptor& group = m_output_semaphorized_data[index];
    read_sem_data(group, group.sem_data_values.data());
    if (!group.sem_data_values.empty())
        std::memcpy(buffer, group.sem_data_values.data(), group.sem_data_values.size());
}

// The count is checked before a slot is taken: a slot taken is never left unread.
void Bridge_Framework_Interface::get_all_ring_buffer_slots(unsigned int index)
{
    SemVarDescriptor& group = m_output_semaphorized_data[index];
    // Reset before anything is read, so that a group without a ring, an empty ring or a throw on
    // the first slot does not leave the count of an earlier call.
    group.available_ring_buffer_slot_number = 0;
    if (group.ring_buffer_slot_number == 0)
        return;
    const std::size_t image = group.sem_data_values.size();
    int8_t overlap = 0;
    // One call takes at most as many slots as the ring has, so a writer that keeps filling it
    // cannot hold the channel thread here and ring_buffer_values cannot overrun.
    while (group.available_ring_buffer_slot_number < group.ring_buffer_slot_number &&
           m_framework->get_ring_buffer_next_slot_ex(static_cast<int>(group.sem_id), &overlap)) {
        // With a 12 byte image the third slot read lands at offset 24. The count goes up only
        // after the read, so a slot whose read throws is not counted.
        read_sem_data(group, group.ring_buffer_values.data() + group.available_ring_buffer_slot_number * image);
        ++group.available_ring_buffer_slot_number;
        log_inf("[Bridge_Framework_Interface][get_all_ring_buffer_slots] sem_id :: " + std::to_string(group.sem_id) +
                ", read ring_buffer_slots" + std::to_string(group.available_ring_buffer_slot_number));
    }
}

void Bridge_Framework_Interface::get_output_sem_data_ring_buffer_slot(unsigned int index, unsigned int slot,
                                                                      unsigned char* buffer) const
{
    const SemVarDescriptor& group = m_output_semaphorized_data[index];
    const std::size_t image = group.sem_data_values.size();
    // slot is not checked here and must be below the count left by get_all_ring_buffer_slots.
    // Higher slots within the ring hold bytes of an earlier call, or the zeros from registration.
    if (image != 0)
        std::memcpy(buffer, group.ring_buffer_values.data() + slot * image, image);
}

bool Bridge_Framework_Interface::wait_sem(unsigned int index, double timeout_ms)
{
    return m_framework->wait_sem_data_group_ex(static_cast<int>(m_output_semaphorized_data[index].sem_id), timeout_ms,
                                               0, nullptr);
}

// The number of bytes that set_input_sem_data and insert_ring_buffer_slot take from their buffer.
uint32_t Bridge_Framework_Interface::get_input_sem_data_len(unsigned int index) const
{
    return size_of(m_input_semaphorized_data[index].sem_data_values);
}

uint32_t Bridge_Framework_Interface::get_output_sem_data_len(unsigned int index) const
{
    return size_of(m_output_semaphorized_data[index].sem_data_values);
}

// The count belongs to the last get_all_ring_buffer_slots call on this group; nothing is asked of
// the framework here.
uint32_t Bridge_Framework_Interface::get_output_sem_available_ring_buffer_slots(unsigned int index) const
{
    return m_output_semaphorized_data[index].available_ring_buffer_slot_number;
}

// The ring's size as found at registration, 0 for a group without a ring.
uint32_t Bridge_Framework_Interface::get_input_sem_ring_buffer_slots(unsigned int index) const
{
    return m_input_semaphorized_data[index].ring_buffer_slot_number;
}

// ---- command channels -----------------------------------------------------------------------------

void Bridge_Framework_Interface::acquire_cmd_as_server(unsigned int index)
{
    const CmdDescriptor& command = m_output_cmds[index];
    // A plain refusal is tried again at once, without a pause. An exception from the framework
    // ends the attempts on the spot, and the two messages tell these cases apart.
    for (int attempt = 0; attempt < ACQUIRE_ATTEMPTS; ++attempt) {
        bool taken = false;
        try {
            taken = m_framework->try_acquire_cmd_as_server_ex(static_cast<int>(command.cmd_id));
        } catch (const std::exception& error) {
            throw std::runtime_error("Cmd " + command.cmd_name +
                                     " NOT ACQUIRABLE (max attempts not reached!!) -- Throwing exc.. " + error.what());
        }
        if (taken)
            return;
    }
    throw std::runtime_error("Cmd " + command.cmd_name + " NOT ACQUIRABLE after " + std::to_string(ACQUIRE_ATTEMPTS));
}

bool Bridge_Framework_Interface::wait_cmd(unsigned int index, double slice_ms,
                                          const std::function<bool()>& keep_waiting)
{
    return m_framework->wait_cmd_while_ex(static_cast<int>(m_output_cmds[index].cmd_id), slice_ms, keep_waiting);
}

void Bridge_Framework_Interface::release_cmd_as_server(unsigned int index)
{
    m_framework->release_cmd_as_server_ex(static_cast<int>(m_output_cmds[index].cmd_id));
}

// Releases only the answer group, not the channel as release_cmd_as_server does. A post this
// leaves for the client's side is cleared by the client in send_input_cmd_data before its next
// command.
void Bridge_Framework_Interface::give_back_cmd_as_server(unsigned int index)
{
    m_framework->release_sem_data_group_ex(m_output_cmd_answer_groups[index], false);
}

// buffer needs room for get_output_cmd_recv_data_len bytes. Bytes of BIT data are copied out too,
// with whatever the image holds for them.
void Bridge_Framework_Interface::get_output_cmd_recv_data(unsigned int index, unsigned char* buffer)
{
    CmdDescriptor& command = m_output_cmds[index];
    const int cmd_id = static_cast<int>(command.cmd_id);
    for (const DataDescriptor& data : command.data_recv_descriptors) {
        const int id = static_cast<int>(data.framework_id);
        read_datum(
            data, command.data_recv_values.data(),
            [&](auto kind) { return m_framework->get_cmd_data_ex<decltype(kind)>(cmd_id, id); },
            [&](uint8_t* bytes, int length) { m_framework->get_cmd_data_byte_array_ex(cmd_id, id, bytes, length, 0); });
    }
    if (!command.data_recv_values.empty())
        std::memcpy(buffer, command.data_recv_values.data(), command.data_recv_values.size());
}

void Bridge_Framework_Interface::send_output_cmd_data_answer(unsigned int index, const unsigned char* buffer)
{
    CmdDescriptor& command = m_output_cmds[index];
    const int cmd_id = static_cast<int>(command.cmd_id);
    if (!command.data_send_values.empty())
        std::memcpy(command.data_send_values.data(), buffer, command.data_send_values.size());
    for (const DataDescriptor& data : command.data_send_descriptors) {
        const int id = static_cast<int>(data.framework_id);
        write_datum(
            data, command.data_send_values.data(),
            [&](auto value) { m_framework->set_answ_data_ex(cmd_id, id, value); },
            [&](const uint8_t* bytes, int length) {
                m_framework->set_answ_data_byte_array_ex(cmd_id, id, bytes, length, 0);
            });
    }
    // Sent after all answer data are set, and also when the answer has no data, since the client
    // waits for the answer itself.
    m_framework->send_answer_ex(cmd_id);
}

// On a normal return the client side stays taken, and wait_input_cmd_data_answer has to follow to
// give it back. On a throw it is not left to the caller: either it was never taken, or the handler
// below has tried to release it.
void Bridge_Framework_Interface::send_input_cmd_data(unsigned int index, const unsigned char* buffer, Log_Batch* lines)
{
    CmdDescriptor& command = m_input_cmds[index];
    const int cmd_id = static_cast<int>(command.cmd_id);
    const std::string& name = command.cmd_name;
    const std::string head = "[Bridge_Framework_Interface][send_input_cmd_data] Cmd " + name;
    if (!command.data_send_values.empty())
        std::memcpy(command.data_send_values.data(), buffer, command.data_send_values.size());
    bool taken = false;
    for (int attempt = 0; attempt < ACQUIRE_ATTEMPTS && !taken; ++attempt) {
        try {
            taken = m_framework->try_acquire_cmd_as_client_ex(cmd_id);
        } catch (const std::exception& error) {
            // Thrown outside the later try block on purpose of ownership: the channel was not
            // taken, so there is nothing to release.
            throw std::runtime_error("Channel " + name +
                                     " NOT ACQUIRABLE (max attempts not reached!!)! Throwing exc.. " + error.what());
        }
        if (!taken)
            usleep(CLIENT_RETRY_US);
    }
    if (!taken)
        throw std::runtime_error("Channel " + name + " NOT ACQUIRABLE after " + std::to_string(ACQUIRE_ATTEMPTS) +
                                 " attempts  ");
    Log_Batch own_lines;
    // With no batch from the caller a local one stands in, so the code below needs no null checks.
    // Lines added to the caller's batch after the last flush stay in it on return.
    Log_Batch& batch = lines != nullptr ? *lines : own_lines;
    try {
        // A post left on the answer group (a server that gave its side
        // back marks its readers) would end the next wait for an answer.
        m_framework->clear_cmd_from_client_ex(cmd_id);
        batch.inf(head + " message read from socket");
        for (const DataDescriptor& data : command.data_send_descriptors) {
            const int id = static_cast<int>(data.framework_id);
            write_datum(
                data, command.data_send_values.data(),
                [&](auto value) { m_framework->set_cmd_data_ex(cmd_id, id, value); },
                [&](const uint8_t* bytes, int length) {
                    m_framework->set_cmd_data_byte_array_ex(cmd_id, id, bytes, length, 0);
                });
            batch.inf(head + " set data " + data.name);
        }
        batch.inf(head + " sending command");
        // Each poll the server lets pass whole is a WAR line; after 20 the
        // send goes anyway, and the manager refuses it.
        bool waiting = m_framework->is_server_waiting_for_command_ex(cmd_id);
        // A server already waiting skips the loop. One that starts 12 ms in costs two full polls
        // and two WAR lines, then the third poll ends within about a slice and adds no line.
        for (int waited = 0; !waiting && waited < SERVER_WAIT_POLLS;) {
            // Lines gathered so far are written before the sleep, so they stand ahead of this
            // poll's warning in the log.
            batch.flush();
            // 5000 us times 1000 gives 5,000,000 ns. The clock bounds the poll rather than a count
            // of slices, because usleep may sleep longer than asked. The do loop checks the server
            // at least once per poll.
            const Deadline poll_end = Deadline::after_ns(uint64_t{SERVER_WAIT_POLL_US} * 1000u);
            do {
                usleep(SERVER_WAIT_SLICE_US);
                waiting = m_framework->is_server_waiting_for_command_ex(cmd_id);
            } while (!waiting && !poll_end.expired());
            if (waiting)
                break;
            ++waited;
            log_war("timeout_counter :: " + std::to_string(waited) +
                    ", timeout_counter_threshold :: " + std::to_string(SERVER_WAIT_POLLS));
        }
        m_framework->send_cmd_ex(cmd_id);
    } catch (const std::exception& error) {
        batch.flush();
        try {
            // A failure to release is only logged, so that the exception thrown below still
            // carries the error that broke the exchange.
            m_framework->release_cmd_as_client_ex(cmd_id);
        } catch (const std::exception& release_error) {
            log_err(head + " client side not given back :: " + release_error.what());
        }
        throw std::runtime_error("Channel " + name + " error while exchanging commans! Throwing exc.. " + error.what());
    }
}

// Returns 1 when the answer is in the command's image and the client side is given back. Returns 0
// on a timeout with the client side still held, so the caller can wait again for the same answer.
// On a throw the release has been tried.
int Bridge_Framework_Interface::wait_input_cmd_data_answer(unsigned int index, float timeout_ms, bool log_wait,
                                                           Log_Batch* lines)
{
    CmdDescriptor& command = m_input_cmds[index];
    const int cmd_id = static_cast<int>(command.cmd_id);
    const std::string& name = command.cmd_name;
    Log_Batch own_lines;
    Log_Batch& batch = lines != nullptr ? *lines : own_lines;
    if (log_wait)
        batch.inf("[Bridge_Framework_Interface][wait_input_cmd_data_answer] waiting " + name + " anwer");
    // Done before the blocking wait, so that lines carried over from send_input_cmd_data do not
    // sit unwritten while the server works.
    batch.flush();
    try {
        if (!m_framework->wait_answer_ex(cmd_id, static_cast<double>(timeout_ms)))
            return 0;
        const std::string head = "[Bridge_Framework_Interface][wait_input_cmd_data_answer] Cmd " + name;
        batch.inf(head + " received answer");
        for (const DataDescriptor& data : command.data_recv_descriptors) {
            const int id = static_cast<int>(data.framework_id);
            read_datum(
                data, command.data_recv_values.data(),
                [&](auto kind) { return m_framework->get_answ_data_ex<decltype(kind)>(cmd_id, id); },
                [&](uint8_t* bytes, int length) {
                    m_framework->get_answ_data_byte_array_ex(cmd_id, id, bytes, length, 0);
                });
            batch.inf(head + " read data " + data.name);
        }
        // Comes after all answer data are read, since another client may use the channel once it
        // is given back. If this release throws, the handler below tries it once more.
        m_framework->release_cmd_as_client_ex(cmd_id);
        return 1;
    } catch (const std::exception& error) {
        batch.flush();
        try {
            m_framework->release_cmd_as_client_ex(cmd_id);
        } catch (const std::exception& release_error) {
            log_err("[Bridge_Framework_Interface][wait_input_cmd_data_answer] Cmd " + name +
                    " client side not given back :: " + release_error.what());
        }
        throw std::runtime_error("Channel " + name + " error while exchanging commans! Throwing exc.. " + error.what());
    }
}

// Copies the image filled by the last answer read. After a timeout that is still the older answer,
// so call this only when wait_input_cmd_data_answer returned 1.
void Bridge_Framework_Interface::get_input_cmd_answ_data(unsigned int index, unsigned char* buffer) const
{
    const CmdDescriptor& command = m_input_cmds[index];
    if (!command.data_recv_values.empty())
        std::memcpy(buffer, command.data_recv_values.data(), command.data_recv_values.size());
}

// The number of bytes send_input_cmd_data takes from its buffer.
uint32_t Bridge_Framework_Interface::get_input_cmd_send_data_len(unsigned int index) const
{
    return size_of(m_input_cmds[index].data_send_values);
}

// The room get_input_cmd_answ_data needs in its buffer.
uint32_t Bridge_Framework_Interface::get_input_cmd_recv_data_len(unsigned int index) const
{
    return size_of(m_input_cmds[index].data_recv_values);
}

// The number of bytes send_output_cmd_data_answer takes from its buffer; 0 means an answer without
// data.
uint32_t Bridge_Framework_Interface::get_output_cmd_send_data_len(unsigned int index) const
{
    return size_of(m_output_cmds[index].data_send_values);
}

// The room get_output_cmd_recv_data needs in its buffer.
uint32_t Bridge_Framework_Interface::get_output_cmd_recv_data_len(unsigned int index) const
{
    return size_of(m_output_cmds[index].data_recv_values);
}

/*
 * Carries commands and answers between a client and a server over channels held by a shared memory
 * manager. setup_ex has to come first: it gets the channel id and builds the data objects that
 * later reads and writes look up by label. A command goes from set_cmd_data_ex and send_command_ex
 * on the client to wait_command_ex and the read calls on the server; the answer returns through
 * send_answer_ex and wait_answer_ex. Both sides use the same base lists and protocol maps, with
 * send and receive swapped. Names can stand for codes once the init calls have filled the maps.
 */
#include "framework_cmd_channel.h"

#include <sstream>
#include <stdexcept>

#include "deadline.h"
#include "xelo_framework_shm_manager.h"
#include "xelo_log.h"
#include "xelo_string_functions.h"

using XELO_String_Functions::num2str;

namespace {
// The codes of a command and of its answer.
const std::string CMD_VALUE = "cmd_value";
const std::string RESP_VALUE = "resp_value";

// 500000 ns are 0.5 ms, two polls per millisecond. wait_for_server_ex has that factor 2 written
// into its poll budget, so the two must change together.
constexpr uint64_t CLIENT_POLL_PERIOD_NS = 500000;

std::string type_text(Type_Definition type)
{
    std::ostringstream text;
    text << type;
    return text.str();
}

std::string code_text(int8_t code)
{
    // int8_t is a character type to streams, so without the cast code 65 could appear in an error
    // text as "A" instead of "65".
    return num2str(static_cast<int>(code));
}

// The value that a protocol map holds for key, or the error.
template <typename Map>
typename Map::mapped_type find_in_protocol_ex(const Map& map, const typename Map::key_type& key,
                                              const std::string& error)
{
    // Uses find because operator[] would insert missing keys and is not available on a const map.
    // The caller builds the error text before the call, even when the look-up then succeeds.
    const auto found = map.find(key);
    if (found == map.end())
        throw std::runtime_error(error);
    return found->second;
}
}  // namespace

// ---- Framework_Cmd_Channel: binding -------------------------------------------------------------

Framework_Cmd_Channel::Framework_Cmd_Channel(std::string label_text, bool is_server)
    : m_is_server(is_server), m_label(std::move(label_text)), id(m_id), label(m_label), is_acquired(m_acquired)
{
}

// Send objects go first, then receive objects.
Framework_Cmd_Channel::~Framework_Cmd_Channel()
{
    // The derived destructor has already tried to release the channel. That cannot be left to this
    // one, because a virtual call made here no longer reaches the derived class.
    m_data_to_send_list.clear();
    m_data_to_recv_list.clear();
}

// Resets the state first and sets m_initialized only after both lists are complete. If a step
// throws, the channel therefore counts as not set up, even when an earlier set-up had succeeded.
// Protocol maps and their flags are not touched.
void Framework_Cmd_Channel::setup_ex(Framework_Shared_Memory_Manager* frmk_ptr)
{
    m_initialized = false;
    m_data_to_send_list.clear();
    m_data_to_recv_list.clear();
    m_n_data_to_recv = 0;
    m_n_data_to_send = 0;
    // The manager is not owned and must outlive the channel, since the destructors of both sides
    // may still release through it. It has to be stored before the next line, which already calls
    // it.
    m_frmk_ptr = frmk_ptr;
    // Virtual: each side asks for the id in its own role. This is one reason why binding is a
    // separate call, as a base constructor could not reach the override.
    m_id = get_channel_id_ex();

    const std::string tag = "[Framework_Cmd_Channel][setup_ex] ";
    log_inf(tag + (m_is_server ? "Framework_Cmd_Server" : "Framework_Cmd_Client") + " info -->");
    log_inf(tag + "\tchannel label :: " + m_label);
    log_inf(tag + "\tchannel id    :: " + num2str(m_id));
    add_data_objects_ex(m_data_to_recv_list, m_frmk_ptr->get_list_cmd_recv_data_args_ex(m_id),
                        "\t\tData_To_Recv info -->");
    log_inf(tag + "\tn_data to recv :: " + num2str(m_data_to_recv_list.size()));
    add_data_objects_ex(m_data_to_send_list, m_frmk_ptr->get_list_cmd_send_data_args_ex(m_id),
                        "\t\tData_To_Send info -->");
    log_inf(tag + "\tn_data to send :: " + num2str(m_data_to_send_list.size()));

    m_initialized = true;
    // The public counts n_cmd_data and n_answ_data are references to these two fields, so they
    // read 0 until a set-up has succeeded and again after one that failed.
    m_n_data_to_recv = static_cast<int32_t>(m_data_to_recv_list.size());
    m_n_data_to_send = static_cast<int32_t>(m_data_to_send_list.size());
}

// An object that fails its own set-up stays in the list, to go with the channel.
template <typename Data>
void Framework_Cmd_Channel::add_data_objects_ex(std::vector<std::unique_ptr<Data>>& list,
                                                const std::vector<std::string>& data_labels, const char* header)
{
    for (const std::string& data_label : data_labels) {
        // The order of data_labels becomes the order of the list, and so of the label lists handed
        // out later.
        list.push_back(std::unique_ptr<Data>(new Data(m_is_server, m_id, m_label, data_label)));
        Data& data = *list.back();
        data.setup_ex(m_frmk_ptr);
        log_inf(std::string("[Framework_Cmd_Channel][setup_ex] ") + header);
        // Both kinds of data object are logged through their common type Framework_Sem_Variable;
        // the channel id and label are read from the concrete object here and passed beside it.
        log_data_object(data, data.cmd_channel_id, data.cmd_channel_label);
    }
}

void Framework_Cmd_Channel::log_data_object(const Framework_Sem_Variable& data, int32_t channel_id,
                                            const std::string& channel_label) const
{
    const std::string tag = "[Framework_Cmd_Channel][setup_ex] \t\t\t";
    log_inf(tag + "id          :: " + num2str(data.id));
    log_inf(tag + "label       :: " + data.label);
    log_inf(tag + "type        :: " + type_text(data.type));
    log_inf(tag + "dim         :: " + num2str(data.dimension));
    log_inf(tag + "cmd_ch_id   :: " + num2str(channel_id));
    log_inf(tag + "cmd_ch_name :: " + channel_label);
}

// ---- Framework_Cmd_Channel: checks -------------------------------------------------------------

std::string Framework_Cmd_Channel::channel_tag() const
{
    // A client channel labelled "arm" gives "cmd_name :: arm, is_server :: 0".
    return "cmd_name :: " + m_label + ", is_server :: " + (m_is_server ? "1" : "0");
}

// Guards the look-ups and the protocol set-up. check_bound_ex tests the same flag for the
// operations of the two sides, but takes the class and method as a ready-made text.
void Framework_Cmd_Channel::check_initialized_ex(const char* method) const
{
    if (!m_initialized)
        throw std::runtime_error(std::string("[Framework_Cmd_Channel][") + method + "] not initalized! " +
                                 channel_tag());
}

// Tests only that setup_ex has succeeded, not that the channel is acquired.
void Framework_Cmd_Channel::check_bound_ex(const std::string& head) const
{
    if (!m_initialized)
        throw std::runtime_error(head + " command channel not initialized! label :: " + m_label);
}

// ---- Framework_Cmd_Channel: the data objects ----------------------------------------------------

template <typename Data>
Data* Framework_Cmd_Channel::find_data_object_ex(const std::vector<std::unique_ptr<Data>>& list,
                                                 const std::string& data_label, const char* method,
                                                 const char* what) const
{
    // Checked before the search so that a missing set-up is reported as such. The list is empty
    // then, and any label would otherwise look unknown.
    check_initialized_ex(method);
    // A linear search for the exact label; the first match wins. The list keeps ownership, so the
    // returned pointer is valid only until the next setup_ex or the end of the channel.
    for (const auto& data : list)
        if (data->label == data_label)
            return data.get();
    // An unknown label throws and never yields null, which is why the callers below dereference
    // the result without testing it.
    throw std::runtime_error(std::string("[Framework_Cmd_Channel][") + method + "] " + data_label +
                             " does not belong to cmd data to " + what + "! (" + channel_tag() + ")");
}

// Copies the labels in list order, so the result stays usable after another setup_ex. A group
// without items gives an empty vector; a channel that is not set up throws.
template <typename Data>
std::vector<std::string> Framework_Cmd_Channel::data_labels_ex(const std::vector<std::unique_ptr<Data>>& list,
                                                               const char* method) const
{
    check_initialized_ex(method);
    std::vector<std::string> labels;
    for (const auto& data : list)
        labels.push_back(data->label);
    return labels;
}

Framework_Cmd_Data_To_Recv* Framework_Cmd_Channel::get_cmd_data_to_recv_ptr_ex(const std::string& data_label) const
{
    return find_data_object_ex(m_data_to_recv_list, data_label, "get_cmd_data_to_recv_ptr_ex", "recive");
}

Framework_Cmd_Data_To_Send* Framework_Cmd_Channel::get_cmd_data_to_send_ptr_ex(const std::string& data_label) const
{
    return find_data_object_ex(m_data_to_send_list, data_label, "get_cmd_data_to_send_ptr_ex", "send");
}

// Takes the dimension from the receive object. A label that exists only among the send data throws
// here, as the two lists are searched separately.
uint32_t Framework_Cmd_Channel::get_cmd_data_to_recv_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_ptr_ex(data_label)->dimension;
}

uint32_t Framework_Cmd_Channel::get_cmd_data_to_send_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_ptr_ex(data_label)->dimension;
}

Type_Definition Framework_Cmd_Channel::get_cmd_data_to_recv_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_ptr_ex(data_label)->type;
}

Type_Definition Framework_Cmd_Channel::get_cmd_data_to_send_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_ptr_ex(data_label)->type;
}

// Throws before setup_ex has succeeded, although its name lacks the _ex that the other throwing
// methods carry.
std::vector<std::string> Framework_Cmd_Channel::get_cmd_data_to_recv_label_list() const
{
    return data_labels_ex(m_data_to_recv_list, "get_cmd_data_to_recv_label_list");
}

std::vector<std::string> Framework_Cmd_Channel::get_cmd_data_to_send_label_list() const
{
    return data_labels_ex(m_data_to_send_list, "get_cmd_data_to_send_label_list");
}

// The body is defined in this source file, so other source files can use only the types
// instantiated at its end; another T fails to link.
template <typename T>
T Framework_Cmd_Channel::get_cmd_data_to_recv_value_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_ptr_ex(data_label)->get_value_ex<T>();
}

// The slice form exists only for std::vector<uint8_t> and std::string. dim_given and offset reach
// the data object unchanged, and any range check is up to that object.
template <typename T>
T Framework_Cmd_Channel::get_cmd_data_to_recv_value_ex(const std::string& data_label, uint32_t dim_given,
                                                       uint32_t offset)
{
    return get_cmd_data_to_recv_ptr_ex(data_label)->get_value_ex<T>(dim_given, offset);
}

// Reads back a value of this side's own outgoing data, not something that the other side wrote as
// its reply.
template <typename T>
T Framework_Cmd_Channel::get_cmd_data_to_send_value_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_ptr_ex(data_label)->get_value_ex<T>();
}

template <typename T>
T Framework_Cmd_Channel::get_cmd_data_to_send_value_ex(const std::string& data_label, uint32_t dim_given,
                                                       uint32_t offset)
{
    return get_cmd_data_to_send_ptr_ex(data_label)->get_value_ex<T>(dim_given, offset);
}

// Writing a value is not yet sending it: the two sides follow up with the manager's send_cmd_ex or
// send_answer_ex once the data is complete.
template <typename T>
void Framework_Cmd_Channel::set_cmd_data_to_send_value_ex(const std::string& data_label, T value)
{
    get_cmd_data_to_send_ptr_ex(data_label)->set_value_ex<T>(value);
}

template <typename T>
void Framework_Cmd_Channel::set_cmd_data_to_send_value_ex(const std::string& data_label, const T& value,
                                                          bool write_whole, uint32_t offset)
{
    get_cmd_data_to_send_ptr_ex(data_label)->set_value_ex<T>(value, write_whole, offset);
}

// ---- Framework_Cmd_Channel: protocol maps -------------------------------------------------------

// The flag is set before any check and stays set when the call fails.
void Framework_Cmd_Channel::init_recv_protocol_ex(int32_t n_recv, const std::string& recv_prefix)
{
    // As a result, calls by name get past their protocol test even after a failed init, and a
    // missing entry is then reported by the map look-up.
    m_has_recv_ptcl = true;
    check_initialized_ex("init_recv_protocol_ex");
    // init_ptcl_ex uses emplace, which keeps existing keys. Without this clearing, entries of an
    // earlier init would win over the current inputs.
    m_map_to_recv.clear();
    // init_ptcl_ex runs first, being an argument: it fills the map, and the number it returns is
    // then compared with n_recv.
    check_protocol_size_ex("init_recv_protocol_ex", "recv", n_recv, init_ptcl_ex(recv_prefix, true));
}

void Framework_Cmd_Channel::init_send_protocol_ex(int32_t n_send, const std::string& send_prefix)
{
    // Mirrors init_recv_protocol_ex for the opposite map, which leads from name to code because a
    // sender starts from the name.
    m_has_send_ptcl = true;
    check_initialized_ex("init_send_protocol_ex");
    m_map_to_send.clear();
    check_protocol_size_ex("init_send_protocol_ex", "send", n_send, init_ptcl_ex(send_prefix, false));
}

// A map that does not hold the required number of entries keeps what it found.
void Framework_Cmd_Channel::check_protocol_size_ex(const char* method, const char* ptcl, int32_t required,
                                                   int32_t found) const
{
    // The number must match exactly, so surplus inputs fail as well as missing ones: required 3
    // and found 4 throws.
    if (found == required)
        return;
    // The two numbers appear only in this log entry; the exception below carries just the label
    // and the direction.
    log_err(std::string("[Framework_Cmd_Channel][") + method + "] Framework_Cmd_Channel " + m_label + " " + ptcl +
            "_ptcl size mismatch! required :: " + num2str(required) + ", found :: " + num2str(found));
    throw std::runtime_error("Framework_Cmd_Channel " + m_label + " " + ptcl + " protocol size mismatch!");
}

// Every input whose label begins with the prefix names one entry: the rest
// of the label is the name, the input's int8 value the code. The lowest input
// id wins a name (send map) or a code (receive map) given twice; every
// matching input counts. Failures of the manager pass through.
int32_t Framework_Cmd_Channel::init_ptcl_ex(const std::string& prefix_ptcl, bool is_recv)
{
    int32_t found_values = 0;
    const int n_inputs = static_cast<int>(m_frmk_ptr->get_input_total_number());
    // Walks the inputs upwards. Together with emplace, which ignores a key already present, this
    // is what lets the lowest id win.
    for (int input = 0; input < n_inputs; ++input) {
        const std::string input_label = m_frmk_ptr->get_input_label_ex(input, false);
        // Compares at most the first prefix_ptcl.size() characters. A label shorter than the
        // prefix is unequal and is skipped; an empty prefix would match every input.
        if (input_label.compare(0, prefix_ptcl.size(), prefix_ptcl) != 0)
            continue;
        // With prefix "cmd_", an input "cmd_home" of value 3 becomes 3 -> "home" in the receive
        // map or "home" -> 3 in the send map. A label equal to the prefix gives an empty name.
        const std::string name = input_label.substr(prefix_ptcl.size());
        // The id is resolved again from the label instead of being taken from the loop counter.
        // Codes are limited to -128 to 127.
        const int8_t code = m_frmk_ptr->get_input_ex<signed char>(m_frmk_ptr->get_input_id_ex(input_label), false);
        if (is_recv)
            m_map_to_recv.emplace(code, name);
        else
            m_map_to_send.emplace(name, code);
        // Counts inputs, not map entries: receive codes 1, 1 and 2 return 3 while the map holds
        // two entries.
        ++found_values;
    }
    return found_values;
}

// ---- Framework_Cmd_Server ---------------------------------------------------------------------------

Framework_Cmd_Server::Framework_Cmd_Server(std::string channel_name)
    : Framework_Cmd_Channel(std::move(channel_name), true), n_cmd_data(m_n_data_to_recv), n_answ_data(m_n_data_to_send),
      has_cmd_protocol(m_has_recv_ptcl), has_answ_protocol(m_has_send_ptcl)
{
}

Framework_Cmd_Server::~Framework_Cmd_Server()
{
    try {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // program. On a channel never set up, release_ex returns before it touches the null
        // manager pointer.
        release_ex();
    } catch (const std::exception&) {
    }
}

int32_t Framework_Cmd_Server::get_channel_id_ex()
{
    return m_frmk_ptr->get_cmd_channel_id_as_server_ex(m_label);
}

bool Framework_Cmd_Server::try_acquire_ex()
{
    check_bound_ex("[Framework_Cmd_Server][try_acquire_ex] server");
    // The result is stored because release_ex and the destructor act on it, and is_acquired shows
    // it to callers. If the manager throws, the flag keeps its former value.
    m_acquired = m_frmk_ptr->try_acquire_cmd_as_server_ex(m_id);
    return m_acquired;
}

void Framework_Cmd_Server::release_ex()
{
    // Makes a repeated release, or one without an acquired channel, do nothing.
    if (!m_acquired)
        return;
    m_frmk_ptr->release_cmd_as_server_ex(m_id);
    // Cleared only after the manager call has returned. If that call throws, the flag stays set
    // and a later release_ex or the destructor tries again.
    m_acquired = false;
}

// For the server, command data is what it receives and answer data is what it sends. The accessors
// below follow this mapping, and the client's use the reverse.
std::vector<std::string> Framework_Cmd_Server::get_cmd_data_labels_ex() const
{
    return get_cmd_data_to_recv_label_list();
}

std::vector<std::string> Framework_Cmd_Server::get_answ_data_labels_ex() const
{
    return get_cmd_data_to_send_label_list();
}

uint32_t Framework_Cmd_Server::get_cmd_data_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_dim_ex(data_label);
}

uint32_t Framework_Cmd_Server::get_answ_data_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_dim_ex(data_label);
}

Type_Definition Framework_Cmd_Server::get_cmd_data_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_type_ex(data_label);
}

Type_Definition Framework_Cmd_Server::get_answ_data_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_type_ex(data_label);
}

template <typename T>
T Framework_Cmd_Server::get_cmd_data_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_value_ex<T>(data_label);
}

template <typename T>
T Framework_Cmd_Server::get_cmd_data_ex(const std::string& data_label, uint32_t dim_given, uint32_t offset)
{
    return get_cmd_data_to_recv_value_ex<T>(data_label, dim_given, offset);
}

// Returns what the server itself has put into the answer so far.
template <typename T>
T Framework_Cmd_Server::get_answ_data_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_value_ex<T>(data_label);
}

template <typename T>
T Framework_Cmd_Server::get_answ_data_ex(const std::string& data_label, uint32_t dim_given, uint32_t offset)
{
    return get_cmd_data_to_send_value_ex<T>(data_label, dim_given, offset);
}

// The server has setters for answer data only; the command data belongs to the client and is just
// read here. Values have to be set before send_answer_ex.
template <typename T>
void Framework_Cmd_Server::set_answ_data_ex(const std::string& data_label, T value)
{
    set_cmd_data_to_send_value_ex<T>(data_label, value);
}

template <typename T>
void Framework_Cmd_Server::set_answ_data_ex(const std::string& data_label, const T& value, bool write_whole,
                                            uint32_t offset)
{
    set_cmd_data_to_send_value_ex<T>(data_label, value, write_whole, offset);
}

// Returns a copy. get_last_received_command_label_ex uses the map kept in the channel, so changing
// the copy has no effect on it.
std::map<int8_t, std::string> Framework_Cmd_Server::init_cmd_ptcl_ex(int32_t n_cmds, const std::string& cmd_ptcl_prefix)
{
    init_recv_protocol_ex(n_cmds, cmd_ptcl_prefix);
    return m_map_to_recv;
}

// The direction is opposite to the command map, as send_answer_ex is given a name and needs its
// code.
std::map<std::string, int8_t> Framework_Cmd_Server::init_answ_ptcl_ex(int32_t n_answs,
                                                                      const std::string& answ_ptcl_prefix)
{
    init_send_protocol_ex(n_answs, answ_ptcl_prefix);
    return m_map_to_send;
}

bool Framework_Cmd_Server::wait_command_ex(double timeout_ms)
{
    check_bound_ex("[Framework_Cmd_Server][wait_command_ex] server");
    // Only waits. The code and the arguments are fetched afterwards with
    // get_last_received_command_ex and get_cmd_data_ex.
    return m_frmk_ptr->wait_cmd_ex(m_id, timeout_ms);
}

int8_t Framework_Cmd_Server::get_last_received_command_ex()
{
    check_bound_ex("[Framework_Cmd_Server][get_last_received_command_ex] server");
    // Reads the item as it stands, without waiting, so it belongs after a successful
    // wait_command_ex. The command group needs an item labelled "cmd_value", or the look-up
    // throws.
    return get_cmd_data_ex<int8_t>(CMD_VALUE);
}

std::string Framework_Cmd_Server::get_last_received_command_label_ex()
{
    const std::string head = "[Framework_Cmd_Server][get_last_received_command_label_ex] ";
    if (!m_has_recv_ptcl)
        throw std::runtime_error(head + "server command channel does not have answer protocol! label :: " + m_label);
    // With 3 -> "home" in the map, a received 3 returns "home", while a 4 that is not in the map
    // throws with the code in its text.
    const int8_t code = get_last_received_command_ex();
    return find_in_protocol_ex(m_map_to_recv, code,
                               head + "Cmd_Server " + m_label + " --> recived value " + code_text(code) +
                                   " not present in command protocol map!");
}

void Framework_Cmd_Server::send_answer_ex(int8_t answ)
{
    check_bound_ex("[Framework_Cmd_Server][send_answer_ex] server");
    // The code must be in place before the manager sends the answer, because the client reads
    // "resp_value" as soon as its wait ends.
    set_answ_data_ex<int8_t>(RESP_VALUE, answ);
    m_frmk_ptr->send_answer_ex(m_id);
}

void Framework_Cmd_Server::send_answer_ex(const std::string& answ)
{
    const std::string head = "[Framework_Cmd_Server][send_answer_ex] ";
    if (!m_has_send_ptcl)
        throw std::runtime_error(head + "server command channel does not have answer protocol! label :: " + m_label);
    // The name is translated before anything is written, so an unknown name leaves the answer data
    // as it was and sends nothing. The int8_t result selects the overload above.
    send_answer_ex(
        find_in_protocol_ex(m_map_to_send, answ,
                            head + "Cmd_Server " + m_label + " --> " + answ + " not present in answer protocol map!"));
}

// ---- Framework_Cmd_Client ---------------------------------------------------------------------------

Framework_Cmd_Client::Framework_Cmd_Client(std::string channel_name)
    : Framework_Cmd_Channel(std::move(channel_name), false), n_cmd_data(m_n_data_to_send),
      n_answ_data(m_n_data_to_recv), has_cmd_protocol(m_has_send_ptcl), has_answ_protocol(m_has_recv_ptcl)
{
}

Framework_Cmd_Client::~Framework_Cmd_Client()
{
    try {
        // Same handling as in the server's destructor: a failing release must not leave a
        // destructor.
        release_ex();
    } catch (const std::exception&) {
    }
}

int32_t Framework_Cmd_Client::get_channel_id_ex()
{
    return m_frmk_ptr->get_cmd_channel_id_as_client_ex(m_label);
}

bool Framework_Cmd_Client::try_acquire_ex()
{
    check_bound_ex("[Framework_Cmd_Client][try_acquire_ex] client");
    // The manager call differs from the server's, so the two roles of one channel are taken
    // separately.
    m_acquired = m_frmk_ptr->try_acquire_cmd_as_client_ex(m_id);
    return m_acquired;
}

void Framework_Cmd_Client::release_ex()
{
    if (!m_acquired)
        return;
    m_frmk_ptr->release_cmd_as_client_ex(m_id);
    // Stays set when the manager call throws, so that the release can be tried again.
    m_acquired = false;
}

// For the client the mapping is reversed: command data is in its send list and answer data in its
// receive list.
std::vector<std::string> Framework_Cmd_Client::get_cmd_data_labels_ex() const
{
    return get_cmd_data_to_send_label_list();
}

std::vector<std::string> Framework_Cmd_Client::get_answ_data_labels_ex() const
{
    return get_cmd_data_to_recv_label_list();
}

uint32_t Framework_Cmd_Client::get_cmd_data_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_dim_ex(data_label);
}

uint32_t Framework_Cmd_Client::get_answ_data_dim_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_dim_ex(data_label);
}

Type_Definition Framework_Cmd_Client::get_cmd_data_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_type_ex(data_label);
}

Type_Definition Framework_Cmd_Client::get_answ_data_type_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_type_ex(data_label);
}

// Reads back the arguments that the client has set itself.
template <typename T>
T Framework_Cmd_Client::get_cmd_data_ex(const std::string& data_label)
{
    return get_cmd_data_to_send_value_ex<T>(data_label);
}

template <typename T>
T Framework_Cmd_Client::get_cmd_data_ex(const std::string& data_label, uint32_t dim_given, uint32_t offset)
{
    return get_cmd_data_to_send_value_ex<T>(data_label, dim_given, offset);
}

// Reads the server's data, so it belongs after a wait_answer_ex that returned true.
template <typename T>
T Framework_Cmd_Client::get_answ_data_ex(const std::string& data_label)
{
    return get_cmd_data_to_recv_value_ex<T>(data_label);
}

template <typename T>
T Framework_Cmd_Client::get_answ_data_ex(const std::string& data_label, uint32_t dim_given, uint32_t offset)
{
    return get_cmd_data_to_recv_value_ex<T>(data_label, dim_given, offset);
}

// Arguments must be set before send_command_ex, which itself adds nothing but the command code.
template <typename T>
void Framework_Cmd_Client::set_cmd_data_ex(const std::string& data_label, T value)
{
    set_cmd_data_to_send_value_ex<T>(data_label, value);
}

template <typename T>
void Framework_Cmd_Client::set_cmd_data_ex(const std::string& data_label, const T& value, bool write_whole,
                                           uint32_t offset)
{
    set_cmd_data_to_send_value_ex<T>(data_label, value, write_whole, offset);
}

// Leads from code to name, the reverse of the server's answer map. Both sides need the same pairs
// of name and code for an answer to arrive under the name it was sent with.
std::map<int8_t, std::string> Framework_Cmd_Client::init_answ_ptcl_ex(int32_t n_answs,
                                                                      const std::string& answ_ptcl_prefix)
{
    init_recv_protocol_ex(n_answs, answ_ptcl_prefix);
    return m_map_to_recv;
}

std::map<std::string, int8_t> Framework_Cmd_Client::init_cmd_ptcl_ex(int32_t n_cmds, const std::string& cmd_ptcl_prefix)
{
    init_send_protocol_ex(n_cmds, cmd_ptcl_prefix);
    return m_map_to_send;
}

void Framework_Cmd_Client::clear_command_channel_ex()
{
    check_bound_ex("[Framework_Cmd_Client][clear_command_channel_ex] client");
    m_frmk_ptr->clear_cmd_from_client_ex(m_id);
}

// The code is written before any waiting: a send that fails leaves it in the
// command data.
void Framework_Cmd_Client::send_command_ex(int8_t cmd, int32_t timeout_ms)
{
    check_bound_ex("[Framework_Cmd_Client][send_cmd_ex] client");
    // Replaces any earlier code in "cmd_value"; the arguments set before are left as they are.
    set_cmd_data_ex<int8_t>(CMD_VALUE, cmd);
    if (timeout_ms != 0)
        wait_for_server_ex(timeout_ms);
    m_frmk_ptr->send_cmd_ex(m_id);
}

// The time-out is a budget of 2 x timeout_ms polls 0.5 ms apart after the
// first one, not a deadline; a negative time-out polls without limit.
void Framework_Cmd_Client::wait_for_server_ex(int32_t timeout_ms)
{
    // Two polls per millisecond. Widening to 64 bits before doubling keeps time-outs above
    // 1073741823 ms from overflowing.
    const int64_t n_retry = 2 * int64_t{timeout_ms};
    int64_t current_retry = 0;
    while (!m_frmk_ptr->is_server_waiting_for_command_ex(m_id)) {
        ++current_retry;
        // With timeout_ms 1 the budget is 2: the first two failed polls each sleep, and the third
        // throws after about 1 ms of sleep. Time spent in the calls themselves comes on top. A
        // negative value never meets the first condition.
        if (timeout_ms > 0 && current_retry > n_retry)
            throw std::runtime_error(
                "[Framework_Cmd_Client][send_command_ex] No server is waiting for command "
                "(client :: " +
                m_label + ", timeout [ms] :: " + num2str(timeout_ms) + ")");
        sleep_for_ns(CLIENT_POLL_PERIOD_NS);
    }
}

void Framework_Cmd_Client::send_command_ex(const std::string& cmd, int32_t timeout_ms)
{
    if (!m_has_send_ptcl)
        throw std::runtime_error(
            "[Framework_Cmd_Client][send_cmd_ex] client command channel does not have command protocol! label :: " +
            m_label);
    // The look-up comes first, so an unknown name throws before the code is written or any polling
    // starts.
    send_command_ex(find_in_protocol_ex(m_map_to_send, cmd,
                                        "[Framework_Cmd_Client][send_command_ex] Cmd_Client " + m_label + " --> " +
                                            cmd + " not present in command protocol map!"),
                    timeout_ms);
}

bool Framework_Cmd_Client::wait_answer_ex(double timeout_ms)
{
    check_bound_ex("[Framework_Cmd_Client][send_cmd_ex] client");
    // The manager handles this time-out itself, unlike the one of send_command_ex, which is
    // counted in polls here.
    return m_frmk_ptr->wait_answer_ex(m_id, timeout_ms);
}

int8_t Framework_Cmd_Client::get_last_received_answer_ex()
{
    check_bound_ex("[Framework_Cmd_Client][get_last_received_answer_label_ex] client");
    // Does not wait: before wait_answer_ex has returned true, the item need not hold the answer to
    // the latest command.
    return get_answ_data_ex<int8_t>(RESP_VALUE);
}

std::string Framework_Cmd_Client::get_last_received_answer_label_ex()
{
    const std::string head = "[Framework_Cmd_Client][get_last_received_answer_label_ex] ";
    if (!m_has_recv_ptcl)
        throw std::runtime_error(head + "client command channel does not have answer protocol! label :: " + m_label);
    // The code is read once and used for both the look-up and the error text, so the text names
    // exactly the value that was not found.
    const int8_t code = get_last_received_answer_ex();
    return find_in_protocol_ex(m_map_to_recv, code,
                               head + "Cmd_Server" + m_label + " --> recived value " + code_text(code) +
                                   " not present in answer protocol map!");
}

// ---- template instances ------------------------------------------------------------------------------

#define FRAMEWORK_CMD_CHANNEL_VALUE(T)                                                            \
    template T Framework_Cmd_Channel::get_cmd_data_to_recv_value_ex<T>(const std::string&);       \
    template T Framework_Cmd_Channel::get_cmd_data_to_send_value_ex<T>(const std::string&);       \
    template void Framework_Cmd_Channel::set_cmd_data_to_send_value_ex<T>(const std::string&, T); \
    template T Framework_Cmd_Server::get_cmd_data_ex<T>(const std::string&);                      \
    template T Framework_Cmd_Server::get_answ_data_ex<T>(const std::string&);                     \
    template void Framework_Cmd_Server::set_answ_data_ex<T>(const std::string&, T);               \
    template T Framework_Cmd_Client::get_cmd_data_ex<T>(const std::string&);                      \
    template T Framework_Cmd_Client::get_answ_data_ex<T>(const std::string&);                     \
    template void Framework_Cmd_Client::set_cmd_data_ex<T>(const std::string&, T);

// Includes the plain value forms, so a type listed with this macro gets both sets and must not be
// listed with the other as well. The arithmetic types get only the plain forms.
#define FRAMEWORK_CMD_CHANNEL_SLICE(T)                                                                          \
    FRAMEWORK_CMD_CHANNEL_VALUE(T)                                                                              \
    template T Framework_Cmd_Channel::get_cmd_data_to_recv_value_ex<T>(const std::string&, uint32_t, uint32_t); \
    template T Framework_Cmd_Channel::get_cmd_data_to_send_value_ex<T>(const std::string&, uint32_t, uint32_t); \
    template void Framework_Cmd_Channel::set_cmd_data_to_send_value_ex<T>(const std::string&, const T&, bool,   \
                                                                          uint32_t);                            \
    template T Framework_Cmd_Server::get_cmd_data_ex<T>(const std::string&, uint32_t, uint32_t);                \
    template T Framework_Cmd_Server::get_answ_data_ex<T>(const std::string&, uint32_t, uint32_t);               \
    template void Framework_Cmd_Server::set_answ_data_ex<T>(const std::string&, const T&, bool, uint32_t);      \
    template T Framework_Cmd_Client::get_cmd_data_ex<T>(const std::string&, uint32_t, uint32_t);                \
    template T Framework_Cmd_Client::get_answ_data_ex<T>(const std::string&, uint32_t, uint32_t);               \
    template void Framework_Cmd_Client::set_cmd_data_ex<T>(const std::string&, const T&, bool, uint32_t);

// The type list passes several columns per row; this adapter uses the first and drops the rest.
#define FRAMEWORK_CMD_CHANNEL_VALUE_ROW(manager_type, fixed_type, ...) FRAMEWORK_CMD_CHANNEL_VALUE(manager_type)
// Expands the adapter for the rows of the shared type list, so a type added there gets its channel
// accessors without a change here.
FRAMEWORK_DATA_VALUE_TYPES(FRAMEWORK_CMD_CHANNEL_VALUE_ROW)
#undef FRAMEWORK_CMD_CHANNEL_VALUE_ROW
FRAMEWORK_CMD_CHANNEL_SLICE(std::vector<uint8_t>)
FRAMEWORK_CMD_CHANNEL_SLICE(std::string)
#undef FRAMEWORK_CMD_CHANNEL_SLICE
#undef FRAMEWORK_CMD_CHANNEL_VALUE

/*
 * Answers text requests that arrive over UDP with calls on an EtherCAT master. Construction reads
 * the interface and endpoint from XML, creates three shared memories, opens the UDP server and
 * hands the memories to the master. Then wait_request_real_udp stores one line, and
 * execute_request_and_reply_real_udp frames it, looks its first word up in a static table, runs
 * the handler found and sends the reply under the request's id. m_is_critical_request_real_udp
 * decides whether a handler's exception becomes an error reply or reaches the caller;
 * m_ecm_system_state keeps the progress that a client can ask for.
 */
#include "xelo_ethercat_master_socket.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ecm_log.h"
#include "ecm_request_arguments.h"
#include "xelo_string_functions.h"

namespace {
// Texts of one memory's creation steps.
struct Shm_Texts {
    const char* start;
    // The descriptor number is appended to this text.
    const char* opened;
    // Also printed when the unlink before the open fails.
    const char* open_perror;
    const char* truncate_perror;
    const char* mmap_perror;  // nullptr: the failure is not printed
    const char* mmap_failure;
    // create_and_map does not log this one: its callers do, once the mutex in the memory is
    // initialised too.
    const char* mapped;
};

const Shm_Texts PDO_TEXTS{"ECM_Master_Socket::create_and_map_pdo_shared_memory() ",
                          "\t m_shmem_pdo_fd ",
                          "shm_pdo_open",
                          "ftruncate pdo_",
                          nullptr,
                          "Failed to shmem_pdo_mmap -> ",
                          "\t m_shmem_pdo_ptr mappato "};
const Shm_Texts INFO_TEXTS{"ECM_Master_Socket::create_and_map_info_slave_shared_memory() ",
                           "\t m_shmem_info_slave_fd ",
                           "shm_info_slave_open",
                           "ftruncate info_slave_",
                           "mmap info_slave_",
                           "Failed to shmem_info_slave_mmap",
                           "\t m_shmem_info_slave_ptr mappato "};
const Shm_Texts TICK_TEXTS{"ECM_Master_Socket::create_and_map_tick_shared_memory() ",
                           "\t m_shmem_tick_fd ",
                           "shm_tick_open",
                           "ftruncate tick_",
                           "mmap tick_",
                           "Failed to shmem_tick_mmap",
                           "\t m_shmem_tick_ptr mappato "};

// Creates and maps one memory of size bytes. A memory of this name left by
// a killed master is unlinked, not used again: a client may still sleep on
// its semaphore or hold its mutex, which must not be initialised under it.
// The client maps the new memory when it connects again.
void* create_and_map(const char* name, std::size_t size, const Shm_Texts& texts, int* fd, int* status)
{
    ecm_log_inf(texts.start);
    // ENOENT is the normal case of no memory left over. After any other error the old name could
    // still exist, and the exclusive open below would only report that it does.
    if (shm_unlink(name) != 0 && errno != ENOENT) {
        // errno is copied first because perror may change it before strerror reads it.
        const int err = errno;
        perror(texts.open_perror);
        throw std::runtime_error(std::string("Failed to shmem_unlink") + std::strerror(err));
    }
    *fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, ecm_shm::MODE);
    // With O_EXCL, a name that another process created since the unlink makes the open fail
    // instead of handing over that process's memory.
    if (*fd == -1) {
        const int err = errno;
        perror(texts.open_perror);
        throw std::runtime_error(std::string("Failed to shmem_open") + std::strerror(err));
    }
    ecm_log_inf(texts.opened + std::to_string(*fd));
    *status = ftruncate(*fd, static_cast<off_t>(size));
    // A new memory has size zero, and ftruncate grows it to size bytes, all zero; touching a
    // mapping beyond the object's end would raise SIGBUS. The descriptor already sits in the
    // caller's member, so a throw from here on still lets the destructor close it.
    if (*status == -1) {
        const int err = errno;
        perror(texts.truncate_perror);
        throw std::runtime_error(std::string("Failed to shmem_ftruncate") + std::strerror(err));
    }
    // MAP_SHARED makes writes visible to every process that maps this name; a private mapping
    // would keep them in this process.
    void* ptr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer. The throw keeps that
    // value out of the caller's member, where the destructor's null test would take it for a
    // mapping.
    if (ptr == MAP_FAILED) {
        const int err = errno;
        if (texts.mmap_perror != nullptr)
            perror(texts.mmap_perror);
        throw std::runtime_error(std::string(texts.mmap_failure) + std::strerror(err));
    }
    return ptr;
}

// Declared ahead for dispatch_request_ex, which comes before the definition.
bool table_misses(const std::string& word);

// A request line split at "#" (a run of them counts as one): the id before
// it, read as strtol reads it, and the command behind it. A line without a
// "#" is all command with the id 0; "<id>#" alone has an id and no command.
struct Framed_Request {
    long id = 0;
    std::string command;
};

// "12#abc x" gives the id 12 and the command "abc x". An id that is no number reads as 0, and
// pieces after the second are not used.
Framed_Request frame_request(const std::string& line)
{
    const std::vector<std::string> pieces =
        XELO_String_Functions::tokenize(line, std::string(1, ecm_protocol::ID_SEPARATOR));
    if (pieces.size() >= 2)
        return {std::strtol(pieces[0].c_str(), nullptr, 10), pieces[1]};
    // A single piece is an id only if the line begins with it and holds a separator. "12#" passes
    // and gives the id 12 with an empty command, while "12" has no separator and is taken as a
    // command.
    const bool id_alone = pieces.size() == 1 && line.compare(0, pieces[0].size(), pieces[0]) == 0 &&
                          line.find(ecm_protocol::ID_SEPARATOR) != std::string::npos;
    if (id_alone)
        return {std::strtol(pieces[0].c_str(), nullptr, 10), std::string()};
    // An empty line ends here too, with the id 0 and an empty command, which the caller refuses
    // for its missing word.
    return {0, line};
}

std::string number_text(long long value)
{
    // The long long parameter takes enums, int and uint32_t alike and keeps their value:
    // 4294967295 is printed as such and not as -1.
    return XELO_String_Functions::num2str(value);
}
}  // namespace

// A std::exception from any step does not leave the constructor: it is logged, the later steps are
// skipped and the state becomes SYSTEM_SETUP_FAILED. The object then exists without all its parts,
// perhaps without a UDP server, so the caller has to look at the state.
ECM_Master_Socket::ECM_Master_Socket(const std::string& xml_base_cfg_file, bool soft_reatime_on,
                                     uint32_t soft_realtime_max_cycle_jitter, uint32_t max_consecutive_frame_faults)
{
    try {
        // Comes first because the server address, the port and the interface name used below are
        // read here.
        load_xml_info(xml_base_cfg_file);
        create_and_map_pdo_shared_memory();
        create_and_map_info_slave_shared_memory();
        create_and_map_tick_shared_memory();
        m_ecm_socket_real_udp_server = std::make_unique<ServerSocket_Udp_ex>(m_ecm_user_socket_real_udp_ip_addr.c_str(),
                                                                             m_ecm_user_socket_real_udp_port);
        set_command_server_endpoint(m_ecm_user_socket_real_udp_ip_addr, m_ecm_user_socket_real_udp_port);
        // The three memories must be mapped by now, since the master receives their addresses
        // here.
        init_ex(m_ecm_net_interface_name, m_shmem_pdo_ptr, m_shmem_info_slave_ptr, m_shmem_tick_ptr);
        if (soft_reatime_on)
            soft_realtime_activate(soft_realtime_max_cycle_jitter);
        set_max_consecutive_frame_faults(max_consecutive_frame_faults);
        // Set only after the steps above, so SYSTEM_SETUP_OK means that none of them threw.
        m_ecm_system_state = SYSTEM_SETUP_OK;
        m_ecm_system_version = ecm_protocol::SYSTEM_VERSION;
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master_Socket error on constructor: ") + e.what());
        m_ecm_system_state = SYSTEM_SETUP_FAILED;
    }
}

// The memories themselves stay for the clients; only this process's
// mappings and descriptors go.
ECM_Master_Socket::~ECM_Master_Socket()
{
    // The cyclic thread uses the memories: it ends before they are unmapped.
    try {
        shutdown_cyclic_frame_ex();
    } catch (const std::exception& e) {
        // An exception that left a destructor would end the program, so it is only logged and the
        // unmapping goes on.
        ecm_log_err(e.what());
    }
    // The null tests cover a constructor that stopped before it mapped all three. The base class
    // destructor runs after this body and must not touch the memories any more.
    if (m_shmem_pdo_ptr != nullptr)
        munmap(m_shmem_pdo_ptr, sizeof(Shared_Pdo_Mem_Region));
    if (m_shmem_info_slave_ptr != nullptr)
        munmap(m_shmem_info_slave_ptr, sizeof(Shared_Slave_Info_Mem_Region));
    if (m_shmem_tick_ptr != nullptr)
        munmap(m_shmem_tick_ptr, sizeof(Shared_Tick_Mem_Region));
    // A failed shm_open leaves -1 here, which is skipped.
    for (int fd : {m_shmem_pdo_fd, m_shmem_info_slave_fd, m_shmem_tick_fd})
        if (fd >= 0)
            close(fd);
}

// Interface name and IP address are optional: if the element is missing or appears more than once,
// the member keeps the value it had. The port is required, and without a unique element for it the
// whole setup fails.
void ECM_Master_Socket::load_xml_info(const std::string& xml_cfg_file)
{
    ecm_log_inf("ECM_Master_Socket::load_xml_info() ");
    m_xml_ecm_system.load_ex(xml_cfg_file);
    // The settings are looked up below Cfg inside SystemConfig, not in the whole document.
    xmlpp::Node* system_config = m_xml_ecm_system.get_node_ex("SystemConfig");
    xmlpp::Node* cfg = m_xml_ecm_system.get_node_ex("Cfg", system_config);

    if (m_xml_ecm_system.has_unique_element("EtherCATNetInterface", cfg))
        m_ecm_net_interface_name = m_xml_ecm_system.get_element_value_ex<std::string>("EtherCATNetInterface", cfg);
    ecm_log_inf("\t ec_net_interface_name " + m_ecm_net_interface_name);

    if (m_xml_ecm_system.has_unique_element("EtheCATUserSocketIpAddr", cfg))
        m_ecm_user_socket_real_udp_ip_addr =
            m_xml_ecm_system.get_element_value_ex<std::string>("EtheCATUserSocketIpAddr", cfg);
    ecm_log_inf("\t m_ecm_user_socket_ip_addr " + m_ecm_user_socket_real_udp_ip_addr);

    // Kept in a variable because the throw waits until the log lines are written, so the log shows
    // the values in effect even when the port is missing.
    const bool has_port = m_xml_ecm_system.has_unique_element("EtheCATUserSocketPort", cfg);
    if (has_port)
        m_ecm_user_socket_real_udp_port =
            m_xml_ecm_system.get_element_value_ex<int>("EtheCATUserSocketPort", std::dec, cfg);
    ecm_log_inf("\t m_ecm_user_socket_port " + number_text(m_ecm_user_socket_real_udp_port));
    if (!has_port)
        throw std::runtime_error(
            "Error element : EtheCATUserSocketPort => not present in the xml file or is not unique!");
}

// The pointer is assigned only when create_and_map returns, while descriptor and status are
// written through their addresses as it goes. After a throw the descriptor can thus be set and the
// pointer not.
void ECM_Master_Socket::create_and_map_pdo_shared_memory()
{
    m_shmem_pdo_ptr =
        static_cast<Shared_Pdo_Mem_Region*>(create_and_map(ecm_shm::PDO_NAME, sizeof(Shared_Pdo_Mem_Region), PDO_TEXTS,
                                                           &m_shmem_pdo_fd, &m_shmem_pdo_status));
    // The mutex lies inside the memory, so all processes that map it lock the same one.
    // Initialising it here is sound only because create_and_map made a new memory that no client
    // has locked yet.
    init_pthread_mutex_ex(&m_shmem_pdo_ptr->shm_mutex, true, true, true);
    ecm_log_inf(PDO_TEXTS.mapped);
}

void ECM_Master_Socket::create_and_map_info_slave_shared_memory()
{
    m_shmem_info_slave_ptr = static_cast<Shared_Slave_Info_Mem_Region*>(
        create_and_map(ecm_shm::INFO_NAME, sizeof(Shared_Slave_Info_Mem_Region), INFO_TEXTS, &m_shmem_info_slave_fd,
                       &m_shmem_info_slave_status));
    init_pthread_mutex_ex(&m_shmem_info_slave_ptr->shm_mutex, true, true, true);
    ecm_log_inf(INFO_TEXTS.mapped);
}

void ECM_Master_Socket::create_and_map_tick_shared_memory()
{
    m_shmem_tick_ptr =
        static_cast<Shared_Tick_Mem_Region*>(create_and_map(ecm_shm::TICK_NAME, sizeof(Shared_Tick_Mem_Region),
                                                            TICK_TEXTS, &m_shmem_tick_fd, &m_shmem_tick_status));
    // The second argument shares the semaphore between processes, and the count of 0 makes the
    // first waiter sleep until someone posts.
    if (sem_init(&m_shmem_tick_ptr->shm_sem_tick_ready, 1, 0) != 0) {
        // One more attempt is made: destroy, then initialise again. A second failure throws and
        // ends the constructor's setup.
        ecm_log_inf("\t Failed to shm_sem_tick_ready...try to destroy and re-init ");
        if (sem_destroy(&m_shmem_tick_ptr->shm_sem_tick_ready) != 0)
            throw std::runtime_error(std::string("Failed to sem_destroy ") + std::strerror(errno));
        if (sem_init(&m_shmem_tick_ptr->shm_sem_tick_ready, 1, 0) != 0)
            throw std::runtime_error(std::string("Failed to sem_init again... ") + std::strerror(errno));
    }
    init_pthread_mutex_ex(&m_shmem_tick_ptr->shm_mutex, true, true, true);
    ecm_log_inf(TICK_TEXTS.mapped);
}

void ECM_Master_Socket::set_gap_minimo_ns(uint32_t gap_min_ns)
{
    // The qualified name picks the base class version; without it the method would call itself
    // without end.
    ECM_Master::set_gap_minimo_ns(gap_min_ns);
}

// Only marks the connection as open. The server socket was already made by the constructor, and
// UDP has no accept step to wait for.
void ECM_Master_Socket::open_socket_real_udp()
{
    try {
        ecm_log_inf("ECM_Master_Socket wait_client_connect()");
        // Replaces the setup result from the constructor, so a caller that wants to know it has to
        // read the state before this call.
        m_ecm_system_state = SOCKET_OPENED;
        m_is_ecm_real_udp_socket_active = true;
    } catch (const std::exception&) {
        close_connection_with_client_real_udp();
        throw std::runtime_error("Attention: no accept connection or no delay socket set");
    }
}

// Must run before each execute_request_and_reply_real_udp, since it fills the line and the two
// flags by which that method accepts or refuses a request.
void ECM_Master_Socket::wait_request_real_udp()
{
    // The server is missing when the constructor failed before creating it. The caller gets the
    // same error text as for a failed read.
    if (!m_ecm_socket_real_udp_server)
        throw std::runtime_error("Attention: ECM_Master_Socket -> error read from socket");
    try {
        *m_ecm_socket_real_udp_server >> m_ecm_socket_request_read_real_udp;
        // Both flags describe the last read, so they are copied right after it and stay with the
        // line they belong to.
        m_request_too_long = m_ecm_socket_real_udp_server->last_read_was_truncated();
        m_request_terminated = m_ecm_socket_real_udp_server->last_line_was_terminated();
        // A datagram without its line end is refused: it is kept whole, so
        // that even "<id>#" keeps the id its refusal carries.
        if (!m_request_terminated)
            m_ecm_socket_request_read_real_udp += m_ecm_socket_real_udp_server->last_dropped_byte();
    } catch (const std::exception&) {
        // The cause is replaced by one fixed text, so callers see the same message for each kind
        // of read error.
        throw std::runtime_error("Attention: ECM_Master_Socket -> error read from socket");
    }
}

// Needs a wait_request_real_udp that returned normally, because the server pointer is used without
// a test. For "7#word 3" the handler reads "3", and the reply goes out as "7#" followed by its
// text.
void ECM_Master_Socket::execute_request_and_reply_real_udp()
{
    // The error reply is the default. It stands for refused requests, unknown words and handlers
    // that throw without being critical, as none of these assign a reply.
    m_reply_real_udp = ecm_protocol::REPLY_ERROR;
    const Framed_Request request = frame_request(m_ecm_socket_request_read_real_udp);
    // From here on the member holds the command without its id.
    m_ecm_socket_request_read_real_udp = request.command;
    std::istringstream stream(m_ecm_socket_request_read_real_udp);
    std::string word;
    // Takes the command word off the stream, so a handler finds only its arguments there.
    stream >> word;

    // Never act on a request that arrived cut, without its line end or without a word.
    std::string refusal;
    // The length is tested first because a line that was cut may also lack its end; the log then
    // names the cut as the reason.
    if (m_request_too_long)
        refusal = "longer than " + number_text(Socket_Udp::LINE_BUFFER) + " bytes";
    else if (!m_request_terminated)
        refusal = "without its line end";
    else if (word.empty())
        refusal = "without a command word";
    // A critical failure throws out of dispatch_request_ex, and then the reply below is not sent.
    // In all other cases, refusals included, the client gets one reply that carries its id.
    if (refusal.empty())
        dispatch_request_ex(word, stream);
    else
        ecm_log_war("ECM_Master_Socket: request " + refusal + " refused");
    *m_ecm_socket_real_udp_server << number_text(request.id) + ecm_protocol::ID_SEPARATOR + m_reply_real_udp;
}

// Handlers fail in three ways. Some catch their own errors and return a reply. Others clear the
// critical flag and throw, which leaves the default error reply in place. An exception with the
// flag still set is passed on to the caller of execute_request_and_reply_real_udp.
void ECM_Master_Socket::dispatch_request_ex(const std::string& word, std::istream& args)
{
    // Set anew for each request, because the previous handler may have cleared it. A new handler
    // is therefore critical until it says otherwise.
    m_is_critical_request_real_udp = true;
    try {
        const auto& table = command_table();
        const auto handler = table.find(word);
        if (handler == table.end()) {
            // A stray or mistyped word is only refused, in every state: ending
            // the connection would take the slaves to INIT and clear the master.
            m_is_critical_request_real_udp = false;
            throw std::runtime_error("Request not found in EtherCAT Master Socket API! [ " + word);
        }
        // The member changes only if the handler returns; after a throw it still holds the error
        // reply.
        m_reply_real_udp = (this->*(handler->second))(args);
    } catch (const std::exception& e) {
        if (m_is_critical_request_real_udp)
            throw std::runtime_error(std::string("Attention: execution request not possible -> ") + e.what());
        // Only unknown words are logged here. A known word whose handler threw without being
        // critical gets its error reply with no log line from this method.
        if (table_misses(word))
            ecm_log_war(std::string("ECM_Master_Socket: ") + e.what() + " -> reply_error");
    }
}

void ECM_Master_Socket::close_connection_with_client_real_udp()
{
    // The configuration goes even when the slaves could not be taken to INIT.
    try {
        go_to_next_state_ex(INIT_STATE);
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master_Socket close_connection_with_client error: ") + e.what());
    }
    try {
        clear_system();
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master_Socket close_connection_with_client error: ") + e.what());
    }
    // Reached even if both steps above threw a std::exception, so the connection counts as closed
    // either way.
    m_is_ecm_real_udp_socket_active = false;
}

// error must point to a valid struct, since its fields are written without a null test.
void ECM_Master_Socket::get_master_last_error(ECM_Error_Struct* error) const
{
    get_last_error(&error->error_type, &error->error_code, &error->possible_slave_in_error);
}

const std::map<std::string, ECM_Master_Socket::Handler>& ECM_Master_Socket::command_table()
{
    namespace p = ecm_protocol;
    // Built once, on the first call, and shared by all objects. A new command needs an entry here
    // and a handler with the same signature. Words must match exactly, and of two entries with the
    // same word one would be dropped without notice.
    static const std::map<std::string, Handler> table{
        {p::GET_SYSTEM_STATE, &ECM_Master_Socket::get_system_state},
        {p::GET_SYSTEM_VERSION, &ECM_Master_Socket::get_system_version},
        {p::GET_LAST_SYSTEM_ERROR, &ECM_Master_Socket::get_last_system_error},
        {p::GET_FRAME_RESEND_INFO, &ECM_Master_Socket::get_frame_resend_info_exec},
        {p::GET_MASTER_ETHERCAT_STATE, &ECM_Master_Socket::get_master_ethercat_state_exec},
        {p::GET_OP_CYCLE_TIME, &ECM_Master_Socket::get_op_cycle_time_exec},
        {p::REQUEST_TIMER_INFO_RESET, &ECM_Master_Socket::request_timer_info_reset_exec},
        {p::CLOSE_CONNECTION, &ECM_Master_Socket::close_connection_exec},
        {p::GET_MASTER_TIME_INFO, &ECM_Master_Socket::get_master_time_info_exec},
        {p::GET_MASTER_TIME_INFO_FIRST_FRAME, &ECM_Master_Socket::get_master_time_info_first_frame_exec},
        {p::GET_MASTER_TIME_SLOT_INFO, &ECM_Master_Socket::get_master_slot_time_info_exec},
        {p::GET_MASTER_JITTER_INFO, &ECM_Master_Socket::get_master_jitter_time_info_exec},
        {p::GET_FRAME_GAP_TIME_INFO, &ECM_Master_Socket::get_frame_gap_time_info_exec},
        {p::START_ETHERCAT_MASTER, &ECM_Master_Socket::start_ec_master},
        {p::RESTART_MASTER_COMUNICATION_WITH_SLAVE, &ECM_Master_Socket::restart_master_comunication_with_slave},
        {p::STOP_ETHERCAT_MASTER, &ECM_Master_Socket::stop_ec_master},
        {p::GO_INTO_NEXT_STATE, &ECM_Master_Socket::go_to_next_state_exec},
        {p::GET_SLAVES_NUMBER, &ECM_Master_Socket::get_slaves_number_exec},
        {p::GET_SLAVE_STATE_INFO, &ECM_Master_Socket::get_slave_state_info_exec},
        {p::GET_SLAVE_ADDRESS, &ECM_Master_Socket::get_slave_address_exec},
        {p::GET_SLAVE_ERRORS_COUNTERS, &ECM_Master_Socket::get_slave_errors_counters_exec},
        {p::GET_SLAVE_EEPROM_INFO, &ECM_Master_Socket::get_slave_eeprom_info},
        {p::GET_SLAVE_INPUT_INDEX, &ECM_Master_Socket::get_slave_input_index_exec},
        {p::GET_SLAVE_INPUT_SUBINDEX, &ECM_Master_Socket::get_slave_input_subindex_exec},
        {p::GET_SLAVE_INPUT_BITLENGTH, &ECM_Master_Socket::get_slave_input_bitlength_exec},
        {p::GET_SLAVE_OUTPUT_INDEX, &ECM_Master_Socket::get_slave_output_index_exec},
        {p::GET_SLAVE_OUTPUT_SUBINDEX, &ECM_Master_Socket::get_slave_output_subindex_exec},
        {p::GET_SLAVE_OUTPUT_BITLENGTH, &ECM_Master_Socket::get_slave_output_bitlength_exec},
        {p::GET_DATA_VIA_SDO, &ECM_Master_Socket::get_data_via_sdo_exec},
        {p::SET_DATA_VIA_SDO, &ECM_Master_Socket::set_data_via_sdo_exec},
        {p::PUSH_SDO_INTO_QUEUE, &ECM_Master_Socket::push_sdo_exec},
        {p::POP_SDO_FROM_QUEUE, &ECM_Master_Socket::pop_sdo_exec},
        {p::WRITE_INTO_EEPROM_CONFIG_ALIAS, &ECM_Master_Socket::write_config_alias_into_eeprom_slave_exec},
        {p::AUTO_INCR_SLAVE_INFO, &ECM_Master_Socket::auto_incr_slave_info_exec},
        {p::CHECK_SLAVES_LINK, &ECM_Master_Socket::check_slaves_link_exec},
        {p::SET_OP_CYCLE_TIME, &ECM_Master_Socket::set_op_cycle_time_exec},
        {p::SET_WATCHDOG_ON, &ECM_Master_Socket::set_watchdog_on_exec},
        {p::SET_WATCHDOG_OFF, &ECM_Master_Socket::set_watchdog_off_exec},
    };
    return table;
}

namespace {
bool table_misses(const std::string& word)
{
    return ECM_Master_Socket::has_command(word) == false;
}
}  // namespace

bool ECM_Master_Socket::has_command(const std::string& word)
{
    return command_table().count(word) != 0;
}

// ---- cycle settings ----------------------------------------------------------------

std::string ECM_Master_Socket::set_op_cycle_time_exec(std::istream& args)
{
    // The critical flag is still set here, but it has no effect on a std::exception: a missing
    // argument or a refused value is caught and answered with the error reply.
    try {
        set_op_cycle_time_ex(read_int_argument_ex(args, "cycle_time"));
        return ecm_protocol::REPLY_OK;
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on set_op_cycle_time_exec ") + e.what());
        return ecm_protocol::REPLY_ERROR;
    }
}

std::string ECM_Master_Socket::set_watchdog_on_exec(std::istream& args)
{
    try {
        // The argument is read before the call, so an unreadable one leaves the watchdog as it
        // was.
        set_watchdog_on_ex(read_int_argument_ex(args, "cycles"));
        return ecm_protocol::REPLY_OK;
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on set_watchdog_on_exec ") + e.what());
        return ecm_protocol::REPLY_ERROR;
    }
}

// Words after the command are not read, as in the other handlers whose parameter has no name.
std::string ECM_Master_Socket::set_watchdog_off_exec(std::istream& /*args*/)
{
    try {
        set_watchdog_off_ex();
        return ecm_protocol::REPLY_OK;
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on set_watchdog_off_exec ") + e.what());
        return ecm_protocol::REPLY_ERROR;
    }
}

std::string ECM_Master_Socket::get_system_version(std::istream& /*args*/)
{
    return number_text(m_ecm_system_version);
}

std::string ECM_Master_Socket::get_system_state(std::istream& /*args*/)
{
    // Sent as the number of the enum value, so reordering the enum would change what clients
    // receive.
    return number_text(m_ecm_system_state);
}

std::string ECM_Master_Socket::get_last_system_error(std::istream& /*args*/)
{
    Ec_Master_Error_Type type = NOT_ERROR_PRESENT;
    EC_Master_Error_Code code = NULL_CODE;
    int slave = 0;
    get_last_error(&type, &code, &slave);
    // The leading 4 equals the count of numbers in the reply, itself included. The other replies
    // with several values are built the same way, so adding a value means raising that number too.
    return "4 " + number_text(type) + " " + number_text(code) + " " + number_text(slave);
}

std::string ECM_Master_Socket::get_frame_resend_info_exec(std::istream& /*args*/)
{
    return "3 " + number_text(get_frame_resend_num()) + " " + number_text(get_consecutive_frame_resend_max());
}

std::string ECM_Master_Socket::get_master_ethercat_state_exec(std::istream& /*args*/)
{
    return number_text(get_master_ethercat_state());
}

std::string ECM_Master_Socket::get_op_cycle_time_exec(std::istream& /*args*/)
{
    return number_text(get_cycle_op_time());
}

std::string ECM_Master_Socket::request_timer_info_reset_exec(std::istream& /*args*/)
{
    request_timer_info_reset();
    return ecm_protocol::REPLY_OK;
}

std::string ECM_Master_Socket::close_connection_exec(std::istream& /*args*/)
{
    close_connection_with_client_real_udp();
    // dispatch_request_ex assigns this to the same member again, so the client receives the error
    // text even after an orderly close.
    return m_reply_real_udp;  // the default reply stands
}

// Guard for the timing queries, which are answered only in OP_STATE. The flag is cleared before
// the test, so that both this refusal and a later exception in the handler end in an error reply
// and not in the caller.
void ECM_Master_Socket::require_operational_ex(const char* refusal)
{
    m_is_critical_request_real_udp = false;
    if (get_master_ethercat_state() != OP_STATE)
        throw std::runtime_error(refusal);
}

std::string ECM_Master_Socket::get_master_slot_time_info_exec(std::istream& /*args*/)
{
    require_operational_ex(
        "Attention: ECM_Master_Socket -> get_master_slot_info_exec error: master not in operational");
    // The order is actual, minimum, maximum, as in the jitter and gap replies below.
    return "4 " + number_text(get_master_time_slot_actual_ns()) + " " + number_text(get_master_time_slot_min_ns()) +
           " " + number_text(get_master_time_slot_max_ns());
}

std::string ECM_Master_Socket::get_master_jitter_time_info_exec(std::istream& /*args*/)
{
    require_operational_ex(
        "Attention: ECM_Master_Socket -> get_master_jitter_info_exec error: master not in operational");
    return "4 " + number_text(get_jitter_frame_ns()) + " " + number_text(get_jitter_frame_min_ns()) + " " +
           number_text(get_jitter_frame_max_ns());
}

std::string ECM_Master_Socket::get_frame_gap_time_info_exec(std::istream& /*args*/)
{
    require_operational_ex(
        "Attention: ECM_Master_Socket -> get_frame_gap_time_info_exec error: master not in operational");
    return "4 " + number_text(get_gap_frame_to_prev_sync0_ns()) + " " +
           number_text(get_gap_frame_to_prev_sync0_min_ns()) + " " + number_text(get_gap_frame_to_prev_sync0_max_ns());
}

// The casts keep the low 32 bits and read them as signed, so 3000000000 goes out as -1294967296. A
// client that wants the unsigned value has to convert it back.
std::string ECM_Master_Socket::get_master_time_info_first_frame_exec(std::istream& /*args*/)
{
    require_operational_ex(
        "Attention: ECM_Master_Socket -> get_master_time_info_first_frame error: master not in operational");
    // Printed as signed 32-bit numbers, as every value not marked unsigned.
    return "5 " + number_text(static_cast<int32_t>(get_first_frame_dc_slave_ref_clock_ns())) + " " +
           number_text(static_cast<int32_t>(get_first_frame_dc_next_sync_time_ns())) + " " +
           number_text(static_cast<int32_t>(get_first_frame_dc_frame_send_time_ns())) + " " +
           number_text(static_cast<int32_t>(get_first_frame_dc_resto_ns()));
}

std::string ECM_Master_Socket::get_master_time_info_exec(std::istream& /*args*/)
{
    require_operational_ex(
        "Attention: ECM_Master_Socket -> get_master_time_info_exec error: master not in operational");
    // Unlike the single queries this reply has no minima: slot actual, slot maximum, slot maximum
    // with resend, jitter actual, jitter maximum.
    return "6 " + number_text(get_master_time_slot_actual_ns()) + " " + number_text(get_master_time_slot_max_ns()) +
           " " + number_text(get_master_time_slot_resend_max_ns()) + " " + number_text(get_jitter_frame_ns()) + " " +
           number_text(get_jitter_frame_max_ns());
}

// ---- lifecycle and state ------------------------------------------------------

std::string ECM_Master_Socket::start_failure_reply()
{
    // Changes the state as well as choosing the text, so it is for failure paths only. The text
    // tells a client whether the configuration data was usable although the start failed.
    m_ecm_system_state = MASTER_NOT_STARTED;
    return get_xml_data_status_flag() ? "start_only_valid_xml_data" : "ethercat_master_not_started";
}

// Works in the order read the path, load the ENI, go to INIT, clear, start. Each stage has its own
// failure path: an unreadable argument or file leaves a running network alone, while an error
// after the load finds it already taken down.
std::string ECM_Master_Socket::start_ec_master(std::istream& args)
{
    std::string path;
    try {
        path = read_word_argument_ex(args, "eni_file");
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on start_ec_master ") + e.what());
        return start_failure_reply();
    }
    ecm_log_inf("ECM_Master_Socket start_ecm_master() with " + path);
    // Lives until the method returns, so it spans the load, the way to INIT and the start. It has
    // to be a named variable, as a temporary would be destroyed at the end of this line.
    const Request_Deadline deadline(m_request_bound_ms);
    // The file is read and checked before anything of the running network
    // changes: only a valid ENI takes it down and replaces its configuration.
    std::unique_ptr<EtherCATConfig_Config> eni;
    try {
        eni = load_eni_ex(path);
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on start_ec_master ") + e.what());
        return refuse_start_file();
    }
    // Stands outside a try block: if even the fallback in it throws, the exception leaves this
    // handler and dispatch_request_ex passes it on as critical.
    take_running_network_to_init("Error on start_ec_master ");
    try {
        // Has to come before the new configuration is set, or it would clear that one. eni owns
        // the loaded data until it is moved into the call below and is empty afterwards.
        clear_system();
        set_xml_file_and_leave_no_state_ex(path, std::move(eni));
        m_ecm_system_state = MASTER_ON;
        return "started";
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on start_ec_master ") + e.what());
        return start_failure_reply();
    }
}

std::string ECM_Master_Socket::refuse_start_file()
{
    // A network in a state keeps running as it is, with its configuration
    // and its last error. Without one the master is cleared as by a start.
    if (get_master_ethercat_state() == NO_STATE) {
        // The error fields are written after clear_system, so that clearing cannot overwrite them.
        clear_system();
        m_last_error_type = ECAT_XML_FILE;
        m_last_error_code = NOT_FOUND;
        m_last_error_slave = 0;
        m_ecm_system_state = MASTER_NOT_STARTED;
    }
    // The text is the same in both cases. Only the system state and the last error, which change
    // just when there was no network state, tell them apart.
    return "ethercat_master_not_started";
}

// Makes sure the cyclic thread has ended before the caller replaces or restarts anything. handler
// is only the prefix of the log line.
void ECM_Master_Socket::take_running_network_to_init(const char* handler)
{
    try {
        // INIT stops and joins the cyclic thread.
        if (get_master_ethercat_state() != NO_STATE)
            go_to_next_state_ex(INIT_STATE);
    } catch (const std::exception& e) {
        ecm_log_err(std::string(handler) + e.what());
        // When INIT cannot be reached the thread has to be stopped directly, since it would
        // otherwise keep running while the caller goes on.
        shutdown_cyclic_frame_ex();
    }
}

// Starts the slaves again with the configuration already held: unlike start_ec_master it neither
// loads a file nor calls clear_system.
std::string ECM_Master_Socket::restart_master_comunication_with_slave(std::istream& /*args*/)
{
    ecm_log_inf("ECM_Master_Socket restart_master_comunication_with_slave");
    const Request_Deadline deadline(m_request_bound_ms);
    take_running_network_to_init("Error on restart_master_comunication_with_slave ");
    try {
        start_slave_comunication_ex();
        m_ecm_system_state = MASTER_ON;
        return "restart_master_comunication_ok";
    } catch (const std::exception& e) {
        ecm_log_err(std::string("Error on restart_master_comunication_with_slave ") + e.what());
        return start_failure_reply();
    }
}

std::string ECM_Master_Socket::stop_ec_master(std::istream& /*args*/)
{
    ecm_log_inf("ECM_Master_Socket::stop_ecm_master()");
    try {
        // The slaves go to INIT while the configuration is still there; clearing first would take
        // it away before the transition.
        go_to_next_state_ex(INIT_STATE);
        clear_system();
        m_ecm_system_state = SOCKET_OPENED;
        return "stopped";
    } catch (const std::exception&) {
        // Set before clear_system, so the state is recorded even if that call throws. The
        // configuration is cleared although the stop failed, and a throw from here leaves the
        // handler as critical.
        m_ecm_system_state = MASTER_NOT_STOPPED;
        clear_system();
        return "ethercat_master_not_stopped";
    }
}

std::string ECM_Master_Socket::go_to_next_state_exec(std::istream& args)
{
    // Stays "?" in the log if the argument itself could not be read, which tells that case from a
    // refused transition.
    std::string requested = "?";
    try {
        const int state = read_int_argument_ex(args, "state");
        requested = number_text(state);
        ecm_log_inf("ECM_Master_Socket::go_to_next_state_exec() ");
        go_to_next_state_ex(static_cast<State_Enum>(state));
        return ecm_protocol::REPLY_OK;
    } catch (const std::exception& e) {
        ecm_log_err("Error on go_to_next_state_exec " + requested + " -> " + e.what());
        return ecm_protocol::REPLY_ERROR;
    }
}

// ---- slave queries ----------------------------------------------------------------

std::string ECM_Master_Socket::get_slaves_number_exec(std::istream& /*args*/)
{
    return number_text(get_slaves_number());
}

std::string ECM_Master_Socket::get_slave_state_info_exec(std::istream& args)
{
    // Cleared before the argument is read, so a missing or unknown slave costs the client only an
    // error reply and not the connection.
    m_is_critical_request_real_udp = false;
    const int address = read_int_argument_ex(args, "slave");
    // Separate statements fix the order of the queries; inside one + expression the compiler could
    // choose it. If one of them throws, the partial text is dropped and the error reply stands.
    std::string reply = "4 " + number_text(get_slave_state_request_ex(address));
    reply += " " + number_text(get_slave_state_actual_ex(address));
    reply += " " + number_text(get_slave_state_error_code_ex(address));
    return reply;
}

std::string ECM_Master_Socket::get_slave_address_exec(std::istream& args)
{
    m_is_critical_request_real_udp = false;
    // Has no try block of its own: with the flag cleared, dispatch_request_ex turns a missing name
    // into the error reply.
    return number_text(get_slave_address(read_word_argument_ex(args, "name")));
}

std::string ECM_Master_Socket::get_slave_errors_counters_exec(std::istream& args)
{
    m_is_critical_request_real_udp = false;
    const int address = read_int_argument_ex(args, "slave");
    std::string reply = "5 " + number_text(get_slave_port_in_rx_error_request_ex(address));
    reply += " " + number_text(get_slave_port_out_rx_error_request_ex(address));
    reply += " " + number_text(get_slave_port_in_fw_error_request_ex(address));
    reply += " " + number_text(get_slave_port_out_fw_error_request_ex(address));
    return reply;
}

std::string ECM_Master_Socket::get_slave_eeprom_info(std::istream& args)
{
    m_is_critical_request_real_udp = false;
    const int address = read_int_argument_ex(args, "slave");
    // The first three values go out as signed 32-bit numbers, so one of 0x80000000 or more appears
    // negative: 0x80000001 is sent as -2147483647. The alias is printed without such a cast.
    std::string reply = "5 " + number_text(static_cast<int32_t>(get_slave_vendor_id(address)));
    reply += " " + number_text(static_cast<int32_t>(get_slave_product_code(address)));
    reply += " " + number_text(static_cast<int32_t>(get_slave_serial_number(address)));
    reply += " " + number_text(get_slave_configured_alias(address));
    return reply;
}

namespace {
// One process-data entry query: not critical, its own ERR line on failure.
template <typename Query>
std::string pdo_entry_reply(bool* critical, std::istream& args, const char* prefix, Query query)
{
    *critical = false;
    // Reads the slave first and then the entry, so the arguments "1001 2" end in query(1001, 2).
    // The result is widened to long long before it is formatted, so that a one-byte type is not
    // printed as a character.
    try {
        const int address = read_int_argument_ex(args, "slave");
        const int entry = read_int_argument_ex(args, "entry");
        return XELO_String_Functions::num2str(static_cast<long long>(query(address, entry)));
    } catch (const std::exception& e) {
        // dispatch_request_ex sees no exception from here, so the prefix is what names the failed
        // query in the log.
        ecm_log_err(std::string(prefix) + e.what());
        return ecm_protocol::REPLY_ERROR;
    }
}
}  // namespace

std::string ECM_Master_Socket::get_slave_input_index_exec(std::istream& args)
{
    // The flag is passed by address because pdo_entry_reply is a free function. The lambda carries
    // this, which lets the six entry queries share that function and differ only in the getter and
    // the log prefix.
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_input_index_exec ",
                           [this](int a, int n) { return get_slave_input_index_ex(a, n); });
}
std::string ECM_Master_Socket::get_slave_input_subindex_exec(std::istream& args)
{
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_input_subindex_exec ",
                           [this](int a, int n) { return get_slave_input_subindex_ex(a, n); });
}
std::string ECM_Master_Socket::get_slave_input_bitlength_exec(std::istream& args)
{
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_input_bitlength_exec ",
                           [this](int a, int n) { return get_slave_input_bitlength_ex(a, n); });
}
std::string ECM_Master_Socket::get_slave_output_index_exec(std::istream& args)
{
    // The output queries take the same two arguments as the input ones and fail the same way.
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_output_index_exec ",
                           [this](int a, int n) { return get_slave_output_index_ex(a, n); });
}
std::string ECM_Master_Socket::get_slave_output_subindex_exec(std::istream& args)
{
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_output_subindex_exec ",
                           [this](int a, int n) { return get_slave_output_subindex_ex(a, n); });
}
std::string ECM_Master_Socket::get_slave_output_bitlength_exec(std::istream& args)
{
    // A copy of this handler for another entry field needs its own prefix and getter, and a line
    // in command_table before a client can reach it.
    return pdo_entry_reply(&m_is_critical_request_real_udp, args, "Error on get_slave_output_bitlength_exec ",
                           [this](int a, int n) { return get_slave_output_bitlength_ex(a, n); });
}

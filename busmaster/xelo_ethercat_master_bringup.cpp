// ENI intake, register init commands and the EtherCAT state machine.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "deadline.h"
#include "ecm_log.h"
#include "eni_working_copy.h"
#include "ethercatbase.h"
#include "frame_resends.h"
#include "init_cmd_lists.h"
#include "nicdrv.h"
#include "xelo_ethercat_master_class.h"
#include "xelo_string_functions.h"

namespace {
// Bounds the wait for one datagram only; longer waits come from repeating the exchange.
constexpr int DATAGRAM_TIMEOUT_US = 1000;
constexpr char THROUGH_GATE = 0;
constexpr long RETRY_PAUSE_NS = 10000000;         // 10 ms
constexpr long RETRY_PAUSE_EXTRA_NS = 100000000;  // 100 ms, once the Retries are used up
// INIT is state 1 and bit 4 acknowledges an error, so 0x01 | 0x10 = 0x11.
constexpr uint8_t AL_INIT_WITH_ERROR_ACK = 0x11;
constexpr uint8_t AL_STATE_MASK = 0x0F;
// Keeps the error bit as well: a slave that reports 0x11 passes for INIT under the mask 0x0F but
// not under this one.
constexpr uint8_t AL_STATE_AND_ERROR_MASK = 0x1F;
// The longest wait for every slave to report a state asked of it.
constexpr double STATE_CHANGE_TIMEOUT_MS = 5000;

// A two-byte write to every slave: resent while its working counter falls
// short of count, and sent again while no frame comes back, which a held
// peer makes last beyond the resends of one exchange. Its last working
// counter.
int write_every_slave(uint16_t reg, uint8_t (&data)[2], int count)
{
    return resends_until_a_frame_returns(
        [&] { return ec_BWR(0x0000, reg, 2, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE); }, count);
}

// clock_nanosleep returns its error instead of setting errno, and on EINTR it stores the unslept
// part in rest. The loop goes on with that part, so a signal neither shortens the pause nor starts
// it over.
void sleep_for(const timespec& pause)
{
    timespec rest = pause;
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
    }
}

// Example: 2 s and 500000000 ns give 2500.0. The fraction is kept, so callers that want whole
// milliseconds must cut it themselves.
double milliseconds(const timespec& t)
{
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1000000.0;
}

// Puts a space before every byte and pads nothing: {0x0A, 0xFF} becomes " a ff". Without the cast
// to int the stream would print the bytes as characters.
std::string hex_bytes(const std::vector<uint8_t>& bytes)
{
    std::ostringstream text;
    for (uint8_t b : bytes)
        text << ' ' << std::hex << static_cast<int>(b);
    return text.str();
}

// The deadline (monotonic, ms) of the start, restart or state change that
// this thread carries out; 0 while it carries out none.
thread_local double t_request_deadline_ms = 0;

// An init command in the log: its comment, datagram, repeats and time-out.
std::string init_cmd_text(const ECatCmdType& cmd)
{
    std::ostringstream text;
    // std::dec after Ado matters: hex stays set on a stream, and Retries and the time-out would
    // otherwise be printed in hex too.
    text << "'" << cmd.comment_o_el << "' (Cmd " << cmd.cmd_m_el << ", Adp " << cmd.adp_oxor_el << ", Ado 0x"
         << std::hex << cmd.ado_mxor_el << std::dec << ", Retries " << cmd.retries_o_el;
    if (cmd.has_validate_o_el)
        text << ", Validate Timeout " << cmd.validate_o_el.timeout_m_el << " ms";
    text << ")";
    return text.str();
}

}  // namespace

// Only the outermost object on a thread sets the deadline. A start that runs inside an intake, and
// the state change inside that start, therefore share the one bound instead of each getting a new
// one.
ECM_Master::Request_Deadline::Request_Deadline(int64_t bound_ms) : m_outermost(t_request_deadline_ms == 0)
{
    if (m_outermost)
        t_request_deadline_ms = milliseconds(monotonic_now()) + static_cast<double>(bound_ms);
}

ECM_Master::Request_Deadline::~Request_Deadline()
{
    // A nested object must leave the deadline alone, as the request around it is still being
    // timed.
    if (m_outermost)
        t_request_deadline_ms = 0;
}

// Answers false when the thread carries out no request. Every true answer also writes an error
// line, so callers ask last in their conditions, when the answer really decides whether to give
// up.
bool ECM_Master::init_cmd_past_request_bound(const ECatCmdType& cmd) const
{
    if (t_request_deadline_ms == 0 || milliseconds(monotonic_now()) < t_request_deadline_ms)
        return false;
    ecm_log_err("ECM_Master::manage_and_send_initCmd_ex: the init command " + init_cmd_text(cmd) +
                " is not done within the " + std::to_string(m_request_bound_ms) +
                " ms a request leaves its init commands");
    return true;
}

// Example: {0x12, 0xFF} and {0x0F, 0x00} give {0x02, 0x00}. A mask of another length than the data
// throws instead of being cut or padded.
std::vector<uint8_t> bytes_and_ex(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        throw std::runtime_error("Attention: Data have different size");
    std::vector<uint8_t> result(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        result[i] = static_cast<uint8_t>(a[i] & b[i]);
    return result;
}

// A difference in length throws rather than counting as different: the result true makes an init
// command repeat, and no repeat would mend a Validate whose length does not fit the reply.
bool bytes_differ_ex(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        throw std::runtime_error("Attention: Data have different data");
    return !std::equal(a.begin(), a.end(), b.begin());
}

// ---- intake ---------------------------------------------------------------------

void ECM_Master::fill_initCmd_structs()
{
    ecm_log_inf("ECM_Master::fill_initCmd_structs( ... )");
    const EtherCATConfig_Config_Master& master = m_xml_system_cfg->master_el;
    // The helpers below get the lists by position alone, IP first and OI last, so this order must
    // stay in step with them.
    std::list<ECatCmdType>* const lists[9] = {&m_initCmd_IP_transition, &m_initCmd_PS_transition,
                                              &m_initCmd_PI_transition, &m_initCmd_SP_transition,
                                              &m_initCmd_SO_transition, &m_initCmd_SI_transition,
                                              &m_initCmd_OS_transition, &m_initCmd_OP_transition,
                                              &m_initCmd_OI_transition};
    // A command without a Transition is passed over and lands in none of the nine lists.
    if (master.has_init_cmds_o_el && master.init_cmds_o_el.has_init_cmd_o_el)
        for (const ECatCmdType& cmd : master.init_cmds_o_el.init_cmd_o_el)
            if (cmd.has_transition_o_el)
                sort_by_transition(cmd, cmd.transition_o_el, lists);
    log_init_cmd_counts("\t--- Number InitCmd found ---", lists);
}

// Appends one ECM_Slave per ENI entry, in ENI order. That order fixes each slave's position value,
// and it is also the index of the slave in the shared slave information and the order in which
// transitions are carried out.
void ECM_Master::fill_slave_list_ex()
{
    ecm_log_inf("ECM_Master::fill_slave_list( ... )");
    uint16_t position = 0;
    m_slave.reserve(m_slave.size() + m_xml_system_cfg->slaves_el.size());
    for (const EtherCATConfig_Config_Slave& slave : m_xml_system_cfg->slaves_el) {
        m_slave.emplace_back(slave, m_process_data_exchange_shmem, position);
        // Positions count down and wrap in 16 bits, as auto-increment addressing wants: the first
        // slave gets 0, the second 0xFFFF (-1), the third 0xFFFE (-2).
        position = static_cast<uint16_t>(position - 1);
    }
    ecm_log_inf("\t--- Slave found in xml file " + std::to_string(m_slave.size()));
}

// The input offset wins when a command has both. The bounds check and the frame records both use
// this choice, so a command is checked at the same place at which it is later used.
int32_t ECM_Master::cyclic_frame_offset(const EtherCATConfig_Config_Cyclic_Frame_Cmd& cmd)
{
    return cmd.has_input_offs_m_el ? cmd.input_offs_m_el : cmd.output_offs_m_el;
}

// Throws on more than one frame or on a command that leaves the shared image; an ENI with no frame
// passes. It runs during the ENI check and again just before the frame is built.
void ECM_Master::check_cyclic_frames_ex(const EtherCATConfig_Config_Cyclic& cyclic)
{
    const std::size_t frames = cyclic.frame_m_el.size();
    if (frames > 1)
        throw std::runtime_error("Attention: the ENI holds " + std::to_string(frames) +
                                 " cyclic frames; the master sends one");
    for (const EtherCATConfig_Config_Cyclic_Frame& frame : cyclic.frame_m_el)
        for (const EtherCATConfig_Config_Cyclic_Frame_Cmd& cmd : frame.cmd_m_el) {
            const int pos = get_data_frame_pos(cyclic_frame_offset(cmd));
            // Only commands with a DataLength use the shared image; the others bring their own
            // Data and need no check. The end may equal PROCESS_DATA_BYTES, as the last byte used
            // is then the last of the image. fill_cycle_frame relies on this test when it takes an
            // address inside shm_buf_out.
            if (cmd.has_data_length_mxor_el && (pos < 0 || pos + cmd.data_length_mxor_el > ecm_shm::PROCESS_DATA_BYTES))
                throw std::runtime_error(std::string("Attention: cyclic command outside the shared image (") +
                                         (cmd.has_input_offs_m_el ? "InputOffs " : "OutputOffs ") +
                                         std::to_string(cyclic_frame_offset(cmd)) + ")");
        }
}

// Turns the ENI's cyclic commands into the flat records of m_cycle_cmd_array. The old
// configuration is reset first and the bounds are checked before any record is built, so a refused
// ENI leaves no half-filled array.
void ECM_Master::fill_cycle_frame()
{
    ecm_log_inf("ECM_Master::fill_cycle_frame( ... )");
    reset_cyclic_configuration();
    check_cyclic_frames_ex(m_xml_system_cfg->cyclic_el);
    for (const EtherCATConfig_Config_Cyclic_Frame& frame : m_xml_system_cfg->cyclic_el.frame_m_el) {
        m_cycle_cmd_array.clear();
        m_cycle_cmd_array.reserve(frame.cmd_m_el.size());
        for (const EtherCATConfig_Config_Cyclic_Frame_Cmd& cmd : frame.cmd_m_el) {
            Cycle_Command_Struct record{};
            record.com = static_cast<uint8_t>(cmd.cmd_m_el);
            if (cmd.has_adp_oxor_el) {
                record.ADP = static_cast<uint16_t>(cmd.adp_oxor_el);
                record.ADO = static_cast<uint16_t>(cmd.ado_mxor_el);
            } else {
                // A logical address is split over the two 16-bit fields, low half in ADP and high
                // half in ADO: 0x00010800 gives ADP 0x0800 and ADO 0x0001.
                const uint32_t address = static_cast<uint32_t>(cmd.addr_mxor_el);
                record.ADP = static_cast<uint16_t>(address & 0xFFFF);
                record.ADO = static_cast<uint16_t>(address >> 16);
            }
            // Both images are laid out as the frame: a read command's inputs
            // and a write command's outputs lie where its datagram does.
            record.in_or_out_offset = cyclic_frame_offset(cmd);
            if (cmd.has_data_length_mxor_el) {
                record.length = static_cast<uint16_t>(cmd.data_length_mxor_el);
                record.ptr_data_use = 1;
                // The record points into the shared output image instead of holding a copy, so
                // data written there later are reached through the same pointer.
                record.data = &m_process_data_exchange_shmem->shm_buf_out[get_data_frame_pos(record.in_or_out_offset)];
            } else {
                record.length = 0;
                record.ptr_data_use = 0;
                // Points at the Data held by the loaded ENI, so the record is valid only as long
                // as m_xml_system_cfg keeps this configuration. The length 0 and ptr_data_use 0
                // mark it as not using the image.
                record.data = const_cast<uint8_t*>(cmd.data_mxor_el.data());
            }
            record.wrk_expected = cmd.cnt_o_el;
            m_cycle_cmd_array.push_back(record);
        }
        m_cycle_cmd_list_number = static_cast<int32_t>(m_cycle_cmd_array.size());
        // Set only once a frame has been taken over; start_slave_comunication_ex refuses to start
        // while it is false.
        m_has_cycle_cmd_list = true;
    }
    // Both searches need the finished array, so they come after the loop.
    find_control_status_cmd();
    if (!m_wrk_cycle_ctrl_status_is_active)
        ecm_log_war(
            "ECM_Master::fill_cycle_frame: no AL status read in the cyclic frame: the cycle checks no slave state");
    find_Ref_Clock_cycle_cmd();
}

// Looks for the cyclic read of the AL status: address 0, register 0x0130, two bytes. The loop does
// not stop at a match, so with several the last one counts. With none the active flag is not set
// here, and the caller warns.
void ECM_Master::find_control_status_cmd()
{
    ecm_log_inf("ECM_Master::find_control_status_cmd ( ... )");
    for (const Cycle_Command_Struct& record : m_cycle_cmd_array) {
        if (record.ADP != 0 || record.ADO != 0x0130 || record.length != 2)
            continue;
        const int pos = get_data_frame_pos(record.in_or_out_offset);
        // Four bytes are needed, because the datagram's working counter follows its two data
        // bytes. With pos 100 the status lies at 100 and 101 and the counter at 102 and 103.
        if (pos < 0 || pos + 4 > ecm_shm::PROCESS_DATA_BYTES)
            continue;
        m_ctrl_status_image_pos = pos;
        // Both pointers look straight into the shared input image; they hold no copy and follow
        // whatever is written there.
        m_cycle_ctrl_status = reinterpret_cast<uint16_t*>(&m_process_data_exchange_shmem->shm_buf_in[pos]);
        m_wrk_cycle_ctrl_status = reinterpret_cast<uint16_t*>(&m_process_data_exchange_shmem->shm_buf_in[pos + 2]);
        m_wrk_cycle_ctrl_status_is_active = true;
        m_wrk_cycle_ctrl_status_expected = record.wrk_expected;
        ecm_log_inf("m_wrk_cycle_ctrl_status_expected " + std::to_string(m_wrk_cycle_ctrl_status_expected));
    }
}

// Publishes the layout of every slave for other users of the shared region. The guard is held to
// the end of the method, so a reader that takes the same mutex sees the whole table or none of the
// change.
void ECM_Master::fill_info_slave_shmem()
{
    ecm_log_inf("ECM_Master::fill_info_slave_shmem( ... )");
    ecm_log_inf("\t ... try mutex_lock ...");
    Robust_Mutex info_mutex =
        ecm_mutex(&m_process_info_slave_exchange_shmem->shm_mutex, "m_process_info_slave_exchange_shmem->shm_mutex");
    std::lock_guard<Robust_Mutex> guard(info_mutex);
    Shared_Slave_Info_Mem_Region& info = *m_process_info_slave_exchange_shmem;
    info.num_of_xml_slaves = static_cast<int32_t>(m_slave.size());
    // The second bound keeps the writes inside the fixed arrays of the region, whatever the size
    // of m_slave.
    for (std::size_t i = 0; i < m_slave.size() && i < static_cast<std::size_t>(ecm_shm::MAX_SLAVES); ++i) {
        const ECM_Slave& s = m_slave[i];
        info.configaddress[i] = s.get_config_address();
        info.has_output[i] = s.has_output() ? 1 : 0;
        if (s.has_output()) {
            info.num_output[i] = s.get_num_output();
            info.out_bytes[i] = s.get_output_byte_dim();
            info.out_bits[i] = s.get_output_bit_dim();
            info.out_shm_start_byte[i] = s.get_output_shm_start_byte();
            info.out_shm_start_offs_bit[i] = s.get_output_shm_start_offs_bit();
        } else {
            // Only the count and the byte length are zeroed. The bit length and the start fields
            // keep what they held before, so a reader must look at has_output first; the inputs
            // below follow the same rule.
            info.num_output[i] = 0;
            info.out_bytes[i] = 0;
        }
        info.has_input[i] = s.has_input() ? 1 : 0;
        if (s.has_input()) {
            info.num_input[i] = s.get_num_input();
            info.in_bytes[i] = s.get_input_byte_dim();
            info.in_bits[i] = s.get_input_bit_dim();
            info.in_shm_start_byte[i] = s.get_input_shm_start_byte();
            info.in_shm_start_offs_bit[i] = s.get_input_shm_start_offs_bit();
        } else {
            info.num_input[i] = 0;
            info.in_bytes[i] = 0;
        }
    }
}

// Works on the parsed ENI alone, before anything is taken from it, so a file that breaks a limit
// is refused before the slave list or the shared memory is filled. Exactly MAX_SLAVES slaves still
// pass.
void ECM_Master::check_eni_ex(const EtherCATConfig_Config& eni)
{
    if (eni.slaves_el.size() > static_cast<std::size_t>(ecm_shm::MAX_SLAVES))
        throw std::runtime_error("Attention: the ENI lists " + std::to_string(eni.slaves_el.size()) +
                                 " slaves, more than " + std::to_string(ecm_shm::MAX_SLAVES));
    for (const EtherCATConfig_Config_Slave& slave : eni.slaves_el)
        if (slave.has_process_data_o_el)
            ECM_Slave::check_process_data_ex(slave.process_data_o_el);
    check_cyclic_frames_ex(eni.cyclic_el);
}

// Hands out a configuration only after check_eni_ex has accepted it; when the check throws, the
// unique_ptr frees the parsed tree.
std::unique_ptr<EtherCATConfig_Config> ECM_Master::load_eni_ex(const std::string& path)
{
    std::unique_ptr<EtherCATConfig_Config> eni = ENI_Working_Copy::load_ex(path, ENI_WORKING_COPY);
    check_eni_ex(*eni);
    return eni;
}

void ECM_Master::set_xml_file_and_leave_no_state_ex(std::string path)
{
    // The null ENI makes the other overload read the file itself.
    set_xml_file_and_leave_no_state_ex(path, nullptr);
}

// Replaces the configuration and starts the bus with it. The interface is opened first, then the
// ENI is taken in, then the lists, the frame and the shared information are built from it, and
// only then are the slaves addressed. A non-null eni is used as it is, and path then serves the
// log only.
void ECM_Master::set_xml_file_and_leave_no_state_ex(const std::string& path, std::unique_ptr<EtherCATConfig_Config> eni)
{
    // Outermost here, so the bound also covers the start at the end of the intake.
    const Request_Deadline deadline(m_request_bound_ms);
    try {
        ecm_log_inf("ECM_Master::set_xml_file_and_leave_no_state_ex: " + path);
        // The counts go to zero before anything can fail, so after a failed intake nobody reads
        // the number of slaves of the previous configuration.
        m_process_info_slave_exchange_shmem->num_of_active_slaves = 0;
        m_process_info_slave_exchange_shmem->num_of_xml_slaves = 0;
        ec_closenic();
        if (ec_setupnic(m_net_interface_name.c_str()) != 0) {
            ecm_log_err("Attention: net interface not properly initialized");
            throw std::runtime_error("Attention: net interface not properly initialized");
        }
        m_last_error_type = NOT_ERROR_PRESENT;
        m_last_error_code = NULL_CODE;
        m_last_error_slave = 0;
        ecm_log_inf("EtherCAT Net Interface Successfully Initialized");
        // The old tree is freed before the new one is read: a file that fails to load leaves the
        // master without a configuration, not with the previous one.
        m_xml_system_cfg.reset();
        m_xml_system_cfg = eni ? std::move(eni) : load_eni_ex(path);
        // From here on the master holds (part of) a configuration that
        // clear_system must remove, even if the intake fails half-way.
        m_is_cleaned = false;
        // Slaves must be listed before fill_info_slave_shmem, which publishes them.
        fill_initCmd_structs();
        fill_slave_list_ex();
        m_process_image = &m_xml_system_cfg->processimage_el;
        if (m_xml_system_cfg->master_el.has_mailbox_state_o_el)
            m_some_slaves_have_mailbox = true;
        fill_cycle_frame();
        fill_info_slave_shmem();
        // Must be set before the start below, which refuses to run without it.
        m_is_xml_data_ok = true;
        if (!m_sdomanager_run)
            start_extra_sdo_manager_ex();
        start_slave_comunication_ex();
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master::set_xml_file_and_leave_no_state_ex: ") + e.what());
        set_last_master_error(ECAT_XML_FILE, NOT_FOUND, 0);
        // The caller gets a bare exception; the reason stands in the log line above.
        throw std::exception();
    }
}

// Brings an already loaded configuration to PREOP. It opens the interface anew, counts the slaves
// on the wire and goes on only when their number equals that of the ENI. Any other outcome ends in
// an exception, after the reason for the mismatch has been looked for.
void ECM_Master::start_slave_comunication_ex()
{
    const Request_Deadline deadline(m_request_bound_ms);
    ecm_log_inf("\tECM_Master::start_slave_comunication( ... )");
    ec_closenic();
    if (ec_setupnic(m_net_interface_name.c_str()) != 0)
        throw std::runtime_error("Attention: net interface not properly initialized");
    m_last_error_type = NOT_ERROR_PRESENT;
    m_last_error_code = NULL_CODE;
    m_last_error_slave = 0;
    // Each of these means there is no complete configuration to start from: cleared, without a
    // cyclic frame, without slaves, or with an intake that did not finish.
    if (m_is_cleaned || !m_has_cycle_cmd_list || m_slave.empty() || !m_is_xml_data_ok) {
        m_last_error_type = ECAT_XML_STRUCT;
        m_last_error_code = DATA_NOT_VALIDATE;
        throw std::runtime_error("Sorry, xml file is to be reloaded :(");
    }
    // A count that no frame brought back is no count: a held peer outlasts
    // the resends of one exchange, and a segment that differs from the ENI
    // answers at once.
    const int active = until_a_frame_returns([this] { return check_slave_active(); });
    m_process_info_slave_exchange_shmem->num_of_active_slaves = active;
    // Each slave that handles the broadcast read adds one to its working counter, so active is the
    // number of slaves on the segment. The test is for equality: a surplus slave is refused just
    // like an absent one.
    if (active == static_cast<int>(m_slave.size())) {
        // The order counts: the slaves are put into INIT without errors, then lose their old
        // station addresses, then the topology is read, and only after that does the PREOP step
        // send the init commands.
        reset_slaves_to_init_ex(active);
        clear_station_addresses_ex(active);
        get_slaves_network_topology_info();
        // Called directly and not through go_to_next_state_ex, because a restart may find the
        // master in any state. It stops the cycle and sets INIT, from which the PREOP request
        // below is a permitted step.
        leave_no_state_ex(INIT_STATE);
        go_to_next_state_ex(PREOP_STATE);
        m_process_tick_exchange_shmem->client_started_cyclic_op = 0;
        return;
    }
    const auto log_counts = [&] {
        ecm_log_err("check_slave_active() " + std::to_string(active));
        ecm_log_err("m_slave.size() " + std::to_string(m_slave.size()));
    };
    try {
        // May throw with a more exact cause than the plain mismatch. If it returns, the slaves'
        // EEPROM data are read and the general error is recorded; the start fails either way.
        check_slave_link_consistency_ex();
    } catch (const std::exception&) {
        // The walk has recorded its count; the answering count goes to the log too.
        log_counts();
        throw;
    }
    slave_eeprom_information_reading_ex();
    set_last_master_error(ECAT_XML_FILE, SLAVE_NUM_NOT_AGREE, 0);
    log_counts();
    throw std::runtime_error("Sorry, xml slave number and real number not agree  :(");
}

// Two checks are needed: the working counter shows that every slave received the request, the AL
// status that every slave has followed it.
void ECM_Master::reset_slaves_to_init_ex(int active)
{
    ecm_log_inf("ECM_Master::reset_slaves_to_init_ex( ... )");
    if (!request_state_of_every_slave(AL_INIT_WITH_ERROR_ACK, active))
        throw std::runtime_error("Attention: the INIT request did not reach every slave");
    uint8_t status = 0;
    // The error bit is part of the comparison, so a slave that sits in INIT with an unacknowledged
    // error (0x11) still fails the wait.
    if (!wait_every_slave_reports(INIT_STATE, AL_STATE_AND_ERROR_MASK, active, &status))
        throw std::runtime_error("Attention: slaves not in INIT after the error acknowledge (AL status " +
                                 std::to_string(status) + ")");
}

// Writes zero to the station address register 0x0010 of every slave. An address left from an
// earlier start could otherwise make two slaves answer to the same one once the ENI's addresses
// are assigned.
void ECM_Master::clear_station_addresses_ex(int active)
{
    ecm_log_inf("ECM_Master::clear_station_addresses_ex( ... )");
    uint8_t address[2] = {0, 0};
    if (write_every_slave(0x0010, address, active) != active)
        throw std::runtime_error("Attention: the station addresses were not cleared on every slave");
}

// ---- init commands ------------------------------------------------------------------

void ECM_Master::begin_init_cmd()
{
    // Called once per command, before its send loop and not between repeats: the counters and the
    // start time must outlive every false return of manage_and_send_initCmd_ex, or its limits
    // would never be reached.
    m_retries = 0;
    m_lost_frames = 0;
    m_timeOut_wait_initcmd_retry = timespec{0, RETRY_PAUSE_NS};
    m_initCmd_send_time = monotonic_now();
}

// A lost reply is recorded while its command is sent again; once that
// command is done, the record of a loss it recovered from goes, as it would
// otherwise stand as a pending error (refusing every SDO push in OP) for a
// bus that works.
void ECM_Master::forget_recovered_lost_frames()
{
    // Only a lost-frame record is removed, and only if this command lost a frame; an error of
    // another kind stays.
    if (m_lost_frames > 0 && m_last_error_type == ECAT_XML_INIT_CMD && m_last_error_code == NO_FRAME_READ)
        set_last_master_error(NOT_ERROR_PRESENT, NULL_CODE, 0);
}

// Maps an ENI command to the matching datagram call and returns its working counter, negative when
// no frame came back. DataLength takes precedence over Data: a write with DataLength 2 sends 00
// 00, one with only Data {0x01, 0x10} sends these two bytes.
int ECM_Master::send_init_cmd_datagram_ex(ECatCmdType& cmd)
{
    const bool has_length = cmd.has_data_length_oxor_el;
    const bool has_data = cmd.has_data_oxor_el;
    // Run in each case and not once at the top, because station and broadcast commands need Adp
    // while logical ones need Addr. It throws before anything is sent.
    const auto require = [&](bool address, const char* text) {
        if (!address || !(has_length || has_data))
            throw std::runtime_error(text);
    };
    const uint16_t length = has_length ? cmd.data_length_oxor_el : static_cast<uint16_t>(cmd.data_oxor_el.size());
    // Reads: with DataLength a zeroed buffer, else a copy of Data goes out.
    const auto read_buffer = [&]() -> uint8_t* {
        if (has_length)
            m_last_data_read.assign(length, 0);
        else
            m_last_data_read = cmd.data_oxor_el;
        return m_last_data_read.data();
    };
    // Writes: with DataLength zeroes, else Data itself; the buffer is zeroed to the size.
    const auto write_data = [&]() -> uint8_t* {
        // A write command brings no data back, so the buffer is zeroed to its length; the reply of
        // the command before must not be left there for a Validate to compare.
        m_last_data_read.assign(length, 0);
        return has_length ? m_last_data_read.data() : cmd.data_oxor_el.data();
    };
    const uint16_t adp = cmd.adp_oxor_el;
    const uint16_t ado = cmd.ado_mxor_el;
    switch (cmd.cmd_m_el) {
    case EC_CMD_APRD:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_APRD -> xml command bad format");
        return ec_APRD(adp, ado, length, read_buffer(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_APWR:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_APWR -> xml command bad format");
        return ec_APWR(adp, ado, length, write_data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_FPRD:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_FPRD -> xml command bad format");
        return ec_FPRD(adp, ado, length, read_buffer(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_FPWR:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_FPWR -> xml command bad format");
        return ec_FPWR(adp, ado, length, write_data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_BRD:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_BRD -> xml command bad format");
        return ec_BRD(adp, ado, length, read_buffer(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_BWR:
        require(cmd.has_adp_oxor_el, "Attention: EC_CMD_BWR -> xml command bad format");
        return ec_BWR(adp, ado, length, write_data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_LRD:
        require(cmd.has_addr_oxor_el, "Attention: EC_CMD_LRD -> xml command bad format");
        return ec_LRD(cmd.addr_oxor_el, length, read_buffer(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_LWR:
        require(cmd.has_addr_oxor_el, "Attention: EC_CMD_LWR -> xml command bad format");
        return ec_LWR(cmd.addr_oxor_el, length, write_data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    case EC_CMD_LRW:
        require(cmd.has_addr_oxor_el, "Attention: EC_CMD_LRW -> xml command bad format");
        if (has_length)
            return ec_LRW(cmd.addr_oxor_el, length, read_buffer(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        m_last_data_read.assign(length, 0);
        return ec_LRW(cmd.addr_oxor_el, length, cmd.data_oxor_el.data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE);
    // These codes are known but cannot be sent. The exception ends the transition instead of
    // skipping a command that the ENI asks for.
    case EC_CMD_NOP:
    case EC_CMD_FPRW:
    case EC_CMD_BRW: throw std::runtime_error("Attention: No command implemented ");
    case EC_CMD_APRW: throw std::runtime_error("Attention: No command implemented in base layer ");
    case EC_CMD_ARMW:
        throw std::runtime_error("Attention: EC_CMD_ARMW command not implemented yet -> TODO by base layer");
    case EC_CMD_FRMW:
        throw std::runtime_error("Attention: EC_CMD_FRMW command not implemented yet -> TODO by base layer");
    }
    throw std::runtime_error("Attention: No command implemented");
}

// A validated command is sent again until its data validate: repeats after
// a lost reply continue the same validation (the caller sends again without
// resetting the count), and a command counts as done only when the data of
// the send that validated carry the expected working counter.
bool ECM_Master::manage_and_send_initCmd_ex(ECatCmdType cmd_to_send)
{
    bool repeated = false;
    for (;;) {
        // Counts every send, whether it was repeated for a lost frame, for data that did not
        // validate or for a wrong working counter. True means done, false asks the caller to send
        // again, and an exception means given up.
        ++m_retries;
        sleep_for(m_timeOut_wait_initcmd);
        ecm_log_inf("ECM_Master::manage_and_send_initCmd_ex( ... )");
        const int wkc = send_init_cmd_datagram_ex(cmd_to_send);

        if (wkc < 0) {
            // The count of answering slaves locates the break: with slaves numbered from
            // FIRST_SLAVE_NUMBER, the record names the one after the last that answered.
            const int active = check_slave_active();
            set_last_master_error(ECAT_XML_INIT_CMD, NO_FRAME_READ, active + ecm_shm::FIRST_SLAVE_NUMBER);
            ecm_log_err(" Attention: No Frame read ");
            ++m_lost_frames;
            // Lost frames have a limit of their own, beyond the command's Retries by
            // LOST_FRAME_MARGIN. The sum is made in 64 bits so that a large Retries cannot
            // overflow it.
            if (m_lost_frames > int64_t{cmd_to_send.retries_o_el} + LOST_FRAME_MARGIN ||
                init_cmd_past_request_bound(cmd_to_send)) {
                ecm_log_err(" Attention: No Frame read after " + std::to_string(m_lost_frames) + " sends");
                throw std::runtime_error(" Attention: No Frame read");
            }
            m_timeOut_wait_initcmd_retry = timespec{0, RETRY_PAUSE_NS};
            sleep_for(m_timeOut_wait_initcmd_retry);
            return false;
        }

        if (cmd_to_send.has_validate_o_el) {
            ecm_log_inf("\t--- Validate --- ");
            const ECatCmdType_Validate& validate = cmd_to_send.validate_o_el;
            // The mask is applied to a copy, so m_last_data_read keeps the reply as it came.
            std::vector<uint8_t> masked = m_last_data_read;
            if (validate.has_data_mask_o_olement)
                masked = bytes_and_ex(m_last_data_read, validate.data_mask_o_olement);
            // Only the reply is masked, not the expected data. With mask 0x0F a reply of 0x12
            // becomes 0x02 and matches Data 0x02; a Data of 0x12 could never match, so its bits
            // outside the mask must be zero.
            if (bytes_differ_ex(masked, validate.data_m_el)) {
                const double diff = milliseconds(monotonic_now()) - milliseconds(m_initCmd_send_time);
                // Measured from begin_init_cmd and not from the latest send, so lost frames and
                // their pauses use up the same time-out.
                const int64_t elapsed = diff > 0 ? static_cast<int64_t>(diff) : 0;
                ecm_log_inf("\ttime_compare ms->  " + std::to_string(elapsed));
                // With Retries 3 the sends 1 to 3 are each followed by a 10 ms pause and another
                // send. From send 4 on the time decides: with a Timeout of 200 ms repeats go on,
                // 100 ms apart, until more than 600 ms have passed.
                bool repeat = m_retries <= cmd_to_send.retries_o_el;
                if (!repeat) {
                    ecm_log_inf(
                        "m_retries > cmd_to_send.retries_o_el -> m_timeOut_wait_initcmd_retry.tv_nsec = "
                        "INITCMD_WAIT_TIME_RETRY_EXTRA");
                    m_timeOut_wait_initcmd_retry = timespec{0, RETRY_PAUSE_EXTRA_NS};
                    repeat = elapsed <= 3 * int64_t{validate.timeout_m_el};
                }
                // The bound is asked for only when a repeat is due, as asking past the deadline
                // logs an error.
                if (repeat && !init_cmd_past_request_bound(cmd_to_send)) {
                    sleep_for(m_timeOut_wait_initcmd_retry);
                    repeated = true;
                    continue;
                }
                ecm_log_inf("\ttmp_data_read-> ");
                ecm_log_inf("\t\t");
                ecm_log_plain(hex_bytes(masked));
                ecm_log_inf("\tcmd_to_send.validate_o_el->data_m_el-> ");
                ecm_log_inf("\t\t");
                ecm_log_plain(hex_bytes(validate.data_m_el));
                ecm_log_inf("time_compare " + std::to_string(elapsed));
                ecm_log_inf("( uint ) cmd_to_send.validate_o_el.timeout_m_el " + std::to_string(validate.timeout_m_el));
                ecm_log_inf("m_retries " + std::to_string(m_retries));
                ecm_log_inf("cmd_to_send.retries_o_el " + std::to_string(cmd_to_send.retries_o_el));
                set_last_master_error(ECAT_XML_INIT_CMD, DATA_NOT_VALIDATE, 0);
                ecm_log_err(" Attention: Frame read data no validate ");
                throw std::runtime_error(" Attention: Frame read data no validate");
            }
            if (repeated)
                ecm_log_inf("\t ...ok ");
        }

        m_workcounter = wkc;
        // Without a Cnt any working counter is accepted, even 0.
        if (!cmd_to_send.has_cnt_o_el || wkc == cmd_to_send.cnt_o_el) {
            forget_recovered_lost_frames();
            return true;
        }
        // A wrong working counter gets 100 sends beyond Retries: with Retries 3 a mismatch on send
        // 103 still returns false, one on send 104 throws. The repeat passes through validation
        // again, as its reply is a new one.
        if (m_retries <= int64_t{cmd_to_send.retries_o_el} + 100 && !init_cmd_past_request_bound(cmd_to_send)) {
            m_timeOut_wait_initcmd_retry = timespec{0, RETRY_PAUSE_NS};
            sleep_for(m_timeOut_wait_initcmd_retry);
            return false;
        }
        set_last_master_error(ECAT_XML_INIT_CMD, WORKCOUNTER_NOT_AGREE, 0);
        ecm_log_err(" Attention: Frame read workcounter no correct ");
        print_slaves_error_code();
        throw std::runtime_error(" Attention: Frame read workcounter no correct");
    }
}

// Carries out one transition slave by slave in list order, for each slave the CoE commands first
// and the register commands after them. The first failure ends the whole step, so slaves earlier
// in the list may already have moved; settle_after_failed_step deals with that.
void ECM_Master::take_slave_into_next_state_ex(TransitionType transition)
{
    ecm_log_inf("ECM_Master::take_slave_into_next_state_ex( ... )");
    for (ECM_Slave& slave : m_slave) {
        const std::string address = std::to_string(slave.get_config_address());
        ecm_log_inf("ECM_Master::Slave addr -> " + address);
        // These remember the command in progress for the catch block. They point at the list
        // elements, which outlive the loops.
        const CoE_InitCmd* coe_cmd = nullptr;
        const ECatCmdType* reg_cmd = nullptr;
        try {
            if (slave.has_mailbox() && slave.has_CoE()) {
                std::list<CoE_InitCmd>* coe = slave.get_CoE_cmd(transition);
                const std::size_t count = coe ? coe->size() : 0;
                ecm_log_inf("ECM_Master::Slave addr -> " + address + " start send SDO size: " + std::to_string(count));
                if (coe)
                    for (const CoE_InitCmd& cmd : *coe) {
                        coe_cmd = &cmd;
                        // The returned counter is stored after every command, so that the next
                        // mailbox exchange with this slave continues from it.
                        slave.set_mailbox_counter(
                            manage_and_send_CoE_cmd_ex(&cmd, slave.get_config_address(), slave.get_mailbox_length(),
                                                       slave.get_mailbox_writeoffset(), slave.get_mailbox_readoffset(),
                                                       slave.get_mailbox_counter()));
                    }
                // Cleared so that a failing register command is not reported as the last CoE
                // command.
                coe_cmd = nullptr;
                ecm_log_inf("ECM_Master::Slave addr -> " + address + " END send SDO ");
            }
            std::list<ECatCmdType>* list = slave.get_initCmd_list(transition);
            const std::size_t count = list ? list->size() : 0;
            ecm_log_inf("ECM_Master::Slave addr -> " + address + " start send init_cmd size: " + std::to_string(count));
            if (list)
                for (const ECatCmdType& cmd : *list) {
                    reg_cmd = &cmd;
                    begin_init_cmd();
                    // The body is empty on purpose: all pausing and counting happens inside the
                    // call, and only true or an exception ends the loop.
                    while (!manage_and_send_initCmd_ex(cmd)) {
                    }
                }
            ecm_log_inf("ECM_Master::Slave addr -> " + address + " end send init_cmd ");
        } catch (const std::exception& e) {
            // Keeps the type and code recorded where the failure happened and adds which slave it
            // concerns.
            set_last_master_error(m_last_error_type, m_last_error_code, slave.get_config_address());
            ecm_log_err("ECM_Master::Slave addr -> " + address);
            ecm_log_err(std::string("\t ") + e.what());
            if (coe_cmd != nullptr) {
                ecm_log_err("\t manage_and_send_CoE_cmd_ex: ");
                ecm_log_err("\t cmd_CoE_iterator->comment_o_el = " + coe_cmd->comment_o_el);
                ecm_log_err("\t cmd_CoE_iterator->index_m_el = " + std::to_string(coe_cmd->index_m_el));
                ecm_log_err("\t cmd_CoE_iterator->sub_index_m_el = " + std::to_string(coe_cmd->sub_index_m_el));
            } else if (reg_cmd != nullptr) {
                ecm_log_err("\t manage_and_send_initCmd_ex: ");
                ecm_log_err("\t slave_initCmd_iterator->comment_o_el = " + reg_cmd->comment_o_el);
                ecm_log_err("\t slave_initCmd_iterator->adp_oxor_el = " + std::to_string(reg_cmd->adp_oxor_el));
                ecm_log_err("\t slave_initCmd_iterator->ado_mxor_el = " + std::to_string(reg_cmd->ado_mxor_el));
            }
            throw std::exception();
        }
    }
}

// ---- state machine ------------------------------------------------------------------

namespace {
// Takes an int because a request may carry any number. NO_STATE is not accepted, so no one can ask
// to go back to it.
bool is_state(int value)
{
    return value == INIT_STATE || value == PREOP_STATE || value == SAFEOP_STATE || value == OP_STATE;
}
}  // namespace

// Holds the mutex for the whole change, including the settling after a failure, so two requests
// never mix their commands on the bus. A caller that already holds it uses the locked variant.
void ECM_Master::go_to_next_state_ex(State_Enum requested)
{
    Robust_Mutex change_state = ecm_mutex(&m_mutex_change_state, "m_mutex_change_state");
    std::lock_guard<Robust_Mutex> guard(change_state);
    go_to_next_state_locked_ex(requested);
}

void ECM_Master::go_to_next_state_locked_ex(State_Enum requested)
{
    const Request_Deadline deadline(m_request_bound_ms);
    ecm_log_inf("ECM_Master::go_to_next_state( " + std::to_string(static_cast<int>(requested)) + " )");
    // Kept because changes of several steps move m_actual_ethercat_state along: when INIT to OP
    // fails in its last step, from is INIT while the state reads SAFEOP.
    const State_Enum from = m_actual_ethercat_state;
    try {
        // Refused before anything is stopped or sent.
        if (m_actual_ethercat_state == NO_STATE && requested != INIT_STATE)
            throw std::runtime_error("Sorry, INIT_STATE is the only next state permitted :(");
        // Asking for the present state is refused except in INIT, where leave_init_state_ex merely
        // logs a warning.
        if (m_actual_ethercat_state != NO_STATE &&
            (!is_state(requested) || (requested == m_actual_ethercat_state && requested != INIT_STATE)))
            throw std::runtime_error("Sorry, next state is not valid :(");
        switch (m_actual_ethercat_state) {
        case NO_STATE: leave_no_state_ex(requested); break;
        case INIT_STATE: leave_init_state_ex(requested); break;
        case PREOP_STATE: leave_preop_state_ex(requested); break;
        case SAFEOP_STATE:
            // The cycle is stopped before the slaves leave SAFEOP downwards. From OP to SAFEOP it
            // keeps running, since SAFEOP still exchanges process data.
            if (static_cast<int>(requested) < SAFEOP_STATE)
                shutdown_cyclic_frame_ex();
            leave_safeop_state_ex(requested);
            break;
        case OP_STATE:
            if (static_cast<int>(requested) < SAFEOP_STATE)
                shutdown_cyclic_frame_ex();
            leave_op_state_ex(requested);
            break;
        default:
            set_last_master_error(ECAT_STATE, ACTUAL_STATE_NO_CORRECT, 0);
            throw std::runtime_error("Sorry, actual ecm state is not valid :(");
        }
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master::go_to_next_state: ") + e.what());
        settle_after_failed_step(from, requested);
        throw std::exception();
    }
}

// Makes the reported state true again after a failure. It leaves matching slaves alone, asks
// straying ones back into the reported state, and falls back to INIT when that fails or when the
// reported state lacks its cycle.
void ECM_Master::settle_after_failed_step(State_Enum from, State_Enum requested)
{
    const State_Enum reported = m_actual_ethercat_state;
    const bool needs_cycle = reported == SAFEOP_STATE || reported == OP_STATE;
    // Arises for instance when OP to PREOP fails: the cycle was stopped first, but the report
    // still says OP.
    if (needs_cycle && !m_thread_is_running) {
        ecm_log_war("ECM_Master::go_to_next_state: no cycle runs in state " +
                    std::to_string(static_cast<int>(reported)) + ": the slaves are asked for INIT");
        take_every_slave_to_init();
        return;
    }
    // A step that failed may have left some slaves ahead of or behind the
    // state the master reports: they go back into it. A step down that no
    // slave answered leaves the report as it is.
    const bool stepped = from != NO_STATE && is_state(requested) && is_state(reported);
    uint8_t status = 0;
    // Example: PREOP to SAFEOP fails half-way. The report is 2, some slaves are at 4, and the
    // combined status 6 differs from 2, so all are asked back into PREOP.
    if (!stepped || every_slave_reports(reported, AL_STATE_MASK, static_cast<int>(m_slave.size()), &status))
        return;
    if (requested < from && status == 0)
        return;
    ecm_log_war("ECM_Master::go_to_next_state: not every slave is in state " +
                std::to_string(static_cast<int>(reported)) + " (AL status " + std::to_string(status) +
                "): they are asked back into it");
    if (take_every_slave_to(reported))
        return;
    ecm_log_err("ECM_Master::go_to_next_state: the slaves did not go back to state " +
                std::to_string(static_cast<int>(reported)) + ": they are asked for INIT");
    take_every_slave_to_init();
}

// The last resort of a failed change. Trouble in stopping the cycle or a slave that does not
// follow is logged, and the master still ends in INIT, the state from which a new request can
// climb.
void ECM_Master::take_every_slave_to_init()
{
    try {
        shutdown_cyclic_frame_ex();
    } catch (const std::exception& e) {
        ecm_log_err(std::string("ECM_Master::go_to_next_state: ") + e.what());
    }
    if (!take_every_slave_to(INIT_STATE))
        ecm_log_err("ECM_Master::go_to_next_state: not every slave reports INIT");
    m_actual_ethercat_state = INIT_STATE;
}

bool ECM_Master::take_every_slave_to(State_Enum state)
{
    const int count = static_cast<int>(m_slave.size());
    uint8_t status = 0;
    // The state values double as AL control codes. The wait is skipped when the request did not
    // reach every slave, and the mask ignores the error bit, so a slave in the right state with an
    // error passes.
    return request_state_of_every_slave(static_cast<uint8_t>(state), count) &&
           wait_every_slave_reports(state, AL_STATE_MASK, count, &status);
}

// Writes the AL control register 0x0120, low byte first. True says that every slave received the
// request, not that it has changed its state.
bool ECM_Master::request_state_of_every_slave(uint8_t control, int count)
{
    uint8_t request[2] = {control, 0};
    return write_every_slave(0x0120, request, count) == count;
}

bool ECM_Master::every_slave_reports(State_Enum state, uint8_t mask, int count, uint8_t* status)
{
    // The broadcast read ORs every slave's AL status.
    uint8_t data[2] = {};
    const int wkc =
        ec_exchange_with_resends([&] { return ec_BRD(0x0000, 0x0130, 2, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE); },
                                 count);
    *status = data[0];
    // Each state has a bit of its own, so the combined value equals state only if no slave is
    // elsewhere: INIT 1 and PREOP 2 give 3. The working counter must agree too, as a slave that
    // did not answer adds no bits. Status is filled even when the answer is false.
    return wkc == count && (data[0] & mask) == state;
}

// Reads at least once and then every 10 ms until the deadline. On failure status holds the value
// of the last read, for the caller's message.
bool ECM_Master::wait_every_slave_reports(State_Enum state, uint8_t mask, int count, uint8_t* status)
{
    const double deadline = milliseconds(monotonic_now()) + STATE_CHANGE_TIMEOUT_MS;
    while (!every_slave_reports(state, mask, count, status)) {
        if (milliseconds(monotonic_now()) > deadline)
            return false;
        sleep_for(timespec{0, RETRY_PAUSE_NS});
    }
    return true;
}

void ECM_Master::leave_no_state_ex(State_Enum requested)
{
    ecm_log_inf("ECM_Master::leave_no_state( ... )");
    m_desired_state = requested;
    // Stops the cycle before the request is judged, so even a refused one leaves no cycle running.
    // Nothing is asked of the slaves here; at a start reset_slaves_to_init_ex has done that.
    shutdown_cyclic_frame_ex();
    if (requested != INIT_STATE)
        throw std::runtime_error("Sorry, INIT_STATE is the only next state permitted :(");
    m_actual_ethercat_state = INIT_STATE;
}

// The reported state changes only after the step method returns. If it throws, the report stays at
// the last single step completed, which is what settle_after_failed_step builds on; the other
// leave methods work the same way.
void ECM_Master::leave_init_state_ex(State_Enum requested)
{
    ecm_log_inf("\tECM_Master::leave_init_state( ... )");
    m_desired_state = requested;
    switch (requested) {
    case INIT_STATE: ecm_log_war("\tdesired state == actual state"); break;
    case PREOP_STATE: from_init_state_to_preop_state_ex(); break;
    case SAFEOP_STATE: from_init_state_to_safeop_state_ex(); break;
    case OP_STATE: from_init_state_to_op_state_ex(); break;
    default: throw std::runtime_error("Sorry, next state is not valid :(");
    }
    m_actual_ethercat_state = requested;
}

// INIT is a single step down, while OP passes through SAFEOP.
void ECM_Master::leave_preop_state_ex(State_Enum requested)
{
    ecm_log_inf("ECM_Master::leave_preop_state_ex( ... )");
    m_desired_state = requested;
    switch (requested) {
    case INIT_STATE: from_preop_state_to_init_state_ex(); break;
    case SAFEOP_STATE: from_preop_state_to_safeop_state_ex(); break;
    case OP_STATE: from_preop_state_to_op_state_ex(); break;
    default: throw std::runtime_error("Sorry, next state is not valid :(");
    }
    m_actual_ethercat_state = requested;
}

// On the way down the caller has already stopped the cycle; on the way to OP it must still be
// running.
void ECM_Master::leave_safeop_state_ex(State_Enum requested)
{
    ecm_log_inf("ECM_Master::leave_safeop_state_ex( ... )");
    m_desired_state = requested;
    switch (requested) {
    case INIT_STATE: from_safeop_state_to_init_state_ex(); break;
    case PREOP_STATE: from_safeop_state_to_preop_state_ex(); break;
    case OP_STATE: from_safeop_state_to_op_state_ex(); break;
    default: throw std::runtime_error("Sorry, next state is not valid :(");
    }
    m_actual_ethercat_state = requested;
}

// Every step down has its own command list, so INIT and PREOP are reached directly and not through
// SAFEOP.
void ECM_Master::leave_op_state_ex(State_Enum requested)
{
    ecm_log_inf("ECM_Master::leave_op_state_ex( ... )");
    m_desired_state = requested;
    switch (requested) {
    case INIT_STATE: from_op_state_to_init_state_ex(); break;
    case PREOP_STATE: from_op_state_to_preop_state_ex(); break;
    case SAFEOP_STATE: from_op_state_to_safeop_state_ex(); break;
    default: throw std::runtime_error("Sorry, next state is not valid :(");
    }
    m_actual_ethercat_state = requested;
}

// The shared course of every single step: the master's own commands first, then those of each
// slave. An exception from either leaves the rest unsent.
void ECM_Master::run_transition_step_ex(const char* text, std::list<ECatCmdType>& master_list,
                                        TransitionType transition)
{
    ecm_log_inf(text);
    for (const ECatCmdType& cmd : master_list) {
        begin_init_cmd();
        while (!manage_and_send_initCmd_ex(cmd)) {
        }
    }
    // Only on the way from INIT to PREOP are the EEPROM data read, after the master's commands and
    // before the slaves' own.
    if (transition == IP)
        slave_eeprom_information_reading_ex();
    take_slave_into_next_state_ex(transition);
}

void ECM_Master::from_init_state_to_preop_state_ex()
{
    run_transition_step_ex("\tECM_Master::from_init_state_to_preop_state_ex( ... )", m_initCmd_IP_transition, IP);
}

void ECM_Master::from_preop_state_to_safeop_state_ex()
{
    run_transition_step_ex("\tECM_Master::from_preop_state_to_safeop_state_ex( ... )", m_initCmd_PS_transition, PS);
    // The clocks are set up before the cycle that depends on them, and both come after the slaves
    // have had their PS commands.
    config_dc_slave_option();
    start_cyclic_frame_thread_ex(this);
    // The thread reports a failed start only through m_thread_is_running. These two seconds give
    // it time to fail before the flag is read, and every step into SAFEOP takes at least that
    // long.
    sleep_for(timespec{2, 0});
    // A cycle that could not start (distributed clocks, frame) leaves the
    // slaves without process data: not SAFE-OP.
    if (!m_thread_is_running)
        throw std::runtime_error("Attention: the cyclic thread has stopped: SAFEOP refused");
}

void ECM_Master::from_preop_state_to_init_state_ex()
{
    run_transition_step_ex("\tECM_Master::from_preop_state_to_init_state( ... )", m_initCmd_PI_transition, PI);
}

// Runs after the cycle has been stopped, so only the init commands are on their way.
void ECM_Master::from_safeop_state_to_preop_state_ex()
{
    run_transition_step_ex("ECM_Master::from_safeop_state_to_preop_state( ... )", m_initCmd_SP_transition, SP);
}

void ECM_Master::from_safeop_state_to_op_state_ex()
{
    // OP needs the cycle that SAFE-OP started.
    if (!m_thread_is_running)
        throw std::runtime_error("Attention: the cyclic thread has stopped: OP refused");
    run_transition_step_ex("\tECM_Master::from_safeop_state_to_op_state_ex( ... )", m_initCmd_SO_transition, SO);
    ecm_log_inf("ECM_Master::master is in OPERATIONAL STATE ");
}

void ECM_Master::from_safeop_state_to_init_state_ex()
{
    run_transition_step_ex("\tECM_Master::from_safeop_state_to_init_state( ... )", m_initCmd_SI_transition, SI);
}

// Does not touch the cycle, which goes on serving the inputs in SAFEOP.
void ECM_Master::from_op_state_to_safeop_state_ex()
{
    run_transition_step_ex("\tECM_Master::op_state_to_safeop_state( ... )", m_initCmd_OS_transition, OS);
}

void ECM_Master::from_op_state_to_preop_state_ex()
{
    run_transition_step_ex("\tECM_Master::from_op_state_to_preop_state( ... )", m_initCmd_OP_transition, OP);
}

void ECM_Master::from_op_state_to_init_state_ex()
{
    // Without master commands for OI nothing is sent. The cycle has been stopped by then, so the
    // failure handling finds OP without a cycle and asks the slaves for INIT itself.
    if (m_initCmd_OI_transition.empty())
        throw std::runtime_error(" Error to change state [m_initCmd_OI_transition.size() == 0 ]");
    run_transition_step_ex("\tECM_Master::from_op_state_to_init_state( ... )", m_initCmd_OI_transition, OI);
}

void ECM_Master::from_init_state_to_safeop_state_ex()
{
    ecm_log_inf("ECM_Master::from_init_state_to_safeop_state( ... )");
    // The state follows each finished single step, so that it always
    // names where the slaves are.
    from_init_state_to_preop_state_ex();
    m_actual_ethercat_state = PREOP_STATE;
    // The closing change to SAFEOP is left to leave_init_state_ex, which sets it once this
    // returns.
    from_preop_state_to_safeop_state_ex();
}

void ECM_Master::from_init_state_to_op_state_ex()
{
    ecm_log_inf("ECM_Master::from_init_state_to_op_state( ... )");
    from_init_state_to_preop_state_ex();
    m_actual_ethercat_state = PREOP_STATE;
    from_preop_state_to_safeop_state_ex();
    // Must precede the OP step: if that fails, the slaves are held against SAFEOP and the running
    // cycle is kept.
    m_actual_ethercat_state = SAFEOP_STATE;
    from_safeop_state_to_op_state_ex();
}

void ECM_Master::from_preop_state_to_op_state_ex()
{
    ecm_log_inf("ECM_Master::preop_state_to_op_state( ... )");
    from_preop_state_to_safeop_state_ex();
    m_actual_ethercat_state = SAFEOP_STATE;
    from_safeop_state_to_op_state_ex();
}

// Returns how many slaves answered a broadcast read of the AL status, or -1 when no frame came
// back; 0 means that the frame returned without a slave having handled it. It overwrites
// m_last_data_read, so a reply still needed must be used before.
int ECM_Master::check_slave_active()
{
    ecm_log_inf("ECM_Master::check_slave_active ( ... )");
    m_last_data_read.assign(2, 0);
    const int wkc = ec_exchange_with_resends(
        [this] { return ec_BRD(0x0000, 0x0130, 2, m_last_data_read.data(), DATAGRAM_TIMEOUT_US, THROUGH_GATE); });
    return wkc < 0 ? -1 : wkc;
}

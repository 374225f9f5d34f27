// Queries about the slaves: PDO entries, states, topology, EEPROM identity
// and error counters.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "ecm_log.h"
#include "ethercatbase.h"
#include "frame_resends.h"
#include "os_iface.h"
#include "xelo_ethercat_master_class.h"
#include "xelo_string_functions.h"

namespace {
// The limit for one datagram, 1 ms. It applies to each attempt, so a read that is repeated can
// take several times as long.
constexpr int DATAGRAM_TIMEOUT_US = 1000;
constexpr char THROUGH_GATE = 0;

constexpr uint16_t REG_EEPCFG = 0x0500;
constexpr uint16_t REG_EEPCTL = 0x0502;
constexpr uint16_t REG_EEPDAT = 0x0508;
// These four masks apply to the status word read from REG_EEPCTL. EEPROM_NACK is one of the bits
// within EEPROM_ERROR_MASK (0x7800 covers 0x2000), so a missing acknowledge also counts as an
// error left over from an earlier command.
constexpr uint16_t EEPROM_BUSY = 0x8000;
constexpr uint16_t EEPROM_ERROR_MASK = 0x7800;
constexpr uint16_t EEPROM_NACK = 0x2000;
constexpr uint16_t EEPROM_READ_8 = 0x0040;

// EtherCAT registers are little-endian: the bytes 34 12 give 0x1234 on any host. p must point to
// two readable bytes.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Splits the time into seconds and nanoseconds: 1500000 gives 1 s and 500000000 ns. An interrupted
// sleep writes the time left back into pause, so the loop sleeps only the remainder and the full
// pause is kept.
void sleep_us(long us)
{
    timespec pause{us / 1000000, (us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
    }
}

long long now_us()
{
    timeval tv{};
    gettimeofday_xenomai(&tv, nullptr);
    // The seconds are multiplied in 64 bits, as a count of microseconds since the epoch does not
    // fit in 32.
    return static_cast<long long>(tv.tv_sec) * 1000000LL + tv.tv_usec;
}

// The flag decides what address means: a configured station address for FPRD, or an auto-increment
// position for APRD. The two must be passed as a matching pair. The result is the working counter,
// 1 when exactly one slave carried out the access.
int read_reg(bool configured, uint16_t address, uint16_t reg, uint16_t length, void* data)
{
    return configured ? ec_FPRD(address, reg, length, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE)
                      : ec_APRD(address, reg, length, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
}

int write_reg(bool configured, uint16_t address, uint16_t reg, uint16_t length, void* data)
{
    return configured ? ec_FPWR(address, reg, length, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE)
                      : ec_APWR(address, reg, length, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
}

// A two-byte register of the slave at ring position i (from 1), for the
// topology: sent again after a lost reply, and while no frame comes back;
// one the slave never answers ends the start, where the 0 left would be
// taken for its ports.
void read_topology_register(std::size_t i, uint16_t reg, uint8_t (&data)[2])
{
    // Each slave adds one to an auto-increment address as the frame passes, and the one that
    // receives 0 answers. Slave 1 therefore gets 0, slave 2 gets 0xFFFF and slave 3 gets 0xFFFE.
    const uint16_t position = static_cast<uint16_t>(1 - static_cast<int>(i));
    if (with_attempts([&] { return ec_APRD(position, reg, 2, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE); }) >= 1)
        return;
    char text[128];
    std::snprintf(text, sizeof text,
                  "ECM_Master::get_slaves_network_topology_info: no answer to the read of register 0x%04X of slave %zu",
                  reg, i);
    ecm_log_err(text);
    throw std::runtime_error(text);
}
}  // namespace

void ECM_Master::clear_system()
{
    ecm_log_inf("ECM_Master:: clear_system ( ... )");
    if (m_is_cleaned)
        return;
    ecm_log_inf("ECM_Master:: clear_system ( ... ) !m_is_cleaned");
    // No SDO transfer runs while the slaves go; queued requests go with them.
    Robust_Mutex mailbox_mutex = ecm_mutex(&m_mailbox_mutex, "m_mailbox_mutex");
    std::lock_guard<Robust_Mutex> mailbox(mailbox_mutex);
    // Done with the mailbox mutex held: a manager thread waiting for that mutex then sees the new
    // list generation and drops its copied request before it looks for a slave.
    clear_sdo_lists();
    m_is_cleaned = true;
    m_is_xml_data_ok = false;
    // Leaving OP_STATE also closes the SDO queue, since sdo_queue_open accepts no other state.
    m_actual_ethercat_state = NO_STATE;
    m_thread_is_running = false;
    m_cycle_cmd_array.clear();
    m_cycle_cmd_list_number = 0;
    m_has_cycle_cmd_list = false;
    m_wrk_cycle_ctrl_status_is_active = false;
    for (std::list<ECatCmdType>* list : {&m_initCmd_IP_transition, &m_initCmd_PS_transition, &m_initCmd_SO_transition,
                                         &m_initCmd_OS_transition, &m_initCmd_OP_transition, &m_initCmd_OI_transition,
                                         &m_initCmd_SP_transition, &m_initCmd_SI_transition, &m_initCmd_PI_transition})
        list->clear();
    // Each slave clears its own memory before the vector goes. After this, pointers and references
    // obtained through find_slave or sdo_slave_ex are no longer valid.
    for (ECM_Slave& slave : m_slave)
        slave.clear_mem();
    m_slave.clear();
}

// ---- small queries ----------------------------------------------------------------------

ECM_Slave* ECM_Master::find_slave(int conf_addr)
{
    // Returns the first slave with the address, or null when there is none, which callers have to
    // test. The pointer leads into m_slave and lasts only until that vector changes.
    for (ECM_Slave& slave : m_slave)
        if (slave.get_config_address() == conf_addr)
            return &slave;
    return nullptr;
}

const ECM_Slave* ECM_Master::find_slave(int conf_addr) const
{
    for (const ECM_Slave& slave : m_slave)
        if (slave.get_config_address() == conf_addr)
            return &slave;
    return nullptr;
}

// Returns the first slave with the name. The value -1 means not found and cannot be mistaken for a
// station address, as those are 16-bit and not negative.
int32_t ECM_Master::get_slave_address(const std::string& name) const
{
    for (const ECM_Slave& slave : m_slave)
        if (slave.get_slave_name() == name)
            return slave.get_config_address();
    return -1;
}

int32_t ECM_Master::get_slaves_number()
{
    // Asks check_slave_active() on each call and does not use m_slave.size(), so the result can
    // differ from the number of slaves configured.
    return check_slave_active();
}

namespace {
// The first slave with the address and at least n entries in the direction.
template <typename Result>
Result pdo_entry_ex(const std::vector<ECM_Slave>& slaves, int configadr, int n, bool input,
                    Result (ECM_Slave::*value)(int) const)
{
    // A negative n goes straight to the exception, which is the same one as for an unknown address
    // or too few entries. The flag input chooses the count and value the getter, so the caller
    // must pick both for the same direction.
    if (n >= 0)
        for (const ECM_Slave& slave : slaves) {
            const int count = input ? slave.get_num_input() : slave.get_num_output();
            // A slave with the right address but too few entries does not end the search; a later
            // one with the same address could still match.
            if (slave.get_config_address() == configadr && count >= n)
                return (slave.*value)(n);
        }
    throw std::runtime_error("Attention: No Slave or Input found");
}
}  // namespace

uint32_t ECM_Master::get_slave_input_index_ex(int configadr, int n) const
{
    // The three input queries differ only in the getter they pass. The true makes pdo_entry_ex
    // check n against the number of inputs before that getter is called.
    ecm_log_inf("ECM_Master::get_slave_input_index_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, true, &ECM_Slave::get_input_index);
}
uint32_t ECM_Master::get_slave_input_subindex_ex(int configadr, int n) const
{
    ecm_log_inf("ECM_Master::get_slave_input_subindex_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, true, &ECM_Slave::get_input_subindex);
}
int32_t ECM_Master::get_slave_input_bitlength_ex(int configadr, int n) const
{
    ecm_log_inf("ECM_Master::get_slave_input_bitlength_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, true, &ECM_Slave::get_input_bitlength);
}
uint32_t ECM_Master::get_slave_output_index_ex(int configadr, int n) const
{
    // The output queries pass false, so n is checked against the number of outputs instead.
    ecm_log_inf("ECM_Master::get_slave_output_index_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, false, &ECM_Slave::get_output_index);
}
uint32_t ECM_Master::get_slave_output_subindex_ex(int configadr, int n) const
{
    ecm_log_inf("ECM_Master::get_slave_output_subindex_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, false, &ECM_Slave::get_output_subindex);
}
int32_t ECM_Master::get_slave_output_bitlength_ex(int configadr, int n) const
{
    ecm_log_inf("ECM_Master::get_slave_output_bitlength_ex ( ... )");
    return pdo_entry_ex(m_slave, configadr, n, false, &ECM_Slave::get_output_bitlength);
}

// ---- registers ------------------------------------------------------------------------------

int ECM_Master::read_register_word_ex(int configadr, uint16_t reg, const char* error_text)
{
    // Exactly one slave has to answer. A working counter of 0 means that no slave took the
    // address, and 2 that two slaves share it, in which case the data could not be assigned to one
    // of them. Both end in the exception, with the address added to the text.
    uint8_t data[2] = {};
    if (with_attempts([&] {
            return ec_FPRD(static_cast<uint16_t>(configadr), reg, 2, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        }) != 1)
        throw std::runtime_error(error_text + XELO_String_Functions::num2str(configadr));
    return le16(data);
}

int ECM_Master::get_slave_state_request_ex(int configadr)
{
    // 0x0120 is the AL control register, 0x0130 the AL status and 0x0134 the AL status code. The
    // whole word is returned, so in the AL status the error bit comes along with the state:
    // Safe-Op with an error reads as 0x14, not 4.
    return read_register_word_ex(configadr, 0x0120, "get_slave_state_request_ex with FPRD error on slave: ");
}
int ECM_Master::get_slave_state_actual_ex(int configadr)
{
    return read_register_word_ex(configadr, 0x0130, "get_slave_state_actual_ex error on slave: ");
}
int ECM_Master::get_slave_state_error_code_ex(int configadr)
{
    return read_register_word_ex(configadr, 0x0134, "get_slave_state_error_code_ex with FPRD error on slave: ");
}
// The error counters are read on request, beside whatever holds the segment:
// a read without a frame back after its resends is sent again for its window
// (until_a_frame_returns), as the dump's are. A slave that does not answer
// returns the frame with working counter 0 and fails the read after its
// resends alone.
int ECM_Master::read_error_counter_ex(int configadr, uint16_t reg, const char* error_text)
{
    // Reads a single byte, so the result lies between 0 and 255. These counters stop at 255, so
    // that value means at least 255 errors.
    uint8_t data = 0;
    if (with_attempts([&] {
            return ec_FPRD(static_cast<uint16_t>(configadr), reg, 1, &data, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        }) != 1)
        throw std::runtime_error(error_text + XELO_String_Functions::num2str(configadr));
    return data;
}
int ECM_Master::get_slave_port_in_rx_error_request_ex(int configadr)
{
    // The receive error counters come in pairs of bytes for each port, so the next port is two
    // addresses on, at 0x0302. The one-byte read takes the first counter of the pair.
    return read_error_counter_ex(configadr, 0x0300, "get_slave_port_in_rx_error_request_ex with FPRD error on slave: ");
}
int ECM_Master::get_slave_port_out_rx_error_request_ex(int configadr)
{
    return read_error_counter_ex(configadr, 0x0302,
                                 "get_slave_port_out_rx_error_request_ex with FPRD error on slave: ");
}
int ECM_Master::get_slave_port_in_fw_error_request_ex(int configadr)
{
    // The forwarded error counters have one byte for each port, so the two ports are at 0x0308 and
    // 0x0309.
    return read_error_counter_ex(configadr, 0x0308, "get_slave_port_in_fw_error_request_ex with FPRD error on slave: ");
}
int ECM_Master::get_slave_port_out_fw_error_request_ex(int configadr)
{
    return read_error_counter_ex(configadr, 0x0309,
                                 "get_slave_port_out_fw_error_request_ex with FPRD error on slave: ");
}

uint16_t ECM_Master::incr_read_16_bit_ex(uint16_t slave_pos, uint16_t reg_addr)
{
    uint8_t data[2] = {};
    if (with_attempts([&] {
            // slave_pos counts from 0 here: position 0 gives address 0, and position 1 gives
            // 0xFFFF. read_topology_register counts from 1 instead, so the two numbers must not be
            // mixed.
            return ec_APRD(static_cast<uint16_t>(0 - slave_pos), reg_addr, 2, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE);
        }) != 1)
        throw std::runtime_error("incr_read_16_bit_ex error on slave: " + std::to_string(slave_pos));
    return le16(data);
}

// A read without a frame back is sent again (Reads_Until_Gone): only a
// slave that does not answer (its frame back with working counter 0) is left
// out of the dump.
void ECM_Master::print_slaves_error_code()
{
    static const uint16_t words[] = {0x0300, 0x0302, 0x0304, 0x0306};
    static const uint16_t bytes[] = {0x0308, 0x0309, 0x030A, 0x030B, 0x030C, 0x030D, 0x0310, 0x0311, 0x0312, 0x0313};
    // One object serves the whole dump and the lambda below refers to it, so what it keeps from
    // one read carries over to the next, also across slaves.
    Reads_Until_Gone reads;
    for (const ECM_Slave& slave : m_slave) {
        const uint16_t address = slave.get_config_address();
        const auto read = [address, &reads](uint16_t reg, uint16_t length, void* data) {
            return reads.read([&] { return ec_FPRD(address, reg, length, data, DATAGRAM_TIMEOUT_US, THROUGH_GATE); });
        };
        // The lines are collected first and logged together after the reads. A register without an
        // answer adds no line.
        std::vector<std::string> lines;
        for (uint16_t reg : words) {
            uint8_t data[2] = {};
            if (read(reg, 2, data) > 0) {
                char text[64];
                std::snprintf(text, sizeof(text), "2 byte data_read at 0x%04X: %d %d", reg, data[0], data[1]);
                lines.emplace_back(text);
            }
        }
        for (uint16_t reg : bytes) {
            uint8_t data = 0;
            if (read(reg, 1, &data) > 0) {
                char text[64];
                std::snprintf(text, sizeof(text), "1 byte data_read at 0x%04X: %d", reg, data);
                lines.emplace_back(text);
            }
        }
        ecm_log_plain("---");
        ecm_log_plain(" SLAVE add: " + std::to_string(address));
        for (const std::string& line : lines)
            ecm_log_plain(line);
        ecm_log_plain("---");
        // These three registers are printed whether or not they were answered. The array starts at
        // zero, so a line showing 0 0 can also mean that no answer came.
        uint8_t al[3][2] = {};
        const uint16_t al_regs[3] = {0x0120, 0x0130, 0x0134};
        for (int i = 0; i < 3; ++i)
            (void)read(al_regs[i], 2, al[i]);
        ecm_log_plain("---");
        ecm_log_plain(" SLAVE add: " + std::to_string(address));
        ecm_log_plain("2 byte data_read at 0x120: " + std::to_string(al[0][0]) + " " + std::to_string(al[0][1]));
        ecm_log_plain("2 byte data_read at 0x130: " + std::to_string(al[1][0]) + " " + std::to_string(al[1][1]));
        ecm_log_plain("2 byte data_read at 0x134 " + std::to_string(al[2][0]) + " " + std::to_string(al[2][1]));
        ecm_log_plain("---");
    }
}

// ---- topology ------------------------------------------------------------------------------------

void ECM_Master::get_slaves_network_topology_info()
{
    ecm_log_inf("ECM_Master::get_slaves_network_topology_info ( ... )");
    // The entries of m_slave must be in ring order, because i serves both as the index and as the
    // position on the wire. Going upwards matters too: the parent search below uses the topology
    // already stored for the earlier slaves.
    for (std::size_t i = 1; i <= m_slave.size(); ++i) {
        ECM_Slave& slave = m_slave[i - 1];
        uint8_t data[2] = {};
        read_topology_register(i, 0x0110, data);
        const uint16_t status = le16(data);
        uint8_t topology = 0;
        uint8_t active = 0;
        for (int port = 0; port < 4; ++port) {
            // Each port has two bits from bit 8 upwards, and 0x2 means an open loop with
            // communication. A status of 0x0A00 gives 0x2 for ports 0 and 1 and 0 for the others,
            // so topology becomes 2 and active becomes 0x3.
            const uint16_t bits = static_cast<uint16_t>((status >> (8 + 2 * port)) & 0x3);
            if (bits == 0x2) {
                ++topology;
                active = static_cast<uint8_t>(active | (1 << port));
            }
        }
        slave.set_topology(topology);
        slave.set_activeports(active);
        uint8_t ptype[2] = {};
        read_topology_register(i, 0x0007, ptype);
        // The helper reads two bytes, but only the one at 0x0007 is the port type; the second is
        // dropped.
        slave.set_ptype(ptype[0]);

        // Parent 0 stands for the master and remains only for the first slave. Each later slave
        // gets a number of at least 1.
        slave.set_parent(0);
        if (i > 1) {
            int16_t counter = 0;
            // Walks back to the nearest slave that still has a free branch. An end slave (1 port)
            // counts -1, and slaves with 3 or 4 ports count +1 or +2. For slave 3 behind an end
            // slave 2 and a three-port slave 1, the counter goes to -1, then back to 0 at slave 1,
            // which becomes the parent.
            for (std::size_t c = i - 1; c >= 1; --c) {
                const uint8_t t = m_slave[c - 1].get_topology();
                if (t == 1)
                    --counter;
                else if (t == 3)
                    ++counter;
                else if (t == 4)
                    counter = static_cast<int16_t>(counter + 2);
                // Slave 1 is taken when nothing nearer fits. This also ends the loop before the
                // unsigned c could go below 1.
                if ((t > 1 && counter >= 0) || c == 1) {
                    slave.set_parent(static_cast<uint16_t>(c));
                    break;
                }
            }
        }
        ecm_log_inf("### slave ### ");
        ecm_log_inf("get_topology() " + std::to_string(slave.get_topology()));
        ecm_log_inf("get_activeports() " + std::to_string(slave.get_activeports()));
        ecm_log_inf("get_ptype() " + std::to_string(slave.get_ptype()));
        ecm_log_inf("get_parent() " + std::to_string(slave.get_parent()));
    }
}

int ECM_Master::find_first_slave_in_error(uint16_t state_to_check) const
{
    // The states must match exactly, so a slave in the right state with an additional bit set is
    // reported as well. The result is the index shifted by FIRST_SLAVE_NUMBER, and 0 means that
    // all slaves match.
    for (std::size_t i = 0; i < m_slaves_state_array.size(); ++i)
        if (m_slaves_state_array[i] != state_to_check)
            return ecm_shm::FIRST_SLAVE_NUMBER + static_cast<int>(i);
    return 0;
}

// ---- EEPROM ------------------------------------------------------------------------------------------

void ECM_Master::assign_slave_eeprom_to_ecat_ex(int slave_incr_num, bool is_config_addr)
{
    const uint16_t address = static_cast<uint16_t>(slave_incr_num);
    const char* errors[2] = {is_config_addr ? "ec_FPWR Assign Error 1" : "ec_APWR Assign Error 1",
                             is_config_addr ? "ec_FPWR Assign Error 2 " : "ec_APWR Assign Error 2"};
    // The order matters: 2 takes the EEPROM away from the slave's own controller by force, and 0
    // then gives it to the EtherCAT side. Without this the EEPROM commands of the master may be
    // refused.
    const uint8_t values[2] = {2, 0};
    for (int step = 0; step < 2; ++step) {
        uint8_t value = values[step];
        const int wkc = with_attempts([&] { return write_reg(is_config_addr, address, REG_EEPCFG, 1, &value); });
        if (wkc != 1)
            throw std::runtime_error(errors[step]);
    }
}

// Only an answered status read without busy ends the wait with 1. A read
// without reply shows nothing: taken for a free EEPROM at the time-out, it
// let a write go to an EEPROM still busy, which ignored the data word and the
// command, and the write counted as done. A read that ends past the time-out
// without reply (lost, or the process held over the whole wait) is sent again
// as any lost exchange is, so that the wait ends on an answer where one comes.
int ECM_Master::eeprom_waitnotbusy_ex(int configadr, uint16_t* estat, bool is_config_addr, long timeout_us)
{
    const long long deadline = now_us() + timeout_us;
    for (;;) {
        uint8_t data[2] = {};
        const auto status_read = [&] {
            return read_reg(is_config_addr, static_cast<uint16_t>(configadr), REG_EEPCTL, 2, data);
        };
        // The status is read at least once, even with a time-out of 0. Whether the time is up is
        // decided after the read, so the last answer still counts. A lost read before the deadline
        // is simply followed by the next poll.
        int wkc = status_read();
        const bool late = now_us() > deadline;
        if (wkc <= 0 && late)
            wkc = with_attempts(status_read);
        if (wkc > 0) {
            *estat = le16(data);
            if ((*estat & EEPROM_BUSY) == 0)
                return 1;
        }
        // 0 covers both cases: the EEPROM is still busy, or no status could be read. A wait of
        // 100000 allows at most about 500 polls, 200 microseconds apart.
        if (late)
            return 0;
        sleep_us(200);
    }
}

// Returns two EEPROM words at once, the one at eeprom_addr in the low half and the next in the
// high half. The EEPROM has to be assigned to the EtherCAT side before. Failures throw, so every
// 32-bit value returned was really read.
uint32_t ECM_Master::read_slave_data_from_eeprom_ex(int slave_incr_num, uint16_t eeprom_addr, bool is_config_addr)
{
    const uint16_t address = static_cast<uint16_t>(slave_incr_num);
    uint16_t estat = 0;
    if (eeprom_waitnotbusy_ex(slave_incr_num, &estat, is_config_addr, 100000) == 0)
        throw std::runtime_error("read_slave_data_from_eeprom_ex EEPROM BUSY");
    // Error bits left by an earlier command are cleared by writing 0 before a new command is
    // given.
    if (estat & EEPROM_ERROR_MASK) {
        uint8_t clear[2] = {0, 0};
        if (write_reg(is_config_addr, address, REG_EEPCTL, 2, clear) != 1)
            throw std::runtime_error("read_slave_data_from_eeprom_ex error:  ( ECT_REG_EEPCTL, estat )");
    }
    long pause_us = 200;
    for (int pass = 0; pass < 3; ++pass) {
        const int wkc = with_attempts([&] {
            // Six bytes cover the control register and the address after it: 0x0100 is the read
            // command, followed by the word address, low byte first. For eeprom_addr 0x000A they
            // are 00 01 0A 00 00 00. The array is built anew for each attempt, so a repeat sends
            // the full command.
            uint8_t command[6] = {
                0x00, 0x01, static_cast<uint8_t>(eeprom_addr & 0xFF), static_cast<uint8_t>(eeprom_addr >> 8), 0, 0};
            return write_reg(is_config_addr, address, REG_EEPCTL, 6, command);
        });
        if (wkc != 1)
            throw std::runtime_error("read_slave_data_from_eeprom_ex error: ( ECT_REG_EEPCTL, ed )");
        sleep_us(pause_us);
        if (eeprom_waitnotbusy_ex(slave_incr_num, &estat, is_config_addr, 100000) == 0)
            throw std::runtime_error("read_slave_data_from_eeprom_ex EEPROM BUSY after");
        // Without an acknowledge the command is given again after 1 ms, and from then on the pause
        // before polling is 1000 microseconds, not 200. The third failure leaves the loop.
        if (estat & EEPROM_NACK) {
            sleep_us(1000);
            pause_us = 1000;
            continue;
        }
        // The slave reports whether it delivers eight bytes or four, and the read length follows
        // that. Only the first four are used in either case.
        const bool eight = (estat & EEPROM_READ_8) != 0;
        uint8_t data[8] = {};
        const int read = with_attempts(
            [&] { return read_reg(is_config_addr, address, REG_EEPDAT, static_cast<uint16_t>(eight ? 8 : 4), data); });
        if (read != 1)
            throw std::runtime_error(eight ? "read_slave_data_from_eeprom_ex error:  ( ECT_REG_EEPDAT, edat64 )"
                                           : "read_slave_data_from_eeprom_ex error:  ( ECT_REG_EEPDAT, edat32 )");
        // The casts come before the shifts, as a byte of 0x80 or more shifted by 24 would not fit
        // in a signed int.
        return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
               (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    }
    // Three reads without acknowledge: the EEPROM gave no data, and 0 would
    // pass for a word it holds.
    throw std::runtime_error("read_slave_data_from_eeprom_ex error: EEPROM read not acknowledged");
}

void ECM_Master::set_slave_fisrt_seven_eeprom_words(uint16_t salve_addr_from_xml, uint16_t slave_incr_num,
                                                    bool is_config_addr, bool check)
{
    // With check set, the words are compared with those stored for the slave. If the address is
    // unknown, stored remains zero, and the comparison is made against zeros.
    uint16_t words[7] = {};
    uint16_t stored[7] = {};
    const ECM_Slave* known = find_slave(salve_addr_from_xml);
    if (known != nullptr)
        known->get_first_seven_eeprom_word(stored);
    for (uint16_t w = 0; w < 7; ++w) {
        // The read returns two words and the cast keeps the lower one, the word at w.
        words[w] = static_cast<uint16_t>(read_slave_data_from_eeprom_ex(slave_incr_num, w, is_config_addr));
        // Word 4 is left out because it holds the configured alias, which can be changed without
        // the slave being a different one.
        if (check && w != 4 && words[w] != stored[w])
            throw std::runtime_error("Check eeprom data to checksum FAILED!");
    }
    // Reached only after all seven words were read and any check passed, so an exception leaves
    // the stored words as they were.
    for (ECM_Slave& slave : m_slave)
        if (slave.get_config_address() == salve_addr_from_xml)
            slave.set_first_seven_eeprom_word(words);
}

void ECM_Master::slave_eeprom_information_reading_ex()
{
    ecm_log_inf("ECM_Master::eeprom_information_reading( ... )");
    // The auto-increment address starts at 0 and goes down by one for each slave: 0, 0xFFFF,
    // 0xFFFE. This works only if m_slave is in ring order.
    uint16_t position = 0;
    for (ECM_Slave& slave : m_slave) {
        ecm_log_inf("----------------");
        try {
            // The EEPROM is assigned before the first read, since the reads go through the
            // EtherCAT side.
            assign_slave_eeprom_to_ecat_ex(position, false);
            slave.set_vendor_id(read_slave_data_from_eeprom_ex(position, 0x0008, false));
            slave.set_product_code(read_slave_data_from_eeprom_ex(position, 0x000A, false));
            slave.set_serial_number(read_slave_data_from_eeprom_ex(position, 0x000E, false));
            slave.set_config_alias(static_cast<uint16_t>(read_slave_data_from_eeprom_ex(position, 0x0004, false)));
            set_slave_fisrt_seven_eeprom_words(slave.get_config_address(), position, false, false);
        } catch (const std::exception&) {
            // The signed cast turns the address back into a position from 1: 0xFFFF becomes -1,
            // and 1 - (-1) = 2, the second slave.
            ecm_log_war(
                "--- Error reading eeprom on slave at pos: " + std::to_string(1 - static_cast<int16_t>(position)) +
                "; incr number: " + std::to_string(position));
            // All four values are set to all ones, including those already read, so a slave never
            // holds half an identity. The loop then goes on, and one unreadable EEPROM does not
            // stop the others.
            slave.set_vendor_id(0xFFFFFFFF);
            slave.set_product_code(0xFFFFFFFF);
            slave.set_serial_number(0xFFFFFFFF);
            slave.set_config_alias(0xFFFF);
        }
        // Outside the try block, so the address also moves on after a failure; otherwise the next
        // slave would be read at the position of this one.
        position = static_cast<uint16_t>(position - 1);
    }
}

uint32_t ECM_Master::get_slave_vendor_id(int conf_addr) const
{
    // Returns the value held in the slave object without going to the bus. An unknown address
    // throws, whereas 0xFFFFFFFF comes from a slave whose EEPROM could not be read.
    const ECM_Slave* slave = find_slave(conf_addr);
    if (slave == nullptr)
        throw std::runtime_error("get_slave_vendor_id eeprom data -> slave not found in xml: " +
                                 std::to_string(conf_addr));
    return slave->get_vendor_id();
}

uint32_t ECM_Master::get_slave_product_code(int conf_addr) const
{
    const ECM_Slave* slave = find_slave(conf_addr);
    if (slave == nullptr)
        throw std::runtime_error("ECM_Master::get_slave_product_code -> slave not found:" + std::to_string(conf_addr));
    return slave->get_product_code();
}

uint32_t ECM_Master::get_slave_serial_number(int conf_addr) const
{
    const ECM_Slave* slave = find_slave(conf_addr);
    if (slave == nullptr)
        throw std::runtime_error("ECM_Master::get_slave_serial_number -> slave not found:" + std::to_string(conf_addr));
    return slave->get_serial_number();
}

uint16_t ECM_Master::get_slave_configured_alias(int conf_addr) const
{
    // As with the other identity values there is no bus access, but the mark for a failed EEPROM
    // read is 0xFFFF here, as the alias has only 16 bits.
    const ECM_Slave* slave = find_slave(conf_addr);
    if (slave == nullptr)
        throw std::runtime_error("ECM_Master::get_slave_configured_alias -> slave not found:" +
                                 std::to_string(conf_addr));
    return slave->get_config_alias();
}

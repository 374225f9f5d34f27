// Distributed clocks: the master frame offset, propagation delays and system
// time offsets at PRE-OP to SAFE-OP, the reference clock's place in the
// cyclic frame, and the SYNC start and first frame timing of the cyclic
// thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "cyclic_log.h"
#include "ecm_log.h"
#include "ethercatbase.h"
#include "frame_resends.h"
#include "xelo_ethercat_master_class.h"

namespace {
// Passed to every register access here as its timeout, in microseconds, so one try waits about a
// millisecond; answered_access adds the repeats on top.
constexpr int DATAGRAM_TIMEOUT_US = 1000;
// Added to each computed send time in calc_and_set_dc_times, so the frame is aimed 50 us later
// than the offset alone would put it.
constexpr int32_t FRAME_JITTER_NS = 50000;
// The lead gives the register writes that follow the clock reading time to finish before the start
// time arrives. A start already past when SYNC is switched on would be of no use.
constexpr int64_t SYNC_START_AHEAD_NS = 500000000;
// Seven below the largest signed 32-bit value, about 2.147 s. Only set_dc01_start_ex applies it;
// set_dc0_start_ex accepts later starts.
constexpr int64_t SYNC01_START_LIMIT_NS = 2147483640;

// The cyclic thread's datagrams skip the gate: only its own frames open it.
char gate_flag()
{
    return ecm_in_cyclic_thread() ? 1 : 0;
}

int64_t monotonic_ns()
{
    // The monotonic clock does not jump when the wall clock is set, so differences between two
    // readings stay usable.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Ports in the order a frame passes them.
constexpr int PORT_ORDER[4] = {0, 3, 1, 2};

std::string unanswered_text(uint16_t slave_addr, uint16_t reg, const char* caller)
{
    char text[96];
    std::snprintf(text, sizeof text, ": no answer to the access of register 0x%04X of slave %u", reg, slave_addr);
    return std::string("ECM_Master::") + caller + text;
}

// A register access (one datagram command), sent again after a lost reply,
// and while no frame comes back (a held peer outlasts the resends of one
// exchange); false, with an ERR line, when the slave never answered: a
// start computed from a time never read, or reported without the slave
// holding it, would be a guess, and so would a clock set-up.
template <typename Access>
bool answered_access(Access access, uint16_t slave_addr, uint16_t reg, const char* caller)
{
    // The access returns how many slaves handled the datagram. The test is "at least 1" rather
    // than "exactly 1" because the broadcast latch is counted by each slave that takes it.
    if (with_attempts(access) >= 1)
        return true;
    ecm_log_err(unanswered_text(slave_addr, reg, caller));
    return false;
}

bool write_sync_register(uint16_t slave_addr, uint16_t reg, uint16_t length, void* data, const char* caller)
{
    // The lambda captures by reference and is run within this call, so the caller's local buffer
    // is still alive for each repeat.
    return answered_access([&] { return ec_FPWR(slave_addr, reg, length, data, DATAGRAM_TIMEOUT_US, gate_flag()); },
                           slave_addr, reg, caller);
}

// A 64-bit clock register: the system time (0x0910) or a SYNC start time.
bool read_clock_register(uint16_t slave_addr, uint16_t reg, const char* caller, int64_t& value)
{
    // The eight bytes go straight into value without conversion, which relies on a little-endian
    // host. Callers must use value only when this returns true.
    return answered_access([&] { return ec_FPRD(slave_addr, reg, 8, &value, DATAGRAM_TIMEOUT_US, gate_flag()); },
                           slave_addr, reg, caller);
}

// An access of the clocks' set-up (slave 0: the broadcast latch); one the
// slaves never answer fails the set-up.
template <typename Access>
void set_up_access(Access access, uint16_t slave_addr, uint16_t reg)
{
    // The caller name is fixed because these accesses all belong to config_dc_slave_option. The
    // same text is logged by answered_access and then carried by the exception.
    const char* const caller = "config_dc_slave_option";
    if (!answered_access(access, slave_addr, reg, caller))
        throw std::runtime_error(unanswered_text(slave_addr, reg, caller));
}

// The next whole SYNC0 cycle half a second after the system time, plus the
// shift.
int64_t sync_start(int64_t system, uint32_t cycle_time_sync0, int64_t shift)
{
    const int64_t t = system + SYNC_START_AHEAD_NS;
    // A zero cycle has no grid to align to and would divide by zero, so the start is just the lead
    // plus the shift.
    if (cycle_time_sync0 == 0)
        return t + shift;
    // Example: system 1000000300 and cycle 1000000 give t = 1500000300, 1500 whole cycles, so the
    // start is 1501000000 plus the shift. A t already on the grid still moves one full cycle on.
    // The shift comes after the rounding, so it moves the start off the grid by exactly that
    // amount.
    return (t / static_cast<int64_t>(cycle_time_sync0) + 1) * static_cast<int64_t>(cycle_time_sync0) + shift;
}
}  // namespace

// Drops everything tied to the previous cyclic frame layout: the pointers and the image positions,
// where -1 means not found. It has to run before find_Ref_Clock_cycle_cmd, which leaves both
// reference clock members untouched when no command matches.
void ECM_Master::reset_cyclic_configuration()
{
    m_cycle_ctrl_status = nullptr;
    m_wrk_cycle_ctrl_status = nullptr;
    m_wrk_cycle_ctrl_status_is_active = false;
    m_wrk_cycle_ctrl_status_expected = 0;
    m_ctrl_status_image_pos = -1;
    m_ref_clock_cycle_ptr = nullptr;
    m_ref_clock_image_pos = -1;
    // Each configuration starts without clocks; the DC set-up of its
    // PRE-OP to SAFE-OP step finds them again.
    m_system_has_DC = false;
    // calc_master_frame_offset_time_ex only raises this value while it goes through the slaves, so
    // without the zero an earlier configuration's larger offset would survive.
    m_time_offset_master_frame = 0;
}

void ECM_Master::find_Ref_Clock_cycle_cmd()
{
    ecm_log_inf("ECM_Master::find_Ref_Clock_cycle_cmd ( ... )");
    // The loop does not stop at a match: if several commands qualify, the last one with a valid
    // position wins.
    for (const Cycle_Command_Struct& cmd : m_cycle_cmd_array) {
        // The read-multiple-write of the system time: ARMW (13) or FRMW (14).
        if ((cmd.com != 13 && cmd.com != 14) || cmd.ADO != 0x0910 || cmd.length != 4)
            continue;
        const int pos = get_data_frame_pos(cmd.in_or_out_offset);
        // The four bytes must lie wholly inside the process image, since the pointer below is
        // later good for a 32-bit access. A command that does not fit is passed over, not treated
        // as an error.
        if (pos < 0 || pos + 4 > ecm_shm::PROCESS_DATA_BYTES)
            continue;
        m_ref_clock_image_pos = pos;
        // Points into the shared input image, so it is valid only as long as that memory stays
        // mapped and the frame layout is unchanged.
        m_ref_clock_cycle_ptr = reinterpret_cast<uint32_t*>(&m_process_data_exchange_shmem->shm_buf_in[pos]);
        ecm_log_inf(" get_data_frame_pos ( m_cycle_cmd_array[i].in_or_out_offset ) " + std::to_string(pos));
    }
}

void ECM_Master::read_SM_dc_parameters(std::vector<ECM_Slave>::iterator slave_iterator)
{
    const uint16_t address = slave_iterator->get_config_address();
    ecm_log_inf("\tread_SM_dc_parameters: " + std::to_string(address));
    // 0x1C33 (sync-manager input parameters); the values not read keep what they held.
    try {
        ecm_log_inf("\t\t SHIFT_TIME subindex: 3");
        // The three reads share one try block, so the first that throws skips the rest. If
        // subindex 5 fails, the shift time just read is kept and subindex 6 is not asked for.
        slave_iterator->set_dc_in_shift_cycle_time(read_reg_with_mbx_ex<unsigned int>(address, 0x1C33, 3));
        ecm_log_inf("\t\t\t= " + std::to_string(slave_iterator->get_dc_in_shift_cycle_time()));
        ecm_log_inf("\t\t MIN_CYCLE_TIME subindex: 5");
        slave_iterator->set_min_dc_cycle_time(read_reg_with_mbx_ex<unsigned int>(address, 0x1C33, 5));
        ecm_log_inf("\t\t\t= " + std::to_string(slave_iterator->get_min_dc_cycle_time()));
        ecm_log_inf("\t\t CALC_COPY_TIME subindex: 6");
        slave_iterator->set_dc_in_calc_copy_time(read_reg_with_mbx_ex<unsigned int>(address, 0x1C33, 6));
        ecm_log_inf("\t\t\t= " + std::to_string(slave_iterator->get_dc_in_calc_copy_time()));
    } catch (const std::exception&) {
        // A slave without these entries is not an error: calc_master_frame_offset_time_ex then
        // works with the values the slave object already holds.
        ecm_log_inf("\t\t NOT VALID VALUE");
    }
}

// Finds how long after SYNC0 the master should send, in nanoseconds: the largest need among the
// slaves, with a default when that is small. Throws when the cycle is shorter than a slave can
// follow.
void ECM_Master::calc_master_frame_offset_time_ex()
{
    ecm_log_inf("ECM_Master::calc_master_frame_offset_time_ex ");
    for (auto it = m_slave.begin(); it != m_slave.end(); ++it)
        if (it->has_dc() && it->has_mailbox())
            read_SM_dc_parameters(it);
    const uint32_t cycle = static_cast<uint32_t>(m_cycle_frame_time_ns);
    for (const ECM_Slave& slave : m_slave) {
        const uint32_t minimum = slave.get_min_dc_cycle_time();
        const uint32_t shift_calc = slave.get_dc_in_shift_cycle_time() + slave.get_dc_in_calc_copy_time();
        // Both limits are checked for every slave in the list, including those without clocks or a
        // mailbox, using whatever their objects hold. A cycle exactly equal to a limit passes.
        if (cycle < minimum || cycle < shift_calc) {
            ecm_log_war("\t m_cycle_frame_time_ns: " + std::to_string(cycle));
            ecm_log_err("\t slave: " + std::to_string(slave.get_config_address()));
            ecm_log_war("\t min_dc_cycle_time(): " + std::to_string(minimum));
            ecm_log_war("\t get_dc_in_shift_cycle_time(): " + std::to_string(slave.get_dc_in_shift_cycle_time()));
            ecm_log_war("\t get_dc_in_calc_copy_time(): " + std::to_string(slave.get_dc_in_calc_copy_time()));
            ecm_log_err("\t !!! Attention: cycle time < slave min cycle time !!!");
            throw std::runtime_error("Attention: cycle time < slave min cycle time ");
        }
        // Example: a minimum of 250000 and shift plus copy time of 300000 give a candidate of
        // 300000.
        int64_t candidate = shift_calc > minimum ? shift_calc : minimum;
        if (candidate == 0) {
            // With no timing from the slave, its configured shift is used, provided it leaves more
            // than 80000 ns of the cycle. The subtraction is done in double because an unsigned
            // one would wrap for cycles under 80000.
            if (static_cast<double>(slave.get_dc_shift_time()) < static_cast<double>(cycle) - 80000.0)
                candidate = slave.get_dc_shift_time();
            else
                continue;
        }
        if (m_time_offset_master_frame < candidate)
            m_time_offset_master_frame = static_cast<int32_t>(candidate);
    }
    // An offset under 200000 is replaced by the cycle less 80000, capped at 200000. A cycle of
    // 1000000 gives 200000, and one of 250000 gives 170000.
    if (m_time_offset_master_frame < 200000) {
        m_time_offset_master_frame = static_cast<int32_t>(static_cast<double>(cycle) - 80000.0);
        if (m_time_offset_master_frame > 200000)
            m_time_offset_master_frame = 200000;
    }
}

// Works in two passes. The first latches the port receive times and derives each clock's
// propagation delay from its nearest ancestor with a clock; the second sets the time offsets. It
// relies on a parent standing before its children in m_slave, because a delay builds on the
// parent's finished one.
void ECM_Master::config_dc_slave_option()
{
    ecm_log_inf("ECM_Master::config_dc_slave_option ( ... )");
    // Done before any clock register is touched, so a cycle time that is too short throws with the
    // clocks unchanged.
    calc_master_frame_offset_time_ex();
    uint8_t latch[4] = {};
    // One broadcast write makes the slaves latch the arrival time of this same frame at their
    // ports. All the differences below are only meaningful between times from this one latch.
    set_up_access([&] { return ec_BWR(0, 0x0900, 4, latch, DATAGRAM_TIMEOUT_US, gate_flag()); }, 0, 0x0900);
    // Holds the branching slave above a branch that has shown no clock so far; 0 means none. Slave
    // numbers start at 1, hence the i - 1 indexing.
    uint16_t parenthold = 0;
    for (std::size_t i = 1; i <= m_slave.size(); ++i) {
        ECM_Slave& slave = m_slave[i - 1];
        // Starts as the mask of active ports; bits are cleared as ports are accounted for, so what
        // remains is still free for a child branch.
        slave.set_consumedports(slave.get_activeports());
        if (!slave.has_dc()) {
            slave.set_DCrtA(0);
            slave.set_DCrtB(0);
            slave.set_DCrtC(0);
            slave.set_DCrtD(0);
            const uint16_t parent = slave.get_parent();
            if (parent != 0 && parent <= m_slave.size() && m_slave[parent - 1].get_topology() > 2)
                parenthold = parent;
            // The branch has ended without a clock. The call's result is dropped: it is made to
            // use up the parent's port, so that the next branch is not matched to the wrong one.
            if (parenthold != 0 && slave.get_topology() == 1) {
                ec_parentport(parenthold);
                parenthold = 0;
            }
            continue;
        }
        m_system_has_DC = true;
        const uint16_t address = slave.get_config_address();
        int32_t times[4] = {};
        // Reads the four 32-bit port times at 0x0900, 0x0904, 0x0908 and 0x090C.
        for (int p = 0; p < 4; ++p) {
            const auto reg = static_cast<uint16_t>(0x0900 + 4 * p);
            set_up_access([&] { return ec_FPRD(address, reg, 4, &times[p], DATAGRAM_TIMEOUT_US, gate_flag()); },
                          address, reg);
        }
        slave.set_DCrtA(times[0]);
        slave.set_DCrtB(times[1]);
        slave.set_DCrtC(times[2]);
        slave.set_DCrtD(times[3]);
        int entry = -1;
        // The entry port is the active one with the earliest receive time. The comparison is
        // strict, so on a tie the port that comes first in PORT_ORDER stays.
        for (int port : PORT_ORDER) {
            if (!(slave.get_activeports() & (1 << port)))
                continue;
            if (entry < 0 || ec_porttime(static_cast<uint16_t>(i), static_cast<uint8_t>(port)) <
                                 ec_porttime(static_cast<uint16_t>(i), static_cast<uint8_t>(entry)))
                entry = port;
        }
        if (entry < 0)
            entry = 0;
        const uint8_t entry_port = static_cast<uint8_t>(entry);
        slave.set_entryport(entry_port);
        // No child can hang on the port the frame came in by. Example: active ports 1011 in binary
        // with entry 0 leave 1010.
        slave.set_consumedports(static_cast<uint8_t>(slave.get_consumedports() & ~(1 << entry)));

        uint16_t child = static_cast<uint16_t>(i);
        uint16_t parent = static_cast<uint16_t>(i);
        // Climbs past ancestors without clocks. Example: slave 5 under slave 4 (no clock) under
        // slave 3 (clock) ends with child 4 and parent 3. Parent 0 means the master was reached,
        // and then no delay is computed or written for this slave.
        do {
            child = parent;
            parent = m_slave[parent - 1].get_parent();
        } while (parent != 0 && parent <= m_slave.size() && !m_slave[parent - 1].has_dc());
        if (parent != 0 && parent <= m_slave.size()) {
            const ECM_Slave& up = m_slave[parent - 1];
            uint8_t parentport = ec_parentport(parent);
            // A parent with a single open port has only its entry port to offer, so that replaces
            // the port just found.
            if (up.get_topology() == 1)
                parentport = up.get_entryport();
            slave.set_parentport(parentport);
            const uint16_t self = static_cast<uint16_t>(i);
            // dt3 is the time the parent saw pass between the port before this branch and the
            // branch's own port: the round trip through the branch.
            const int32_t dt3 = ec_porttime(parent, parentport) - ec_porttime(parent, ec_prevport(parent, parentport));
            int32_t dt1 = 0;
            // dt1 is the part of that round trip spent beyond this slave. The last slave of a line
            // has nothing behind it, so it stays 0.
            if (slave.get_topology() > 1)
                dt1 = ec_porttime(self, ec_prevport(self, entry_port)) - ec_porttime(self, entry_port);
            // Keeps the difference below from going negative: dt3 = 100 and dt1 = 300 give (100 +
            // 300) / 2 = 200 instead of -100.
            if (dt1 > dt3)
                dt1 = -dt1;
            int32_t dt2 = 0;
            // A first child is numbered directly after its parent. A larger gap means other
            // branches were passed first, and the time the frame spent in them is added.
            if (child - parent > 1)
                dt2 = std::abs(ec_porttime(parent, ec_prevport(parent, parentport)) -
                               ec_porttime(parent, up.get_entryport()));
            // Halving turns the round trip into one way, assuming equal times in both directions.
            // Example: dt3 = 1400, dt1 = 400, dt2 = 0 and a parent delay of 600 give 500 + 600 =
            // 1100 ns.
            const int32_t delay = (dt3 - dt1) / 2 + dt2 + up.get_pdelay();
            slave.set_pdelay(delay);
            // A separate copy serves as the datagram buffer, so the delay stored in the slave
            // object is not touched by the exchange.
            int32_t written = delay;
            set_up_access([&] { return ec_FPWR(address, 0x0928, 4, &written, DATAGRAM_TIMEOUT_US, gate_flag()); },
                          address, 0x0928);
            ec_FPRD(address, 0x0928, 4, &written, DATAGRAM_TIMEOUT_US, gate_flag());
        }
        // A branch with a clock has used up its parent's port through the call above, so there is
        // no longer one to account for.
        parenthold = 0;
    }
    for (ECM_Slave& slave : m_slave) {
        if (!slave.has_dc())
            continue;
        const uint16_t address = slave.get_config_address();
        int64_t receive = 0, system = 0;
        set_up_access([&] { return ec_FPRD(address, 0x0918, 8, &receive, DATAGRAM_TIMEOUT_US, gate_flag()); }, address,
                      0x0918);
        ec_FPRD(address, 0x0910, 8, &system, DATAGRAM_TIMEOUT_US, gate_flag());
        // The offset is the negated receive time, so each clock's system time counts from about
        // zero at the common latch: 5000000 received gives -5000000. The negation is unsigned
        // because negating the smallest signed value would overflow.
        int64_t offset = static_cast<int64_t>(0 - static_cast<uint64_t>(receive));
        set_up_access([&] { return ec_FPWR(address, 0x0920, 8, &offset, DATAGRAM_TIMEOUT_US, gate_flag()); }, address,
                      0x0920);
        ec_FPRD(address, 0x0910, 8, &system, DATAGRAM_TIMEOUT_US, gate_flag());
        uint8_t off = 0;
        // SYNC output is switched off here; set_dc0_start_ex or set_dc01_start_ex turns it on
        // later.
        set_up_access([&] { return ec_FPWR(address, 0x0981, 1, &off, DATAGRAM_TIMEOUT_US, gate_flag()); }, address,
                      0x0981);
    }
}

bool ECM_Master::set_dc0_start_ex(uint16_t slave_addr, uint32_t cycle_time_sync0, int32_t shift_time,
                                  bool use_shifttime)
{
    ecm_log_inf("ECM_Master::set_dc0_start_ex ( ... )");
    ecm_log_inf("\tslave_addr: " + std::to_string(slave_addr));
    ecm_log_inf("\tcycle_time_sync0: " + std::to_string(cycle_time_sync0));
    ecm_log_inf("\tshift_time: " + std::to_string(shift_time));
    const char* const caller = "set_dc0_start_ex";
    uint8_t off = 0;
    uint8_t assign = 0;
    int64_t t1 = 0;
    // The order matters: output off first, then the assignment, and the clock read last, so the
    // start is computed from a fresh time. The first unanswered access ends the chain.
    if (!write_sync_register(slave_addr, 0x0981, 1, &off, caller) ||
        !write_sync_register(slave_addr, 0x0980, 1, &assign, caller) ||
        !read_clock_register(slave_addr, 0x0910, caller, t1))
        return false;
    // Only logged; the start is computed in 64 bits either way.
    if (t1 >= (int64_t{1} << 32))
        ecm_log_plain("is_64_bit_time 1");
    int64_t start = sync_start(t1, cycle_time_sync0, use_shifttime ? shift_time : 0);
    uint32_t cycle = cycle_time_sync0;
    uint8_t activate = 3;
    // Activation comes last, so the slave already holds its start and cycle when output begins.
    // True means that all the writes were answered.
    return write_sync_register(slave_addr, 0x0990, 8, &start, caller) &&
           write_sync_register(slave_addr, 0x09A0, 4, &cycle, caller) &&
           write_sync_register(slave_addr, 0x0981, 1, &activate, caller);
}

bool ECM_Master::set_dc01_start_ex(uint16_t slave_addr, uint32_t cycle_time_sync0, uint32_t cycle_time_sync1,
                                   int32_t shift_time, bool use_shifttime)
{
    ecm_log_inf("ECM_Master::set_dc01_start_ex ( ... )");
    ecm_log_inf("\tslave_addr: " + std::to_string(slave_addr));
    ecm_log_inf("\tcycle_time_sync0: " + std::to_string(cycle_time_sync0));
    ecm_log_inf("\tcycle_time_sync1: " + std::to_string(cycle_time_sync1));
    ecm_log_inf("\tshift_time: " + std::to_string(shift_time));
    const char* const caller = "set_dc01_start_ex";
    uint8_t off = 0;
    uint8_t assign = 0x30;
    int64_t t1 = 0;
    if (!write_sync_register(slave_addr, 0x0981, 1, &off, caller) ||
        !write_sync_register(slave_addr, 0x0980, 1, &assign, caller) ||
        !read_clock_register(slave_addr, 0x0910, caller, t1))
        return false;
    int64_t start = sync_start(t1, cycle_time_sync0, use_shifttime ? shift_time : 0);
    // Example: system 1700000000 and cycle 1000000 give a start of 2201000000, which is over the
    // limit. The method then returns false with output still off and writes no log line, so the
    // caller must report it.
    if (start > SYNC01_START_LIMIT_NS)
        return false;
    uint32_t sync0 = cycle_time_sync0;
    uint32_t sync1 = cycle_time_sync1;
    uint8_t activate = 7;
    // As with SYNC0 alone, activation follows the start and both cycle times.
    return write_sync_register(slave_addr, 0x0990, 8, &start, caller) &&
           write_sync_register(slave_addr, 0x09A0, 4, &sync0, caller) &&
           write_sync_register(slave_addr, 0x09A4, 4, &sync1, caller) &&
           write_sync_register(slave_addr, 0x0981, 1, &activate, caller);
}

// Works out from the reference clock when the next cyclic frame is due and how long to wait for
// it. Each register is tried once. The members are written only after all checks pass, so a false
// return leaves the previous timing intact.
bool ECM_Master::calc_and_set_dc_times(uint32_t longest_wait_ns)
{
    uint64_t sync0 = 0;
    uint64_t system = 0;
    if (ec_FPRD(m_ref_clock_address, 0x0990, 8, &sync0, DATAGRAM_TIMEOUT_US, gate_flag()) != 1 ||
        ec_FPRD(m_ref_clock_address, 0x0910, 8, &system, DATAGRAM_TIMEOUT_US, gate_flag()) != 1)
        return false;
    const int32_t next_sync = static_cast<int32_t>(static_cast<uint32_t>(sync0));
    // The low 32 bits are added as unsigned, where wrapping is defined; a signed overflow would
    // not be.
    const int32_t next_send =
        static_cast<int32_t>(static_cast<uint32_t>(next_sync) + static_cast<uint32_t>(m_time_offset_master_frame) +
                             static_cast<uint32_t>(FRAME_JITTER_NS));
    // The difference is right across a 32-bit wrap: sync 4294900000 plus 250000 becomes 182704,
    // and with system 4294800000 the wait is 350000. A send time 1000 ns in the past shows up as
    // 4294966296, which the limit below rejects when longest_wait_ns is smaller.
    const uint32_t wait = static_cast<uint32_t>(next_send) - static_cast<uint32_t>(system);
    if (wait > longest_wait_ns)
        return false;
    m_t_sync0_ref_clock = sync0;
    m_t_actual_ref_clock = system;
    // Pairs the host's clock with the reference time just read. Slow work such as logging placed
    // before it would widen the gap between the two.
    m_dc_reference_read_ns = monotonic_ns();
    m_dc_next_sync_time_ref = next_sync;
    m_dc_next_frame_send_time = next_send;
    // Inside the cyclic thread this is logged only in cycle 0, so repeated calls do not add a line
    // each time.
    if (!ecm_in_cyclic_thread() || m_counter_cycle == 0)
        ecm_log_war("m_t_sync0_ref_clock = " + std::to_string(m_t_sync0_ref_clock) +
                    " m_t_actual_ref_clock = " + std::to_string(m_t_actual_ref_clock) +
                    " wait_time_offset_master_start_tot = " + std::to_string(wait));
    // Split into seconds and a remainder because tv_nsec must stay below 1000000000; the 32-bit
    // wait can reach about 4.29 s.
    m_dc_sync_wait_time = timespec{static_cast<time_t>(wait / 1000000000u), static_cast<long>(wait % 1000000000u)};
    return true;
}

// Confirms that a slave's SYNC0 start still lies ahead of its own system time. Returns normally
// only then; otherwise it records the master error and throws.
void ECM_Master::check_dc_started(uint16_t address)
{
    // Only answered reads are compared: the 0 an unanswered one leaves would
    // report a started slave as not started, or the other way round.
    int64_t start0 = 0, system = 0, start1 = 0;
    const char* const caller = "check_dc_started";
    if (!read_clock_register(address, 0x0990, caller, start0) ||
        !read_clock_register(address, 0x0910, caller, system)) {
        // The error is recorded before the throw, and its second code tells an unanswered read
        // apart from a start that lies in the past.
        set_last_master_error(START_DC_FAILED, NO_FRAME_READ, address);
        throw std::runtime_error(" DC set not correct !!! ");
    }
    // SYNC1's start is only logged (an unanswered read has its ERR line).
    read_clock_register(address, 0x0998, caller, start1);
    ecm_log_inf("slave:  " + std::to_string(address));
    ecm_log_inf("\tECT_REG_DCSTART0:  " + std::to_string(start0));
    ecm_log_inf("\tECT_REG_DCSYSTIME:  " + std::to_string(system));
    ecm_log_inf("\tECT_REG_DCSTART1:  " + std::to_string(start1));
    // Both values come from the same slave's clock, so they compare directly. Equal times still
    // pass.
    if (system > start0) {
        ecm_log_err("slave:  " + std::to_string(address) + "\tECT_REG_DCSTART0:  " + std::to_string(start0) +
                    "\tECT_REG_DCSYSTIME:  " + std::to_string(system) +
                    "\tECT_REG_DCSTART1:  " + std::to_string(start1));
        set_last_master_error(START_DC_FAILED, DATA_NOT_VALIDATE, address);
        throw std::runtime_error(" ECT_REG_DCSYSTIME > ECT_REG_DCSTART0 -> DC not started !!! ");
    }
}

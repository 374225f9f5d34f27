/*
 * Discovers the segment by opening one port at a time, so that each newly addressed slave adds
 * itself alone to the count of answering slaves. Going forward, a slave gets a temporary station
 * address and has all ports but port 0 closed; its link status then decides whether the walk opens
 * a further port and steps on, or opens all its ports and goes back. The position used for
 * auto-increment access and the station address move together on a step forward, while on the way
 * back the address is read from the slave. A walk that ends anywhere but at the first slave is
 * followed by a pass that opens the ports again from position 0.
 */
#include "link_walk.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "ecm_log.h"
#include "ethercatbase.h"
#include "frame_resends.h"

namespace {
constexpr int DATAGRAM_TIMEOUT_US = 1000;
constexpr char AT_ONCE = 1;
constexpr char THROUGH_GATE = 0;

constexpr uint16_t REG_ESC_TYPE = 0x0000;
constexpr uint16_t REG_STATION_ADDRESS = 0x0010;
constexpr uint16_t REG_DL_CONTROL = 0x0100;
constexpr uint16_t REG_DL_STATUS = 0x0110;

// Loop settings of DL control (ports 0-3, two bits each in the high byte).
constexpr uint16_t LOOP_PORTS_OPEN_ONLY_0 = 0xFC00;
// Binary 11 in a port's two bits keeps its loop closed and 00 leaves it on auto. 0xFC00 thus
// closes ports 1 to 3, and 0xF000 also clears bits 10 and 11, which lets port 1 open.
constexpr uint16_t LOOP_PORTS_OPEN_0_1 = 0xF000;
constexpr uint16_t LOOP_PORTS_OPEN_ALLS = 0x0000;

constexpr uint16_t START_ADDRESS_SLAVE_CHECK_PORTS = 0x1001;
// With the 100 ms pause before every step, a walk that uses up all 1001 steps lasts at least 100
// seconds.
constexpr int MAX_CHECK_PORTS_NUM = 1001;
constexpr long WALK_PAUSE_NS = 100000000;  // 100 ms

// The sleep is relative and writes the time left back into rest, so a signal only splits the pause
// instead of cutting it short or restarting it. clock_nanosleep returns the error number itself
// and does not set errno.
void pause_walk()
{
    timespec rest{0, WALK_PAUSE_NS};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &rest, &rest) == EINTR) {
    }
}

// EtherCAT registers are little-endian, so the bytes are placed by hand whatever the host's order:
// 0xFC00 goes out as 00 FC.
void put16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// 2-byte register accesses of the walk. The working counters of the writes
// are not looked at; a read without a frame back has no value.
void write_positional(uint16_t position, uint16_t reg, uint16_t value)
{
    uint8_t data[2];
    put16(data, value);
    (void)until_a_frame_returns([&] { return ec_APWR(position, reg, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE); });
}

void write_station(uint16_t station, uint16_t reg, uint16_t value, char gate_flag = AT_ONCE)
{
    uint8_t data[2];
    put16(data, value);
    (void)until_a_frame_returns([&] { return ec_FPWR(station, reg, 2, data, DATAGRAM_TIMEOUT_US, gate_flag); });
}

// Only a negative result gives nullopt. A frame that came back counts as a read, whatever its
// working counter.
std::optional<uint16_t> read_positional(uint16_t position, uint16_t reg)
{
    uint8_t data[2] = {};
    if (until_a_frame_returns([&] { return ec_APRD(position, reg, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE); }) < 0)
        return std::nullopt;
    return get16(data);
}

std::optional<uint16_t> read_station(uint16_t station, uint16_t reg)
{
    uint8_t data[2] = {};
    if (until_a_frame_returns([&] { return ec_FPRD(station, reg, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE); }) < 0)
        return std::nullopt;
    return get16(data);
}

void report_no_frame(const std::string& read)
{
    ecm_log_err("LINK WALK ENDED: no frame came back for the read of " + read);
}
}  // namespace

Link_Walk::Link_Walk(std::function<int()> active_slaves)
    : m_active_slaves(std::move(active_slaves)), m_conf_addr(START_ADDRESS_SLAVE_CHECK_PORTS),
      m_loop_port_old(LOOP_PORTS_OPEN_ONLY_0), m_steps_left(MAX_CHECK_PORTS_NUM)
{
}

// The position goes out unchanged as an auto-increment address: 0 is the first slave, 0xFFFF the
// second, 0xFFFE the third. Unlike write_positional, this looks at the working counter, so a frame
// that no slave took is not success.
bool Link_Walk::give_address(uint16_t position, uint16_t address)
{
    uint8_t data[2];
    put16(data, address);
    return with_attempts(
               [&] { return ec_APWR(position, REG_STATION_ADDRESS, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE); }) == 1;
}

bool Link_Walk::answers_at(uint16_t address)
{
    uint8_t data[2] = {};
    const int wkc =
        with_attempts([&] { return ec_FPRD(address, REG_STATION_ADDRESS, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE); });
    // Two slaves sharing the address would both process the read and give working counter 2, so
    // the counter is checked as well as the value.
    return wkc == 1 && get16(data) == address;
}

// The walk starts from the state the constructor set and resets none of it, so one object serves
// one walk.
int Link_Walk::run()
{
    ecm_log_inf(" OPEN ONLY PORT 0 FIRST SLAVE");
    // The first slave has no station address yet, so it is reached by position. Closing its other
    // ports hides the slaves behind it before the first count.
    write_positional(0, REG_DL_CONTROL, LOOP_PORTS_OPEN_ONLY_0);
    while (visit_next_slave()) {
    }
    // Only a walk back to the first slave has opened every port it closed.
    if (!m_came_back) {
        ecm_log_inf("OPEN ALL PORTS OF THE REACHED SLAVES");
        reopen_every_port();
    }
    return m_found;
}

bool Link_Walk::visit_next_slave()
{
    pause_walk();
    if (m_direction == Direction::FORWARD) {
        if (!address_next_slave()) {
            repair();
            return false;
        }
    } else if (!read_back_previous_slave()) {
        return false;
    }
    const std::optional<uint16_t> type = read_station(m_conf_addr, REG_ESC_TYPE);
    // The second read is skipped when the first got no frame, so a dead segment costs one resend
    // window here and not two.
    const std::optional<uint16_t> link_status = type ? read_station(m_conf_addr, REG_DL_STATUS) : std::nullopt;
    if (!link_status) {
        report_no_frame("the type and link status of slave " + std::to_string(m_conf_addr));
        return false;
    }
    ecm_log_inf("SLAVE TYPE = " + std::to_string(*type));
    switch (follow_link(*link_status)) {
    case Step::UNRECOGNISED: report_unrecognised(*link_status); return false;
    case Step::BACK_AT_START: m_came_back = true; return false;
    case Step::GOES_ON: break;
    }
    // A handler that meets loop bits it does not list returns GOES_ON without moving, and the same
    // slave is visited again. This budget is what ends such a repetition.
    if (--m_steps_left == 0) {
        ecm_log_war("check_ports_counter > MAX_CHECK_PORTS_NUM");
        return false;
    }
    return true;
}

bool Link_Walk::address_next_slave()
{
    ecm_log_inf("check_direction == FORWARD");
    ecm_log_inf("incr address = ");
    ecm_log_inf("conf tmp address = ");
    write_positional(m_incr_addr, REG_STATION_ADDRESS, m_conf_addr);
    ecm_log_inf("OPEN ONLY PORT 0");
    // This needs the address written just before, and must precede the count: the port opened by
    // the last step exposes the whole chain behind it, and closing this slave's other ports leaves
    // only this one as new.
    write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_ONLY_0);
    const int slave_active = until_a_frame_returns(m_active_slaves);
    ecm_log_inf("ACTIVE SLAVE = " + std::to_string(slave_active));
    if (slave_active < 0) {
        report_no_frame("the slave count");
        return false;
    }
    // A second visit to the same slave finds the count equal to m_found and adds nothing. The
    // number rises by at most one per visit, even if more slaves answer.
    if (slave_active > m_found)
        ++m_found;
    ecm_log_inf("FIND SLAVE = " + std::to_string(m_found));
    // Set only once the count has succeeded. Until then it holds what the last step opened, which
    // repair needs after a lost count.
    m_loop_port_old = LOOP_PORTS_OPEN_ONLY_0;
    return true;
}

// turn_back moves only the position, so the address must come from the slave itself. After a
// branch, subtracting one from the current address would not have to give the right slave.
bool Link_Walk::read_back_previous_slave()
{
    ecm_log_inf("check_direction == REVERSE");
    const std::optional<uint16_t> address = read_positional(m_incr_addr, REG_STATION_ADDRESS);
    if (!address) {
        report_no_frame("the station address at position " + std::to_string(m_incr_addr));
        return false;
    }
    m_conf_addr = *address;
    ecm_log_inf("incr address = ");
    ecm_log_inf("conf tmp address = ");
    ecm_log_inf("FIND SLAVE = " + std::to_string(m_found));
    return true;
}

// Bits 4 to 7 of DL status show the physical link of ports 0 to 3. In the high byte each port has
// two bits, the lower for a closed loop and the upper for a signal. 0x5E30 therefore means links
// on ports 0 and 1, with port 0 open and port 1 still closed although it has a signal.
Link_Walk::Step Link_Walk::follow_link(uint16_t link_status)
{
    const uint16_t loops = link_status & 0xFF00;
    switch (link_status & 0x00F0) {
    case 0x10: return on_link_port_0(loops);
    case 0x30: return on_link_ports_0_1(loops);
    case 0x50: return on_link_ports_0_2();
    case 0x70: return on_link_ports_0_1_2(loops);
    case 0xF0: ecm_log_war("PHYSICAL_LINK_ON_PORT_0_1_2_3 -> not implemented "); return Step::UNRECOGNISED;
    default: return Step::UNRECOGNISED;
    }
}

Link_Walk::Step Link_Walk::on_link_port_0(uint16_t loops)
{
    ecm_log_inf("PHYSICAL_LINK_ON_PORT_0");
    if (loops != 0x5600)
        return Step::GOES_ON;
    ecm_log_inf("LINK_0_AND_LOOPS_OPEN_0 ");
    return turn_back(AT_ONCE);
}

// A slave in a chain passes here twice: with 0x5E00 on the way out, when port 1 is still closed,
// and with 0x5A00 on the way back, when everything behind port 1 has been visited.
Link_Walk::Step Link_Walk::on_link_ports_0_1(uint16_t loops)
{
    ecm_log_inf("PHYSICAL_LINK_ON_PORT_0_1");
    if (loops == 0x5A00) {
        ecm_log_inf("LINK_0_1_AND_LOOPS_OPEN_0_1 ");
        return turn_back(AT_ONCE);
    }
    if (loops == 0x5E00) {
        ecm_log_inf("LINK_0_1_AND_LOOPS_OPEN_0 ");
        ecm_log_inf("OPEN PORT 0 - 1  ");
        write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_0_1);
        ecm_log_inf("NEXT SLAVE");
        step_on(LOOP_PORTS_OPEN_0_1);
    }
    return Step::GOES_ON;
}

// The direction, not the loop bits, tells the two passes apart here: forward opens the way behind
// the slave, reverse means that way is done.
Link_Walk::Step Link_Walk::on_link_ports_0_2()
{
    ecm_log_inf("PHYSICAL_LINK_ON_PORT_0_2 NOT TYPICAL MODE -> prob EK1100 without modules connected");
    if (m_direction == Direction::REVERSE) {
        ecm_log_inf("check_direction == REVERSE");
        return turn_back(THROUGH_GATE);
    }
    ecm_log_inf("check_direction == FORWARD ");
    ecm_log_inf("LOOP_PORTS_OPEN_ALLS  ");
    write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_ALLS, THROUGH_GATE);
    ecm_log_inf("NEXT SLAVE");
    step_on(LOOP_PORTS_OPEN_ALLS);
    return Step::GOES_ON;
}

// Three passes through a branching slave: 0x7E00 opens port 1, 0x7A00 finds that branch finished
// and opens port 2, and 0x6A00 finds both open and goes back.
Link_Walk::Step Link_Walk::on_link_ports_0_1_2(uint16_t loops)
{
    ecm_log_inf("PHYSICAL_LINK_ON_PORT_0_1_2");
    if (loops == 0x7A00) {
        branch_to_port_2();
    } else if (loops == 0x7E00) {
        ecm_log_inf("LINK_0_1_2_AND_LOOPS_OPEN_0");
        ecm_log_inf("OPEN PORT 0 - 1  ");
        write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_0_1);
        ecm_log_inf("NEXT SLAVE");
        step_on(LOOP_PORTS_OPEN_0_1);
    } else if (loops == 0x6A00) {
        ecm_log_inf("LINK_0_1_2_AND_LOOPS_OPEN_0_1_2");
        return turn_back(AT_ONCE);
    }
    return Step::GOES_ON;
}

void Link_Walk::report_unrecognised(uint16_t link_status) const
{
    ecm_log_err("ON SLAVE " + std::to_string(m_found));
    std::ostringstream hex;
    hex << "link_status " << std::hex << link_status;
    ecm_log_plain(hex.str());
    ecm_log_err("PHYSICAL_LINK_NOT_RECOGNISED " + std::to_string(link_status));
}

// The direction must be set before the return, which derives the result from it: FORWARD here
// stands for having reached the first slave again. For two slaves, the second at position 0xFFFF
// turns back, the position wraps to 0, and the first slave is read next.
Link_Walk::Step Link_Walk::turn_back(char gate_flag)
{
    if (m_conf_addr == START_ADDRESS_SLAVE_CHECK_PORTS) {
        ecm_log_inf("conf_addr_tmp == START_ADDRESS_SLAVE_CHECK_PORTS");
        m_direction = Direction::FORWARD;
    } else {
        m_direction = Direction::REVERSE;
    }
    ecm_log_inf("OPEN ALL PORTS AND GO TO PREVIOUS_SLAVE");
    write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_ALLS, gate_flag);
    m_incr_addr = static_cast<uint16_t>(m_incr_addr + 1);
    m_loop_port_old = LOOP_PORTS_OPEN_ALLS;
    return m_direction == Direction::FORWARD ? Step::BACK_AT_START : Step::GOES_ON;
}

// Every slave adds one to the auto-increment address as the frame passes and the one that sees 0
// acts, so the next slave is one lower: 0, then 0xFFFF, then 0xFFFE.
void Link_Walk::step_on(uint16_t loop)
{
    m_incr_addr = static_cast<uint16_t>(m_incr_addr - 1);
    m_conf_addr = static_cast<uint16_t>(m_conf_addr + 1);
    m_loop_port_old = loop;
    m_direction = Direction::FORWARD;
}

void Link_Walk::branch_to_port_2()
{
    // Port 1's branch is done: open port 2 and go on with the slave behind
    // it, the next one not yet found.
    ecm_log_inf("LINK_0_1_2_AND_LOOPS_OPEN_0_1");
    ecm_log_inf("OPEN PORT 0 - 1 - 2 ");
    write_station(m_conf_addr, REG_DL_CONTROL, LOOP_PORTS_OPEN_ALLS);
    ecm_log_inf("NEXT SLAVE");
    // Saved before it is overwritten: the slave behind port 2 can lie many positions further on,
    // so repair cannot get back to the branching slave by adding one.
    m_incr_addr_2_port_old = m_incr_addr;
    // Address offset and position cancel out, which leaves minus m_found. With the branch at
    // 0x1003, position 0xFFFE and 5 slaves found, the sum is 0xFFFB, the sixth slave, and its
    // address becomes 0x1006, the first one not yet given out.
    m_incr_addr = static_cast<uint16_t>(m_conf_addr + m_incr_addr - START_ADDRESS_SLAVE_CHECK_PORTS - m_found);
    m_conf_addr = static_cast<uint16_t>(START_ADDRESS_SLAVE_CHECK_PORTS + m_found);
    m_loop_port_old = LOOP_PORTS_OPEN_ALLS;
    m_direction = Direction::FORWARD;
}

void Link_Walk::repair()
{
    uint16_t position = 0;
    uint16_t loop = 0;
    const char* warning = nullptr;
    if (m_loop_port_old == LOOP_PORTS_OPEN_0_1) {
        pause_walk();
        // step_on had already moved to the slave that could not be counted, so its predecessor,
        // whose port 1 was opened, is one higher.
        position = static_cast<uint16_t>(m_incr_addr + 1);
        ecm_log_inf(" conf_loop_port_old == LOOP_PORTS_OPEN_0_1 => open LOOP_PORTS_OPEN_ONLY_0 on slave " +
                    std::to_string(position));
        loop = LOOP_PORTS_OPEN_ONLY_0;
        warning = "REOPEN LOOP_PORTS_OPEN_ONLY_0 NOT CORRECT -> EEPROM read could not work";
    } else if (m_loop_port_old == LOOP_PORTS_OPEN_ALLS) {
        pause_walk();
        position = m_incr_addr_2_port_old;
        ecm_log_inf(" conf_loop_port_old == LOOP_PORTS_OPEN_0_1_2 => open LOOP_PORTS_OPEN_0_1 on slave " +
                    std::to_string(position));
        loop = LOOP_PORTS_OPEN_0_1;
        warning = "REOPEN LOOP_PORTS_OPEN_0_1 NOT CORRECT -> EEPROM read could not work";
    } else {
        // The last step opened nothing that would have to be closed, as when the very first count
        // is lost.
        return;
    }
    write_positional(position, REG_DL_CONTROL, loop);
    // Counted once without resends; a lost exchange gives -1, which differs from m_found and so
    // warns too.
    if (m_active_slaves() != m_found)
        ecm_log_war(warning);
}

// After a walk that did not come back to its first slave: every slave from
// position 0 on gets its ports on auto again, each one opening the way to the
// next, so that no port stays closed and hides the slaves behind it. A lost
// frame is sent again, and while no frame comes back; the first position
// nobody answers ends it.
void Link_Walk::reopen_every_port()
{
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never pass 0xFFFF.
    for (uint32_t position = 0; position <= 0xFFFF; ++position) {
        // Two zero bytes are the same setting as LOOP_PORTS_OPEN_ALLS.
        uint8_t data[2] = {};
        const int wkc = with_attempts([&] {
            return ec_APWR(static_cast<uint16_t>(0 - position), REG_DL_CONTROL, 2, data, DATAGRAM_TIMEOUT_US, AT_ONCE);
        });
        if (wkc <= 0)
            break;
    }
}

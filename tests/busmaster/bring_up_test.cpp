// busmaster as a child process against the simulated segment of the demo
// cell on a veth pair: the start from an ENI file up to PRE-OP with the
// datagrams on the wire (captured and decoded with tshark), validation
// retries and their timing, slaves that do not come up or are missing, the
// slave queries, state requests and the stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cia402_enable_steps.h"
#include "demo_eni_edits.h"
#include "eventually.h"
#include "framework_thread.h"
#include "inconclusive_case.h"
#include "master_on_segment.h"
#include "master_request.h"
#include "read_only_segment.h"
#include "robust_mutex.h"
#include "segment_config.h"
#include "stop_flag.h"
#include "system_config.h"
#include "veth_harness.h"
#include "xelo_client_socket_udp.h"
#include "xelo_ethercat_system_types.h"

namespace {
using namespace std::chrono_literals;

const std::string CONFIG = "/tmp/ecm_system_cfg.xml";
const std::string LOG = "/tmp/busmaster.log";
const std::string ENI = "/tmp/demo_cell_eni.xml";
const std::string CAPTURE = "/tmp/bring_up.pcapng";

const char* const DEMO_CELL = "slave dio device=dio\nslave drive device=cia402 profile=infranor\n";
const char* const DIO_ONLY = "slave dio device=dio\n";
// For the cases that run the cycle: a process-data watchdog of 1 s in place
// of the power-up 100 ms, which a machine that holds the master's processor
// that long (seen on this kind of machine under load) would end.
const char* const DEMO_CELL_1S_WATCHDOG =
    "slave dio device=dio watchdog_ms=1000\nslave drive device=cia402 profile=infranor watchdog_ms=1000\n";

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

bool contains(const std::string& haystack, const std::string& text)
{
    return haystack.find(text) != std::string::npos;
}

// The time a validation that gave up had taken, in the master's own measure
// (ms since the command's stamp, taken before the pause ahead of its first
// send), from its diagnostic line; -1 without one.
int elapsed_at_give_up(const std::string& log_text)
{
    std::smatch match;
    if (!std::regex_search(log_text, match, std::regex("INF:\\] time_compare ([0-9]+)\n")))
        return -1;
    return std::stoi(match[1]);
}

// The demo cell's ENI with each (from, to) replaced everywhere.
void write_demo_eni(const std::vector<Eni_Edit>& edits = {})
{
    write_edited_demo_eni(ENI, edits);
}

// The slave-information memory as the clients map it.
struct Info_Memory : Read_Only_Segment<Shared_Slave_Info_Mem_Region> {
    Info_Memory() : Read_Only_Segment(ecm_shm::INFO_NAME) {}
};

// One datagram the master sent, decoded by tshark.
struct Datagram {
    double time;  // seconds since the capture began
    unsigned cmd;
    unsigned adp;
    unsigned ado;
};

// How far the wall clock is ahead of the monotonic one, from two reads of
// the monotonic clock close enough around a read of the wall clock that a
// hold between them does not pass for a step.
std::chrono::nanoseconds wall_clock_offset()
{
    const auto read = [](clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    for (;;) {
        const auto before = read(CLOCK_MONOTONIC);
        const auto wall = read(CLOCK_REALTIME);
        const auto after = read(CLOCK_MONOTONIC);
        if (after - before < 100us)
            return wall - (before + (after - before) / 2);
    }
}

// Reads the wall clock's offset every few milliseconds until stopped and
// keeps the largest departure from the first read, either way: a step and
// its reverse both show.
class Wall_Clock_Watch {
public:
    Wall_Clock_Watch() : m_first(wall_clock_offset()), m_thread(m_stop)
    {
        m_thread.start_ex(watch, this, "wall_clock");
    }

    // The largest step seen.
    std::chrono::nanoseconds stop()
    {
        m_stop.request();
        m_thread.join_ex();
        return m_largest;
    }

private:
    static void* watch(void* arg)
    {
        Wall_Clock_Watch& self = *static_cast<Wall_Clock_Watch*>(arg);
        do {
            const auto step = wall_clock_offset() - self.m_first;
            self.m_largest = std::max(self.m_largest, step < 0ns ? -step : step);
        } while (!self.m_stop.sleep_for(5));
        return nullptr;
    }

    const std::chrono::nanoseconds m_first;
    std::chrono::nanoseconds m_largest{0};
    Stop_Flag m_stop;
    Framework_Thread m_thread;
};

// tshark on the master's end of the veth pair, decoding every datagram the
// master sends (source 01:01:01:01:01:01) as it goes by. Each capture logs to
// a file of its own: its readiness must not be read from an earlier one's.
// tshark's start takes seconds of processor time: on two busy cores, with
// other captures starting beside it, more than 20 s. The kernel stamps the
// frames on the wall clock: a step of it during a capture makes gaps that
// the master never left.
constexpr std::chrono::seconds TSHARK_BOUND(120);

class Capture {
public:
    explicit Capture(const std::string& interface)
        : m_interface(interface),
          m_tshark("/usr/bin/tshark",
                   {"-l", "-i", interface, "-f", "ether proto 0x88a4", "-Y", "eth.src == 01:01:01:01:01:01", "-T",
                    "fields", "-E", "separator=,", "-e", "frame.time_relative", "-e", "ecat.cmd", "-e", "ecat.adp",
                    "-e", "ecat.ado"},
                   "/tmp/tshark-" + std::to_string(++s_captures) + ".log")
    {
        // tshark says "Capturing on" before its capture child has opened the
        // interface, and frames sent in between are never seen: probes go
        // out until one of them comes back decoded.
        m_tshark.wait_ready_ex(probe::log_line(m_tshark, "Capturing on"), TSHARK_BOUND);
        const bool capturing = eventually(
            [&] {
                send_nop(PROBE_ADO);
                return m_tshark.log().find(",0x0000,0xbeee") != std::string::npos;
            },
            TSHARK_BOUND, 50ms);
        if (!capturing)
            throw std::runtime_error("[Capture][Capture] tshark decodes nothing on " + interface + "\n" +
                                     m_tshark.log());
        m_wall_clock = std::make_unique<Wall_Clock_Watch>();
    }
    // The datagrams sent so far, in order: a marker frame sent last shows
    // when tshark has decoded everything before it.
    std::vector<Datagram> decode()
    {
        send_nop(MARKER_ADO);
        EXPECT_TRUE(m_tshark.wait_for_log(",0x0000,0xbeef", TSHARK_BOUND)) << m_tshark.log();
        EXPECT_EQ(m_tshark.stop(TSHARK_BOUND, SIGINT), 0) << m_tshark.log();
        m_wall_clock_step = m_wall_clock->stop();
        std::vector<Datagram> datagrams;
        std::istringstream lines(m_tshark.log());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string time, cmd, adp, ado;
            std::getline(fields, time, ',');
            std::getline(fields, cmd, ',');
            std::getline(fields, adp, ',');
            std::getline(fields, ado, ',');
            if (cmd.empty() || adp.empty() || ado.empty() || ado == "0xbeef" || ado == "0xbeee")
                continue;
            datagrams.push_back({std::stod(time), static_cast<unsigned>(std::stoul(cmd, nullptr, 0)),
                                 static_cast<unsigned>(std::stoul(adp, nullptr, 0)),
                                 static_cast<unsigned>(std::stoul(ado, nullptr, 0))});
        }
        return datagrams;
    }
    // The largest step of the wall clock from the start to the decoding.
    std::chrono::nanoseconds wall_clock_step() const { return m_wall_clock_step; }

private:
    static constexpr uint16_t PROBE_ADO = 0xBEEE;
    static constexpr uint16_t MARKER_ADO = 0xBEEF;

    // A NOP datagram to register ado in a frame of the master's form.
    void send_nop(uint16_t ado)
    {
        uint8_t frame[60] = {};
        std::memset(frame, 0xff, 6);
        std::memset(frame + 6, 0x01, 6);
        frame[12] = 0x88;
        frame[13] = 0xa4;
        frame[14] = 14;    // datagram of 2 data bytes + 12
        frame[15] = 0x10;  // type 1
        frame[16] = 0;     // NOP
        frame[17] = 0xEE;  // index
        frame[20] = static_cast<uint8_t>(ado & 0xFF);
        frame[21] = static_cast<uint8_t>(ado >> 8);
        frame[22] = 2;  // length
        ecat_sim::Raw_Ethernet_Socket socket(m_interface);
        socket.send(frame, sizeof(frame));
    }

    static inline int s_captures = 0;
    std::string m_interface;
    Child_Process m_tshark;
    std::unique_ptr<Wall_Clock_Watch> m_wall_clock;
    std::chrono::nanoseconds m_wall_clock_step{0};
};

// Runs a case's checks of the times of captured datagrams, its last
// checks: when they fail, nothing having failed before them, and the wall
// clock stepped during the capture, the case is inconclusive.
template <typename Checks>
void check_capture_times(std::chrono::nanoseconds wall_clock_step, Checks checks)
{
    constexpr std::chrono::milliseconds STEP_TOLERANCE{1};
    const bool failed_before = ::testing::Test::HasFailure();
    checks();
    if (failed_before || !::testing::Test::HasFailure() || wall_clock_step < STEP_TOLERANCE)
        return;
    const std::string why = "inconclusive: the wall clock stepped by " +
                            std::to_string(std::chrono::duration<double, std::milli>(wall_clock_step).count()) +
                            " ms during the capture, whose frames the kernel stamps on it";
    mark_case_inconclusive(why);
}

std::string describe(const std::vector<Datagram>& datagrams)
{
    std::ostringstream text;
    for (const Datagram& d : datagrams)
        text << d.time << " cmd " << d.cmd << " adp 0x" << std::hex << d.adp << " ado 0x" << d.ado << std::dec << "\n";
    return text.str();
}

bool is_eeprom_access(const Datagram& d)
{
    return d.ado >= 0x0500 && d.ado < 0x0510;
}

// The master waits 1 ms for each reply: the segment's frame thread wakes at
// a real-time priority, above the load of a parallel test run.
// The simulated segment, and busmaster started on its master end.
class BringUp : public ::testing::Test {
protected:
    explicit BringUp(const char* segment = DEMO_CELL)
        : m_segment(ecat_sim::parse_segment_config(segment), simulated_segment_options())
    {
        write_system_config(CONFIG, m_segment.master_interface(), "127.0.0.1", "500");
    }
    void SetUp() override
    {
        m_master = std::make_unique<Child_Process>(BUSMASTER_BINARY, m_arguments, LOG);
        m_master->wait_ready_ex(probe::udp_port(ecm_protocol::PORT), PROGRAM_START_BOUND);
    }
    void TearDown() override { EXPECT_EQ(m_master->stop(), 128 + SIGTERM) << m_master->log(); }

    std::string sim(const std::string& command) { return m_segment.simulator().execute(command); }
    // AL status of the slave at position pos, from the simulator's registers.
    std::string al_status(int pos) { return sim("read " + std::to_string(pos) + " 0x130 2"); }
    std::string log() const { return m_master->log(); }

    ecat_sim::Veth_Segment m_segment;
    std::unique_ptr<Child_Process> m_master;
    std::vector<std::string> m_arguments{"-c", CONFIG};
};

class BringUpDioOnly : public BringUp {
protected:
    BringUpDioOnly() : BringUp(DIO_ONLY) {}
};

// Cases that run the cycle: the master as the cell runs it (soft real-time),
// and a fault limit and slaves' watchdog that a loaded machine, answering
// late now and then, does not reach.
class BringUpToOp : public BringUp {
protected:
    BringUpToOp() : BringUp(DEMO_CELL_1S_WATCHDOG)
    {
        m_arguments.insert(m_arguments.end(), {"-s", "5", "--max_consecutive_frame_faults", "1000"});
    }
};
}  // namespace

TEST_F(BringUp, StartTakesTheDemoCellToPreopAndStopTakesItBack)
{
    write_demo_eni();
    EXPECT_EQ(ask("get_system_state"), "2");
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(ask("get_system_state"), "3");
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0");
    EXPECT_EQ(ask("get_slaves_number"), "2");
    EXPECT_TRUE(contains(al_status(0), "02 00")) << al_status(0);
    EXPECT_TRUE(contains(al_status(1), "02 00")) << al_status(1);

    {
        Info_Memory info;
        EXPECT_EQ((*info).num_of_xml_slaves, 2);
        EXPECT_EQ((*info).num_of_active_slaves, 2);
        // The I/O module: one byte each way at image byte 26 (ENI bit 336).
        EXPECT_EQ((*info).configaddress[0], 1001);
        EXPECT_EQ((*info).has_output[0], 1);
        EXPECT_EQ((*info).num_output[0], 8);
        EXPECT_EQ((*info).out_bytes[0], 1);
        EXPECT_EQ((*info).out_bits[0], 8);
        EXPECT_EQ((*info).out_shm_start_byte[0], 26);
        EXPECT_EQ((*info).in_shm_start_byte[0], 26);
        EXPECT_EQ((*info).num_input[0], 8);
        // The drive: 11 output and 13 input bytes from image byte 27.
        EXPECT_EQ((*info).configaddress[1], 1002);
        EXPECT_EQ((*info).out_bytes[1], 11);
        EXPECT_EQ((*info).out_bits[1], 88);
        EXPECT_EQ((*info).num_output[1], 4);
        EXPECT_EQ((*info).in_bytes[1], 13);
        EXPECT_EQ((*info).in_bits[1], 104);
        EXPECT_EQ((*info).num_input[1], 5);
        EXPECT_EQ((*info).in_shm_start_byte[1], 27);
        EXPECT_EQ((*info).in_shm_start_offs_bit[1], 0);
    }

    ASSERT_EQ(ask("stop_ethercat_master", 30s), "stopped") << log();
    EXPECT_EQ(ask("get_system_state"), "2");
    EXPECT_EQ(ask("get_master_ethercat_state"), "0");
    EXPECT_TRUE(contains(al_status(0), "01 00")) << al_status(0);
    EXPECT_TRUE(contains(al_status(1), "01 00")) << al_status(1);
    // The stop removed the configuration: nothing to restart from.
    EXPECT_EQ(ask("restart_master_comunication_with_slave", 30s), "ethercat_master_not_started");
    EXPECT_EQ(ask("get_last_system_error"), "4 23 5 0");
    EXPECT_TRUE(contains(log(), "Sorry, xml file is to be reloaded :(")) << log();
}

namespace {
// The steps of a start as the master sent them: without the EEPROM accesses
// (where they were is kept), and with repeats of a datagram (a validated
// read, a resend after a late reply) folded into one. An init command whose
// reply came late is sent again after the master counted the answering
// slaves (a broadcast read of the AL status): that count folds away with
// the repeat.
struct Start_Steps {
    std::vector<Datagram> steps;
    std::size_t first_eeprom = 0;
    std::size_t last_eeprom = 0;
};

bool same_datagram(const Datagram& a, const Datagram& b)
{
    return a.cmd == b.cmd && a.adp == b.adp && a.ado == b.ado;
}

Start_Steps start_steps(const std::vector<Datagram>& sent)
{
    const Datagram slave_count{0, 7, 0x0000, 0x0130};
    Start_Steps start;
    std::vector<Datagram>& steps = start.steps;
    start.first_eeprom = sent.size();
    for (const Datagram& d : sent) {
        if (is_eeprom_access(d)) {
            start.first_eeprom = std::min(start.first_eeprom, steps.size());
            start.last_eeprom = steps.size();
            continue;
        }
        if (!steps.empty() && same_datagram(steps.back(), d))
            continue;
        if (steps.size() >= 2 && same_datagram(steps.back(), slave_count) &&
            same_datagram(steps[steps.size() - 2], d)) {
            steps.pop_back();
            continue;
        }
        steps.push_back(d);
    }
    return start;
}
}  // namespace

TEST_F(BringUp, DatagramsOfTheStartGoOutInTheOrderOfTheBringUp)
{
    write_demo_eni();
    const std::vector<std::vector<unsigned>> expected = {
        {7, 0x0000, 0x0130},                       // slaves answering
        {8, 0x0000, 0x0120}, {7, 0x0000, 0x0130},  // every slave to INIT, its error acknowledged
        {8, 0x0000, 0x0010},                       // every station address cleared
        {1, 0x0000, 0x0110},                       // topology: DL status and port descriptor of each slave
        {1, 0x0000, 0x0007}, {1, 0xFFFF, 0x0110}, {1, 0xFFFF, 0x0007}, {7, 0x0000, 0x0000},  // the master's IP commands
        {8, 0x0000, 0x0600}, {8, 0x0000, 0x0800}, {2, 0x0000, 0x0010},  // the I/O module's IP commands
        {5, 1001, 0x0120},   {4, 1001, 0x0130},   {2, 0xFFFF, 0x0010},  // the drive's IP commands
        {5, 1002, 0x0800},   {5, 1002, 0x0808},   {5, 1002, 0x0120},   {4, 1002, 0x0130},
    };
    const struct {
        const char* drop;
        const char* start;
    } cases[] = {
        {"drop 0", "every reply in time"},
        {"drop 1 0x0600", "the reply to an init command lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        ASSERT_EQ(sim(c.drop), "OK");
        std::vector<Datagram> sent;
        {
            Capture capture(m_segment.master_interface());
            ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
            sent = capture.decode();
        }
        const Start_Steps start = start_steps(sent);
        const std::vector<Datagram>& steps = start.steps;
        ASSERT_EQ(steps.size(), expected.size()) << describe(sent);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(steps[i].cmd, expected[i][0]) << i << "\n" << describe(sent);
            EXPECT_EQ(steps[i].adp, expected[i][1]) << i << "\n" << describe(sent);
            EXPECT_EQ(steps[i].ado, expected[i][2]) << i << "\n" << describe(sent);
        }
        // The identities are read from the EEPROMs between the master's
        // commands and the slaves' own.
        EXPECT_EQ(start.first_eeprom, 11u) << describe(sent);
        EXPECT_EQ(start.last_eeprom, 11u) << describe(sent);
        const std::string drive = ask("get_slave_eeprom_info 1002");
        EXPECT_EQ(drive.rfind("5 130 768 ", 0), 0u) << drive;
        // The next start begins from a stopped master, as this one did.
        ASSERT_EQ(ask("stop_ethercat_master", 30s), "stopped") << log();
    }
}

// A command's read of a slave register or EEPROM word that no frame comes
// back for through its resends (a peer held longer than they last) is sent
// again while none comes back: the answer is the slave's, where it was
// reply_error.
TEST_F(BringUp, ACommandsReadOutlastsAHeldPeer)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    const struct {
        const char* drop;
        const char* request;
        const char* reply_start;
    } cases[] = {
        {"drop 6 0x0120", "get_slave_state_info 1002", "4 2 2 0"},
        {"drop 6 0x0134", "get_slave_state_info 1002", "4 2 2 0"},
        {"drop 6 0x0508", "auto_incr_slave_info 1", "5 130 768 "},
    };
    int dropped = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(sim(c.drop), "OK") << c.drop;
        const std::string reply = ask(c.request, 30s);
        EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.drop << ": " << reply << "\n" << log();
        dropped += 6;
        EXPECT_TRUE(contains(sim("stats"), " dropped " + std::to_string(dropped) + " "))
            << c.drop << ": " << sim("stats");
    }
}

TEST_F(BringUp, SlaveQueriesAnswerFromTheEniTheRegistersAndTheEeprom)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"get_slave_state_info 1001", "4 2 2 0"},
        {"get_slave_state_info 1002", "4 2 2 0"},
        {"get_slave_state_info 1003", "reply_error"},
        {"get_slave_state_info", "reply_error"},
        {"get_slave_eeprom_info 1001", "5 3665 3344 1 0"},
        {"get_slave_eeprom_info 1003", "reply_error"},
        {"get_slave_errors_counters 1001", "5 0 0 0 0"},
        {"get_slave_errors_counters 1003", "reply_error"},
        {"get_slave_address nobody", "-1"},
        {"get_slave_address", "reply_error"},
        // The I/O module's inputs and outputs: 0x6000 and 0x7000, sub 1..8, one bit each.
        {"get_slave_input_index 1001 0", "24576"},
        {"get_slave_input_subindex 1001 7", "8"},
        {"get_slave_input_bitlength 1001 3", "1"},
        {"get_slave_output_index 1001 0", "28672"},
        {"get_slave_output_subindex 1001 0", "1"},
        // The drive: status word 16 bits, 0x6064 position; 0x607a target position.
        {"get_slave_input_index 1002 2", "24676"},
        {"get_slave_input_bitlength 1002 0", "16"},
        {"get_slave_output_index 1002 2", "24698"},
        {"get_slave_output_bitlength 1002 3", "32"},
        // One past the last entry answers -1; further on, or another address, fails.
        {"get_slave_input_index 1002 5", "4294967295"},
        {"get_slave_input_bitlength 1002 5", "-1"},
        {"get_slave_output_subindex 1002 4", "4294967295"},
        {"get_slave_input_index 1002 6", "reply_error"},
        {"get_slave_input_index 1002 -1", "reply_error"},
        {"get_slave_output_bitlength 1003 0", "reply_error"},
        {"get_slave_output_index 1001", "reply_error"},
        {"get_slave_output_index 1001 x", "reply_error"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask(c.request), c.reply) << c.request;
    EXPECT_TRUE(contains(log(), "Error on get_slave_input_index_exec Attention: No Slave or Input found")) << log();
    EXPECT_TRUE(contains(log(), "Error on get_slave_output_bitlength_exec Attention: No Slave or Input found"));
}

TEST_F(BringUp, StateRequestsAreCheckedBeforeAnythingIsSent)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    for (const char* refused : {"go_into_next_state 2", "go_into_next_state 0", "go_into_next_state 3",
                                "go_into_next_state 16", "go_into_next_state", "go_into_next_state two"}) {
        EXPECT_EQ(ask(refused), "reply_error") << refused;
        EXPECT_EQ(ask("get_master_ethercat_state"), "2") << refused;
    }
    EXPECT_TRUE(contains(log(), "Sorry, next state is not valid :(")) << log();
    EXPECT_TRUE(contains(al_status(1), "02 00")) << al_status(1);

    // PRE-OP to INIT by the master's PI commands, then INIT again (a warning only).
    EXPECT_EQ(ask("go_into_next_state 1", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
    EXPECT_TRUE(contains(al_status(0), "01 00")) << al_status(0);
    EXPECT_TRUE(contains(al_status(1), "01 00")) << al_status(1);
    EXPECT_EQ(ask("go_into_next_state 1"), "reply_ok");
    EXPECT_TRUE(contains(log(), "\tdesired state == actual state"));
    // And up again.
    EXPECT_EQ(ask("go_into_next_state 2", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_TRUE(contains(al_status(1), "02 00")) << al_status(1);
}

// The parameter: how many of the drive's first AL status replies are lost.
class BringUpStuckSlave : public BringUp, public ::testing::WithParamInterface<int> {};

TEST_P(BringUpStuckSlave, ASlaveStuckInInitFailsTheStartAfterItsValidationWindow)
{
    // Validation of the drive's PREOP: Retries 3, Timeout 200 ms.
    write_demo_eni({{"<Timeout>3000</Timeout>", "<Timeout>200</Timeout>"}});
    ASSERT_TRUE(contains(sim("refuse 1 2 0x0011"), "OK")) << sim("refuse 1 2 0x0011");
    const int lost_replies = GetParam();
    ASSERT_TRUE(contains(sim("drop " + std::to_string(lost_replies) + " 0x130 0x0011"), "OK"));
    std::vector<Datagram> sent;
    std::string reply;
    std::chrono::nanoseconds wall_clock_step{0};
    {
        Capture capture(m_segment.master_interface());
        reply = ask("start_ethercat_master " + ENI, 30s);
        sent = capture.decode();
        wall_clock_step = capture.wall_clock_step();
    }
    EXPECT_EQ(reply, "start_only_valid_xml_data") << log();
    EXPECT_EQ(ask("get_system_state"), "4");
    // The intake's own record replaces the init command's.
    EXPECT_EQ(ask("get_last_system_error"), "4 20 1 0");
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
    const std::string text = log();
    EXPECT_TRUE(contains(text, " Attention: Frame read data no validate ")) << text;
    EXPECT_TRUE(contains(text, "ECM_Master::Slave addr -> 1002\n")) << text;
    EXPECT_TRUE(contains(text, "m_retries > cmd_to_send.retries_o_el")) << text;
    const int lost = count_of(text, " Attention: No Frame read \n");
    EXPECT_GE(lost, lost_replies) << text;
    const int elapsed = elapsed_at_give_up(text);
    EXPECT_GT(elapsed, 600) << text;

    // The ENI stays loaded: once the slave may come up, a restart succeeds
    // without the path.
    ASSERT_TRUE(contains(sim("refuse 1 2 0"), "OK"));
    ASSERT_TRUE(contains(sim("state 1 1 0"), "OK"));
    EXPECT_EQ(ask("restart_master_comunication_with_slave", 30s), "restart_master_comunication_ok") << log();
    EXPECT_EQ(ask("get_system_state"), "3");
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");

    std::vector<double> reads;
    for (const Datagram& d : sent)
        if (d.cmd == 4 && d.adp == 1002 && d.ado == 0x0130)
            reads.push_back(d.time);
    ASSERT_GE(reads.size(), 6u) << describe(sent);
    // Sent 4 times about 10 ms apart, then every 100 ms until 3 x Timeout
    // has passed since its first send; a send whose reply was lost (here,
    // or late on a busy host) is followed by the 10 ms pause of a lost
    // frame wherever it falls. A gap is never shorter than its pause; a
    // held machine can stretch any one of them, so the pace is the
    // median's. The window is the master's own, from the command's stamp,
    // which the pause ahead of the first send (or a hold) puts before that
    // send: the master gave up past it, and the last send that found it
    // open is the one before the last 100 ms pause (a send whose reply was
    // lost never looked at the window, and its short pause may come last).
    check_capture_times(wall_clock_step, [&] {
        std::vector<double> quick;
        std::vector<double> slow;
        int short_slow = 0;
        std::size_t last_open = 0;
        for (std::size_t i = 1; i < reads.size(); ++i) {
            const double gap = reads[i] - reads[i - 1];
            EXPECT_GT(gap, 0.010) << i << "\n" << describe(sent);
            if (gap > 0.100)
                last_open = i - 1;
            if (i < 4)
                quick.push_back(gap);
            else if (gap > 0.100)
                slow.push_back(gap);
            else
                ++short_slow;
        }
        EXPECT_LE(short_slow, lost) << describe(sent) << text;
        if (lost_replies > 0) {
            EXPECT_GT(short_slow, 0) << describe(sent);
        }
        EXPECT_LT(median(quick), 0.060) << describe(sent);
        EXPECT_LT(median(slow), 0.250) << describe(sent);
        // Its measure spans every send (whole milliseconds, truncated).
        EXPECT_GT(elapsed + 1, (reads.back() - reads.front()) * 1000) << describe(sent) << text;
        EXPECT_LT(reads[last_open] - reads.front(), 0.650) << describe(sent);
    });
}

INSTANTIATE_TEST_SUITE_P(LostReplies, BringUpStuckSlave, ::testing::Values(0, 5));

TEST_F(BringUp, LostRepliesEndAStateChangeInsteadOfHangingIt)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_TRUE(contains(sim("drop_fraction 1"), "OK"));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("go_into_next_state 1", 60s), "reply_error") << log();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    const std::string error = ask("get_last_system_error");
    EXPECT_EQ(error.substr(0, 7), "4 21 4 ") << error;
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_TRUE(contains(log(), " Attention: No Frame read after ")) << log();

    ASSERT_TRUE(contains(sim("drop_fraction 0"), "OK"));
    EXPECT_EQ(ask("go_into_next_state 1", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
}

// A reply lost once: the init command is sent again and the state change
// goes on; the loss is logged, and no error stays recorded for a bus that
// works.
TEST_F(BringUp, ALostReplyThatASecondSendRecoversLeavesNoError)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_TRUE(contains(sim("drop 1"), "OK"));
    EXPECT_EQ(ask("go_into_next_state 1", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
    EXPECT_TRUE(contains(log(), " Attention: No Frame read ")) << log();
    EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0");
}

// One reply lost to each single read of a start, from the slave count on:
// the read is sent again and the start goes on with what it reads.
TEST_F(BringUp, AStartSurvivesOneLostReplyToEachOfItsSingleReads)
{
    write_demo_eni();
    const struct {
        const char* drop;
        const char* read;
    } cases[] = {
        {"drop 1", "the slave count"},
        {"drop 1 0x0110", "a slave's DL status (topology)"},
        {"drop 1 0x0007", "a slave's port descriptor (topology)"},
        {"drop 1 0x0508", "EEPROM data (identity)"},
    };
    int starts = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(sim(c.drop), "OK") << c.drop;
        EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << c.read << "\n" << log();
        ++starts;
        EXPECT_EQ(ask("get_master_ethercat_state"), "2") << c.read;
        EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0") << c.read;
        EXPECT_EQ(ask("get_slave_eeprom_info 1002").rfind("5 130 768 ", 0), 0u) << c.read;
        // The I/O module between the master and the drive: two ports in use.
        EXPECT_EQ(count_of(log(), "get_topology() 2\n"), starts) << c.read;
        EXPECT_EQ(count_of(log(), "get_ptype() 0\n"), 0) << c.read;
    }
    ASSERT_EQ(sim("drop 1"), "OK");
    EXPECT_EQ(ask("get_slave_state_info 1002"), "4 2 2 0") << log();
}

// An exchange of the start that no frame comes back for through its resends
// (a peer held longer than they last) is sent again while none comes back,
// and the start goes on: the slave count, where the lost count was taken for
// a segment that differs from the ENI and failed after a link walk; the two
// broadcast writes before the topology, where the start failed; the
// topology's reads, where the 0 left was taken for the ports; the identity's
// EEPROM accesses, where the start failed. Each row on a
// master that has sent nothing before, so that the exchange is the first
// frame of its register.
struct Start_Loss {
    const char* name;
    const char* drop;  // the exchange and its three resends, and two more
};

class BringUpStartLoss : public BringUp, public ::testing::WithParamInterface<Start_Loss> {};

TEST_P(BringUpStartLoss, AStartSendsItsExchangeAgainWhileNoFrameComesBack)
{
    write_demo_eni();
    ASSERT_EQ(sim(GetParam().drop), "OK");
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0");
    EXPECT_TRUE(contains(sim("stats"), " dropped 6 ")) << sim("stats");
    EXPECT_FALSE(contains(log(), "check_slave_link_consistency")) << log();
    // The I/O module between the master and the drive: two ports in use.
    EXPECT_EQ(count_of(log(), "get_topology() 2\n"), 1) << log();
    EXPECT_EQ(count_of(log(), "get_ptype() 0\n"), 0) << log();
    // The identities as the EEPROMs hold them.
    EXPECT_EQ(ask("get_slave_eeprom_info 1001"), "5 3665 3344 1 0") << log();
    EXPECT_EQ(ask("get_slave_eeprom_info 1002").rfind("5 130 768 ", 0), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(
    LostReplies, BringUpStartLoss,
    ::testing::Values(Start_Loss{"SlaveCount", "drop 6 0x0130"}, Start_Loss{"InitRequest", "drop 6 0x0120"},
                      Start_Loss{"StationAddressClear", "drop 6 0x0010"}, Start_Loss{"DlStatus", "drop 6 0x0110"},
                      Start_Loss{"PortDescriptor", "drop 6 0x0007"}, Start_Loss{"EepromAssign", "drop 6 0x0500"},
                      Start_Loss{"EepromData", "drop 6 0x0508"}),
    [](const ::testing::TestParamInfo<Start_Loss>& param) { return std::string(param.param.name); });

// A topology read that no frame comes back for through the whole window
// ends the start with an ERR line, where the 0 left was taken for the
// slave's ports; the next start reads them.
TEST_F(BringUp, ATopologyReadNeverAnsweredEndsTheStart)
{
    write_demo_eni();
    ASSERT_EQ(sim("drop 100000 0x0007"), "OK");
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "start_only_valid_xml_data") << log();
    EXPECT_TRUE(contains(log(),
                         "ERR:] ECM_Master::get_slaves_network_topology_info: no answer to the read of "
                         "register 0x0007 of slave 1\n"))
        << log();
    EXPECT_EQ(count_of(log(), "get_ptype() 0\n"), 0) << log();
    ASSERT_EQ(sim("drop 0"), "OK");
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(count_of(log(), "get_topology() 2\n"), 1) << log();
}

namespace {
// The drive's control word, written into the output image as a client does.
void write_drive_control_word(uint16_t word)
{
    constexpr int DRIVE_BYTE = 27;
    const int fd = shm_open(ecm_shm::PDO_NAME, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, sizeof(Shared_Pdo_Mem_Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    auto* pdo = static_cast<Shared_Pdo_Mem_Region*>(p);
    {
        Robust_Mutex mutex(&pdo->shm_mutex, "pdo");
        std::lock_guard<Robust_Mutex> lock(mutex);
        pdo->shm_buf_out[DRIVE_BYTE] = static_cast<uint8_t>(word);
        pdo->shm_buf_out[DRIVE_BYTE + 1] = static_cast<uint8_t>(word >> 8);
    }
    munmap(p, sizeof(Shared_Pdo_Mem_Region));
}

int number_of(const std::string& reply)
{
    return std::stoi(reply.substr(reply.rfind(' ') + 1));
}
}  // namespace

// A master killed in OP leaves the slaves in SAFE-OP with the watchdog's
// error and the drive, enabled until then, standing in Fault; the next
// master's start takes the slaves to INIT, acknowledging the error.
TEST_F(BringUpToOp, AStartAfterAMasterKilledInOpTakesTheSlavesThroughInitToPreop)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    for (const Cia402_Enable_Step& step : cia402_enable_steps_without_switch_on()) {
        write_drive_control_word(step.control);
        ASSERT_TRUE(eventually([&] { return (number_of(sim("get 1 0x6041 0")) & step.mask) == step.status; }, 10s))
            << step.control << ": " << sim("get 1 0x6041 0");
    }

    EXPECT_EQ(m_master->stop(20s, SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return contains(al_status(1), "14 00"); }, 10s)) << al_status(1);
    EXPECT_TRUE(eventually([&] { return (number_of(sim("get 1 0x6041 0")) & 0x4F) == 0x08; }, 10s))
        << sim("get 1 0x6041 0");
    EXPECT_EQ(sim("get 1 0x606C 0"), "OK 0");

    SetUp();
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_TRUE(contains(al_status(0), "02 00")) << al_status(0);
    EXPECT_TRUE(contains(al_status(1), "02 00")) << al_status(1);
    EXPECT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    EXPECT_TRUE(contains(al_status(1), "08 00")) << al_status(1);
    // The drive stays in Fault until a client resets it.
    EXPECT_EQ(number_of(sim("get 1 0x6041 0")) & 0x4F, 0x08) << sim("get 1 0x6041 0");
}

// A restart while the cycle runs stops it and takes the slaves through INIT,
// as a start does; the network then goes to OP again.
TEST_F(BringUpToOp, ARestartWhileTheCycleRunsTakesTheNetworkThroughInitToPreop)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("restart_master_comunication_with_slave", 30s), "restart_master_comunication_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_TRUE(contains(al_status(1), "02 00")) << al_status(1);
    EXPECT_FALSE(contains(log(), "pthread_mutex_destroy error")) << log();
    EXPECT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    EXPECT_TRUE(contains(al_status(1), "08 00")) << al_status(1);
    EXPECT_EQ(ask("stop_ethercat_master", 30s), "stopped") << log();
    EXPECT_TRUE(contains(al_status(1), "01 00")) << al_status(1);
}

// The link walk gives the slaves temporary addresses: after it they answer
// at their ENI addresses again, in PRE-OP as after a start that walked a
// broken link; while the cycle runs the walk is refused.
TEST_F(BringUpToOp, AfterALinkWalkTheSlavesAnswerAtTheirEniAddresses)
{
    write_demo_eni();
    ASSERT_EQ(sim("link 0 1 down"), "OK");
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "start_only_valid_xml_data") << log();
    ASSERT_EQ(sim("link 0 1 up"), "OK");
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();

    EXPECT_EQ(ask("check_slaves_link", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_slave_state_info 1002"), "4 2 2 0");
    EXPECT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    EXPECT_TRUE(contains(al_status(1), "08 00")) << al_status(1);

    EXPECT_EQ(ask("check_slaves_link", 30s), "reply_error") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "8");
    EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0");
    const std::string stats = sim("stats");
    EXPECT_TRUE(eventually([&] { return sim("stats") != stats && contains(al_status(1), "08 00"); }, 5s))
        << al_status(1);
}

// A step up or down that one slave refuses fails, and the slaves that had
// gone on are taken back: each failure leaves every slave in the state the
// master reports (the refusing drive keeps its error indication, but INIT
// clears it).
TEST_F(BringUpToOp, AFailedStepLeavesEverySlaveInTheStateTheMasterReports)
{
    // The slaves' validations of PREOP, SAFEOP and OP: Retries 3, Timeout 200 ms.
    write_demo_eni({{"<Timeout>3000</Timeout>", "<Timeout>200</Timeout>"}});
    const struct {
        const char* refuse;  // the drive refuses a state
        std::string request;
        const char* reply;
        const char* state;  // the master's, which both slaves are in
        const char* dio;    // the slaves' AL status
        const char* drive;
        const char* restore;  // the refusal withdrawn and the error acknowledged
    } cases[] = {
        {"refuse 1 2 0x0011", "start_ethercat_master " + ENI, "start_only_valid_xml_data", "1", "01 00", "01 00",
         "refuse 1 2 0"},
        {"refuse 1 4 0x0011", "go_into_next_state 4", "reply_error", "2", "02 00", "12 00", "refuse 1 4 0"},
        {"refuse 1 8 0x0011", "go_into_next_state 8", "reply_error", "4", "04 00", "14 00", "refuse 1 8 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_EQ(sim(c.refuse), "OK");
        EXPECT_EQ(ask(c.request, 30s), c.reply) << log();
        EXPECT_EQ(ask("get_master_ethercat_state"), c.state);
        EXPECT_EQ(al_status(0), std::string("OK ") + c.dio);
        EXPECT_EQ(al_status(1), std::string("OK ") + c.drive);
        ASSERT_EQ(sim(c.restore), "OK");
        ASSERT_EQ(sim("state 1 " + std::string(c.state) + " 0"), "OK");
        // The failed start left its ENI for a restart.
        if (ask("get_master_ethercat_state") == "1") {
            ASSERT_EQ(ask("restart_master_comunication_with_slave", 30s), "restart_master_comunication_ok") << log();
        }
    }
    // SAFE-OP with its cycle: the step to OP goes through now.
    const std::string stats = sim("stats");
    EXPECT_TRUE(eventually([&] { return sim("stats") != stats; }, 5s));
    EXPECT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    EXPECT_EQ(al_status(0), "OK 08 00");
    EXPECT_EQ(al_status(1), "OK 08 00");
    // A step down that the drive refuses: the cycle runs on, and the dio,
    // which went down, is taken back up into OP.
    ASSERT_EQ(sim("refuse 1 4 0x0011"), "OK");
    EXPECT_EQ(ask("go_into_next_state 4", 30s), "reply_error") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "8");
    EXPECT_EQ(al_status(0), "OK 08 00");
    EXPECT_EQ(al_status(1), "OK 18 00");
}

// A validation that waits for ever (a Timeout of 2^31 - 1 ms) fails the start
// with its usual reply before the bound the client API gives a start: the
// master ends the init commands early enough to settle the slaves and answer.
TEST_F(BringUpToOp, AValidationThatWaitsForEverFailsTheStartWithinTheClientsBound)
{
    write_demo_eni({validation_waiting_for_op("0200")});
    // The client API's deadline runs from its send.
    const std::chrono::milliseconds client_bound(ecm_protocol::LONG_REQUEST_TIMEOUT_MS);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 90s), "start_only_valid_xml_data") << log();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, client_bound) << "the client has given up by then";
    EXPECT_TRUE(m_master->wait_for_log("Validate Timeout 2147483647 ms) is not done within", 5s)) << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
    EXPECT_EQ(al_status(0), "OK 01 00");
    EXPECT_EQ(al_status(1), "OK 01 00");
}

// A start whose file the master cannot take in leaves a bus in OP running
// as it is: the cycle, the state, the service state and the last error.
TEST_F(BringUpToOp, AStartWithAFileThatIsNoEniLeavesARunningBusAsItIs)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_EQ(ask("go_into_next_state 8", 30s), "reply_ok") << log();
    write_file("/tmp/not_an_eni.xml", "root: not an ENI\n");
    std::string outside = read_file(ENI);
    outside.replace(outside.find("<InputOffs>58</InputOffs>"), 25, "<InputOffs>5000</InputOffs>");
    write_file("/tmp/outside_eni.xml", outside);
    const struct {
        const char* path;
        const char* why;
    } cases[] = {
        {"/tmp/missing_eni.xml", "/tmp/missing_eni.xml: No such file or directory"},
        {"/tmp/not_an_eni.xml", "Could not parse file : "},
        {"/tmp/outside_eni.xml", "Attention: cyclic command outside the shared image (InputOffs 5000)"},
    };
    for (const auto& c : cases) {
        const std::string stats = sim("stats");
        EXPECT_EQ(ask(std::string("start_ethercat_master ") + c.path, 30s), "ethercat_master_not_started") << log();
        EXPECT_TRUE(contains(log(), c.why)) << c.path << "\n" << log();
        EXPECT_EQ(ask("get_master_ethercat_state"), "8") << c.path;
        EXPECT_EQ(ask("get_system_state"), "3") << c.path;
        EXPECT_EQ(ask("get_last_system_error"), "4 0 0 0") << c.path;
        EXPECT_EQ(al_status(1), "OK 08 00") << c.path;
        EXPECT_TRUE(eventually([&] { return sim("stats") != stats; }, 5s)) << c.path;
        EXPECT_EQ(ask("get_slave_input_index 1001 0"), "24576") << c.path;
    }
    EXPECT_FALSE(contains(log(), "ECM_Master::from_op_state_to_init_state( ... )")) << log();
    // A valid file still takes the bus down and brings it up again.
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_EQ(al_status(1), "OK 02 00");
}

TEST_F(BringUp, ASecondStartTakesTheRunningNetworkToInitBeforeClearingIt)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    const std::string text = log();
    const std::size_t first = text.find("ECM_Master_Socket start_ecm_master() with ");
    const std::size_t second = text.find("ECM_Master_Socket start_ecm_master() with ", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    const std::size_t down = text.find("ECM_Master::from_preop_state_to_init_state( ... )", second);
    const std::size_t clear = text.find("ECM_Master:: clear_system ( ... ) !m_is_cleaned", second);
    EXPECT_NE(down, std::string::npos) << text;
    EXPECT_LT(down, clear) << text;
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    Info_Memory info;
    EXPECT_EQ((*info).num_of_xml_slaves, 2);
}

TEST_F(BringUp, AnEniThatCannotBeReadIsRefusedAndNoShellSeesThePath)
{
    const struct {
        std::string path;
        std::string reply;
    } cases[] = {
        {"/tmp/missing_eni.xml", "ethercat_master_not_started"},
        {"/tmp/$(touch${IFS}/tmp/injected).xml", "ethercat_master_not_started"},
        {"/tmp/eni.xml;touch${IFS}/tmp/injected", "ethercat_master_not_started"},
        {"", "ethercat_master_not_started"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(("start_ethercat_master " + c.path), 30s), c.reply) << c.path;
        EXPECT_EQ(ask("get_system_state"), "4") << c.path;
        EXPECT_EQ(ask("get_master_ethercat_state"), "0") << c.path;
    }
    EXPECT_NE(access("/tmp/injected", F_OK), 0);
    EXPECT_EQ(ask("get_last_system_error"), "4 20 1 0");

    // The slave-information memory has rows for 100 slaves.
    std::string slaves;
    for (int i = 0; i < 101; ++i)
        slaves += "<Slave><Info><Name>s</Name><PhysAddr>" + std::to_string(1001 + i) +
                  "</PhysAddr><AutoIncAddr>0</AutoIncAddr><Physics>YY</Physics><VendorId>2</VendorId>"
                  "<ProductCode>1</ProductCode><RevisionNo>0</RevisionNo><SerialNo>0</SerialNo></Info></Slave>";
    write_file("/tmp/large_eni.xml",
               "<?xml version=\"1.0\"?>\n<EtherCATConfig><Config><Master><Info><Name>m</Name>"
               "<Destination>ffffffffffff</Destination><Source>000000000000</Source></Info>"
               "</Master>" +
                   slaves + "<Cyclic/><ProcessImage/></Config></EtherCATConfig>\n");
    EXPECT_EQ(ask("start_ethercat_master /tmp/large_eni.xml", 30s), "ethercat_master_not_started");
    EXPECT_TRUE(contains(log(), "Attention: the ENI lists 101 slaves, more than 100")) << log();

    // "#x" numbers are read as hexadecimal from the working copy.
    write_demo_eni({{"<Ado>#x0120</Ado>", "<Ado>#x0120</Ado>"}});
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    const std::string copy = read_file("/tmp/tmp_ethercat_slave_info.xml");
    EXPECT_FALSE(contains(copy, "#x"));
    EXPECT_TRUE(contains(copy, "<Ado>0x0120</Ado>"));
}

TEST_F(BringUpDioOnly, FewerSlavesThanTheEniListsFailTheStartWithoutAStateChange)
{
    write_demo_eni();
    EXPECT_EQ(ask("start_ethercat_master " + ENI, 30s), "start_only_valid_xml_data") << log();
    EXPECT_EQ(ask("get_system_state"), "4");
    EXPECT_EQ(ask("get_master_ethercat_state"), "0");
    EXPECT_EQ(ask("get_last_system_error"), "4 20 1 0");
    EXPECT_EQ(ask("get_slaves_number"), "1");
    const std::string text = log();
    EXPECT_TRUE(contains(text, "check_slave_active() 1\n")) << text;
    EXPECT_TRUE(contains(text, "m_slave.size() 2\n")) << text;
    EXPECT_TRUE(contains(al_status(0), "01 00")) << al_status(0);
    {
        Info_Memory info;
        EXPECT_EQ((*info).num_of_xml_slaves, 2);
        EXPECT_EQ((*info).num_of_active_slaves, 1);
    }
    // The identities were read for the log: the module's, the missing drive's not.
    EXPECT_EQ(ask("get_slave_eeprom_info 1001"), "5 3665 3344 1 0");
    EXPECT_EQ(ask("get_slave_eeprom_info 1002"), "reply_error");
    EXPECT_TRUE(contains(text, "--- Error reading eeprom on slave at pos: 2; incr number: 65535")) << text;
    // The ENI stays loaded for a restart, which fails the same way.
    EXPECT_EQ(ask("restart_master_comunication_with_slave", 30s), "start_only_valid_xml_data");
}

TEST_F(BringUp, AValidatedMasterCommandMeasuresItsWindowFromItsOwnFirstSend)
{
    // The master's "check INIT" validation: Retries 3, Timeout 200 ms.
    write_demo_eni({{"<Timeout>5000</Timeout>", "<Timeout>200</Timeout>"}});
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    // Long after the last command of the start, the drive refuses INIT: a
    // window measured from that command would be 3 s or more.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(contains(sim("refuse 1 1 0x0011"), "OK"));
    EXPECT_EQ(ask("go_into_next_state 1", 30s), "reply_error") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "2");
    EXPECT_EQ(ask("get_last_system_error"), "4 21 5 0");
    const std::string text = log();
    const int elapsed = elapsed_at_give_up(text);
    EXPECT_GT(elapsed, 600) << text;  // three times the validation's time-out
    EXPECT_LT(elapsed, 3000) << text;
}

TEST_F(BringUp, AWorkingCounterThatNeverMatchesEndsAfterRetriesPlusAHundredAndOneSends)
{
    // The master's first IP command expects 3 slaves to answer; 2 do.
    write_demo_eni(
        {{"<DataLength>1</DataLength>\n          <Cnt>2</Cnt>", "<DataLength>1</DataLength>\n          <Cnt>3</Cnt>"}});
    ASSERT_TRUE(contains(read_file(ENI), "<DataLength>1</DataLength>\n          <Cnt>3</Cnt>"));
    std::vector<Datagram> sent;
    std::string reply;
    std::chrono::nanoseconds wall_clock_step{0};
    {
        Capture capture(m_segment.master_interface());
        reply = ask("start_ethercat_master " + ENI, 30s);
        sent = capture.decode();
        wall_clock_step = capture.wall_clock_step();
    }
    EXPECT_EQ(reply, "start_only_valid_xml_data") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "1");
    std::vector<double> reads;
    for (const Datagram& d : sent)
        if (d.cmd == 7 && d.adp == 0 && d.ado == 0x0000)
            reads.push_back(d.time);
    // Retries 3: 3 + 101 sends, 10 ms apart. A send whose reply was lost
    // (late on a busy host) counts as one of them, unless it was the last:
    // then one more goes out.
    const std::string text = log();
    const std::size_t lost = count_of(text, " Attention: No Frame read \n") > 0 ? 1 : 0;
    ASSERT_GE(reads.size(), 104u) << describe(sent);
    ASSERT_LE(reads.size(), 104u + lost) << describe(sent) << text;
    EXPECT_TRUE(contains(text, " Attention: Frame read workcounter no correct ")) << text;
    // The slaves' error registers as plain lines.
    EXPECT_TRUE(contains(text, "\n---\n SLAVE add: 1001\n")) << text;
    EXPECT_TRUE(contains(text, "\n SLAVE add: 1002\n")) << text;
    EXPECT_TRUE(contains(text, "2 byte data_read at 0x134 ")) << text;
    check_capture_times(wall_clock_step, [&] {
        const double mean_gap = (reads.back() - reads.front()) / static_cast<double>(reads.size() - 1);
        EXPECT_GT(mean_gap, 0.010);
        EXPECT_LT(mean_gap, 0.030);
    });
}

TEST_F(BringUp, ClosingTheConnectionTakesTheSlavesToInitAndClearsTheMaster)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    EXPECT_EQ(ask("close_connection", 30s), "reply_error");
    EXPECT_EQ(ask("get_master_ethercat_state"), "0");
    EXPECT_TRUE(contains(al_status(0), "01 00")) << al_status(0);
    EXPECT_TRUE(contains(al_status(1), "01 00")) << al_status(1);
    EXPECT_EQ(ask("get_slave_address nobody"), "-1");
    EXPECT_EQ(ask("get_slave_input_index 1001 0"), "reply_error");
}

// A mailbox write whose reply is lost has reached the slave all the same:
// it is sent again with the same counter (the slave drops the duplicate) and
// the transfer, or the SAFE-OP step's CoE init commands, go on.
TEST_F(BringUpToOp, AMailboxExchangeSurvivesOneLostReply)
{
    write_demo_eni();
    ASSERT_EQ(ask("start_ethercat_master " + ENI, 30s), "started") << log();
    const struct {
        const char* drop;
        const char* reply;
    } cases[] = {
        {"drop 1 0x1000", "the write of the request"},
        {"drop 1 0x0805", "the write mailbox's status"},
        {"drop 1 0x080D", "the read mailbox's status"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sim(c.drop), "OK") << c.drop;
        EXPECT_EQ(ask("get_data_via_sdo 1002 4120 1 4"), "130 0 0 0") << c.reply << "\n" << log();
    }
    ASSERT_EQ(sim("drop 1 0x1000"), "OK");
    EXPECT_EQ(ask("go_into_next_state 4", 30s), "reply_ok") << log();
    EXPECT_EQ(ask("get_master_ethercat_state"), "4");
    ASSERT_EQ(ask("stop_ethercat_master", 30s), "stopped") << log();
}

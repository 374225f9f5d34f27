// Loads a generated ENI file of 100 drive slaves (process data, CoE init
// commands, register init commands, clocks, process-image variables) into
// the ENI model and prints median and p99 beside a bare libxml++ parse of
// the same file, measured in the same run.

#include <libxml++/libxml++.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "load_bench.h"
#include "xelo_ethercat_cfg.h"

namespace {

// The number of slaves also sets the number of variables, the length of the process-data datagram,
// the expected counts and the process-image size, so changing it here keeps the generated file
// consistent.
constexpr int SLAVES = 100;
constexpr int RUNS = 101;

// One helper writes both kinds of register command. With validate false, data is the payload to
// write. With validate true, the command carries just a length, and data becomes the value the
// read is compared with, under a mask and a timeout. The data strings are hex bytes in wire order,
// low byte first.
void write_register_cmd(std::ostream& out, const char* transition, const char* comment, int cmd, int adp,
                        const char* ado, const char* data, bool validate)
{
    out << "        <InitCmd>\n          <Transition>" << transition << "</Transition>\n          <Comment><![CDATA["
        << comment << "]]></Comment>\n          <Cmd>" << cmd << "</Cmd>\n          <Adp>" << adp
        << "</Adp>\n          <Ado>" << ado << "</Ado>\n";
    // The fixed length of 2 fits the two-byte values and the two-byte mask used below; checking a
    // wider register would mean changing the length and the mask together.
    if (validate)
        out << "          <DataLength>2</DataLength>\n";
    else
        out << "          <Data>" << data << "</Data>\n";
    out << "          <Cnt>1</Cnt>\n          <Retries>3</Retries>\n";
    if (validate)
        out << "          <Validate>\n            <Data>" << data
            << "</Data>\n            <DataMask>1f00</DataMask>\n            <Timeout>3000</Timeout>\n"
               "          </Validate>\n";
    out << "        </InitCmd>\n";
}

// The subindex is fixed at 0, so this suits plain objects but not members of a record. The bit
// lengths passed for one PDO have to add up to the size given for its sync manager and its
// process-data slot.
void write_entry(std::ostream& out, const char* index, int bits, const char* name, const char* type)
{
    out << "          <Entry>\n            <Index>" << index << "</Index>\n            <SubIndex>0</SubIndex>\n"
        << "            <BitLen>" << bits << "</BitLen>\n            <Name>" << name << "</Name>\n"
        << "            <DataType>" << type << "</DataType>\n          </Entry>\n";
}

// With CompleteAccess the data covers the whole object from subindex 0 on, so one command replaces
// a series of single-entry downloads. It runs on the PS transition.
void write_coe_cmd(std::ostream& out, const char* comment, const char* index, const char* data)
{
    out << "            <InitCmd CompleteAccess=\"1\">\n              <Transition>PS</Transition>\n"
        << "              <Comment><![CDATA[" << comment << "]]></Comment>\n              <Timeout>0</Timeout>\n"
        << "              <Ccs>1</Ccs>\n              <Index>" << index << "</Index>\n"
        << "              <SubIndex>0</SubIndex>\n              <Data>" << data << "</Data>\n            </InitCmd>\n";
}

void write_slave(std::ostream& out, int i)
{
    // Station addresses run from 1001 to 1100 for 100 slaves.
    const int phys = 1001 + i;
    // Position addresses count down from zero in 16 bits: slave 0 gets 0, slave 1 gets 65535,
    // slave 99 gets 65437. Without the modulo, slave 0 would get 65536, which doesn't fit in 16
    // bits.
    const int adp = (65536 - i) % 65536;
    // Each slave owns a slot of 104 bits, or 13 bytes. The first starts at bit 336, byte 42 of the
    // frame: the second datagram begins at byte 32 and its header takes 10 bytes. Outputs and
    // inputs share the same start because one read-write datagram carries both; the 88 output bits
    // leave the last 16 bits of the slot unused.
    const int bit = 336 + i * 104;
    out << "    <Slave>\n      <Info>\n        <Name><![CDATA[Axis " << i << "]]></Name>\n        <PhysAddr>" << phys
        << "</PhysAddr>\n        <AutoIncAddr>" << adp << "</AutoIncAddr>\n        <Physics>YY</Physics>\n"
        << "        <VendorId>130</VendorId>\n        <ProductCode>768</ProductCode>\n"
        << "        <RevisionNo>#x00010000</RevisionNo>\n        <SerialNo>" << i << "</SerialNo>\n      </Info>\n"
        << "      <ProcessData>\n        <Send>\n          <BitStart>" << bit
        << "</BitStart>\n          <BitLength>88</BitLength>\n        </Send>\n        <Recv>\n          <BitStart>"
        << bit << "</BitStart>\n          <BitLength>104</BitLength>\n        </Recv>\n"
        << "        <Sm2>\n          <Type>Outputs</Type>\n          <DefaultSize>11</DefaultSize>\n"
        << "          <StartAddress>#x1100</StartAddress>\n          <ControlByte>#x64</ControlByte>\n"
        << "          <Enable>1</Enable>\n          <Pdo>#x1600</Pdo>\n        </Sm2>\n"
        << "        <Sm3>\n          <Type>Inputs</Type>\n          <DefaultSize>13</DefaultSize>\n"
        << "          <StartAddress>#x1180</StartAddress>\n          <ControlByte>#x20</ControlByte>\n"
        << "          <Enable>1</Enable>\n          <Pdo>#x1a00</Pdo>\n        </Sm3>\n"
        << "        <RxPdo Sm=\"2\">\n          <Index>#x1600</Index>\n          <Name>Outputs</Name>\n";
    // 16 + 8 + 32 + 32 bits make the 88 bits, or 11 bytes, given for Send and Sm2 above.
    write_entry(out, "#x6040", 16, "Controlword", "UINT");
    write_entry(out, "#x6060", 8, "Modes of operation", "SINT");
    write_entry(out, "#x607a", 32, "Target position", "DINT");
    write_entry(out, "#x60ff", 32, "Target velocity", "DINT");
    out << "        </RxPdo>\n        <TxPdo Sm=\"3\">\n          <Index>#x1a00</Index>\n"
        << "          <Name>Inputs</Name>\n";
    // 16 + 8 + 32 + 32 + 16 bits make the 104 bits, or 13 bytes, given for Recv and Sm3 above.
    write_entry(out, "#x6041", 16, "Statusword", "UINT");
    write_entry(out, "#x6061", 8, "Modes of operation display", "SINT");
    write_entry(out, "#x6064", 32, "Position actual value", "DINT");
    write_entry(out, "#x606c", 32, "Velocity actual value", "DINT");
    write_entry(out, "#x603f", 16, "Error code", "UINT");
    out << "        </TxPdo>\n      </ProcessData>\n"
        << "      <Mailbox DataLinkLayer=\"true\">\n        <Send>\n          <Start>#x1000</Start>\n"
        << "          <Length>128</Length>\n        </Send>\n        <Recv>\n          <Start>#x1080</Start>\n"
        << "          <Length>128</Length>\n          <PollTime>10</PollTime>\n        </Recv>\n"
        << "        <Protocol>CoE</Protocol>\n        <CoE>\n          <InitCmds>\n";
    // The assignments are cleared before the PDO contents are downloaded and written again
    // afterwards, since a slave may refuse to change a PDO that is still assigned.
    write_coe_cmd(out, "clear sm pdos (0x1C12)", "#x1c12", "00");
    write_coe_cmd(out, "clear sm pdos (0x1C13)", "#x1c13", "00");
    // The data starts with the entry count, padded to two bytes, then four bytes per entry: bit
    // length, subindex, index. Thus 10004060 is 16 bits of 0x6040:00. The list must agree in order
    // and width with the write_entry calls for the same PDO.
    write_coe_cmd(out, "download pdo 0x1600 entries", "#x1600", "0400100040600800606020007a602000ff60");
    write_coe_cmd(out, "download pdo 0x1A00 entries", "#x1a00", "050010004160080061602000646020006c6010003f60");
    write_coe_cmd(out, "download pdo 0x1C12 index", "#x1c12", "01000016");
    write_coe_cmd(out, "download pdo 0x1C13 index", "#x1c13", "0100001a");
    out << "          </InitCmds>\n          <Profile>\n            <ChannelInfo>\n              <ProfileNo>402"
        << "</ProfileNo>\n            </ChannelInfo>\n          </Profile>\n        </CoE>\n      </Mailbox>\n"
        << "      <InitCmds>\n";
    // This command addresses the slave by its position, as it can't be reached by station address
    // until one has been set. The commands after it use phys.
    write_register_cmd(out, "IP", "set station address", 2, adp, "#x0010", "e903", false);
    write_register_cmd(out, "IP", "SM0 write mailbox", 5, phys, "#x0800", "0010800026000100", false);
    write_register_cmd(out, "IP", "SM1 read mailbox", 5, phys, "#x0808", "8010800022000100", false);
    write_register_cmd(out, "IP", "request PREOP", 5, phys, "#x0120", "0200", false);
    write_register_cmd(out, "IP", "check PREOP", 4, phys, "#x0130", "0200", true);
    // The process-data sync managers and FMMUs are set up on PS, ahead of the SAFEOP request.
    // Their length bytes, 0b and 0d, are the 11 and 13 bytes of the two PDOs.
    write_register_cmd(out, "PS", "SM2 outputs", 5, phys, "#x0810", "00110b0064000100", false);
    write_register_cmd(out, "PS", "SM3 inputs", 5, phys, "#x0818", "80110d0020000100", false);
    write_register_cmd(out, "PS", "FMMU0 outputs", 5, phys, "#x0600", "010000010b0000070011000201000000", false);
    write_register_cmd(out, "PS", "FMMU1 inputs", 5, phys, "#x0610", "010000010d0000078011000101000000", false);
    write_register_cmd(out, "PS", "request SAFEOP", 5, phys, "#x0120", "0400", false);
    write_register_cmd(out, "PS", "check SAFEOP", 4, phys, "#x0130", "0400", true);
    write_register_cmd(out, "SO", "request OP", 5, phys, "#x0120", "0800", false);
    write_register_cmd(out, "SO", "check OP", 4, phys, "#x0130", "0800", true);
    // The comparison needs its parentheses, because << binds tighter than ==. It prints 1 for the
    // first slave and 0 for the others, leaving a single reference clock.
    out << "      </InitCmds>\n      <PreviousPort Selected=\"1\">\n        <Port>B</Port>\n        <PhysAddr>"
        << phys - 1 << "</PhysAddr>\n      </PreviousPort>\n      <DC>\n        <ReferenceClock>" << (i == 0)
        << "</ReferenceClock>\n        <CycleTime0>1000000</CycleTime0>\n        <CycleTime1>0</CycleTime1>\n"
        << "        <ShiftTime>0</ShiftTime>\n      </DC>\n    </Slave>\n";
}

// Names and bits are parallel arrays that must hold at least count elements; nothing here checks
// that.
void write_variables(std::ostream& out, const char* direction, const char* const names[], const int bits[], int count)
{
    for (int i = 0; i < SLAVES; ++i) {
        // Restarting from the slot formula of write_slave keeps the gap after the shorter outputs.
        // For slave 1 the inputs start at bits 440, 456, 464, 496 and 528 and end at 544, where
        // slave 2 begins.
        int offset = 336 + i * 104;
        for (int k = 0; k < count; ++k) {
            out << "        <Variable>\n          <Name>Axis " << i << '.' << direction << '.' << names[k]
                << "</Name>\n          <DataType>DINT</DataType>\n          <BitSize>" << bits[k]
                << "</BitSize>\n          <BitOffs>" << offset << "</BitOffs>\n        </Variable>\n";
            offset += bits[k];
        }
    }
}

std::string write_eni(const std::string& dir)
{
    const std::string path = dir + "/bench_eni.xml";
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<EtherCATConfig xmlns:xsi="
           "\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"EtherCATConfig.xsd\">\n"
           "  <Config>\n    <Master>\n      <Info>\n        <Name>bench</Name>\n"
           "        <Destination>ffffffffffff</Destination>\n        <Source>000000000000</Source>\n"
           "        <EtherType>88a4</EtherType>\n      </Info>\n    </Master>\n";
    for (int i = 0; i < SLAVES; ++i)
        write_slave(out, i);
    // With 100 slaves this is 1301 bytes.
    const int bytes = SLAVES * 13 + 1;
    // The first datagram starts at byte 16, after the Ethernet and EtherCAT headers, and takes 10
    // header bytes, 4 data bytes and 2 counter bytes, so the second starts at 32. The second
    // expects a count of 300, as a slave that both reads and writes adds 3. The image size of 44 +
    // bytes covers the 42 bytes before the data and the 2-byte counter after it.
    out << "    <Cyclic>\n      <CycleTime>1000</CycleTime>\n      <Frame>\n"
        << "        <Cmd>\n          <State>SAFEOP</State>\n          <State>OP</State>\n          <Cmd>13</Cmd>\n"
        << "          <Adp>0</Adp>\n          <Ado>#x0910</Ado>\n          <DataLength>4</DataLength>\n"
        << "          <Cnt>" << SLAVES << "</Cnt>\n          <InputOffs>16</InputOffs>\n"
        << "          <OutputOffs>16</OutputOffs>\n        </Cmd>\n"
        << "        <Cmd>\n          <State>SAFEOP</State>\n          <State>OP</State>\n          <Cmd>12</Cmd>\n"
        << "          <Addr>#x01000000</Addr>\n          <DataLength>" << bytes << "</DataLength>\n          <Cnt>"
        << 3 * SLAVES << "</Cnt>\n          <InputOffs>32</InputOffs>\n          <OutputOffs>32</OutputOffs>\n"
        << "        </Cmd>\n      </Frame>\n    </Cyclic>\n    <ProcessImage>\n      <Inputs>\n        <ByteSize>"
        << 44 + bytes << "</ByteSize>\n";
    const char* const in_names[] = {"Statusword", "Mode display", "Position", "Velocity", "Error code"};
    const int in_bits[] = {16, 8, 32, 32, 16};
    write_variables(out, "Inputs", in_names, in_bits, 5);
    out << "      </Inputs>\n      <Outputs>\n        <ByteSize>" << 44 + bytes << "</ByteSize>\n";
    const char* const out_names[] = {"Controlword", "Mode", "Target position", "Target velocity"};
    const int out_bits[] = {16, 8, 32, 32};
    write_variables(out, "Outputs", out_names, out_bits, 4);
    out << "      </Outputs>\n    </ProcessImage>\n  </Config>\n</EtherCATConfig>\n";
    // A stream that failed to open or to write stays failed, so this one test stands for the
    // earlier writes too.
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace

int main()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
    // into it.
    char dir_template[] = "/tmp/eni_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    try {
        const std::string path = write_eni(dir);
        std::size_t slaves = 0;
        // The model is built and destroyed inside the lambda, so a run includes freeing it. The
        // slave count read back is printed at the end and shows that the file was really
        // understood.
        const auto load = [&] {
            EtherCATConfig_Config eni(path);
            slaves = eni.slaves_el.size();
        };
        // A new parser for each run keeps this comparable with load, which also starts from
        // nothing and frees its result.
        const auto parse = [&] {
            xmlpp::DomParser parser;
            parser.parse_file(path);
        };
        const bench::Load_And_Parse figures = bench::load_and_parse_in_turns(load, parse, RUNS);
        // Opening at the end makes tellg give the file size; this has to happen before the file is
        // removed.
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        const long long size = static_cast<long long>(file.tellg());
        std::remove(path.c_str());
        // rmdir removes only an empty directory, so the file has to go first.
        rmdir(dir);
        std::printf("\nENI of %zu slaves (%lld bytes), %d runs\n", slaves, size, RUNS);
        bench::print_load_and_parse("EtherCATConfig", figures, "goal: within 5");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Whole ENI files in the shapes engineering tools export: value texts split
// into text, CDATA and comment nodes, mailbox protocol sections without
// their command lists, and cyclic commands that carry only the offset of
// their own direction; an element inside a value, a doubled list and a
// missing offset that the command needs are still refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "eni_test_support.h"

namespace {

// Changes only the first occurrence and works on its own copy, so a shared document such as PLAIN
// stays as it was.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    // A text that is not found throws and names what was looked for; otherwise a case could run on
    // an unedited document and test nothing.
    if (at == std::string::npos)
        throw std::runtime_error("no " + from + " in the document");
    return text.replace(at, from.size(), to);
}

// A slave register command whose Comment, Transition and Data texts are given.
std::string slave_with_command(const std::string& comment, const std::string& transition = "PS",
                               const std::string& data = "0100")
{
    // The texts are pasted in without escaping, which lets a case pass CDATA, comment nodes or
    // child elements. The rest of the command is constant, so a failure points to the text under
    // test.
    return eni_slave("<InitCmds><InitCmd><Transition>" + transition + "</Transition><Comment>" + comment +
                     "</Comment><Cmd>5</Cmd><Adp>1001</Adp><Ado>#x120</Ado><Data>" + data +
                     "</Data></InitCmd></InitCmds>");
}

std::string bytes_text(const std::vector<unsigned char>& bytes)
{
    std::string text;
    // std::to_string promotes the byte to int and so writes its number, not a character: the bytes
    // 0x0a 0x04 become "10 4". The separator is added only once there is text, so no blank leads
    // and an empty vector gives an empty string.
    for (unsigned char byte : bytes)
        text += (text.empty() ? "" : " ") + std::to_string(byte);
    return text;
}

// Returns a reference into eni, which must outlive it. The document must have a slave with at
// least one command, since front() on an empty list is undefined.
const ECatCmdType& slave_command(const EtherCATConfig_Config& eni)
{
    return eni.slaves_el.front().init_cmds_o_el.init_cmd_o_el.front();
}

// Type 7 is a read (BRD) and would need only InputOffs; giving both offsets is accepted as well,
// so the state text is the only thing that varies.
std::string cyclic_with_state(const std::string& state)
{
    return "<Frame><Cmd><State>" + state +
           "</State><Cmd>7</Cmd><Adp>0</Adp><Ado>#x130</Ado><DataLength>2</DataLength><InputOffs>16</InputOffs>"
           "<OutputOffs>16</OutputOffs></Cmd></Frame>";
}

// read turns the one value of interest into text, so strings, numbers, bytes and enums can all be
// compared with the same kind of expected value.
struct Text_Case {
    const char* shape;
    std::string document;
    std::function<std::string(const EtherCATConfig_Config&)> read;
    std::string value;
};

// GoogleTest finds this by argument-dependent lookup and prints the shape for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const Text_Case& c, std::ostream* os)
{
    *os << c.shape;
}

class Eni_Split_Text_Test : public ::testing::TestWithParam<Text_Case> {};

// A document that the reader refuses throws from the constructor, which also fails the case; being
// loaded is thus part of what is checked.
TEST_P(Eni_Split_Text_Test, ReadsAsTheJoinedText)
{
    Eni_Temp_Dir dir;
    const EtherCATConfig_Config eni(dir.write("eni.xml", GetParam().document));
    EXPECT_EQ(GetParam().read(eni), GetParam().value);
}

// Starting point for cases that edit a single value. Its master is named m and its slave s, so an
// edit of a Name can pick either one without ambiguity.
const std::string PLAIN = eni_document(eni_slave(""));

// Text values keep their blanks, as the first case shows with its leading one, while numbers,
// transitions and states are read despite blanks around them. Pieces are joined before they are
// converted: "0102" and "0a04" give the four bytes 1 2 10 4, not two separate values.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Eni_Split_Text_Test,
    ::testing::Values(
        Text_Case{"blank then CDATA in a comment",
                  eni_document(slave_with_command(" <![CDATA[EoE init command, ip]]>")),
                  [](const EtherCATConfig_Config& eni) { return slave_command(eni).comment_o_el; },
                  " EoE init command, ip"},
        Text_Case{"text and CDATA in a name", replaced(PLAIN, "<Name>m</Name>", "<Name>m<![CDATA[<1>]]></Name>"),
                  [](const EtherCATConfig_Config& eni) { return eni.master_el.info_m_el.name_m_el; }, "m<1>"},
        Text_Case{"CDATA number between blanks", eni_document(eni_slave("", " <![CDATA[#x82]]> ")),
                  [](const EtherCATConfig_Config& eni) {
                      // The number is hexadecimal after its #x prefix: 8 * 16 + 2 = 130.
                      return std::to_string(eni.slaves_el.front().info_m_el.vendor_id_m_el);
                  },
                  "130"},
        Text_Case{"comment inside a number",
                  replaced(PLAIN, "<PhysAddr>1001</PhysAddr>", "<PhysAddr>10<!-- station -->02</PhysAddr>"),
                  [](const EtherCATConfig_Config& eni) {
                      // The comment node splits the digits "10" and "02" but adds nothing to them,
                      // so the address is 1002. This differs from the last case, where a comment
                      // is the only content and becomes the value.
                      return std::to_string(eni.slaves_el.front().info_m_el.phys_addr_m_el);
                  },
                  "1002"},
        Text_Case{"byte string in two pieces", eni_document(slave_with_command("c", "PS", "0102<![CDATA[0a04]]>")),
                  [](const EtherCATConfig_Config& eni) { return bytes_text(slave_command(eni).data_oxor_el); },
                  "1 2 10 4"},
        Text_Case{"transition in CDATA", eni_document(slave_with_command("c", " <![CDATA[SP]]>")),
                  [](const EtherCATConfig_Config& eni) {
                      // A command keeps a list of transitions; the first is turned back into its
                      // name, so the leading blank must be gone by the time it is matched.
                      return trans2str(slave_command(eni).transition_o_el.front());
                  },
                  "SP"},
        Text_Case{"cyclic state in CDATA", eni_document(eni_slave(""), "", cyclic_with_state("<![CDATA[OP]]>")),
                  [](const EtherCATConfig_Config& eni) {
                      // States are held as numbers, so the expected text is made from OP_STATE in
                      // the same way.
                      return std::to_string(eni.cyclic_el.frame_m_el.front().cmd_m_el.front().state_m_el.front());
                  },
                  std::to_string(OP_STATE)},
        Text_Case{"variable name in pieces",
                  eni_document(eni_slave(""), "", "",
                               "<Inputs><ByteSize>2</ByteSize><Variable><Name>Slave_1001"
                               "<![CDATA[.In]]></Name><BitSize>1</BitSize>"
                               "<BitOffs>0</BitOffs></Variable></Inputs>"),
                  [](const EtherCATConfig_Config& eni) {
                      return eni.processimage_el.inputs_o_el.variable_o_el.front().name_m_el;
                  },
                  "Slave_1001.In"},
        // As before: a comment alone is the value.
        Text_Case{"a comment alone", eni_document(slave_with_command("<!--c-->")),
                  [](const EtherCATConfig_Config& eni) { return slave_command(eni).comment_o_el; }, "c"}));

// Joining must stop at child elements: "s<b/>t" may not quietly become "st". The error names the
// value first and then the element found inside it.
TEST(Eni_Split_Text, AnElementInsideAValueIsRefusedNamingTheValue)
{
    // error is only the tail of the message; the common prefix is put in front of it at the
    // comparison.
    const struct {
        std::string document;
        std::string error;
    } cases[] = {
        {replaced(PLAIN, "<Name>s</Name>", "<Name>s<b/>t</Name>"), "Name => holds the element 'b'!"},
        {replaced(PLAIN, "<PhysAddr>1001</PhysAddr>", "<PhysAddr><n>1001</n></PhysAddr>"),
         "PhysAddr => holds the element 'n'!"},
        {eni_document(slave_with_command("c", "<t/>PS")), "Transition => holds the element 't'!"},
        {eni_document(eni_slave(""), "<MailboxStates><StartAddr>1<x/></StartAddr><Count>1</Count></MailboxStates>"),
         "StartAddr => holds the element 'x'!"},
    };
    Eni_Temp_Dir dir;
    for (const auto& c : cases) {
        // Each case overwrites the same eni.xml, so a document must be loaded before the next one
        // is written.
        const std::string path = dir.write("eni.xml", c.document);
        EXPECT_EQ(thrown_text([&] { EtherCATConfig_Config eni(path); }),
                  "[XML_IO][get_element_text_ex] Error extraction value : " + c.error)
            << c.error;
    }
}

// ---- mailbox protocol sections -----------------------------------------------------

const std::string AREAS =
    "<Send><Start>4096</Start><Length>128</Length></Send>"
    "<Recv><Start>4224</Start><Length>128</Length></Recv>";
// The same command text serves all four protocols, since each of them accepts a transition, a
// timeout and data.
const std::string MAILBOX_CMD = "<InitCmd><Transition>PS</Transition><Timeout>100</Timeout><Data>0102</Data></InitCmd>";

// Send and Recv are put in front because a Mailbox without them is refused, which would hide the
// result for the section itself.
std::string mailbox_slave(const std::string& section)
{
    return eni_slave("<Mailbox>" + AREAS + section + "</Mailbox>");
}

using Mailbox = EtherCATConfig_Config_Slave_Mailbox;

// commands is 0 for a section that is present but has no list, which differs from having no
// section at all.
struct Section_Case {
    std::string section;
    std::size_t commands;  // in the one section present
};

// The number of commands of the section the mailbox has; -1 without one.
long section_commands(const Mailbox& mailbox)
{
    // The first section found decides the result, so the count is meaningful only for a mailbox
    // with a single section, as in the cases below.
    if (mailbox.has_aoe_o_el)
        return static_cast<long>(mailbox.aoe_o_el.init_cmd_m_el.init_cmd_o_el.size());
    if (mailbox.has_eoe_o_el)
        return static_cast<long>(mailbox.eoe_o_el.init_cmd_m_el.init_cmd_o_el.size());
    if (mailbox.has_foe_o_el)
        return static_cast<long>(mailbox.foe_o_el.init_cmd_m_el.init_cmd_o_el.size());
    if (mailbox.has_voe_o_el)
        return static_cast<long>(mailbox.voe_o_el.init_cmd_m_el.init_cmd_o_el.size());
    // Lets a section that the reader dropped fail a case that expects 0 commands.
    return -1;
}

TEST(Eni_Mailbox_Sections, CommandListsAreOptionalButNotRepeated)
{
    // AoE and EoE wrap their commands in InitCmds, but FoE and VoE wrap them in an element that is
    // itself called InitCmd. In those two the outer InitCmd is the list and the inner one the
    // command, so the result is 1 and not 2.
    const Section_Case cases[] = {
        {"<AoE><NetId>192.168.1.2.1.1</NetId></AoE>", 0},
        {"<AoE><InitCmds>" + MAILBOX_CMD + "</InitCmds><NetId>1.2.3.4.1.1</NetId></AoE>", 1},
        {"<EoE/>", 0},
        {"<EoE><InitCmds>" + MAILBOX_CMD + MAILBOX_CMD + "</InitCmds></EoE>", 2},
        {"<FoE/>", 0},
        {"<FoE><InitCmd>" + MAILBOX_CMD + "</InitCmd></FoE>", 1},
        {"<VoE/>", 0},
        {"<VoE><InitCmd>" + MAILBOX_CMD + "</InitCmd></VoE>", 1},
    };
    Eni_Temp_Dir dir;
    for (const auto& c : cases) {
        const EtherCATConfig_Config eni(dir.write("eni.xml", eni_document(mailbox_slave(c.section))));
        // The cast makes both sides signed, so that a result of -1 is compared as such.
        EXPECT_EQ(section_commands(eni.slaves_el.front().mailbox_o_el), static_cast<long>(c.commands)) << c.section;
    }

    // Builds the section alone from a fragment, without a whole file around it, to look at the
    // flag for the absent list.
    const auto aoe =
        Eni_Snippet("<AoE><NetId>1.2.3.4.1.1</NetId></AoE>").build<EtherCATConfig_Config_Slave_Mailbox_AoE>();
    EXPECT_FALSE(aoe.init_cmd_m_el.has_init_cmd_o_el);
    // The dump writes an empty InitCmds pair although the input had none, so the dump alone does
    // not tell an absent list from an empty one; the flag does.
    EXPECT_EQ(dump_of(aoe), "<InitCmds></InitCmds>\n<NetId>1.2.3.4.1.1</NetId>\n");

    // Lists are counted, not commands: a second list is refused even when it is empty, and so are
    // two empty ones.
    const struct {
        std::string section;
        std::string list;
    } doubled[] = {
        {"<AoE><InitCmds/><InitCmds/></AoE>", "InitCmds"},
        {"<EoE><InitCmds>" + MAILBOX_CMD + "</InitCmds><InitCmds/></EoE>", "InitCmds"},
        {"<FoE><InitCmd/><InitCmd/></FoE>", "InitCmd"},
        {"<VoE><InitCmd/><InitCmd/></VoE>", "InitCmd"},
    };
    for (const auto& c : doubled) {
        const std::string path = dir.write("eni.xml", eni_document(mailbox_slave(c.section)));
        EXPECT_EQ(thrown_text([&] { EtherCATConfig_Config eni(path); }), not_unique(c.list)) << c.section;
    }
}

// ---- cyclic commands split by direction ----------------------------------------------

// A frame of one cyclic command of type cmd with the given offset elements.
std::string cyclic_of(int cmd, const std::string& offsets)
{
    // Every type is given a logical Addr, even 7 and 5, which otherwise go with an Ado. The reader
    // only asks for one of the two, so the cases differ in type and offsets alone.
    return "<Frame><Cmd><Cmd>" + std::to_string(cmd) +
           "</Cmd><Addr>#x01000000</Addr><DataLength>4</DataLength><Cnt>1</Cnt>" + offsets + "</Cmd></Frame>";
}

// The two offsets have different values, 32 and 58, so a reader that swapped them would fail the
// dump comparison.
const std::string INPUT_OFFS = "<InputOffs>32</InputOffs>";
const std::string OUTPUT_OFFS = "<OutputOffs>58</OutputOffs>";

// A read command carries the offset of its inputs, a write command that of
// its outputs, any other both; what its type needs and lacks is refused.
TEST(Eni_Cyclic_Offsets, EachCommandCarriesTheOffsetsOfItsDirection)
{
    // The type numbers follow the EtherCAT commands. Type 10 needs only InputOffs, yet a given
    // OutputOffs is kept too. A type that is neither a plain read nor a plain write needs both,
    // and the offset that is absent is the one named.
    const struct {
        int cmd;
        std::string offsets;
        std::string missing;  // the element refused; empty: the command is read
        std::string dump;     // the offsets' lines of the dump
    } cases[] = {
        {10, INPUT_OFFS, "", "<InputOffs>32</InputOffs>\n"},     // LRD
        {7, INPUT_OFFS, "", "<InputOffs>32</InputOffs>\n"},      // BRD
        {11, OUTPUT_OFFS, "", "<OutputOffs>58</OutputOffs>\n"},  // LWR
        {5, OUTPUT_OFFS, "", "<OutputOffs>58</OutputOffs>\n"},   // FPWR
        {10, INPUT_OFFS + OUTPUT_OFFS, "", "<InputOffs>32</InputOffs>\n<OutputOffs>58</OutputOffs>\n"},
        {12, INPUT_OFFS + OUTPUT_OFFS, "", "<InputOffs>32</InputOffs>\n<OutputOffs>58</OutputOffs>\n"},  // LRW
        {10, OUTPUT_OFFS, "InputOffs", ""},
        {11, INPUT_OFFS, "OutputOffs", ""},
        {11, OUTPUT_OFFS + OUTPUT_OFFS, "OutputOffs", ""},  // given twice
        {12, INPUT_OFFS, "OutputOffs", ""},
        {12, OUTPUT_OFFS, "InputOffs", ""},
        {13, OUTPUT_OFFS, "InputOffs", ""},  // ARMW reads one slave and writes the others
        {0, INPUT_OFFS, "OutputOffs", ""},   // NOP: neither a read nor a write
    };
    Eni_Temp_Dir dir;
    for (const auto& c : cases) {
        const std::string path = dir.write("eni.xml", eni_document(eni_slave(""), "", cyclic_of(c.cmd, c.offsets)));
        // Refused documents end here, because the constructor further down would throw for them
        // and abort the whole test.
        if (!c.missing.empty()) {
            EXPECT_EQ(thrown_text([&] { EtherCATConfig_Config eni(path); }), not_unique(c.missing))
                << c.cmd << " " << c.offsets;
            continue;
        }
        const EtherCATConfig_Config eni(path);
        const EtherCATConfig_Config_Cyclic_Frame_Cmd& cmd = eni.cyclic_el.frame_m_el.front().cmd_m_el.front();
        // The flags must follow what the document holds, not what the type needs: a read command
        // given both offsets must report both. Searching for "InputOffs" cannot hit an output
        // offset, as "OutputOffs" does not contain it.
        EXPECT_EQ(cmd.has_input_offs_m_el, c.offsets.find("InputOffs") != std::string::npos) << c.cmd;
        EXPECT_EQ(cmd.has_output_offs_m_el, c.offsets.find("OutputOffs") != std::string::npos) << c.cmd;
        // Cnt is included in the expected end so that nothing can stand between it and the
        // offsets. An absent offset dumped as a line with 0 would therefore be noticed.
        EXPECT_THAT(dump_of(cmd), ::testing::EndsWith("<Cnt>1</Cnt>\n" + c.dump)) << c.cmd << " " << c.offsets;
    }
}

}  // namespace

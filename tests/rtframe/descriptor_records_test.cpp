// The records built from single entry elements.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "descriptor_driver.h"
#include "fab_descriptors.h"
#include "xelo_xml_parser.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Parses one entry element (the root of a small document).
class Entry_Test : public ::testing::Test {
protected:
    // The text goes through a real file and the parser's own loader, and "." then selects the root
    // element. Every call overwrites the same entry.xml and loads it into the same m_xml, so
    // finish with the returned node before calling this again.
    const xmlpp::Node* entry(const std::string& xml)
    {
        m_driver.write_file("entry.xml", xml);
        m_xml.load_ex(m_driver.dir() + "/entry.xml");
        return m_xml.get_node_ex(".");
    }

    // The kind comes from the caller and is not derived from the tag name in the text, so the two
    // have to be kept in step by hand.
    IO_Descriptor io(const std::string& xml, IO_Descriptor::IO_Type kind)
    {
        return IO_Descriptor(m_xml, entry(xml), kind);
    }

    // The exception text; what the constructor logged goes to m_output.
    template <typename Build>
    std::string error_of(Build&& build)
    {
        ::testing::internal::CaptureStdout();
        // This text survives only if build() returns normally, so a test can also compare against
        // it to require success, as the emergency name test does.
        std::string error = "no exception";
        try {
            // Only std::runtime_error is caught. Any other exception would leave before the
            // capture below is ended, and stdout would stay captured for the tests that follow.
            build();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        // Ends the capture on both the normal and the error path. Each call replaces m_output, so
        // log checks must come after the error_of() call they belong to and before the next one.
        m_output = ::testing::internal::GetCapturedStdout();
        return error;
    }

    Descriptor_Driver m_driver;
    XELO_XML::XML_IO m_xml;
    std::string m_output;
};

// ---- cyclic variables ------------------------------------------------------

TEST_F(Entry_Test, MinimalVirtualVariable)
{
    // The entry deliberately carries slave_address 5 and name_physic "p". For a VIRTUAL variable
    // both must be ignored, so the record keeps address 0 and an empty physical name.
    const IO_Descriptor v =
        io("<virtual_io name_virtual=\"v\" type=\"uint16\" group_id=\"3\" is_ro=\"1\" is_negated=\"2\""
           " slave_address=\"5\" name_physic=\"p\"/>",
           IO_Descriptor::VIRTUAL);
    EXPECT_EQ(v.m_name_virtual_id, "v");
    EXPECT_EQ(v.m_name_physic_id, "");
    EXPECT_EQ(v.m_slave_addr, 0);
    EXPECT_EQ(v.m_byte_offs, 0u);
    EXPECT_EQ(v.m_byte_dim, 0u);
    EXPECT_EQ(v.m_type, UINT16_FSM);
    EXPECT_EQ(v.m_group_id, 3);
    EXPECT_TRUE(v.m_is_ro);
    // The attribute is 2, which pins that the flag is not simply compared with 1.
    EXPECT_TRUE(v.m_is_negated);
    EXPECT_EQ(v.m_io_type, IO_Descriptor::VIRTUAL);
    EXPECT_FALSE(v.m_has_default_value);
    EXPECT_TRUE(v.m_default_value.empty());
    EXPECT_FALSE(v.m_is_alias);
}

// The place attributes have different values (1002, 7, 3, 1), so a constructor that swapped two of
// them would fail here.
TEST_F(Entry_Test, SlaveVariableReadsItsPlace)
{
    const IO_Descriptor in =
        io("<input name_physic=\"IO.In\" name_virtual=\"i\" slave_address=\"1002\" byte_offset=\"7\""
           " bit_offset=\"3\" byte_dimension=\"1\" type=\"bit\" group_id=\"-1\" is_ro=\"0\""
           " is_negated=\"0\"/>",
           IO_Descriptor::INPUT);
    EXPECT_EQ(in.m_name_physic_id, "IO.In");
    EXPECT_EQ(in.m_slave_addr, 1002);
    EXPECT_EQ(in.m_byte_offs, 7u);
    EXPECT_EQ(in.m_bit_offs, 3);
    EXPECT_EQ(in.m_byte_dim, 1u);
    EXPECT_EQ(in.m_type, BIT_FSM);
}

// The entry has no byte_offset, bit_offset or byte_dimension, yet must build without an exception:
// address 0 means there is no place to read, and the size stays 0.
TEST_F(Entry_Test, InputOfSlaveZeroReadsNoPlace)
{
    const IO_Descriptor in =
        io("<input name_physic=\"p\" name_virtual=\"i\" slave_address=\"0\" type=\"int32\""
           " group_id=\"-1\" is_ro=\"0\" is_negated=\"0\"/>",
           IO_Descriptor::INPUT);
    EXPECT_EQ(in.m_slave_addr, 0);
    EXPECT_EQ(in.m_byte_dim, 0u);
}

// Type, group and flags are absent and must not be demanded of an alias. The default_value of 7 is
// present but has to be ignored.
TEST_F(Entry_Test, AliasReadsOnlyItsNameAndTarget)
{
    const IO_Descriptor alias =
        io("<virtual_io name_virtual=\"a\" alias_of=\"target\" default_value=\"7\"/>", IO_Descriptor::VIRTUAL);
    EXPECT_TRUE(alias.m_is_alias);
    EXPECT_EQ(alias.m_pointed_io_descriptor, "target");
    // With no group_id read, the group stays at -1, the same value that entries elsewhere write
    // explicitly.
    EXPECT_EQ(alias.m_group_id, -1);
    EXPECT_FALSE(alias.m_has_default_value);
    EXPECT_TRUE(alias.m_default_value.empty());
}

TEST_F(Entry_Test, UnknownTypeWordWithoutDefaultIsKept)
{
    // Type words are case-sensitive, so "UINT16" is unknown. That alone is no error; an unknown
    // type is refused once a default value has to be converted, as the int8_t case further down
    // shows.
    EXPECT_EQ(io("<virtual_io name_virtual=\"v\" type=\"UINT16\" group_id=\"-1\" is_ro=\"0\" is_negated=\"0\"/>",
                 IO_Descriptor::VIRTUAL)
                  .m_type,
              UNDEFINED_TYPE_FSM);
}

// One report lists every field of the entry, then one exception.
TEST_F(Entry_Test, MissingAttributesAreReportedTogether)
{
    // Both group_id and is_ro are missing. One report for the two shows that the constructor reads
    // on after the first gap and throws at the end.
    EXPECT_EQ(error_of([&] {
                  io("<virtual_io name_virtual=\"v\" type=\"uint8\" is_negated=\"0\"/>", IO_Descriptor::VIRTUAL);
              }),
              "Bad element xml definition");
    // The whole text is compared, padding and tabs included, so any change to the log layout must
    // be repeated here. Missing fields appear with their initial values: group_id as -1 and is_ro
    // as 0.
    EXPECT_EQ(log_texts(m_output, "ERR"),
              std::vector<std::string>{"[fab_descriptors][IO_Descriptor] Bad element xml definition :"
                                       "\n\t\t\t name_physic   :: \n\t\t\t slave_addr    :: 0"
                                       "\n\t\t\t name_virtual  :: v\n\t\t\t type          :: uint8"
                                       "\n\t\t\t byte_offs     :: 0\n\t\t\t bit_offs      :: 0"
                                       "\n\t\t\t byte_dim      :: 0\n\t\t\t group_id      :: -1"
                                       "\n\t\t\t is_ro         :: 0\n\t\t\t is_negated    :: 0"
                                       "\n\t\t\t alias_of      :: "});
}

TEST_F(Entry_Test, AliasOfSlaveWithoutSizeStopsAtOnce)
{
    // Unlike the virtual alias above, an alias on a slave still needs its place. Offsets are given
    // but byte_dimension is not, which is enough to throw.
    EXPECT_EQ(
        error_of([&] {
            io("<input name_physic=\"p\" name_virtual=\"a\" slave_address=\"3\" byte_offset=\"1\" bit_offset=\"0\""
               " alias_of=\"x\"/>",
               IO_Descriptor::INPUT);
        }),
        "Bad element xml definition");
    EXPECT_EQ(log_texts(m_output, "ERR").size(), 1u);
}

struct Default_Case {
    const char* type;
    const char* byte_dimension;  // nullptr: none
    const char* text;
    // Expected memory image, lowest byte first: 4660 is 0x1234 and gives 34 12, and the float 2.5
    // is 0x40200000 and gives 00 00 20 40.
    std::vector<uint8_t> bytes;
    // True when the text was taken as characters, false when it was read as a number or as 0x
    // bytes.
    bool is_string;
};

// The case's own words, so that its name stays the same from build to build.
void PrintTo(const Default_Case& c, std::ostream* os)
{
    *os << c.type << ", " << (c.byte_dimension != nullptr ? c.byte_dimension : "0") << ", '" << c.text << "'";
}

class Default_Value_Test : public Entry_Test, public ::testing::WithParamInterface<Default_Case> {};

TEST_P(Default_Value_Test, ConvertedToMemoryLayout)
{
    const Default_Case& c = GetParam();
    // The text is pasted into the attribute unescaped, so a case must not contain a double quote,
    // < or &.
    std::string xml =
        std::string("<output name_physic=\"p\" name_virtual=\"v\" slave_address=\"1\" byte_offset=\"0\"") +
        " bit_offset=\"0\" type=\"" + c.type + "\" group_id=\"-1\" is_ro=\"0\" is_negated=\"0\"" + " default_value=\"" +
        c.text + "\" byte_dimension=\"" + (c.byte_dimension != nullptr ? c.byte_dimension : "0") + "\"/>";
    const IO_Descriptor out = io(xml, IO_Descriptor::OUTPUT);
    EXPECT_TRUE(out.m_has_default_value);
    // The length is compared too, so padding up to byte_dimension is part of the expectation.
    EXPECT_THAT(out.m_default_value, ElementsAreArray(c.bytes));
    // For arrays the 0x prefix decides. A single byte is repeated over the whole array (0xAB in 4
    // bytes gives AB AB AB AB), while several bytes are followed by zeros (0x0102 in 4 gives 01 02
    // 00 00). Digits are taken in pairs, and a pair stops at its first non-hex character: in
    // 0x1G2h, 1G gives 01 and 2h gives 02.
    EXPECT_EQ(out.m_is_default_value_string, c.is_string);
}

// The uint8 text 300 is 0x12C and only its low byte 2C is kept, so that type wraps and does not
// report an overflow. A string may fill its array exactly, as "abc" does in 3 bytes, and then has
// no terminating zero.
INSTANTIATE_TEST_SUITE_P(
    Types, Default_Value_Test,
    ::testing::Values(Default_Case{"uint8", "1", "300", {0x2C}, false}, Default_Case{"bit", "1", "1", {0x01}, false},
                      Default_Case{"int8", "1", "-1", {0xFF}, false},
                      Default_Case{"int16", "2", "-2", {0xFE, 0xFF}, false},
                      Default_Case{"uint16", "2", "4660", {0x34, 0x12}, false},
                      Default_Case{"int32", "4", "-2", {0xFE, 0xFF, 0xFF, 0xFF}, false},
                      Default_Case{"uint32", "4", "16909060", {0x04, 0x03, 0x02, 0x01}, false},
                      Default_Case{"float", "4", "2.5", {0x00, 0x00, 0x20, 0x40}, false},
                      Default_Case{"double", "8", "-1", {0, 0, 0, 0, 0, 0, 0xF0, 0xBF}, false},
                      Default_Case{"int64", "8", "-2", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
                      Default_Case{"uint64", "8", "258", {0x02, 0x01, 0, 0, 0, 0, 0, 0}, false},
                      // A slave variable wider than its type: the default is zero-padded.
                      Default_Case{"uint16", "4", "258", {0x02, 0x01, 0x00, 0x00}, false},
                      Default_Case{"uint8_array[0..n]", "5", "abc", {0x61, 0x62, 0x63, 0x00, 0x00}, true},
                      Default_Case{"uint8_array[0..n]", "3", "abc", {0x61, 0x62, 0x63}, true},
                      Default_Case{"uint8_array[0..n]", "8", "a b", {0x61, 0x20, 0x62, 0, 0, 0, 0, 0}, true},
                      Default_Case{"uint8_array[0..n]", "2", "0x0102", {0x01, 0x02}, false},
                      Default_Case{"uint8_array[0..n]", "4", "0x0102", {0x01, 0x02, 0x00, 0x00}, false},
                      Default_Case{"uint8_array[0..n]", "2", "0xFF", {0xFF, 0xFF}, false},
                      Default_Case{"uint8_array[0..n]", "4", "0xAB", {0xAB, 0xAB, 0xAB, 0xAB}, false},
                      Default_Case{"uint8_array[0..n]", "3", "0x1G2h", {0x01, 0x02, 0x00}, false}));

struct Bad_Default_Case {
    const char* type;
    const char* byte_dimension;
    const char* text;
    std::string message;  // the first ERR line
};

void PrintTo(const Bad_Default_Case& c, std::ostream* os)
{
    *os << c.type << ", " << c.byte_dimension << ", '" << c.text << "'";
}

class Bad_Default_Value_Test : public Entry_Test, public ::testing::WithParamInterface<Bad_Default_Case> {};

// A failed conversion logs its own cause first and one more ERR line after it, then throws the
// general exception. Only the text of the first line is checked.
TEST_P(Bad_Default_Value_Test, LoggedThenBadElement)
{
    const Bad_Default_Case& c = GetParam();
    const std::string xml = std::string("<virtual_io name_virtual=\"v\" type=\"") + c.type + "\" byte_dimension=\"" +
                            c.byte_dimension + "\" group_id=\"-1\" is_ro=\"0\" is_negated=\"0\" default_value=\"" +
                            c.text + "\"/>";
    EXPECT_EQ(error_of([&] { io(xml, IO_Descriptor::VIRTUAL); }), "Bad element xml definition");
    const std::vector<std::string> errors = log_texts(m_output, "ERR");
    // ASSERT stops the test here, since errors[0] below would be out of bounds on an empty list.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], c.message);
}

// The "v" in this prefix is the name_virtual written by the test above; change them together.
const std::string P = "[fab_descriptors][IO_Descriptor] default value of v is given as ";

// The digits of 0x010203 make 3 bytes, too many for 2, and 0x123 has an odd count. The prefix is
// case-sensitive, so 0XFF is a string of 4 characters. For int16, 70000 exceeds 32767 and is
// refused, and so is empty text.
INSTANTIATE_TEST_SUITE_P(
    Texts, Bad_Default_Value_Test,
    ::testing::Values(
        Bad_Default_Case{"uint8_array[0..n]", "2", "0x010203",
                         P + "bytes but default value dim > byte_array dimension! (3 > 2)"},
        Bad_Default_Case{"uint8_array[0..n]", "2", "0x123", P + "bytes but overall length is odd!"},
        Bad_Default_Case{"uint8_array[0..n]", "2", "0x", P + "bytes but default value dim is 0!"},
        Bad_Default_Case{"uint8_array[0..n]", "2", "0XFF",
                         P + "a string but string length > byte_array dimension! (4 > 2)"},
        Bad_Default_Case{"uint8_array[0..n]", "5", "abcdef",
                         P + "a string but string length > byte_array dimension! (6 > 5)"},
        Bad_Default_Case{"int8_t", "0", "1", "Type not valid for default value"},
        Bad_Default_Case{"int16", "0", "", "[fab_descriptors][IO_Descriptor] cannot get default value :: v"},
        Bad_Default_Case{"int16", "0", "70000", "[fab_descriptors][IO_Descriptor] cannot get default value :: v"},
        Bad_Default_Case{"double", "0", "fast", "[fab_descriptors][IO_Descriptor] cannot get default value :: v"}));

// ---- asynchronous variables --------------------------------------------------

std::string async_xml(const std::string& name, const std::string& dimension, const std::string& index = "6041")
{
    // The index is hexadecimal text. Slave 1001, subindex 2 and type uint16 are fixed here, and
    // the field test below relies on them.
    return "<async_input name_physic=\"p\" name_virtual=\"" + name + "\" slave_address=\"1001\" index_hex=\"" + index +
           "\" subindex=\"2\" data_dimension=\"" + dimension + "\" type=\"uint16\"/>";
}

TEST_F(Entry_Test, SdoCommandByteByKindAndSize)
{
    // Indexed by size minus one. Each further data byte lowers the code by 4, because an SDO
    // command carries the number of unused bytes in bits 2 and 3: size 1 leaves 3 unused, so 0x43
    // + 3 * 4 = 0x4F.
    const uint8_t upload[] = {0x4F, 0x4B, 0x47, 0x43};
    const uint8_t download[] = {0x2F, 0x2B, 0x27, 0x23};
    for (int dim = 1; dim <= 4; ++dim) {
        SCOPED_TRACE(dim);
        const xmlpp::Node* node = entry(async_xml("v", std::to_string(dim)));
        // One node serves all three kinds, so the differing codes come from the kind argument and
        // not from the async_input tag.
        EXPECT_EQ(Async_IO_Descriptor(m_xml, node, Async_IO_Descriptor::INPUT).m_sdo_code, upload[dim - 1]);
        EXPECT_EQ(Async_IO_Descriptor(m_xml, node, Async_IO_Descriptor::OUTPUT).m_sdo_code, download[dim - 1]);
        EXPECT_EQ(Async_IO_Descriptor(m_xml, node, Async_IO_Descriptor::EMCY).m_sdo_code, 0xFF);
    }
}

TEST_F(Entry_Test, AsyncVariableFields)
{
    const Async_IO_Descriptor a(m_xml, entry(async_xml("v", "2", "1A00")), Async_IO_Descriptor::INPUT);
    EXPECT_EQ(a.m_name_physic_id, "p");
    EXPECT_EQ(a.m_slave_addr, 1001);
    EXPECT_EQ(a.m_index_el, 0x1A00);
    EXPECT_EQ(a.m_sub_index_el, 2);
    EXPECT_EQ(a.m_dim_data_el, 2);
    EXPECT_EQ(a.m_type, UINT16_FSM);
    // The 0x prefix is optional: 1A00 above and 0x6041 here are both read as hexadecimal.
    EXPECT_EQ(Async_IO_Descriptor(m_xml, entry(async_xml("v", "2", "0x6041")), Async_IO_Descriptor::INPUT).m_index_el,
              0x6041);
}

TEST_F(Entry_Test, EmergencyNameOverridesKindAndSize)
{
    // The record is a temporary inside the lambda, so its code is copied out here. It would stay 0
    // if the constructor threw.
    uint8_t code = 0;
    EXPECT_EQ(error_of([&] {
                  // Size 9 would be refused for an ordinary variable and OUTPUT would ask for a
                  // download code. The name must win over both, giving 0xFF and only a warning.
                  code = Async_IO_Descriptor(m_xml, entry(async_xml("drive__emcy_x", "9")), Async_IO_Descriptor::OUTPUT)
                             .m_sdo_code;
              }),
              "no exception");
    EXPECT_EQ(code, 0xFF);
    EXPECT_EQ(log_texts(m_output, "WAR"),
              std::vector<std::string>{"\t[Async_IO_Descriptor] Input Type CHANGE -> Async_IO_Descriptor::EMCY "});
}

TEST_F(Entry_Test, AsyncSizeOutsideOneToFour)
{
    // These are the nearest sizes on either side of the accepted range of 1 to 4.
    for (const char* dim : {"0", "5"}) {
        EXPECT_EQ(error_of([&] { Async_IO_Descriptor(m_xml, entry(async_xml("v", dim)), Async_IO_Descriptor::INPUT); }),
                  "data_dimension not valid ");
        // A size that is present but out of range is told by the exception alone, unlike a missing
        // attribute, which is also logged.
        EXPECT_TRUE(log_texts(m_output, "ERR").empty());
    }
}

// Without a size there is no command byte to choose: the entry is reported.
TEST_F(Entry_Test, AsyncWithoutSizeIsReported)
{
    EXPECT_EQ(error_of([&] {
                  Async_IO_Descriptor(m_xml,
                                      entry("<async_input name_physic=\"p\" name_virtual=\"v\" slave_address=\"1\""
                                            " index_hex=\"6041\" subindex=\"0\" type=\"uint16\"/>"),
                                      Async_IO_Descriptor::INPUT);
              }),
              "Bad element xml definition");
    EXPECT_EQ(log_texts(m_output, "ERR").size(), 1u);
}

// ---- data groups ---------------------------------------------------------------

TEST_F(Entry_Test, GroupWithMembers)
{
    // The id 7 is handed in by the caller and is not read from the element.
    const Data_Semaphore_Group g(
        m_xml,
        entry("<sem sem_name=\"g1\" ring_buffer=\"0\" flag_only_not_rt=\"1\">"
              "<sem_data data_name=\"framework_abs_tick\" type=\"uint32\" byte_dimension=\"9\"/>"
              "<sem_data data_name=\"payload\" type=\"uint8_array[0..n]\" byte_dimension=\"16\"/>"
              "<other data_name=\"ignored\" type=\"uint8\"/></sem>"),
        7);
    EXPECT_EQ(g.sem_name, "g1");
    EXPECT_EQ(g.ring_buffer_dimension, 0);
    EXPECT_EQ(g.flag_only_not_rt, 1);
    EXPECT_EQ(g.sem_id, 7);
    // The element named other is skipped although it has a name and a type; only sem_data children
    // become members.
    ASSERT_EQ(g.data.size(), 2u);
    EXPECT_EQ(g.data[0].name, "framework_abs_tick");
    EXPECT_EQ(g.data[0].type, UINT32_FSM);
    // The entry says 9, but the size of this member stays 0, whereas the payload below keeps its
    // 16.
    EXPECT_EQ(g.data[0].byte_dim, 0u);
    EXPECT_EQ(g.data[1].byte_dim, 16u);
    // Offsets are not laid out by this constructor, so even the second member is still at 0.
    EXPECT_EQ(g.data[1].byte_offs, 0u);
}

TEST_F(Entry_Test, GroupWithoutFlagIsReportedAndItsMembersNotRead)
{
    // The member has no type either. A single report, naming only group fields, shows that the
    // constructor threw before reading it.
    EXPECT_EQ(error_of([&] {
                  Data_Semaphore_Group(m_xml,
                                       entry("<sem sem_name=\"g\" ring_buffer=\"2\"><sem_data data_name=\"d\"/></sem>"),
                                       0);
              }),
              "Bad element xml definition");
    EXPECT_EQ(log_texts(m_output, "ERR"),
              std::vector<std::string>{"[fab_descriptors][Data_Semaphore_Group] Bad element xml definition :"
                                       "\n\t\t\t sem_name              :: g\n\t\t\t ring_buffer_dimension :: 2"
                                       "\n\t\t\t flag_only_not_rt      :: 0"});
}

}  // namespace

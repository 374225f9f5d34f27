// Document root, master section, register init commands, cyclic frames and
// process image.

#include <libxml/tree.h>

#include "eni_dump.h"
#include "eni_text.h"
#include "xelo_ethercat_cfg.h"

using XELO_XML::XML_IO;

namespace {

// The position of a text is the number of its TransitionType, so the order must match the enum:
// "SP" stands at index 3 and SP is 3. str2trans and trans2str both rely on this; a new transition
// has to be added here, in the enum and in the error list of str2trans.
const char* const TRANSITION_TEXTS[] = {"IP", "PS", "PI", "SP", "SO", "SI", "OS",
                                        "OP", "OI", "IB", "BI", "II", "PP", "SS"};
constexpr int TRANSITION_COUNT = sizeof(TRANSITION_TEXTS) / sizeof(TRANSITION_TEXTS[0]);

// Elements of a namespace (a default xmlns on the root, or a prefix) are
// read by their local names, as elements without one.
void drop_element_namespaces(xmlNode* node)
{
    // Siblings are walked by the loop and children by recursion, so the stack grows with the
    // nesting depth of the document and not with its number of elements.
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            // Clears just the reference; the namespace declaration stays with the element that
            // owns it and is freed with the tree. Attributes are not visited and keep their
            // namespace.
            node->ns = nullptr;
            drop_element_namespaces(node->children);
        }
    }
}

// Matches the exact upper-case words and never throws: an unknown text such as "BOOT" becomes
// NO_STATE, whereas str2trans refuses an unknown transition.
State_Enum state_of(const std::string& text)
{
    if (text == "INIT")
        return INIT_STATE;
    if (text == "PREOP")
        return PREOP_STATE;
    if (text == "SAFEOP")
        return SAFEOP_STATE;
    if (text == "OP")
        return OP_STATE;
    return NO_STATE;
}

const char* state_text(State_Enum state)
{
    // NO_STATE has no case of its own, so a state that was not recognised is dumped as an empty
    // State.
    switch (state) {
    case INIT_STATE: return "INIT";
    case PREOP_STATE: return "PREOP";
    case SAFEOP_STATE: return "SAFEOP";
    case OP_STATE: return "OP";
    default: return "";
    }
}

}  // namespace

// ---- transitions --------------------------------------------------------

TransitionType str2trans(std::string text)
{
    for (int i = 0; i < TRANSITION_COUNT; ++i) {
        if (text == TRANSITION_TEXTS[i])
            return static_cast<TransitionType>(i);
    }
    // choice_ex is declared noreturn, so no return value is needed after it. Its list repeats the
    // table by hand.
    ENI_Text::choice_ex("Transition", text,
                        {"IP", "PS", "PI", "SP", "SO", "SI", "OS", "OP", "OI", "IB", "BI", "II", "PP", "SS"});
}

std::string trans2str(TransitionType transition)
{
    // The range is checked before the table is indexed, since a cast can put other numbers into
    // the enum: -1 and 14 give an empty text, 13 gives "SS".
    const int value = static_cast<int>(transition);
    return value >= 0 && value < TRANSITION_COUNT ? TRANSITION_TEXTS[value] : "";
}

// ---- register init commands ---------------------------------------------

ECatCmdType_Validate::ECatCmdType_Validate(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// node is the Validate element itself. Once that element is there, a missing Data or Timeout makes
// the whole load fail, and so does a negative Timeout.
void ECatCmdType_Validate::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    data_m_el = ENI_Text::bytes_ex(xml, "Data", node);
    has_data_mask_o_olement = ENI_Text::optional_ex(xml, "DataMask", node, data_mask_o_olement);
    timeout_m_el = ENI_Text::count_ex(xml, "Timeout", node);
}

ECatCmdType::ECatCmdType(const XML_IO& xml, const xmlpp::Node* node)
{
    // A command without a Transition is allowed and leaves an empty list; an unknown text throws.
    // Repeated transitions are kept as they come, without merging.
    for (const std::string& text : ENI_Text::words(xml, "Transition", node))
        transition_o_el.push_back(str2trans(text));
    has_transition_o_el = !transition_o_el.empty();
    has_before_slaves_o_el = ENI_Text::optional_ex(xml, "BeforeSlave", node, before_slaves_o_el);
    has_comment_o_el = ENI_Text::optional_ex(xml, "Comment", node, comment_o_el);
    std::string requires_text;
    // Read into a local text first, because optional_ex converts by the type of its target and has
    // no form for this enum.
    has_requires_o_el = ENI_Text::optional_ex(xml, "Requires", node, requires_text);
    // A text other than "frame" or "cycle" is not an error: the flag stays true while the value
    // becomes REQUIRES_NULL.
    if (has_requires_o_el)
        requires_o_el = requires_text == "frame" ? FRAME : requires_text == "cycle" ? CYCLE : REQUIRES_NULL;
    cmd_m_el = static_cast<Cmd_Enum>(ENI_Text::uint32_ex(xml, "Cmd", node));
    // The uint16_t overload keeps the low 16 bits, which suits negative position addresses: -1
    // becomes 0xFFFF and -2 becomes 0xFFFE.
    has_adp_oxor_el = ENI_Text::optional_ex(xml, "Adp", node, adp_oxor_el);
    // Must be known before Ado is read, because it decides whether a missing Ado is an error. With
    // neither address present the mandatory read of Ado throws; with Addr alone ado_mxor_el keeps
    // 0.
    has_addr_oxor_el = xml.has_unique_element("Addr", node);
    // A logically addressed command needs no Ado.
    if (!has_addr_oxor_el || xml.has_element("Ado", node))
        ado_mxor_el = ENI_Text::low16_ex(xml, "Ado", node);
    if (has_addr_oxor_el)
        addr_oxor_el = ENI_Text::uint32_ex(xml, "Addr", node);
    // Data and DataLength are read independently here, so a command may carry both; the cyclic
    // command below reads the length only without Data.
    has_data_oxor_el = ENI_Text::optional_ex(xml, "Data", node, data_oxor_el);
    has_data_length_oxor_el = ENI_Text::optional_ex(xml, "DataLength", node, data_length_oxor_el);
    has_cnt_o_el = ENI_Text::optional_ex(xml, "Cnt", node, cnt_o_el);
    has_retries_o_el = ENI_Text::optional_count_ex(xml, "Retries", node, retries_o_el);
    has_validate_o_el = ENI_Text::optional_ex(xml, "Validate", node, validate_o_el);
}

InitCmds::InitCmds(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// Appends to the list without clearing it first, so call it once per object; a second call would
// add the commands again.
void InitCmds::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    for (const xmlpp::Node* command : xml.get_nodes_ex("InitCmd", node))
        init_cmd_o_el.emplace_back(xml, command);
    has_init_cmd_o_el = !init_cmd_o_el.empty();
}

std::ostream& operator<<(std::ostream& os, const ECatCmdType_Validate& v)
{
    eni_dump::fixed2(os);
    eni_dump::bytes(os, "Data", v.data_m_el);
    if (v.has_data_mask_o_olement)
        eni_dump::bytes(os, "DataMask", v.data_mask_o_olement);
    eni_dump::value(os, "Timeout", v.timeout_m_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const ECatCmdType& v)
{
    eni_dump::fixed2(os);
    if (v.has_transition_o_el) {
        for (TransitionType transition : v.transition_o_el)
            eni_dump::value(os, "Transition", trans2str(transition));
    }
    if (v.has_before_slaves_o_el)
        eni_dump::truth(os, "BeforeSlave", v.before_slaves_o_el);
    if (v.has_comment_o_el)
        eni_dump::value(os, "Comment", v.comment_o_el);
    if (v.has_requires_o_el) {
        eni_dump::value(os, "Requires",
                        v.requires_o_el == ECatCmdType::FRAME   ? "frame"
                        : v.requires_o_el == ECatCmdType::CYCLE ? "cycle"
                                                                : "");
    }
    eni_dump::value(os, "Cmd", static_cast<uint32_t>(v.cmd_m_el));
    if (v.has_adp_oxor_el)
        eni_dump::value(os, "Adp", v.adp_oxor_el);
    // Ado has no flag, so it is written even for a command addressed by Addr alone, then as 0.
    eni_dump::value(os, "Ado", v.ado_mxor_el);
    if (v.has_addr_oxor_el)
        eni_dump::value(os, "Addr", v.addr_oxor_el);
    if (v.has_data_oxor_el)
        eni_dump::bytes(os, "Data", v.data_oxor_el);
    if (v.has_data_length_oxor_el)
        eni_dump::value(os, "DataLength", v.data_length_oxor_el);
    if (v.has_cnt_o_el)
        eni_dump::value(os, "Cnt", v.cnt_o_el);
    if (v.has_retries_o_el)
        eni_dump::value(os, "Retries", v.retries_o_el);
    if (v.has_validate_o_el)
        eni_dump::block(os, "Validate", v.validate_o_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const InitCmds& v)
{
    eni_dump::fixed2(os);
    for (const ECatCmdType& command : v.init_cmd_o_el)
        eni_dump::block(os, "InitCmd", command);
    return os;
}

// ---- master section -----------------------------------------------------

EtherCATConfig_Config_Master_Info::EtherCATConfig_Config_Master_Info(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// Name, Destination and Source are mandatory. The byte fields take two hexadecimal digits per
// byte, so the text "88A4" gives 0x88 followed by 0xA4.
void EtherCATConfig_Config_Master_Info::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    name_m_el = ENI_Text::text_ex(xml, "Name", node);
    destination_m_el = ENI_Text::bytes_ex(xml, "Destination", node);
    source_m_el = ENI_Text::bytes_ex(xml, "Source", node);
    has_ether_type_o_el = ENI_Text::optional_ex(xml, "EtherType", node, ether_type_o_el);
}

EtherCATConfig_Config_Master_MailboxState::EtherCATConfig_Config_Master_MailboxState(const XML_IO& xml,
                                                                                     const xmlpp::Node* node)
{
    setup(xml, node);
}

void EtherCATConfig_Config_Master_MailboxState::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    start_addr_m_el = ENI_Text::int32_ex(xml, "StartAddr", node);
    count_m_el = ENI_Text::int32_ex(xml, "Count", node);
}

EtherCATConfig_Config_Master_EoE::EtherCATConfig_Config_Master_EoE(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

void EtherCATConfig_Config_Master_EoE::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    max_ports_m_el = ENI_Text::int32_ex(xml, "MaxPorts", node);
    max_frames_m_el = ENI_Text::int32_ex(xml, "MaxFrames", node);
    max_macs_m_el = ENI_Text::int32_ex(xml, "MaxMACs", node);
}

EtherCATConfig_Config_Master::EtherCATConfig_Config_Master(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// Info is the one required part. The other three are filled in place by optional_ex, which finds
// the child element and hands it to the member's setup.
void EtherCATConfig_Config_Master::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    info_m_el.setup(xml, xml.get_node_ex("Info", node));
    has_mailbox_state_o_el = ENI_Text::optional_ex(xml, "MailboxStates", node, mailbox_state_o_el);
    has_eoe_o_el = ENI_Text::optional_ex(xml, "EoE", node, eoe_o_el);
    has_init_cmds_o_el = ENI_Text::optional_ex(xml, "InitCmds", node, init_cmds_o_el);
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_Info& v)
{
    eni_dump::value(os, "Name", v.name_m_el);
    eni_dump::bytes(os, "Destination", v.destination_m_el);
    eni_dump::bytes(os, "Source", v.source_m_el);
    if (v.has_ether_type_o_el)
        eni_dump::bytes(os, "EtherType", v.ether_type_o_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_MailboxState& v)
{
    eni_dump::value(os, "StartAddr", v.start_addr_m_el);
    eni_dump::value(os, "Count", v.count_m_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_EoE& v)
{
    eni_dump::value(os, "MaxPorts", v.max_ports_m_el);
    eni_dump::value(os, "MaxFrames", v.max_frames_m_el);
    eni_dump::value(os, "MaxMACs", v.max_macs_m_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master& v)
{
    eni_dump::block(os, "Info", v.info_m_el);
    if (v.has_mailbox_state_o_el)
        eni_dump::block(os, "MailboxStates", v.mailbox_state_o_el);
    if (v.has_eoe_o_el)
        eni_dump::block(os, "EoE", v.eoe_o_el);
    if (v.has_init_cmds_o_el)
        eni_dump::block(os, "InitCmds", v.init_cmds_o_el);
    return os;
}

// ---- cyclic frames --------------------------------------------------------

namespace {
// The process-data offsets a cyclic command of this type carries: a read
// brings inputs, a write takes outputs, any other command both.
enum class Cyclic_Offsets { INPUTS, OUTPUTS, BOTH };

// Takes the raw number because the cyclic command stores Cmd as an int32_t. Read-write commands
// such as LRW, and numbers that name no command, fall to the default and so need both offsets.
Cyclic_Offsets cyclic_offsets_of(int32_t cmd)
{
    switch (cmd) {
    case EC_CMD_APRD:
    case EC_CMD_FPRD:
    case EC_CMD_BRD:
    case EC_CMD_LRD: return Cyclic_Offsets::INPUTS;
    case EC_CMD_APWR:
    case EC_CMD_FPWR:
    case EC_CMD_BWR:
    case EC_CMD_LWR: return Cyclic_Offsets::OUTPUTS;
    default: return Cyclic_Offsets::BOTH;
    }
}

// An offset element: read as a mandatory one when needed (the XML layer
// refuses it absent or repeated), else only when it occurs once.
bool read_offset_ex(const XML_IO& xml, const char* name, const xmlpp::Node* node, bool needed, int32_t& value)
{
    // A false return leaves value untouched, so the caller's default of 0 must not be taken for an
    // offset that was read; the flag tells them apart.
    if (!needed)
        return ENI_Text::optional_ex(xml, name, node, value);
    value = ENI_Text::int32_ex(xml, name, node);
    return true;
}
}  // namespace

EtherCATConfig_Config_Cyclic_Frame_Cmd::EtherCATConfig_Config_Cyclic_Frame_Cmd(const XML_IO& xml,
                                                                               const xmlpp::Node* node)
{
    // One entry per State element: an unknown word is kept as NO_STATE instead of being dropped.
    for (const std::string& text : ENI_Text::words(xml, "State", node))
        state_m_el.push_back(state_of(text));
    has_comment_o_el = ENI_Text::optional_ex(xml, "Comment", node, comment_o_el);
    // Read ahead of the offsets, because the command number decides further down which of them are
    // mandatory.
    cmd_m_el = ENI_Text::int32_ex(xml, "Cmd", node);
    // Ado is tested first and wins: with one Ado and one Addr the Addr is ignored and
    // has_addr_mxor_el stays false. A repeated Ado counts as absent, so two Ado and one Addr take
    // the Addr branch.
    if (xml.has_unique_element("Ado", node)) {
        // Adp belongs to this branch only; beside a logical Addr it is not looked at.
        has_adp_oxor_el = ENI_Text::optional_ex(xml, "Adp", node, adp_oxor_el);
        ado_mxor_el = ENI_Text::int32_ex(xml, "Ado", node);
    } else if (xml.has_unique_element("Addr", node)) {
        has_addr_mxor_el = true;
        addr_mxor_el = ENI_Text::int32_ex(xml, "Addr", node);
    } else {
        throw std::runtime_error("Missing : Ado or Addr (exactly one) in a cyclic Cmd!");
    }
    // Data takes precedence: when it is there, DataLength is skipped and keeps 0. Having neither
    // is accepted.
    has_data_mxor_el = xml.has_unique_element("Data", node);
    if (has_data_mxor_el) {
        data_mxor_el = ENI_Text::bytes_ex(xml, "Data", node);
    } else {
        has_data_length_mxor_el = ENI_Text::optional_ex(xml, "DataLength", node, data_length_mxor_el);
    }
    has_cnt_o_el = ENI_Text::optional_ex(xml, "Cnt", node, cnt_o_el);
    const Cyclic_Offsets needed = cyclic_offsets_of(cmd_m_el);
    // The test is true for reads and for commands that need both. For LRD InputOffs must be there
    // and OutputOffs is taken if given; for LWR it is the other way round; for LRW a lack of
    // either throws.
    has_input_offs_m_el = read_offset_ex(xml, "InputOffs", node, needed != Cyclic_Offsets::OUTPUTS, input_offs_m_el);
    has_output_offs_m_el = read_offset_ex(xml, "OutputOffs", node, needed != Cyclic_Offsets::INPUTS, output_offs_m_el);
    has_copy_infos_o_el = ENI_Text::optional_ex(xml, "CopyInfos", node, copy_infos_o_el);
}

EtherCATConfig_Config_Cyclic_Frame::EtherCATConfig_Config_Cyclic_Frame(const XML_IO& xml, const xmlpp::Node* node)
{
    has_comment_o_el = ENI_Text::optional_ex(xml, "Comment", node, comment_o_el);
    for (const xmlpp::Node* command : xml.get_nodes_ex("Cmd", node))
        cmd_m_el.emplace_back(xml, command);
}

EtherCATConfig_Config_Cyclic::EtherCATConfig_Config_Cyclic(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// The four descriptive elements are optional and independent of each other. Frames are appended,
// so this too is meant to run once per object.
void EtherCATConfig_Config_Cyclic::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    has_comment_o_el = ENI_Text::optional_ex(xml, "Comment", node, comment_o_el);
    has_cycle_time_o_el = ENI_Text::optional_ex(xml, "CycleTime", node, cycle_time_o_el);
    has_priority_o_el = ENI_Text::optional_ex(xml, "Priority", node, priority_o_el);
    has_task_id_o_el = ENI_Text::optional_ex(xml, "TaskId", node, task_id_o_el);
    for (const xmlpp::Node* frame : xml.get_nodes_ex("Frame", node))
        frame_m_el.emplace_back(xml, frame);
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic_Frame_Cmd& v)
{
    for (State_Enum state : v.state_m_el)
        eni_dump::value(os, "State", state_text(state));
    if (v.has_comment_o_el)
        eni_dump::value(os, "Comment", v.comment_o_el);
    eni_dump::value(os, "Cmd", v.cmd_m_el);
    if (!v.has_addr_mxor_el) {
        if (v.has_adp_oxor_el)
            eni_dump::value(os, "Adp", v.adp_oxor_el);
        eni_dump::value(os, "Ado", v.ado_mxor_el);
    } else {
        eni_dump::value(os, "Addr", v.addr_mxor_el);
    }
    if (v.has_data_mxor_el)
        eni_dump::bytes(os, "Data", v.data_mxor_el);
    // Written without looking at the flag, so a command with Data shows DataLength 0 next to its
    // bytes.
    eni_dump::value(os, "DataLength", v.data_length_mxor_el);
    if (v.has_cnt_o_el)
        eni_dump::value(os, "Cnt", v.cnt_o_el);
    if (v.has_input_offs_m_el)
        eni_dump::value(os, "InputOffs", v.input_offs_m_el);
    if (v.has_output_offs_m_el)
        eni_dump::value(os, "OutputOffs", v.output_offs_m_el);
    if (v.has_copy_infos_o_el)
        eni_dump::block(os, "CopyInfos", v.copy_infos_o_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic_Frame& v)
{
    if (v.has_comment_o_el)
        eni_dump::value(os, "Comment", v.comment_o_el);
    for (const EtherCATConfig_Config_Cyclic_Frame_Cmd& command : v.cmd_m_el)
        eni_dump::block(os, "Cmd", command);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic& v)
{
    if (v.has_comment_o_el)
        eni_dump::value(os, "Comment", v.comment_o_el);
    if (v.has_cycle_time_o_el)
        eni_dump::value(os, "CycleTime", v.cycle_time_o_el);
    if (v.has_priority_o_el)
        eni_dump::value(os, "Priority", v.priority_o_el);
    if (v.has_task_id_o_el)
        eni_dump::value(os, "TaskId", v.task_id_o_el);
    for (const EtherCATConfig_Config_Cyclic_Frame& frame : v.frame_m_el)
        eni_dump::block(os, "Frame", frame);
    return os;
}

// ---- process image --------------------------------------------------------

VariableType::VariableType(const XML_IO& xml, const xmlpp::Node* node)
{
    name_m_el = ENI_Text::text_ex(xml, "Name", node);
    has_comment_o_el = ENI_Text::optional_ex(xml, "Comment", node, comment_o_el);
    has_data_type_o_el = ENI_Text::optional_ex(xml, "DataType", node, data_type_o_el);
    // BitSize and BitOffs are both mandatory and counted in bits.
    bit_size_m_el = ENI_Text::int32_ex(xml, "BitSize", node);
    bit_offs_m_el = ENI_Text::int32_ex(xml, "BitOffs", node);
}

EtherCATConfig_Config_ProcessImage_IO::EtherCATConfig_Config_ProcessImage_IO(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

void EtherCATConfig_Config_ProcessImage_IO::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    // The value goes in unconverted: despite the member's name it is a number of bytes. To compare
    // it with BitOffs + BitSize of a variable multiply it by 8, so ByteSize 4 spans bits 0 to 31.
    bit_size_m_el = ENI_Text::int32_ex(xml, "ByteSize", node);
    for (const xmlpp::Node* variable : xml.get_nodes_ex("Variable", node))
        variable_o_el.emplace_back(xml, variable);
}

EtherCATConfig_Config_ProcessImage::EtherCATConfig_Config_ProcessImage(const XML_IO& xml, const xmlpp::Node* node)
{
    setup(xml, node);
}

// Either half may be missing, for example in a network with inputs only; the flag is then false
// and the half stays empty with size 0.
void EtherCATConfig_Config_ProcessImage::setup(const XML_IO& xml, const xmlpp::Node* node)
{
    has_inputs_o_el = ENI_Text::optional_ex(xml, "Inputs", node, inputs_o_el);
    has_outputs_o_el = ENI_Text::optional_ex(xml, "Outputs", node, outputs_o_el);
}

std::ostream& operator<<(std::ostream& os, const VariableType& v)
{
    eni_dump::fixed2(os);
    eni_dump::value(os, "Name", v.name_m_el);
    if (v.has_comment_o_el)
        eni_dump::value(os, "Comment", v.comment_o_el);
    if (v.has_data_type_o_el)
        eni_dump::value(os, "DataType", v.data_type_o_el);
    eni_dump::value(os, "BitSize", v.bit_size_m_el);
    eni_dump::value(os, "BitOffs", v.bit_offs_m_el);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_ProcessImage_IO& v)
{
    eni_dump::value(os, "ByteSize", v.bit_size_m_el);
    for (const VariableType& variable : v.variable_o_el)
        eni_dump::block(os, "Variable", variable);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_ProcessImage& v)
{
    if (v.has_inputs_o_el)
        eni_dump::block(os, "Inputs", v.inputs_o_el);
    if (v.has_outputs_o_el)
        eni_dump::block(os, "Outputs", v.outputs_o_el);
    return os;
}

// ---- document root ----------------------------------------------------------

EtherCATConfig_Config::EtherCATConfig_Config(std::string file_name)
{
    // The reader is a member, so the parsed document lives as long as this object. It is declared
    // last but already constructed when the body runs.
    XML_IO& xml = m_xml_configuration_reader;
    xml.load_ex(file_name);
    drop_element_namespaces(xml.get_node_ex("/*")->cobj());
    const xmlpp::Node* config = xml.get_node_ex("Config");
    master_el.setup(xml, xml.get_node_ex("Master", config));
    for (const xmlpp::Node* slave : xml.get_nodes_ex("Slave", config))
        slaves_el.emplace_back(xml, slave);
    cyclic_el.setup(xml, xml.get_node_ex("Cyclic", config));
    processimage_el.setup(xml, xml.get_node_ex("ProcessImage", config));
    // Version is an attribute of Config, not of the document root.
    has_version_o_att = xml.has_property("Version", config);
    if (has_version_o_att)
        version_o_att = xml.get_element_property_ex<std::string>("Version", config);
}

std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config& v)
{
    os << "<Config>\n";
    // The ATT: prefix marks a value that came from an attribute instead of a child element.
    if (v.has_version_o_att)
        os << "ATT:Version=" << v.version_o_att << '\n';
    eni_dump::block(os, "Master", v.master_el);
    for (const EtherCATConfig_Config_Slave& slave : v.slaves_el)
        eni_dump::block(os, "Slave", slave);
    eni_dump::block(os, "Cyclic", v.cyclic_el);
    eni_dump::block(os, "ProcessImage", v.processimage_el);
    os << "</Config>\n";
    return os;
}

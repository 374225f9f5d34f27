/*
 * Declares a tree of plain value types for an EtherCAT network: a root holding one master, a list
 * of slaves, the cyclic frames and the process image. A part that occurs once is default-made
 * inside its parent and then filled by its setup, whereas a part kept in a list is built directly
 * by its constructor from an XML node. Loading starts in the root's constructor and runs downward,
 * parents finding the child nodes and passing them on. Code that uses the model tests a has_ flag
 * before it trusts the value beside it, and stream operators write the result out again.
 */
#pragma once
// Model of an EtherCAT network information file (ETG.2100 "EtherCATConfig"):
// one plain value class per element, filled once from the parsed document
// and then only read.
//
// Member names tell how a member is read: `_m_el` a mandatory element,
// `_o_el` an optional element with its `has_` flag, `_oxor_el`/`_mxor_el`
// the branches of a choice, `_o_att` an optional attribute with its `has_`
// flag. An optional element counts as present only when it occurs exactly
// once; a list when its element occurs at least once. A member whose flag is
// false keeps its default.
//
// Numbers are decimal text; "0x..." and "#x..." are read as hexadecimal in
// every number field, and text that is no number, or a number that does not
// fit its field, is an error naming the element. Truth values are 0/1 (any
// other number is true) or true/false. Every failure leaves the constructor
// of EtherCATConfig_Config as one std::runtime_error; no partial model.
//
// Every class has `operator<<`, a tag-per-member text dump used for
// diagnostics and tests.

#include <libxml++/libxml++.h>

#include <cstdint>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "ethercat_codes.h"
#include "xelo_xml_parser.h"

using ENI_Bytes = std::vector<unsigned char>;

// ---- transitions --------------------------------------------------------

enum TransitionType : int32_t {
    // These numbers index the text table behind str2trans and trans2str, so they must run from 0
    // to 13 without gaps and in the order of that table.
    IP = 0,
    PS = 1,
    PI = 2,
    SP = 3,
    SO = 4,
    SI = 5,
    OS = 6,
    OP = 7,
    OI = 8,
    IB = 9,
    BI = 10,
    II = 11,
    PP = 12,
    SS = 13,
};

// The two-letter text of a transition ("PS"). Throws std::runtime_error
// naming the text when it is not one of the fourteen.
TransitionType str2trans(std::string text);
// The two-letter text; empty for a value outside the table.
std::string trans2str(TransitionType transition);

// ---- init commands ------------------------------------------------------

class ECatCmdType_Validate {
public:
    // The default form lets a parent hold the record by value before it is known whether its
    // element exists; setup fills it afterwards.
    ECatCmdType_Validate() = default;
    ECatCmdType_Validate(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    // A setup with this signature is what makes the template form of ENI_Text::optional_ex accept
    // the class; with another signature the optional read in the parent would no longer compile.
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    ENI_Bytes data_m_el;
    bool has_data_mask_o_olement = false;
    ENI_Bytes data_mask_o_olement;
    // Never negative after a read, since the text is taken as a count.
    int32_t timeout_m_el = 0;
};

// One register init command (also the hot-connect identify command).
class ECatCmdType {
public:
    // REQUIRES_NULL covers two cases, no Requires element and one with a text other than "frame"
    // or "cycle"; has_requires_o_el tells them apart.
    enum Requires_Enum : int32_t { REQUIRES_NULL = 0, FRAME = 1, CYCLE = 2 };
    using Cmd_Enum = ec_cmdtype;

    ECatCmdType() = default;
    ECatCmdType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_transition_o_el = false;
    // Parsed from two-letter texts only; the numeric form allowed for mailbox commands is refused
    // here.
    std::list<TransitionType> transition_o_el;
    bool has_before_slaves_o_el = false;
    // False both for an absent element and for a given 0; has_before_slaves_o_el separates the two
    // cases.
    bool before_slaves_o_el = false;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    bool has_requires_o_el = false;
    Requires_Enum requires_o_el = REQUIRES_NULL;
    Cmd_Enum cmd_m_el = EC_CMD_NOP;
    bool has_adp_oxor_el = false;
    // 0xFFFF is also what a text of -1 becomes, so the default cannot serve as a sign of absence;
    // use has_adp_oxor_el.
    uint16_t adp_oxor_el = 0xFFFF;
    // Required unless the command carries Addr; 0 then when absent.
    uint16_t ado_mxor_el = 0;
    // When true the command is addressed logically and Ado was optional; when false Ado was
    // demanded. A command may still carry both.
    bool has_addr_oxor_el = false;
    uint32_t addr_oxor_el = 0xFFFFFFFF;
    bool has_data_oxor_el = false;
    ENI_Bytes data_oxor_el;
    bool has_data_length_oxor_el = false;
    // Holds the low 16 bits of the number, so a text of 65544 is stored as 8.
    uint16_t data_length_oxor_el = 0;
    bool has_cnt_o_el = false;
    int32_t cnt_o_el = 0;
    bool has_retries_o_el = false;
    int32_t retries_o_el = 0;
    bool has_validate_o_el = false;
    ECatCmdType_Validate validate_o_el;
};

// Container used by the master section and by the slaves alike, so both kinds of register commands
// share one parser and one dump.
class InitCmds {
public:
    InitCmds() = default;
    InitCmds(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmd_o_el = false;
    std::list<ECatCmdType> init_cmd_o_el;
};

// ---- shared element types -------------------------------------------------

class CopyInfosType_CopyInfo {
public:
    CopyInfosType_CopyInfo() = default;
    CopyInfosType_CopyInfo(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // All three fields are unsigned 64-bit numbers, unlike the int32_t bit offsets of
    // VariableType; a comparison between them converts the signed side, and a negative offset
    // would turn into a very large one.
    uint64_t src_bit_offs_m_el = 0;
    uint64_t dst_bit_offs_m_el = 0;
    uint64_t bit_size_m_el = 0;
};

class CopyInfosType {
public:
    CopyInfosType() = default;
    CopyInfosType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_copy_info_o_el = false;
    std::list<CopyInfosType_CopyInfo> copy_info_o_el;
};

// Marks a VendorSpecific element; its content is not read.
class VendorSpecificType {
public:
    VendorSpecificType() = default;
    VendorSpecificType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t any = 0;
};

class ProfileType_ChannelInfo {
public:
    ProfileType_ChannelInfo() = default;
    ProfileType_ChannelInfo(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t profile_no_m_el = 0;
    bool has_add_info_o_el = false;
    int32_t add_info_o_el = 0;
    bool has_display_name_o_el = false;
    std::string display_name_o_el;
    bool has_overwritten_by_module_o_att = false;
    bool overwritten_by_module_o_att = false;
};

class ProfileType {
public:
    ProfileType() = default;
    ProfileType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::list<ProfileType_ChannelInfo> channel_info_m_el;
    bool has_vendor_specific_o_el = false;
    VendorSpecificType vendor_specific_o_el;
};

// ---- slave process data ---------------------------------------------------

// A bit window of the process image.
class EtherCATConfig_Config_Slave_Process_Data_SR {
public:
    // Send and Receve below are two names for this one type, so a function cannot be overloaded on
    // them; the field that holds the object tells the direction.
    EtherCATConfig_Config_Slave_Process_Data_SR() = default;
    EtherCATConfig_Config_Slave_Process_Data_SR(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t bit_start_m_el = 0;
    // Start 16 with length 8 covers bits 16 to 23; length 0, the default, is an empty window.
    int32_t bit_length_m_el = 0;
};
using EtherCATConfig_Config_Slave_Process_Data_Send = EtherCATConfig_Config_Slave_Process_Data_SR;
using EtherCATConfig_Config_Slave_Process_Data_Receve = EtherCATConfig_Config_Slave_Process_Data_SR;

class SyncManagerSettingsType {
public:
    // Stored as read; the words "Outputs" and "Inputs" are accepted too.
    enum Type_SM_Enum : int32_t { OUTPUTS = 0, INPUTS = 1 };

    SyncManagerSettingsType() = default;
    SyncManagerSettingsType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    Type_SM_Enum type_m_el = OUTPUTS;
    // The three sizes are optional and separately flagged; 0 is both the default and a possible
    // text, so a size counts only with its flag.
    bool has_min_size_o_el = false;
    int32_t min_size_o_el = 0;
    bool has_max_size_o_el = false;
    int32_t max_size_o_el = 0;
    bool has_default_size_o_el = false;
    int32_t default_size_o_el = 0;
    int32_t start_address_m_el = 0;
    int32_t control_byte_m_el = 0;
    bool enable_m_el = false;
    bool has_virtual_o_el = false;
    bool virtual_o_el = false;
    bool has_watchdog_o_el = false;
    // A number and not a truth value like enable_m_el or virtual_o_el, so a true flag together
    // with value 0 is possible.
    int32_t watchdog_o_el = 0;
    bool has_pdo_o_el = false;
    // Plain numbers and not links to PdoType objects; a match against index_m_el, which is
    // unsigned, has to be searched for by value.
    std::list<int32_t> pdo_o_el;
};

class EntryType {
public:
    EntryType() = default;
    EntryType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // No prefix is needed in the text: "6040" gives 0x6040, which is 24640 in decimal.
    uint32_t index_m_el = 0;  // read as hexadecimal
    bool has_subindex_o_el = false;
    uint32_t subindex_o_el = 0;
    int32_t bit_len_m_el = 0;
    bool has_name_o_el = false;
    std::string name_o_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    bool has_data_type_o_el = false;
    std::string data_type_o_el;
    bool has_dscale_o_att = false;  // the DScale child element
    std::string dscale_o_att;
};

// Used for both directions: rxpdo_mxor_el and txpdo_mxor_el hold lists of this one type, so the
// direction follows from the list and is not stored in the object.
class PdoType {
public:
    PdoType() = default;
    PdoType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    uint32_t index_m_el = 0;  // read as hexadecimal
    std::string name_m_el;
    bool has_exclude_o_el = false;
    std::list<uint32_t> exclude_o_el;
    bool has_entry_o_el = false;
    std::list<EntryType> entry_o_el;
    bool has_fixed_o_att = false;
    bool fixed_o_att = false;
    bool has_mandatory_o_att = false;
    bool mandatory_o_att = false;
    bool has_virtual_o_att = false;
    bool virtual_o_att = false;
    bool has_sm_o_att = false;
    // Like the six numbers that follow it, starts at -1 and not 0, so that an unset value does not
    // pass for a given 0. The flag beside each one remains the real test, because a given -1 would
    // look the same.
    int32_t sm_o_att = -1;
    bool has_su_o_att = false;
    int32_t su_o_att = -1;
    bool has_pdo_order_o_att = false;
    int32_t pdo_order_o_att = -1;
    bool has_os_fac_o_att = false;
    int32_t os_fac_o_att = -1;
    bool has_os_min_o_att = false;
    int32_t os_min_o_att = -1;
    bool has_os_max_o_att = false;
    int32_t os_max_o_att = -1;
    bool has_os_index_inc_o_att = false;
    int32_t os_index_inc_o_att = -1;
};

// Gathers what concerns a slave's process data. All parts carry flags, so an object can be present
// and still hold nothing but defaults.
class EtherCATConfig_Config_Slave_ProcessData {
public:
    EtherCATConfig_Config_Slave_ProcessData() = default;
    EtherCATConfig_Config_Slave_ProcessData(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_send_o_el = false;
    EtherCATConfig_Config_Slave_Process_Data_Send send_o_el;
    bool has_recv_o_el = false;
    EtherCATConfig_Config_Slave_Process_Data_Receve recv_o_el;
    // Four fixed members and not a list, so code that has a number 0 to 3 must choose the member
    // itself. Gaps can be expressed, such as sm0 and sm2 present without sm1.
    bool has_sm0_o_el = false;
    SyncManagerSettingsType sm0_o_el;
    bool has_sm1_o_el = false;
    SyncManagerSettingsType sm1_o_el;
    bool has_sm2_o_el = false;
    SyncManagerSettingsType sm2_o_el;
    bool has_sm3_o_el = false;
    SyncManagerSettingsType sm3_o_el;
    bool has_rxpdo_mxor_el = false;
    std::list<PdoType> rxpdo_mxor_el;
    bool has_txpdo_mxor_el = false;
    std::list<PdoType> txpdo_mxor_el;
};

// ---- slave mailbox --------------------------------------------------------

class MailboxSendInfoType {
public:
    MailboxSendInfoType() = default;
    MailboxSendInfoType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t start_m_el = 0;
    int32_t length_m_el = 0;
    bool has_short_send_o_el = false;
    // The default is true, so reading the value without its flag makes an absent element look like
    // a given true.
    bool short_send_o_el = true;
};

class MailboxRecvInfoType {
public:
    MailboxRecvInfoType() = default;
    MailboxRecvInfoType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t start_m_el = 0;
    int32_t length_m_el = 0;
    bool has_poll_time_o_el = false;
    // -1 stands for a number that was not given, here and in status_bit_addr_o_el, so that 0
    // remains a distinct value.
    int32_t poll_time_o_el = -1;
    bool has_status_bit_addr_o_el = false;
    int32_t status_bit_addr_o_el = -1;
};

// A second pair of mailbox settings, of the same types as the pair in the Mailbox class but
// separate objects; both pairs exist side by side and neither replaces the other in the model.
class EtherCATConfig_Config_Slave_Mailbox_Bootstrap {
public:
    EtherCATConfig_Config_Slave_Mailbox_Bootstrap() = default;
    EtherCATConfig_Config_Slave_Mailbox_Bootstrap(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    MailboxSendInfoType send_m_el;
    MailboxRecvInfoType recv_m_el;
};

// One SDO access of the CoE section. The master downloads Data for Ccs 1
// and uploads (comparing with Data) for Ccs 2.
class EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds_InitCmd {
public:
    enum Ccs_Enum : int32_t { SDO_upload = 1, SDO_download = 2 };

    EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds_InitCmd() = default;
    EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds_InitCmd(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::list<TransitionType> transition_m_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    int32_t timeout_m_el = 0;
    Ccs_Enum ccs_m_el = SDO_upload;
    int32_t index_m_el = 0;
    int32_t sub_index_m_el = 0;
    // Separates a Data element that is absent from one that is present but empty; the vector has
    // no bytes in either case.
    bool has_data_o_el = false;
    ENI_Bytes data_o_el;
    bool has_disabled_o_el = false;
    bool disabled_o_el = false;
    bool has_fixed_o_att = false;
    bool fixed_o_att = false;
    bool has_complete_access_o_att = false;
    bool complete_access_o_att = false;
};

// Pure container between the CoE section and its commands. It keeps the nesting of the XML, so
// from a mailbox the commands are reached as coe_o_el.init_cmds_o_el.init_cmd_o_el.
class EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds {
public:
    EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds() = default;
    EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmd_o_el = false;
    std::list<EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds_InitCmd> init_cmd_o_el;
};

class EtherCATConfig_Config_Slave_Mailbox_CoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_CoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_CoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmds_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds init_cmds_o_el;
    bool has_profile_o_el = false;
    ProfileType profile_o_el;
};

// One command of the AoE, EoE, FoE or VoE section. A Transition is a
// number (0..13) or a two-letter text.
class MailBoxCmdType {
public:
    MailBoxCmdType() = default;
    MailBoxCmdType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // Accepts more than the register init commands do: "3" and "SP" both end as SP. Only the enum
    // value is kept, so the written form is lost.
    std::list<TransitionType> transition_m_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    int32_t timeout_m_el = 0;
    // Has no flag, in contrast to the data of the CoE and SoE commands, which is optional.
    ENI_Bytes data_m_el;
    bool has_disabled_o_el = false;
    bool disabled_o_el = false;
};

// Shared container of four sections: AoE, EoE, FoE and VoE differ in the name of the element it is
// read from, not in the type of command it lists.
class EtherCATConfig_Config_Slave_Mailbox_InitCmds {
public:
    EtherCATConfig_Config_Slave_Mailbox_InitCmds() = default;
    EtherCATConfig_Config_Slave_Mailbox_InitCmds(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmd_o_el = false;
    std::list<MailBoxCmdType> init_cmd_o_el;
};

// Parallel to the CoE command but with its own addressing fields. There is no common base class,
// so a change to members found in several command classes has to be made in each of them.
class EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds_InitCmd {
public:
    EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds_InitCmd() = default;
    EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds_InitCmd(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::list<TransitionType> transition_m_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    int32_t timeout_m_el = 0;
    int32_t op_code_m_el = 0;
    int32_t drive_no_m_el = 0;
    int32_t idn_m_el = 0;
    int32_t elements_m_el = 0;
    int32_t attribute_m_el = 0;
    bool has_data_o_el = false;
    ENI_Bytes data_o_el;
    bool has_disabled_o_el = false;
    bool disabled_o_el = false;
    bool has_fixed_o_att = false;
    bool fixed_o_att = false;
};

class EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds {
public:
    EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds() = default;
    EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmd_o_el = false;
    std::list<EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds_InitCmd> init_cmd_o_el;
};

// The commands sit in an "InitCmd" container, not "InitCmds".
class EtherCATConfig_Config_Slave_Mailbox_SoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_SoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_SoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_init_cmd_o_el = false;
    // The member's type is itself a container, so the name repeats: from a mailbox the commands
    // are reached as soe_o_el.init_cmd_o_el.init_cmd_o_el.
    EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds init_cmd_o_el;
};

class EtherCATConfig_Config_Slave_Mailbox_AoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_AoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_AoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // No flag belongs to it in this class; look at its own has_init_cmd_o_el or at its list.
    EtherCATConfig_Config_Slave_Mailbox_InitCmds init_cmd_m_el;  // container "InitCmds"; empty when absent
    bool has_net_id_o_el = false;
    std::string net_id_o_el;
};

// Not to be confused with EtherCATConfig_Config_Master_EoE, which holds the port, frame and MAC
// limits of the master; this one lists the commands for a single slave.
class EtherCATConfig_Config_Slave_Mailbox_EoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_EoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_EoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    EtherCATConfig_Config_Slave_Mailbox_InitCmds init_cmd_m_el;  // container "InitCmds"; empty when absent
};

class EtherCATConfig_Config_Slave_Mailbox_FoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_FoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_FoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    EtherCATConfig_Config_Slave_Mailbox_InitCmds init_cmd_m_el;  // container "InitCmd"; empty when absent
};

class EtherCATConfig_Config_Slave_Mailbox_VoE {
public:
    EtherCATConfig_Config_Slave_Mailbox_VoE() = default;
    EtherCATConfig_Config_Slave_Mailbox_VoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    EtherCATConfig_Config_Slave_Mailbox_InitCmds init_cmd_m_el;  // container "InitCmd"; empty when absent
};

class EtherCATConfig_Config_Slave_Mailbox {
public:
    // These are not the type numbers of an EtherCAT mailbox header, where for instance CoE is 3;
    // convert before using them on the wire.
    enum Protocol_Enum : int32_t { AoE = 0, EoE = 1, CoE = 2, SoE = 3, FoE = 4, VoE = 5 };

    EtherCATConfig_Config_Slave_Mailbox() = default;
    EtherCATConfig_Config_Slave_Mailbox(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // Without a flag, as is the receive side; Bootstrap carries its own pair in addition.
    MailboxSendInfoType send_m_el;
    MailboxRecvInfoType recv_m_el;
    bool has_bootstrap_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_Bootstrap bootstrap_o_el;
    bool has_protocol_o_el = false;
    // A list because a slave can speak several protocols. It can name a protocol whose section is
    // absent, and a section can be filled without being named.
    std::list<Protocol_Enum> protocol_o_el;
    // The sections are read whenever their element is there once, whatever
    // the Protocol list says.
    bool has_coe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_CoE coe_o_el;
    bool has_soe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_SoE soe_o_el;
    bool has_aoe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_AoE aoe_o_el;
    bool has_eoe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_EoE eoe_o_el;
    bool has_foe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_FoE foe_o_el;
    bool has_voe_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox_VoE voe_o_el;
    bool has_data_link_layer_o_att = false;
    bool data_link_layer_o_att = false;
};

// ---- slave ------------------------------------------------------------------

class EtherCATConfig_Config_Slave_Info {
public:
    EtherCATConfig_Config_Slave_Info() = default;
    EtherCATConfig_Config_Slave_Info(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::string name_m_el;
    // Both slave addresses are held as signed 32-bit numbers, whereas adp_oxor_el of a register
    // command is 16 bits unsigned: compare after a cast to uint16_t, where -1 equals 0xFFFF.
    int32_t phys_addr_m_el = 0;
    int32_t auto_inc_addr_m_el = 0;
    std::string physics_m_el;
    // Identity numbers above 2147483647 are kept as their 32-bit pattern.
    int32_t vendor_id_m_el = 0;
    // 0x80000001 is held as -2147483647, so cast to uint32_t before comparing with an unsigned
    // identity number or printing it.
    int32_t product_code_m_el = 0;
    int32_t revision_no_m_el = 0;
    int32_t serial_no_m_el = 0;
    bool has_product_revision_o_el = false;
    std::string product_revision_o_el;
};

// Each member has a default for an absent (or repeated) element.
class EtherCATConfig_Config_Slave_DC {
public:
    EtherCATConfig_Config_Slave_DC() = default;
    EtherCATConfig_Config_Slave_DC(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // There are no flags in this class: absence shows only as the default, true here and -1 for
    // the numbers, so a given -1 cannot be told from an absent element.
    bool reference_clock_m_el = true;
    int32_t cycle_time_0_m_el = -1;
    int32_t cycle_time_1_m_el = -1;
    int32_t shift_time_m_el = -1;
};

// The port of the previous slave this slave hangs on (element "PreviousPort").
class EtherCATConfig_Config_Slave_PreviusPort {
public:
    enum Port_Enum : int32_t { A = 0, B = 1, C = 2, D = 3 };

    EtherCATConfig_Config_Slave_PreviusPort() = default;
    EtherCATConfig_Config_Slave_PreviusPort(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_device_id_o_el = false;
    int32_t device_id_o_el = 0;
    Port_Enum port_m_el = A;
    bool has_phys_addr_o_el = false;
    int32_t phys_addr_o_el = 0;
    bool has_selected_o_att = false;
    bool selected_o_att = false;
};

class EtherCATConfig_Config_Slave_HotConnect {
public:
    EtherCATConfig_Config_Slave_HotConnect() = default;
    EtherCATConfig_Config_Slave_HotConnect(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t group_member_cnt_m_el = 0;
    // Same type as the register init commands, so the same elements and checks apply, Validate
    // included. It has no flag; an empty list means no identify command.
    std::list<ECatCmdType> identify_cmd;
};

// Only Info is without a flag. The other sections may be missing, and each then leaves a default
// object whose fields must not be taken for settings.
class EtherCATConfig_Config_Slave {
public:
    EtherCATConfig_Config_Slave() = default;
    EtherCATConfig_Config_Slave(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    EtherCATConfig_Config_Slave_Info info_m_el;
    bool has_process_data_o_el = false;
    EtherCATConfig_Config_Slave_ProcessData process_data_o_el;
    bool has_mailbox_o_el = false;
    EtherCATConfig_Config_Slave_Mailbox mailbox_o_el;
    bool has_init_cmds_o_el = false;
    // Register commands; the mailbox commands of the same slave are kept apart inside
    // mailbox_o_el.
    InitCmds init_cmds_o_el;
    bool has_previus_port_c_el = false;
    EtherCATConfig_Config_Slave_PreviusPort previus_port_c_el;
    bool has_hot_connect_o_el = false;
    EtherCATConfig_Config_Slave_HotConnect hot_connect_o_el;
    // False as well when DC gives neither CycleTime0 nor CycleTime1.
    bool has_dc_o_el = false;
    EtherCATConfig_Config_Slave_DC dc_o_el;
};

// ---- master -------------------------------------------------------------------

class EtherCATConfig_Config_Master_Info {
public:
    EtherCATConfig_Config_Master_Info() = default;
    EtherCATConfig_Config_Master_Info(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::string name_m_el;
    // Destination and source are raw bytes in text order; the vector length follows the text, so
    // it is not fixed at six by the type.
    ENI_Bytes destination_m_el;
    ENI_Bytes source_m_el;
    bool has_ether_type_o_el = false;
    ENI_Bytes ether_type_o_el;
};

class EtherCATConfig_Config_Master_MailboxState {
public:
    EtherCATConfig_Config_Master_MailboxState() = default;
    EtherCATConfig_Config_Master_MailboxState(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t start_addr_m_el = 0;
    int32_t count_m_el = 0;
};

class EtherCATConfig_Config_Master_EoE {
public:
    EtherCATConfig_Config_Master_EoE() = default;
    EtherCATConfig_Config_Master_EoE(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t max_ports_m_el = 0;
    int32_t max_frames_m_el = 0;
    int32_t max_macs_m_el = 0;
};

class EtherCATConfig_Config_Master {
public:
    EtherCATConfig_Config_Master() = default;
    EtherCATConfig_Config_Master(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    EtherCATConfig_Config_Master_Info info_m_el;
    bool has_mailbox_state_o_el = false;  // element "MailboxStates"
    EtherCATConfig_Config_Master_MailboxState mailbox_state_o_el;
    bool has_eoe_o_el = false;
    EtherCATConfig_Config_Master_EoE eoe_o_el;
    bool has_init_cmds_o_el = false;
    InitCmds init_cmds_o_el;
};

// ---- cyclic frames and process image ------------------------------------------

class EtherCATConfig_Config_Cyclic_Frame_Cmd {
public:
    EtherCATConfig_Config_Cyclic_Frame_Cmd() = default;
    EtherCATConfig_Config_Cyclic_Frame_Cmd(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    // A text that is no known state is kept as NO_STATE, so code matching states must expect that
    // value.
    std::list<State_Enum> state_m_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    // A plain number, while ECatCmdType stores the enum ec_cmdtype. It also decides at read time
    // which process data offsets are mandatory.
    int32_t cmd_m_el = 0;
    // Address choice: Ado (with an optional Adp) or the logical Addr.
    bool has_adp_oxor_el = false;
    // Read only beside Ado and kept with its sign: -1 stays -1, where a register init command
    // holds 0xFFFF.
    int32_t adp_oxor_el = 0;
    int32_t ado_mxor_el = 0;
    bool has_addr_mxor_el = false;  // the Addr branch was taken
    int32_t addr_mxor_el = 0;
    // Data choice: Data, else an optional DataLength.
    bool has_data_mxor_el = false;
    ENI_Bytes data_mxor_el;
    // Stays false when Data was given, even if the file has a DataLength as well; the length is
    // then data_mxor_el.size().
    bool has_data_length_mxor_el = false;
    int32_t data_length_mxor_el = 0;
    bool has_cnt_o_el = false;
    int32_t cnt_o_el = 0;
    // A read command carries InputOffs, a write command OutputOffs, any
    // other both; a command may carry the other one too.
    bool has_input_offs_m_el = false;
    // 0 can be a given offset as well as the default, so code that places process data must ask
    // the flag.
    int32_t input_offs_m_el = 0;
    bool has_output_offs_m_el = false;
    int32_t output_offs_m_el = 0;
    bool has_copy_infos_o_el = false;
    CopyInfosType copy_infos_o_el;
};

class EtherCATConfig_Config_Cyclic_Frame {
public:
    EtherCATConfig_Config_Cyclic_Frame() = default;
    EtherCATConfig_Config_Cyclic_Frame(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_comment_o_el = false;
    std::string comment_o_el;
    std::list<EtherCATConfig_Config_Cyclic_Frame_Cmd> cmd_m_el;
};

class EtherCATConfig_Config_Cyclic {
public:
    EtherCATConfig_Config_Cyclic() = default;
    EtherCATConfig_Config_Cyclic(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_comment_o_el = false;
    std::string comment_o_el;
    // A cycle time of 0 may be the default or a given number; this flag decides.
    bool has_cycle_time_o_el = false;
    int32_t cycle_time_o_el = 0;
    bool has_priority_o_el = false;
    int32_t priority_o_el = 0;
    bool has_task_id_o_el = false;
    std::string task_id_o_el;
    std::list<EtherCATConfig_Config_Cyclic_Frame> frame_m_el;
};

class VariableType {
public:
    VariableType() = default;
    VariableType(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    std::string name_m_el;
    bool has_comment_o_el = false;
    std::string comment_o_el;
    bool has_data_type_o_el = false;
    std::string data_type_o_el;
    int32_t bit_size_m_el = 0;
    // Counted in bits, whereas the enclosing image gives its size in bytes: offset 12 lies in byte
    // 1, at bit 4.
    int32_t bit_offs_m_el = 0;
};

// One half of the process image; the same class serves Inputs and Outputs, and the owner's member
// tells which it is.
class EtherCATConfig_Config_ProcessImage_IO {
public:
    EtherCATConfig_Config_ProcessImage_IO() = default;
    EtherCATConfig_Config_ProcessImage_IO(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    int32_t bit_size_m_el = 0;  // element "ByteSize": the image's size in bytes
    std::list<VariableType> variable_o_el;
};

class EtherCATConfig_Config_ProcessImage {
public:
    EtherCATConfig_Config_ProcessImage() = default;
    EtherCATConfig_Config_ProcessImage(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);
    void setup(const XELO_XML::XML_IO& xml, const xmlpp::Node* node);

    bool has_inputs_o_el = false;
    EtherCATConfig_Config_ProcessImage_IO inputs_o_el;
    bool has_outputs_o_el = false;
    EtherCATConfig_Config_ProcessImage_IO outputs_o_el;
};

// ---- document root ------------------------------------------------------------

// Loads the ENI file and reads the "Config" element below its root element
// (whatever that is called). Elements in a namespace are read by their
// local names.
class EtherCATConfig_Config {
public:
    // explicit, so a string passed where a configuration is expected does not silently load a
    // file.
    explicit EtherCATConfig_Config(std::string file_name);
    // With both copy operations deleted no move operations are generated either, so the object
    // stays where it was built; pass it by reference or hold it through a pointer.
    EtherCATConfig_Config(const EtherCATConfig_Config&) = delete;
    EtherCATConfig_Config& operator=(const EtherCATConfig_Config&) = delete;

    EtherCATConfig_Config_Master master_el;
    std::list<EtherCATConfig_Config_Slave> slaves_el;
    EtherCATConfig_Config_Cyclic cyclic_el;
    EtherCATConfig_Config_ProcessImage processimage_el;
    bool has_version_o_att = false;
    std::string version_o_att;
    // Keeps the parsed document alive next to the model. Its elements have lost their namespaces
    // after loading, so further lookups use plain names. As the last member it is destroyed first,
    // which the model allows because its fields hold values and no node pointers.
    XELO_XML::XML_IO m_xml_configuration_reader;
};

// ---- dumps --------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const ECatCmdType_Validate& v);
std::ostream& operator<<(std::ostream& os, const ECatCmdType& v);
std::ostream& operator<<(std::ostream& os, const InitCmds& v);
std::ostream& operator<<(std::ostream& os, const CopyInfosType_CopyInfo& v);
std::ostream& operator<<(std::ostream& os, const CopyInfosType& v);
std::ostream& operator<<(std::ostream& os, const VendorSpecificType& v);
std::ostream& operator<<(std::ostream& os, const ProfileType_ChannelInfo& v);
std::ostream& operator<<(std::ostream& os, const ProfileType& v);
// One overload covers Send and Receve, which are the same type; a second one with the other alias
// would merely redeclare it.
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Process_Data_SR& v);
std::ostream& operator<<(std::ostream& os, const SyncManagerSettingsType& v);
std::ostream& operator<<(std::ostream& os, const EntryType& v);
std::ostream& operator<<(std::ostream& os, const PdoType& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_ProcessData& v);
std::ostream& operator<<(std::ostream& os, const MailboxSendInfoType& v);
std::ostream& operator<<(std::ostream& os, const MailboxRecvInfoType& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_Bootstrap& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds_InitCmd& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_CoE_InitCmds& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_CoE& v);
std::ostream& operator<<(std::ostream& os, const MailBoxCmdType& v);
// Serves AoE, EoE, FoE and VoE, whose commands share one container type.
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_InitCmds& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds_InitCmd& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_SoE_InitCmds& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_SoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_AoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_EoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_FoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox_VoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Mailbox& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_Info& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_DC& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_PreviusPort& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave_HotConnect& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Slave& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_Info& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_MailboxState& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master_EoE& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Master& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic_Frame_Cmd& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic_Frame& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_Cyclic& v);
std::ostream& operator<<(std::ostream& os, const VariableType& v);
// Prints the size under the tag ByteSize, in bytes, although the member is called bit_size_m_el.
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_ProcessImage_IO& v);
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config_ProcessImage& v);
// Entry point of the dump: writes the Config tags itself and passes the sections on as nested
// blocks, so one call prints the whole model.
std::ostream& operator<<(std::ostream& os, const EtherCATConfig_Config& v);

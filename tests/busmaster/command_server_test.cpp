// The command server in this process, driven one request at a time: set-up
// from the system configuration, its three memories, request framing and the
// queries that need no bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "master_request.h"
#include "system_config.h"
#include "xelo_client_socket_udp.h"
#include "xelo_ethercat_master_socket.h"
#include "xelo_ethercat_system_types.h"

namespace {
// Plays both ends of the command protocol on one thread: a configuration file is written, a master
// is constructed from it while its standard output is captured, and its set-up state is checked
// before the UDP socket is opened. From then on each request is a fixed sequence of client send,
// server wait, server execute and client read. Some cases set the master's error or timing fields
// directly, because no cyclic thread runs here to fill them. The configuration path and the names
// of the shared-memory objects are fixed and outlive a single test, so two runs at the same time
// would disturb each other.
const std::string CONFIG = "/tmp/ecm_system_cfg.xml";

// Size and permission bits of a shared-memory object; -1 when absent.
struct Shm_Facts {
    // Stays -1 only when the object cannot be opened. An object that exists but was never sized
    // gives 0, so a test for existence is size >= 0.
    off_t size = -1;
    mode_t mode = 0;
};
// Opens without O_CREAT, so asking about an object never brings it into being and absence can be
// tested.
Shm_Facts shm_facts(const char* name)
{
    Shm_Facts facts;
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd < 0)
        return facts;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    facts.size = st.st_size;
    // st_mode also carries the file type bits; the mask leaves the permission bits, for example
    // 0600, to compare directly.
    facts.mode = st.st_mode & 0777;
    return facts;
}

class CommandServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The file must be in place before the construction below, which does the whole set-up
        // from it.
        write_system_config(CONFIG, "ecm0", "127.0.0.1", "500");
        // The constructor prints its set-up log, so the capture has to start before it and end
        // right after. The text is kept for the cases that look for a message and for the failure
        // output of the check below.
        testing::internal::CaptureStdout();
        m_master = std::make_unique<ECM_Master_Socket>(CONFIG, false, 0, 20);
        m_setup_log = testing::internal::GetCapturedStdout();
        // A fatal failure here ends SetUp before the socket is opened, and the framework then
        // skips the test body.
        ASSERT_EQ(m_master->view_system_state(), SYSTEM_SETUP_OK) << m_setup_log;
        m_master->open_socket_real_udp();
    }

    // Sends the datagram, serves it, and returns the reply ("<none>" when
    // the server sent none).
    std::string request(const std::string& datagram)
    {
        // The send comes first because client and server share this thread: the datagram must
        // already be queued at the server's socket when the wait begins. The text goes out
        // unchanged, so a case that needs a line end has to include it.
        m_client.send_ex(datagram);
        m_master->wait_request_real_udp();
        m_master->execute_request_and_reply_real_udp();
        return reply();
    }
    std::string reply() { return reply_of(m_client); }

    std::string m_setup_log;
    std::unique_ptr<ECM_Master_Socket> m_master;
    ClientSocket_Udp_ex m_client{"127.0.0.1", ecm_protocol::PORT, true, 0, 300000};
};
}  // namespace

TEST_F(CommandServer, SetUpCreatesTheThreeMemoriesOwnerOnly)
{
    const struct {
        const char* name;
        std::size_t size;
    } memories[] = {
        {ecm_shm::PDO_NAME, sizeof(Shared_Pdo_Mem_Region)},
        {ecm_shm::INFO_NAME, sizeof(Shared_Slave_Info_Mem_Region)},
        {ecm_shm::TICK_NAME, sizeof(Shared_Tick_Mem_Region)},
    };
    for (const auto& memory : memories) {
        const Shm_Facts facts = shm_facts(memory.name);
        // sizeof gives an unsigned value and off_t is signed, hence the cast, which also keeps an
        // absent object's -1 from comparing as a huge size.
        EXPECT_EQ(facts.size, static_cast<off_t>(memory.size)) << memory.name;
        EXPECT_EQ(facts.mode, 0600u) << memory.name;
    }
    EXPECT_EQ(m_master->net_interface_name(), "ecm0");
    EXPECT_NE(m_setup_log.find("\t m_shmem_tick_ptr mappato "), std::string::npos);
}

TEST_F(CommandServer, RequestsAreFramedIdHashCommandAndAnsweredIdHashReply)
{
    // The odd rows fix the parsing rules. In "5##get_op_cycle_time#zz" the empty piece between the
    // hashes is skipped and the piece after the word is ignored. A leading blank and a minus sign
    // are accepted in an id, while "abc" counts as 0. In the replies with several numbers the
    // first is how many numbers follow, itself included: "3 0 0" holds three.
    const struct {
        std::string datagram;
        std::string reply;
    } cases[] = {
        {"12#get_system_version\n", "12#32"},           {"get_system_state\n", "0#2"},  // no id: 0
        {"5##get_op_cycle_time#zz\n", "5#1000000"},     {" -7#get_system_version\n", "-7#32"},
        {"abc#get_system_version\n", "0#32"},           {"3#get_last_system_error\n", "3#4 0 0 0"},
        {"9#get_frame_resend_info\n", "9#3 0 0"},       {"4#get_master_ethercat_state\n", "4#0"},
        {"8#request_timer_info_reset\n", "8#reply_ok"}, {"11#get_system_version and more words\n", "11#32"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.datagram), c.reply) << c.datagram;
    // The flag shows that the reset request was carried out and not merely answered with reply_ok.
    EXPECT_TRUE(m_master->is_timer_info_reset_requested());
    EXPECT_TRUE(m_master->is_system_real_udp_socket_active());
}

TEST_F(CommandServer, LastErrorIsAnsweredAsRecorded)
{
    // The arguments come back in the same order behind the leading count: type 30, code 8, slave
    // 1003.
    m_master->set_last_master_error(ECAT_CYCLIC_FRAME, NO_WATCHDOG_CHECK, 1003);
    EXPECT_EQ(request("2#get_last_system_error\n"), "2#4 30 8 1003");
    ECM_Error_Struct error{};
    m_master->get_master_last_error(&error);
    EXPECT_EQ(error.error_type, ECAT_CYCLIC_FRAME);
    EXPECT_EQ(error.error_code, NO_WATCHDOG_CHECK);
    EXPECT_EQ(error.possible_slave_in_error, 1003);
}

// An unknown word, a datagram without its line end and one without a word
// are refused with the request's id, change nothing and keep the connection.
TEST_F(CommandServer, UnknownWordsAndUnframedDatagramsAreRefusedWithTheirId)
{
    const struct {
        std::string datagram;
        std::string reply;
    } cases[] = {
        {"1#no_such_command\n", "1#reply_error"},
        {"#get_system_state\n", "0#reply_error"},          // one piece only: the word keeps its "#"
        {"42#get_system_version", "42#reply_error"},       // no line end
        {"8#request_timer_info_reset ", "8#reply_error"},  // no line end, yet a whole word before it
        {"43#", "43#reply_error"},                         // no line end, no word: the id alone
        {"3#\n", "3#reply_error"},                         // no word
        {"4#  \t\n", "4#reply_error"},
        {"\n", "0#reply_error"},
        {"", "0#reply_error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.datagram), c.reply) << c.datagram;
        EXPECT_TRUE(m_master->is_system_real_udp_socket_active()) << c.datagram;
        // A second, valid request after each refusal shows that nothing of the refused datagram is
        // left over to spoil the next one, and that replies still pair up with their requests.
        EXPECT_EQ(request("9#get_system_version\n"), "9#32") << c.datagram;
    }
    // One refused row holds the complete reset word without its line end; a server that ran it
    // anyway would have set this flag.
    EXPECT_FALSE(m_master->is_timer_info_reset_requested());
}

TEST_F(CommandServer, OverlongRequestIsRefusedNotCut)
{
    // Cut at 500 bytes this would read as a valid request.
    const std::string datagram = "6#request_timer_info_reset" + std::string(600, ' ') + "\n";
    // The datagram is 627 bytes long: 26 for id, hash and word, 600 blanks and the line end. The
    // refusal still carries the id 6, so the start of the request is read even though the command
    // is not run.
    EXPECT_EQ(request(datagram), "6#reply_error");
    EXPECT_FALSE(m_master->is_timer_info_reset_requested());
    EXPECT_EQ(request("7#get_system_version\n"), "7#32");
}

TEST_F(CommandServer, CloseConnectionIsAnsweredWithTheDefaultReplyAndEndsTheConnection)
{
    // reply_error is no sign of failure here: the closed socket checked next is the evidence that
    // the command was carried out.
    EXPECT_EQ(request("5#close_connection\n"), "5#reply_error");
    EXPECT_FALSE(m_master->is_system_real_udp_socket_active());
    // The same master can open its socket again without a new set-up, and the existing client goes
    // on using it.
    m_master->open_socket_real_udp();
    EXPECT_EQ(request("6#get_system_state\n"), "6#2");
}

TEST_F(CommandServer, CloseConnectionSentByTheMasterReachesItsOwnServer)
{
    // The request comes from the master itself and not from m_client, so no reply is read and only
    // the closed socket is checked.
    m_master->send_close_connection_to_command_server();
    m_master->wait_request_real_udp();
    m_master->execute_request_and_reply_real_udp();
    EXPECT_FALSE(m_master->is_system_real_udp_socket_active());
}

namespace {
// The command server with the master's state and timing figures set as the
// cyclic thread would leave them.
class Operational_Master_Socket : public ECM_Master_Socket {
public:
    using ECM_Master_Socket::ECM_Master_Socket;
    // Writes the state field alone; no slave is asked for a transition, which is why the state can
    // be changed freely without a bus.
    void enter(State_Enum state) { m_actual_ethercat_state = state; }
    void set_figures()
    {
        // Time slots are held in microseconds but answered in nanoseconds, so 12 here is expected
        // as 12000. The jitter and gap figures below are answered unscaled.
        m_master_time_slot_actual.tv_usec = 12;
        m_master_time_slot_min.tv_usec = 11;
        m_master_time_slot_max.tv_usec = 30;
        m_master_time_slot_resend_max.tv_usec = 45;
        m_jitter_frame = -200;
        m_jitter_frame_min = -900;
        m_jitter_frame_max = 700;
        m_time_gap_frame_to_prev_sync0 = 5000;
        m_time_gap_frame_to_prev_sync0_min = 4000;
        m_time_gap_frame_to_prev_sync0_max = 6000;
        // The top bit is set on purpose: the reply prints the value as a signed 32-bit number,
        // -2147483648.
        m_first_frame_dc_slave_ref_clock = 0x80000000u;
        m_first_frame_dc_next_sync_time = 1000000;
        m_first_frame_dc_frame_send_time = 900000;
        m_first_frame_dc_resto = 3;
    }
};
}  // namespace

TEST(CommandServerTiming, TimingQueriesAnswerOnlyInOperational)
{
    write_system_config(CONFIG, "ecm0", "127.0.0.1", "500");
    testing::internal::CaptureStdout();
    Operational_Master_Socket master(CONFIG, false, 0, 20);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(master.view_system_state(), SYSTEM_SETUP_OK);
    master.open_socket_real_udp();
    master.set_figures();
    ClientSocket_Udp_ex client("127.0.0.1", ecm_protocol::PORT, true, 0, 300000);
    // Appends the line end itself, unlike the fixture's request, so the cases below are written
    // without it.
    auto request = [&](const std::string& datagram) {
        client.send_ex(datagram + "\n");
        master.wait_request_real_udp();
        master.execute_request_and_reply_real_udp();
        std::string line;
        client >> line;
        return line;
    };
    const struct {
        const char* request;
        const char* in_op;
    } cases[] = {
        {"1#get_master_time_slot_info", "1#4 12000 11000 30000"},
        {"2#get_master_jitter_info", "2#4 -200 -900 700"},
        {"3#get_frame_gap_time_info", "3#4 5000 4000 6000"},
        {"4#get_master_time_info_first_frame", "4#5 -2147483648 1000000 900000 3"},
        {"5#get_master_time_info", "5#6 12000 30000 45000 -200 700"},
    };
    // The figures were set before this loop and stay the same, so the state alone decides between
    // a refusal and an answer.
    for (State_Enum state : {NO_STATE, PREOP_STATE, SAFEOP_STATE}) {
        master.enter(state);
        for (const auto& c : cases) {
            testing::internal::CaptureStdout();
            const std::string reply = request(c.request);
            const std::string log = testing::internal::GetCapturedStdout();
            // The first two characters are the id and its hash, "1#" for the first case; this
            // holds only while the ids have one digit.
            EXPECT_EQ(reply, std::string(c.request).substr(0, 2) + "reply_error") << c.request << " " << state;
            EXPECT_EQ(log, "") << c.request;  // refused quietly
            EXPECT_TRUE(master.is_system_real_udp_socket_active());
        }
    }
    master.enter(OP_STATE);
    for (const auto& c : cases)
        EXPECT_EQ(request(c.request), c.in_op);
}

TEST(CommandServerMemories, SetUpClearsStaleOutputsAndResizesAnObjectOfTheWrongSize)
{
    {
        // Without O_TRUNC an object left by an earlier test is opened as it is, and ftruncate then
        // brings it to the right size. This object therefore tests clearing alone, and the 3-byte
        // one below tests resizing.
        const int fd = shm_open(ecm_shm::PDO_NAME, O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(ftruncate(fd, sizeof(Shared_Pdo_Mem_Region)), 0);
        auto* pdo = static_cast<Shared_Pdo_Mem_Region*>(
            mmap(nullptr, sizeof(Shared_Pdo_Mem_Region), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // Two different non-zero patterns, written through a shared mapping, stay in the object
        // after munmap and close, as they would after an earlier master's run.
        std::memset(pdo->shm_buf_out, 0x77, sizeof(pdo->shm_buf_out));
        std::memset(pdo->shm_buf_in, 0x66, sizeof(pdo->shm_buf_in));
        munmap(pdo, sizeof(Shared_Pdo_Mem_Region));
        close(fd);
        const int info = shm_open(ecm_shm::INFO_NAME, O_RDWR | O_CREAT, 0600);
        ASSERT_EQ(ftruncate(info, 3), 0);
        close(info);
    }
    write_system_config(CONFIG, "ecm0", "127.0.0.1", "500");
    testing::internal::CaptureStdout();
    ECM_Master_Socket master(CONFIG, false, 0, 20);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(master.view_system_state(), SYSTEM_SETUP_OK);

    EXPECT_EQ(shm_facts(ecm_shm::INFO_NAME).size, static_cast<off_t>(sizeof(Shared_Slave_Info_Mem_Region)));
    // A fresh read-only mapping looks at the object by its name, as another process would, and not
    // through the master's own pointers.
    const int fd = shm_open(ecm_shm::PDO_NAME, O_RDONLY, 0);
    auto* pdo = static_cast<const Shared_Pdo_Mem_Region*>(
        mmap(nullptr, sizeof(Shared_Pdo_Mem_Region), PROT_READ, MAP_SHARED, fd, 0));
    const uint8_t zeros[ecm_shm::PROCESS_DATA_BYTES] = {};
    EXPECT_EQ(std::memcmp(pdo->shm_buf_out, zeros, sizeof(zeros)), 0);
    EXPECT_EQ(std::memcmp(pdo->shm_buf_in, zeros, sizeof(zeros)), 0);
    munmap(const_cast<Shared_Pdo_Mem_Region*>(pdo), sizeof(Shared_Pdo_Mem_Region));
    close(fd);
}

TEST(CommandServerSetUp, FailingStepsAreReportedAsSetUpFailed)
{
    const struct {
        const char* name;
        std::string address;
        std::string port;
        const char* error;
        bool memories;
    } cases[] = {
        {"address that is no address", "localhost", "500", "ECM_Master_Socket error on constructor:  bind error ",
         true},
        {"address of another host", "192.0.2.1", "500", "ECM_Master_Socket error on constructor:  bind error ", true},
        {"no address", "", "500", "ECM_Master_Socket error on constructor:  bind error ", true},
        {"no port", "127.0.0.1", "",
         "ECM_Master_Socket error on constructor: Error element : EtheCATUserSocketPort => not present in the xml "
         "file or is not unique!",
         false},
    };
    for (const auto& c : cases) {
        // Removes the object left by the previous case or test; otherwise the last check would
        // find it even when this constructor never got as far as creating it.
        shm_unlink(ecm_shm::PDO_NAME);
        write_system_config(CONFIG, "ecm0", c.address, c.port);
        testing::internal::CaptureStdout();
        ECM_Master_Socket master(CONFIG, false, 0, 20);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(master.view_system_state(), SYSTEM_SETUP_FAILED) << c.name;
        EXPECT_NE(log.find(c.error), std::string::npos) << c.name << "\n" << log;
        // Tells how far the set-up came: a bind error arises after the memories exist, while a
        // missing port element stops it before they are created.
        EXPECT_EQ(shm_facts(ecm_shm::PDO_NAME).size >= 0, c.memories) << c.name;
    }
}

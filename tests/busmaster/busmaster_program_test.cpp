// busmaster as a child process: its command line, its set-up and its end,
// the memories it leaves for its clients, the command protocol and the form
// of its log lines.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "system_config.h"
#include "xelo_client_socket_udp.h"
#include "xelo_ethercat_system_types.h"

namespace {
// Both paths are fixed and shared by the cases, so two runs at the same time would overwrite each
// other's configuration and log.
const std::string CONFIG = "/tmp/ecm_system_cfg.xml";
const std::string LOG = "/tmp/busmaster.log";

// busmaster as a child of the test, its output in LOG.
class Busmaster : public Child_Process {
public:
    explicit Busmaster(const std::vector<std::string>& arguments) : Child_Process(BUSMASTER_BINARY, arguments, LOG) {}

    // Ready when its command server has bound the protocol's port.
    [[nodiscard]] bool wait_serving() const
    {
        return wait_ready(probe::udp_port(ecm_protocol::PORT), PROGRAM_START_BOUND) == Readiness::READY;
    }
    // The log as written, colours included.
    std::string raw_log() const { return read_file(log_path()); }
};
const std::string DEFAULT_CONFIG = "/usr/local/etc/busmaster/ecm_system_cfg.xml";

const char* const HELP[] = {
    "\t XELO EtherCAT Master Help ",
    "\t <-- Option not necessary -->",
    "\t\t --config_file [c] filename : configuration file [ default = /usr/local/etc/busmaster/ecm_system_cfg.xml ]",
    "\t\t --soft_realtime_enable [s] maxjittercycle: [ default = 0 / OFF ]",
    "\t\t --max_consecutive_frame_faults [f] max_consecutive_frame_faults: [ default = 20 ]",
    "\t\t --gap_minimo_ns [g] gap_minimo_ns: [ default = 100000 ]",
    "\t\t --help [h] : print this help ",
};

// True when the lines of HELP all occur in log in this order. Each search starts at the previous
// match, so other output may stand between the lines, but a swapped or missing line fails. The
// added newline also pins the end of each line, trailing blanks included.
bool has_help(const std::string& log)
{
    std::size_t at = 0;
    for (const char* line : HELP) {
        at = log.find(std::string(line) + "\n", at);
        if (at == std::string::npos)
            return false;
    }
    return true;
}

bool contains(const std::string& haystack, const std::string& text)
{
    return haystack.find(text) != std::string::npos;
}

// One request to the command server and its reply; "<none>" when none came.
std::string ask(const std::string& request)
{
    // Each request gets a client of its own, so a case that sends several also shows that the
    // server goes on answering new clients after a refused request.
    ClientSocket_Udp_ex client(ecm_protocol::CLIENT_ADDRESS, ecm_protocol::PORT, true, 0, 500000);
    client << request;
    std::string reply;
    try {
        client >> reply;
    } catch (const std::runtime_error&) {
        return "<none>";
    }
    return reply;
}

// Scheduling policy and priority of the thread named name, from /proc.
struct Thread_Scheduling {
    // Stays false when no thread matched, which tells a missing thread from one with unexpected
    // values.
    bool found = false;
    int policy = -1;
    int priority = -1;
};
// Walks the threads of pid under /proc and compares each one's comm with name. The result stays at
// its defaults when the directory cannot be opened or nothing matches; with several matches the
// last one read wins.
Thread_Scheduling scheduling_of_thread(int pid, const std::string& name)
{
    Thread_Scheduling result;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return result;
    while (dirent* entry = readdir(dir)) {
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string comm_name;
        std::getline(comm, comm_name);
        if (comm_name != name.substr(0, 15))  // the kernel keeps 15 characters
            continue;
        std::ifstream stat_file(task + "/stat");
        std::string stat_text;
        std::getline(stat_file, stat_text);
        // The thread name stands in parentheses as field 2 and may itself hold blanks or
        // parentheses, so splitting starts after the last ')'. Skipping that and the blank makes
        // words[0] field 3, hence field 40 is words[37] and field 41 is words[38].
        std::istringstream fields(stat_text.substr(stat_text.rfind(')') + 2));
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // Fields 40 (rt_priority) and 41 (policy), counted from field 3 here.
        if (words.size() > 38) {
            result.found = true;
            result.priority = std::stoi(words[37]);
            result.policy = std::stoi(words[38]);
        }
    }
    closedir(dir);
    return result;
}

// Gives each case its own busmaster on a valid configuration. When it does not come to serve, the
// ASSERT in SetUp() skips the test body, but TearDown() still runs and stops the child. The
// expected status there is 128 + 15 = 143, that is, an end by SIGTERM and not an exit of its own.
class ServingBusmaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_system_config(CONFIG, "ecm0", "127.0.0.1", "500");
        ASSERT_TRUE(m_master.wait_serving()) << m_master.log();
    }
    void TearDown() override
    {
        // It runs until it is killed.
        EXPECT_EQ(m_master.stop(), 128 + SIGTERM) << m_master.log();
    }

    Busmaster m_master{{"-c", CONFIG}};
};
}  // namespace

// A refused command line still exits with status 0, so only the log tells it from a good run. The
// list covers a short option with a value, -h, an unknown long option, -c without its file name,
// and an unknown option ahead of a valid -c, which must not rescue the run.
TEST(BusmasterCommandLine, RefusedOptionsPrintTheHelpAndEndWithoutStarting)
{
    const std::vector<std::vector<std::string>> command_lines = {
        {"-f", "10"}, {"-h"}, {"--no_such_option"}, {"-c"}, {"-x", "-c", CONFIG},
    };
    for (const auto& arguments : command_lines) {
        Busmaster master(arguments);
        EXPECT_EQ(master.wait_exit(), 0) << arguments[0];
        const std::string log = master.log();
        EXPECT_TRUE(has_help(log)) << arguments[0] << "\n" << log;
        EXPECT_TRUE(contains(log, "ERR:] Option not recognized!\n")) << arguments[0] << "\n" << log;
        EXPECT_TRUE(contains(log, "INF:] Main: END.\n")) << arguments[0];
        EXPECT_FALSE(contains(log, "ManagerSocketStart")) << arguments[0];
    }
}

// Unlike -h, which takes the refused path above, --help ends before the closing "Main: END." line.
// The -c behind it is not echoed either, so parsing stops at --help.
TEST(BusmasterCommandLine, HelpPrintsTheHelpAndExitsAtOnce)
{
    Busmaster master({"--help", "-c", CONFIG});
    EXPECT_EQ(master.wait_exit(), 0);
    const std::string log = master.log();
    EXPECT_TRUE(has_help(log)) << log;
    EXPECT_FALSE(contains(log, "Main: END."));
    EXPECT_FALSE(contains(log, "Arg -> Config file"));
}

// Numbers are converted without being refused: "abc" becomes 0, and "-1" wraps round to
// 4294967295, the largest unsigned 32-bit value. The echo is the evidence for what the program
// took from the command line.
TEST(BusmasterCommandLine, AcceptedOptionsAreEchoedAsWarnings)
{
    // The configuration does not exist, so each run ends after its set-up.
    const struct {
        std::vector<std::string> arguments;
        const char* echo;
    } cases[] = {
        {{"--max_consecutive_frame_faults", "10"}, "WAR:] Arg -> max_consecutive_frame_faults [--: 10]\n"},
        {{"-s", "0"}, "WAR:] Arg -> Soft Realtime On [cycles: 0]\n"},
        {{"--soft_realtime_enable", "-1"}, "WAR:] Arg -> Soft Realtime On [cycles: 4294967295]\n"},
        {{"-g", "abc"}, "WAR:] Arg -> min_gap_frame_ns [--: 0]\n"},
        {{"--gap_minimo_ns", "250000"}, "WAR:] Arg -> min_gap_frame_ns [--: 250000]\n"},
        {{"-c", "/tmp/other.xml"}, "WAR:] Arg -> Config file: /tmp/other.xml\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        // Without a -c of its own a case would fall back to the default configuration, so it gets
        // a path that does not exist. The -c case keeps its own path, since that is the one it
        // expects to see echoed.
        if (arguments[0] != "-c") {
            arguments.push_back("-c");
            arguments.push_back("/tmp/missing.xml");
        }
        Busmaster master(arguments);
        EXPECT_EQ(master.wait_exit(), 0) << c.echo;
        EXPECT_TRUE(contains(master.log(), c.echo)) << master.log();
    }
}

// wait_exit() needs the program to end by itself, so this case relies on the default path holding
// no usable configuration on the test machine; with one, busmaster would go on serving.
TEST(BusmasterCommandLine, WithoutOptionsTheDefaultConfigurationIsUsed)
{
    Busmaster master({});
    EXPECT_EQ(master.wait_exit(), 0);
    const std::string log = master.log();
    EXPECT_TRUE(contains(log, "INF:] XELO EtherCAT master use :\n")) << log;
    EXPECT_TRUE(contains(log, "INF:] " + DEFAULT_CONFIG + "\n")) << log;
    EXPECT_FALSE(contains(log, "Arg ->"));
}

TEST(BusmasterSetUp, UnreadableSystemConfigurationEndsTheProgramWithStatusZero)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before busmaster is started on it.
    std::ofstream(CONFIG) << "<EcmSystem><SystemConfig>";  // not well formed
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {CONFIG, "ERR:] ECM_Master_Socket error on constructor: Could not parse file : " + CONFIG},
        {"/tmp/missing.xml", "ERR:] ECM_Master_Socket error on constructor: Could not parse file : /tmp/missing.xml"},
    };
    for (const auto& c : cases) {
        Busmaster master({"-c", c.path});
        EXPECT_EQ(master.wait_exit(), 0);
        const std::string log = master.log();
        const std::size_t error = log.find(c.error);
        const std::size_t problem = log.find("ERR:] XELO EtherCAT master: end with problem \n");
        const std::size_t end = log.find("INF:] Main: END.\n");
        // The order check below cannot replace these three: npos is the largest size_t, so a
        // missing end line would still satisfy problem < end.
        EXPECT_NE(error, std::string::npos) << log;
        EXPECT_NE(problem, std::string::npos) << log;
        EXPECT_NE(end, std::string::npos) << log;
        EXPECT_TRUE(error < problem && problem < end) << log;
        // Without O_CREAT, shm_open() opens only what exists, so -1 is expected when this run made
        // no process-data memory. One left by an earlier run would fail the case as well.
        EXPECT_EQ(shm_open(ecm_shm::PDO_NAME, O_RDONLY, 0), -1);
    }
}

TEST(BusmasterSetUp, BadCommandServerAddressEndsTheProgramWithBindError)
{
    // Five number groups are no IPv4 address, yet the file itself is well formed. The run
    // therefore gets past the parsing and fails only at the bind.
    write_system_config(CONFIG, "ecm0", "0.0.0.0.1", "500");
    Busmaster master({"-c", CONFIG});
    EXPECT_EQ(master.wait_exit(), 0);
    const std::string log = master.log();
    EXPECT_TRUE(contains(log, "ERR:] ECM_Master_Socket error on constructor:  bind error \n")) << log;
    EXPECT_TRUE(contains(log, "ERR:] XELO EtherCAT master: end with problem \n")) << log;
}

TEST_F(ServingBusmaster, StartsBannerFirstAndLeavesItsThreeMemoriesOwnerOnly)
{
    const std::string log = m_master.log();
    // The very first character of the log must open a log line, so nothing may be printed ahead of
    // the banner.
    EXPECT_EQ(log.find("["), 0u);
    EXPECT_TRUE(contains(log, "INF:] XELO EtherCAT Master Version: 0.32.2\n")) << log;
    // The day is matched by [ 0-9]{2} because a day below 10 may be padded with a blank in place
    // of a zero.
    EXPECT_TRUE(std::regex_search(log, std::regex("INF:\\] build date&time: [A-Z][a-z]{2} [ 0-9]{2} [0-9]{4} "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << log;
    const struct {
        const char* name;
        off_t size;
    } memories[] = {
        {ecm_shm::PDO_NAME, static_cast<off_t>(sizeof(Shared_Pdo_Mem_Region))},
        {ecm_shm::INFO_NAME, static_cast<off_t>(sizeof(Shared_Slave_Info_Mem_Region))},
        {ecm_shm::TICK_NAME, static_cast<off_t>(sizeof(Shared_Tick_Mem_Region))},
    };
    for (const auto& memory : memories) {
        const int fd = shm_open(memory.name, O_RDWR, 0);
        ASSERT_GE(fd, 0) << memory.name;
        struct stat st {};
        fstat(fd, &st);
        close(fd);
        // Size and mode are both part of what clients depend on: the memory must match the struct
        // they map, and the mask 0777 drops the file type bits so that only the permissions are
        // compared with 0600.
        EXPECT_EQ(st.st_size, memory.size) << memory.name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << memory.name;
    }
}

TEST_F(ServingBusmaster, SocketThreadIsNamedAndRunsFifoFiftyFive)
{
    // This name has 16 characters, so the helper looks for its first 15, "xelo_ecat_socke".
    const Thread_Scheduling thread = scheduling_of_thread(m_master.pid(), "xelo_ecat_socket");
    ASSERT_TRUE(thread.found);
    EXPECT_EQ(thread.policy, SCHED_FIFO);
    EXPECT_EQ(thread.priority, 55);
}

// The number before '#' comes back in front of the reply, and a request without one is answered
// with 0. Each refused request is followed by an ordinary one, which proves that the server
// outlived the refusal; this also holds for close_connection.
TEST_F(ServingBusmaster, AnswersFramedRequestsAndSurvivesAnUnknownWord)
{
    EXPECT_EQ(ask("12#get_system_version"), "12#32");
    EXPECT_EQ(ask("13#get_system_state"), "13#2");
    EXPECT_EQ(ask("get_system_version"), "0#32");
    EXPECT_EQ(ask("14#no_such_command"), "14#reply_error");
    // The reply and the log line reach the test by separate ways, so the log is polled for the
    // text and not read just once.
    EXPECT_TRUE(
        m_master.wait_for_log("Request not found in EtherCAT Master Socket API! [ no_such_command -> reply_error",
                              std::chrono::seconds(5)))
        << m_master.log();
    EXPECT_EQ(ask("15#get_system_version"), "15#32");
    EXPECT_EQ(ask("16#get_master_time_info"), "16#reply_error");  // not in OP: refused, the connection goes on
    EXPECT_EQ(ask("17#get_system_version"), "17#32");
    EXPECT_EQ(ask("18#close_connection"), "18#reply_error");
    EXPECT_EQ(ask("19#get_system_state"), "19#2");
}

TEST_F(ServingBusmaster, EveryLogLineHasTheCalendarTimeForm)
{
    ask("1#no_such_command");                             // a WAR line
    ask("3#start_ethercat_master /tmp/missing_eni.xml");  // ERR lines
    // The log is read once below, so the error lines must have arrived before that.
    ASSERT_TRUE(m_master.wait_for_log("Error on start_ec_master", std::chrono::seconds(5)));
    ask("2#get_system_version");
    // Three forms: INF text is uncoloured, WAR text is yellow (33) and stays on one line, ERR text
    // is red (31). For ERR, [^]*? also matches newlines and stops at the first colour reset
    // followed by a newline, so a message of several lines counts as one.
    const std::regex line_form(
        "\\[\x1b\\[3([23]m[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} "
        "(INF:\x1b\\[0m\\] [^\x1b]*|WAR:\x1b\\[0m\\] \x1b\\[33m.*\x1b\\[0m)|1m[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4} ERR:\x1b\\[0m\\] \x1b\\[31m[^]*?\x1b\\[0m)\n");
    std::string rest = m_master.raw_log();
    int lines = 0;
    std::smatch match;
    // Consumes the log from the front. match_continuous allows a match only at the start of rest,
    // so stray text between two entries fails at once and is shown in the message, where a plain
    // search would skip it.
    while (!rest.empty()) {
        ASSERT_TRUE(std::regex_search(rest, match, line_form, std::regex_constants::match_continuous))
            << "line " << lines << ": " << rest.substr(0, rest.find('\n'));
        rest = match.suffix();
        ++lines;
    }
    // An empty log would pass the loop without a single check, so a minimum number of entries is
    // required.
    EXPECT_GT(lines, 20);
}

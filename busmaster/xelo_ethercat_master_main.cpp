// busmaster: the EtherCAT master. main reads the command line, locks the
// process memory and starts the socket thread, which builds the command
// server and serves its clients for the rest of the program's life.

#include <getopt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "ecm_log.h"
#include "framework_thread.h"
#include "memory_lock.h"
#include "xelo_ethercat_master_socket.h"

namespace {
// Starts the command server on its own real-time thread and keeps the process alive while it runs.
// main fills the settings below from the arguments, locks memory, creates the thread and then
// blocks in join. The thread raises its priority, builds the server object from the settings and
// loops: open the socket, answer requests, reopen after an error. The settings have no lock, so
// they must be final before the thread starts.
constexpr int VERSION_MAJOR = 0;
constexpr int VERSION_MINOR = 32;
constexpr int VERSION_PATCH = 2;
constexpr std::size_t SOCKET_THREAD_STACK = 1638400;
constexpr int SOCKET_THREAD_PRIORITY = 55;

// Start settings: written by main before the socket thread exists, read
// once by it.
std::string cfg_file_use = "/usr/local/etc/busmaster/ecm_system_cfg.xml";
bool soft_realtime_on = false;
uint32_t soft_realtime_max_jitter_cycle = 0;
uint32_t max_consecutive_frame_faults = 20;
uint32_t min_gap_frame_ns = 100000;

// A null flag field makes getopt_long return the letter in the last field, so long and short forms
// reach the same case. The all-zero entry ends the table.
const option long_options[] = {
    {"config_file", required_argument, nullptr, 'c'},
    {"soft_realtime_enable", required_argument, nullptr, 's'},
    {"max_consecutive_frame_faults", required_argument, nullptr, 'f'},
    {"gap_minimo_ns", required_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void print_help()
{
    ecm_log_inf("\t XELO EtherCAT Master Help ");
    ecm_log_inf("\t <-- Option not necessary -->");
    ecm_log_inf(
        "\t\t --config_file [c] filename : configuration file [ default = "
        "/usr/local/etc/busmaster/ecm_system_cfg.xml ]");
    ecm_log_inf("\t\t --soft_realtime_enable [s] maxjittercycle: [ default = 0 / OFF ]");
    ecm_log_inf("\t\t --max_consecutive_frame_faults [f] max_consecutive_frame_faults: [ default = 20 ]");
    ecm_log_inf("\t\t --gap_minimo_ns [g] gap_minimo_ns: [ default = 100000 ]");
    ecm_log_inf("\t\t --help [h] : print this help ");
}

// Text without leading digits gives 0, and reading stops at the first non-digit, so "20x" gives
// 20. A negative number wraps: "-1" becomes 4294967295.
uint32_t decimal(const char* text)
{
    return static_cast<uint32_t>(std::strtol(text, nullptr, 10));
}

// Thread entry point. Exceptions derived from std::exception are caught and logged here, since one
// leaving a thread function would terminate the process. It returns when setup or opening the
// socket fails, and that return releases the join in main.
void* ManagerSocketStart(void* /*arg*/)
{
    try {
        ecm_log_inf("ManagerSocketStart( ... )");
        // Set first, so that building the server and all its later work run at this priority.
        if (set_fifo_priority(SOCKET_THREAD_PRIORITY) != 0)
            throw std::runtime_error("Attention: pthread_setschedparam error !!!");

        auto master = std::make_unique<ECM_Master_Socket>(cfg_file_use, soft_realtime_on,
                                                          soft_realtime_max_jitter_cycle, max_consecutive_frame_faults);
        master->set_gap_minimo_ns(min_gap_frame_ns);
        // A server whose setup failed is never opened to clients; returning also destroys it
        // through the unique_ptr.
        if (master->view_system_state() != SYSTEM_SETUP_OK) {
            ecm_log_err("XELO EtherCAT master: end with problem ");
            return nullptr;
        }
        // Each turn opens the socket anew. A failure to open ends the thread, while a failure
        // during service only drops the client and leads to the next turn. The same happens
        // without an error once the socket is no longer active.
        for (;;) {
            try {
                master->open_socket_real_udp();
            } catch (const std::exception& e) {
                ecm_log_err(std::string("XELO EtherCAT master ") + e.what());
                return nullptr;
            }
            try {
                // One request at a time: the wait must finish before the request it received is
                // executed and answered.
                while (master->is_system_real_udp_socket_active()) {
                    master->wait_request_real_udp();
                    master->execute_request_and_reply_real_udp();
                }
            } catch (const std::exception& e) {
                ecm_log_err(std::string("XELO EtherCAT master: ") + e.what() + " \n ... retry connect ...");
                master->close_connection_with_client_real_udp();
            }
        }
    } catch (const std::exception& e) {
        // Without its priority (or its object) the thread cannot serve.
        ecm_log_err(e.what());
    }
    return nullptr;
}

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string error_text(int code)
{
    return std::strerror(code);
}
}  // namespace

int main(int argc, char* argv[])
{
    ecm_log_inf("XELO EtherCAT Master Version: " + std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR) +
                "." + std::to_string(VERSION_PATCH));
    ecm_log_inf(std::string("build date&time: ") + __DATE__ + " " + __TIME__);
    try {
        // Silences getopt's own messages; the default case below reports bad options instead.
        opterr = 0;
        int option_char = 0;
        while ((option_char = getopt_long(argc, argv, "c:s:g:", long_options, nullptr)) != -1) {
            switch (option_char) {
            case 'c':
                cfg_file_use = optarg;
                ecm_log_war("Arg -> Config file: " + cfg_file_use);
                break;
            case 's':
                // Giving the option switches soft realtime on whatever the number is, 0 included.
                soft_realtime_max_jitter_cycle = decimal(optarg);
                soft_realtime_on = true;
                ecm_log_war("Arg -> Soft Realtime On [cycles: " + std::to_string(soft_realtime_max_jitter_cycle) + "]");
                break;
            case 'f':
                max_consecutive_frame_faults = decimal(optarg);
                ecm_log_war("Arg -> max_consecutive_frame_faults [--: " + std::to_string(max_consecutive_frame_faults) +
                            "]");
                break;
            case 'g':
                min_gap_frame_ns = decimal(optarg);
                ecm_log_war("Arg -> min_gap_frame_ns [--: " + std::to_string(min_gap_frame_ns) + "]");
                break;
            // Leaves before memory is locked or a thread exists, so there is nothing to shut down.
            case 'h': print_help(); std::exit(0);
            // Reached for an unknown option or a missing argument. The throw skips everything up
            // to the outer catch, so the server never starts with a half-read command line.
            default: print_help(); throw std::runtime_error("Option not recognized!");
            }
        }
        ecm_log_inf("XELO EtherCAT master use :");
        ecm_log_inf(cfg_file_use);

        if (lock_process_memory() != 0)
            throw std::runtime_error("Attention: mlockall failed !!!");

        // The socket thread serves for the rest of the program's life.
        Framework_Thread socket_thread;
        // Thread_Error carries an error code; it is turned into a runtime_error with the system's
        // text, which the outer catch logs.
        try {
            socket_thread.start_ex(ManagerSocketStart, nullptr, "xelo_ecat_socket", SOCKET_THREAD_STACK);
        } catch (const Thread_Error& error) {
            throw std::runtime_error("Failed to create ManagerSocket Thread" + error_text(error.code()));
        }
        try {
            // Blocks for as long as the socket thread serves. socket_thread is local to this
            // block, so main must not leave it earlier.
            socket_thread.join_ex();
        } catch (const Thread_Error& error) {
            throw std::runtime_error(" ERROR; return code from pthread_join() is " + error_text(error.code()));
        }
    } catch (const std::exception& e) {
        ecm_log_err(e.what());
    }
    ecm_log_inf("Main: END.");
    return 0;
}

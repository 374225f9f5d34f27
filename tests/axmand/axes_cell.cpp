/*
 * Runs the processes behind the axmand cases and gives the cases ways to command and observe them.
 * The constructor starts rtframe, drivesim, axmand and the client in that order, and the
 * destructor takes them down in reverse. Commands to the drives are written to the CONTROL path,
 * while the answers come back through drivesim's log, so a call counts the matching lines before
 * it writes and then waits for one more. Manager and axis states come from the client's refreshes
 * or from axmand's log. Alongside, a watch on axmand's cyclic thread and a record of host holds
 * let a failed case be told from a starved machine.
 */
#include "axes_cell.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "deadline.h"
#include "eventually.h"
#include "inconclusive_case.h"
#include "real_time_scope.h"
#include "thin_client.h"

namespace {
const std::string CONTROL = "/tmp/drivesim.ctl";
constexpr auto START = std::chrono::seconds(30);
// A hold of a processor that axmand surely rides through: its framework
// watchdog frees its slot after 100 ms without a refresh.
constexpr auto HOLD_TOLERANCE = std::chrono::milliseconds(90);
// Searched for literally in axmand's log by judge_failure: if the wording there changes, no case
// is marked inconclusive any more.
const std::string RELEASED = "framework released this application (watchdog expired)";
const std::string CYCLIC_THREAD = "axmngr_cycl_th";

// A client that must see every cycle runs at this real-time priority: a
// state held one cycle is then not missed on a loaded machine.
constexpr int CLIENT_PRIORITY = 30;

// The number after " <name> " in a drive's state line.
int32_t state_field(const std::string& state, const std::string& name)
{
    // The spaces on both sides make the name match as a whole word, and stoi stops at the space
    // after the number: "pos" in "mode 1 pos 5000 vel 0" gives 5000.
    const std::string key = " " + name + " ";
    return std::stoi(state.substr(state.find(key) + key.size()));
}
}  // namespace

std::string example_descriptor(const std::string& name)
{
    return read_file(std::string(EXAMPLES_DIR) + "/" + name + ".xml");
}

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    // Throws when nothing matches, so that a case whose example descriptor has changed fails here
    // instead of running on an unedited one.
    size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::invalid_argument("not in the text: " + from);
    // The search goes on behind the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" turns "a a" into "aa aa" and ends.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Axes_Cell::Axes_Cell(const Options& options) : descriptor_path("/tmp/axes_descriptor.xml")
{
    // The file must be complete before the processes start, since rtframe and drivesim are both
    // given its path.
    write_file(descriptor_path, options.descriptor);
    m_rtframe = std::make_unique<Rtframe_Child>(offline_server_arguments(descriptor_path));
    m_rtframe->wait_ready_ex();
    // Ready comes before the first tick (an offline framework pauses before
    // its timer starts): until it ticks, no output of the manager is seen.
    if (!m_rtframe->wait_for_log("Master Offline: set thread periodic", START))
        throw std::runtime_error("rtframe did not start ticking\n" + m_rtframe->log());
    // Without drives there is no drivesim, and drivesim(), drive() and the calls built on it must
    // not be used.
    if (!options.drives.empty()) {
        std::vector<std::string> arguments{"-c", descriptor_path, "--control", CONTROL};
        for (const std::string& d : options.drives) {
            arguments.push_back("--drive");
            arguments.push_back(d);
        }
        m_drivesim = std::make_unique<Child_Process>(DRIVESIM_BINARY, arguments, "/tmp/drivesim.log");
        m_drivesim->wait_ready_ex(probe::log_line(*m_drivesim, "[drivesim] running"), START);
    }
    if (options.start_axmand) {
        m_axmand = std::make_unique<Child_Process>(AXMAND_BINARY, options.axmand_arguments, "/tmp/axmand.log");
        if (options.wait_axmand_threads) {
            m_axmand->wait_ready_ex(probe::log_line(*m_axmand, "[axes manager] framework watchdog armed"), START);
            // Only after the armed line, when the cyclic thread exists and can be found by its
            // name. A cell that does not wait for the threads therefore has no stall watch.
            watch_cycle_stalls();
        }
    }
    if (options.attach_client)
        m_client = std::make_unique<Axes_Client>(options.manager);
}

// When the constructor throws, this body does not run, and the members are destroyed in reverse
// order of declaration, which gives the same sequence. Keep the two orders alike.
Axes_Cell::~Axes_Cell()
{
    // A case that failed or threw shows what the manager did.
    if (std::uncaught_exceptions() > 0 || ::testing::Test::HasFailure())
        judge_failure();
    m_client.reset();
    drop_axmand();
    m_drivesim.reset();
    m_rtframe.reset();
}

// A case can do without the watch: if it cannot be set up, m_cycle_stalls stays null and the other
// methods allow for that. The watch gets m_start as its time origin, the same one judge_failure
// adds back.
void Axes_Cell::watch_cycle_stalls()
{
    try {
        m_cycle_stalls = std::make_unique<Thread_Stalls>(m_axmand->pid(), CYCLIC_THREAD, m_start);
    } catch (const std::runtime_error& e) {
        std::cerr << "axmand's cycle is not watched (a case may end axmand at once): " << e.what() << std::endl;
    }
}

// A second call changes nothing, because the watch is gone after the first. The stall kept by
// stop_all thus survives the destructor's drop_axmand.
void Axes_Cell::keep_cycle_stall()
{
    if (m_cycle_stalls)
        m_cycle_stall = m_cycle_stalls->longest();
    m_cycle_stalls.reset();
}

void Axes_Cell::drop_axmand()
{
    keep_cycle_stall();
    m_axmand.reset();
}

// Has to run while m_axmand still exists, since its log is the evidence; after drop_axmand it does
// nothing.
void Axes_Cell::judge_failure()
{
    if (!m_axmand)
        return;
    const std::string log = m_axmand->log();
    std::cerr << "axmand log:\n" << log << std::endl;
    // A running watch has the current figure; after keep_cycle_stall only the stored one is left.
    const std::optional<Thread_Stalls::Stall> stall = m_cycle_stalls ? m_cycle_stalls->longest() : m_cycle_stall;
    std::vector<Host_Holds::Taken> taken;
    if (stall) {
        // since_start marks the end of the stall, so a stall of 200 ms with since_start at 5 s
        // covers 4.8 s to 5 s.
        const auto end = m_start + stall->since_start;
        taken = m_holds.taken(end - stall->length, end);
        std::cerr << stall_text("axmand's cycle", *stall) << "; " << taken_text(taken) << std::endl;
    }
    // Without this line axmand kept its slot, and the failure stands as it is.
    if (log.find(RELEASED) == std::string::npos)
        return;
    // A hold of a processor is looked for first; the time taken during the stall is weighed only
    // if that gave no reason.
    std::string why = inconclusive_hold(m_holds.longest(), HOLD_TOLERANCE);
    if (why.empty() && stall)
        why = inconclusive_taken(*stall, taken, HOLD_TOLERANCE);
    if (!why.empty())
        mark_case_inconclusive(why + ", and axmand lost its slot to its watchdog");
}

// Does not wait until the process is ready and sets no stall watch on it. The caller owns the
// process, and a different n for each keeps their logs apart.
std::unique_ptr<Child_Process> Axes_Cell::start_axmand(const std::vector<std::string>& arguments, int n) const
{
    return std::make_unique<Child_Process>(AXMAND_BINARY, arguments, "/tmp/axmand_" + std::to_string(n) + ".log");
}

void Axes_Cell::drive(const std::string& command)
{
    const std::string word = command.substr(0, command.find(' '));
    // For these words the call returns once the command is written. drive_state and drive_history
    // wait for the reply themselves; a caller of "object" has to do the same.
    const bool query = word == "state" || word == "history" || word == "object";
    const std::string done = "[drivesim] done :: " + command;
    // Counted before the write, so that an earlier identical command is not taken for this one:
    // with two done lines in the log, the call waits for the third.
    const int before = count_of(m_drivesim->log(), done);
    const int fd = open(CONTROL.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd == -1)
        throw std::runtime_error("cannot open " + CONTROL);
    const std::string line = command + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!written)
        throw std::runtime_error("cannot write " + CONTROL);
    if (!query && !m_drivesim->wait_for_log(done, std::chrono::seconds(5), before + 1))
        throw std::runtime_error("drivesim did not take: " + command + "\n" + m_drivesim->log());
}

std::string Axes_Cell::drive_state(int slave)
{
    const std::string head = "[drivesim] slave " + std::to_string(slave) + " ";
    // The count covers the replies of all slaves, so only one state query may be under way at a
    // time.
    const int before = count_of(m_drivesim->log(), " pos ");
    drive("state " + std::to_string(slave));
    if (!m_drivesim->wait_for_log(" pos ", std::chrono::seconds(5), before + 1))
        throw std::runtime_error("drivesim did not answer state");
    // The reply, not a line the drive's cycle logs with the same head (a
    // state it has just reached, its control word) after it.
    return last_line_after(m_drivesim->log(), head, " pos ");
}

int32_t Axes_Cell::drive_velocity(int slave)
{
    return state_field(drive_state(slave), "vel");
}

int32_t Axes_Cell::drive_position(int slave)
{
    return state_field(drive_state(slave), "pos");
}

std::string Axes_Cell::drive_history(int slave)
{
    const int before = count_of(m_drivesim->log(), "cw history");
    drive("history " + std::to_string(slave));
    if (!m_drivesim->wait_for_log("cw history", std::chrono::seconds(5), before + 1))
        throw std::runtime_error("drivesim did not answer history");
    const std::string words =
        last_line_after(m_drivesim->log(), "[drivesim] slave " + std::to_string(slave) + " cw history", "");
    return words.empty() ? words : words.substr(1);  // each word after a space
}

std::vector<std::string> Axes_Cell::axis_states(int axis, const std::string& after)
{
    std::string log = m_axmand->log();
    // If the mark is not in the log the result is empty, not the states of the whole log.
    if (!after.empty()) {
        const size_t at = log.find(after);
        log = at == std::string::npos ? "" : log.substr(at);
    }
    // The newline in the pattern leaves out a last line that is only partly written, and the text
    // after the number keeps axis 1 from matching axis 10.
    const std::regex line("\\[axis descriptor\\] ax :: " + std::to_string(axis) + " main machine state :: ([A-Z_]+)\n");
    std::vector<std::string> states;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        states.push_back((*it)[1]);
    return states;
}

bool Axes_Cell::wait_manager_state(int8_t state, std::chrono::milliseconds limit)
{
    return m_client->refresh_until([&] { return m_client->snapshot().manager_state == state; }, limit);
}

bool Axes_Cell::wait_axis_state(int axis, int8_t state, std::chrono::milliseconds limit)
{
    return m_client->refresh_until([&] { return m_client->axis_state(axis) == state; }, limit);
}

// Only neighbouring repeats are dropped: 1 1 2 2 1 is recorded as 1 2 1. The state is stored
// before done is asked, so the one that ends the recording is included.
std::vector<int> Axes_Cell::record_manager_states(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const Real_Time_Scope real_time(CLIENT_PRIORITY);
    std::vector<int> states;
    (void)m_client->refresh_until(  // the caller judges what was seen
        [&] {
            const int state = m_client->snapshot().manager_state;
            if (states.empty() || states.back() != state)
                states.push_back(state);
            return done();
        },
        limit);
    return states;
}

// The child objects stay after their stop, so their logs can still be read, but client() must not
// be used any more. The checks are EXPECT, so one bad exit status does not keep the next process
// from being stopped.
void Axes_Cell::stop_all()
{
    m_client.reset();
    keep_cycle_stall();
    if (m_axmand) {
        EXPECT_EQ(m_axmand->stop(), 0) << m_axmand->log();
    }
    if (m_drivesim) {
        EXPECT_EQ(m_drivesim->stop(), 0) << m_drivesim->log();
    }
    EXPECT_EQ(m_rtframe->stop(), 0);
}

// A failed ASSERT leaves only this function; a case that must not go on then has to check
// HasFatalFailure itself.
void power_up(Axes_Cell& cell)
{
    ASSERT_EQ(cell.client().command(CMD_RESET), 1);
    ASSERT_TRUE(cell.wait_manager_state(OPERATIONAL));
}

// On success the client is still stopped, and the caller has to send SIGCONT.
void stop_between_exchanges(const Child_Process& client)
{
    const Thin_Client image;
    pthread_mutex_t* cyclic_mutex = image.cyclic_mutex();
    for (;;) {
        ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
        // kill can return before the threads have stopped, and one still running could enter an
        // exchange after the mutex was tried.
        ASSERT_TRUE(eventually([&] { return client.all_threads_stopped(); }, std::chrono::seconds(5)));
        const int error = lock_mutex_until(cyclic_mutex, Deadline::after_ms(100));
        if (error == 0) {
            // Taking the mutex was only the test; rtframe's cycle needs it back at once.
            pthread_mutex_unlock(cyclic_mutex);
            return;
        }
        ASSERT_EQ(error, ETIMEDOUT) << std::strerror(error);
        ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    }
}

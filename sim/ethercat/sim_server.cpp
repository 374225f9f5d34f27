/*
 * Answers EtherCAT frames on a raw socket from a simulated segment, and lets text commands over
 * UDP disturb that segment while it runs. One thread receives a frame, has the segment process it
 * in place and sends the same buffer back, unless a drop rule takes it. A second thread turns each
 * command datagram into a reply through a table of handlers, and a third writes out the log ring.
 * The segment's mutex guards the slaves, while drop, delay and statistics values are atomics
 * shared without it. The client at the end sends one command and waits for its reply.
 */
#include "sim_server.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace ecat_sim {

// Nanoseconds of a clock that does not jump when the date is set, so differences between two
// readings can be used as durations. The cast comes before the multiplication to keep it in 64
// bits: 12 s and 500 ns give 12000000500.
int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

// A gap between two turns of the frame thread longer than this is a stall.
constexpr int64_t STALL_NS = 20000000;

// Reads errno, so it must be called before anything else can change it. The pthread functions
// return their error instead of setting errno, which is why their callers copy it there first.
std::runtime_error os_error(const std::string& method, const std::string& call)
{
    return std::runtime_error("[Ecat_Simulator][" + method + "] " + call + ": " + std::strerror(errno));
}

// Thrown by the parsers and command handlers for a request that cannot be carried out. execute
// catches it and sends its text back after "ERR ", so throwing ends the command and not the
// control thread.
class Command_Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. The whole word must
// be used, so "12ab" is refused after two characters. The empty handler covers both exceptions of
// stoll, no digits and out of range, and falls through to the same error. Callers narrow the
// 64-bit result themselves.
int64_t parse_number(const std::string& text)
{
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used, 0);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::logic_error&) {
    }
    throw Command_Error("bad number " + text);
}

// Same rule as parse_number, for fractions and drifts: trailing characters make the word an error,
// so "0.5x" is not read as 0.5.
double parse_real(const std::string& text)
{
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::logic_error&) {
    }
    throw Command_Error("bad number " + text);
}

std::string hex_bytes(const uint8_t* data, size_t length)
{
    std::string text;
    // Room for a space, two digits and the terminating zero. The bytes 0x0A and 0xFF become "0A
    // FF", without a leading space.
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

uint8_t parse_state(const std::string& text)
{
    if (text == "INIT")
        return AL_INIT;
    if (text == "PREOP")
        return AL_PREOP;
    if (text == "BOOT")
        return AL_BOOT;
    if (text == "SAFEOP")
        return AL_SAFEOP;
    if (text == "OP")
        return AL_OP;
    // Names are matched in capitals. Any other word must be a number, which also allows a state
    // value that has no name here; it is cut to eight bits.
    return static_cast<uint8_t>(parse_number(text));
}

}  // namespace

// Acquires in the order log file, raw socket, control socket, threads. The threads come last
// because they use the descriptors and the file from their first turn. A log file that cannot be
// opened throws before the try block, when nothing else has been acquired yet.
Ecat_Simulator::Ecat_Simulator(const Segment_Config& config, const Sim_Options& options)
    : m_segment(config, options.seed), m_options(options)
{
    m_segment.log().set_enabled(options.log_datagrams, options.log_transitions);
    if (!options.log_path.empty()) {
        m_log_file = std::fopen(options.log_path.c_str(), "a");
        if (m_log_file == nullptr) {
            throw os_error("Ecat_Simulator", "fopen " + options.log_path);
        }
    }
    try {
        m_fd = socket(AF_PACKET, SOCK_RAW, htons(ETHERTYPE_ECAT));
        if (m_fd < 0) {
            throw os_error("Ecat_Simulator", "socket");
        }
        const unsigned index = if_nametoindex(options.interface.c_str());
        if (index == 0) {
            throw os_error("Ecat_Simulator", "if_nametoindex " + options.interface);
        }
        // Until it is bound, a packet socket takes matching frames from all interfaces. The bind
        // narrows it to this one and also fixes where send puts the replies, as send is given no
        // address.
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETHERTYPE_ECAT);
        address.sll_ifindex = static_cast<int>(index);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw os_error("Ecat_Simulator", "bind " + options.interface);
        }
        if (options.control) {
            // A port in the options wins, then one in the segment's configuration, then the
            // default. Zero means not given: options 0 and configuration 5000 give 5000.
            m_control_port = options.control_port != 0  ? options.control_port
                             : config.control_port != 0 ? config.control_port
                                                        : DEFAULT_CONTROL_PORT;
            m_control_fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (m_control_fd < 0) {
                throw os_error("Ecat_Simulator", "socket (control)");
            }
            sockaddr_in control{};
            control.sin_family = AF_INET;
            control.sin_port = htons(m_control_port);
            // Bound to the loopback address, so commands can come only from programs on this host.
            control.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(m_control_fd, reinterpret_cast<sockaddr*>(&control), sizeof control) != 0) {
                throw os_error("Ecat_Simulator", "bind control port " + std::to_string(m_control_port));
            }
        }
        m_frames = std::thread([this] { frame_thread(); });
        // The CPU first, then the priority: lowered below the spinning
        // creator on its old CPU, the thread would never get to move.
        if (options.cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(options.cpu, &set);
            if (const int error = pthread_setaffinity_np(m_frames.native_handle(), sizeof set, &set)) {
                // os_error reads errno, so the returned code is put there. The thread is stopped
                // and joined here already; the handler below then finds it not joinable and goes
                // on to close the descriptors.
                errno = error;
                m_running = false;
                m_frames.join();
                throw os_error("Ecat_Simulator", "pthread_setaffinity_np");
            }
        }
        if (options.priority > 0) {
            sched_param parameter{};
            parameter.sched_priority = options.priority;
            // SCHED_FIFO needs a privilege or a suitable resource limit on Linux. Without it the
            // call fails and so does the construction, rather than running on at normal priority.
            if (const int error = pthread_setschedparam(m_frames.native_handle(), SCHED_FIFO, &parameter)) {
                errno = error;
                m_running = false;
                m_frames.join();
                throw os_error("Ecat_Simulator", "pthread_setschedparam");
            }
        }
        if (m_control_fd >= 0) {
            m_control = std::thread([this] { control_thread(); });
        }
        m_logger = std::thread([this] { logger_thread(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the cleanup is
        // repeated here. The frame thread has to end first: it uses m_fd, and destroying a
        // joinable std::thread would terminate the program.
        m_running = false;
        if (m_frames.joinable()) {
            m_frames.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
        if (m_control_fd >= 0) {
            close(m_control_fd);
        }
        if (m_log_file != nullptr) {
            std::fclose(m_log_file);
        }
        throw;
    }
}

// Clearing m_running is the whole stop signal; no thread is woken. Each sees it after its current
// wait, at most about 1 ms for frames, 50 ms for control and 10 ms for the logger, plus the work
// in hand. Descriptors and file are closed only after the joins, since the threads use them until
// they return.
Ecat_Simulator::~Ecat_Simulator()
{
    m_running = false;
    for (std::thread* thread : {&m_frames, &m_control, &m_logger}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    close(m_fd);
    if (m_control_fd >= 0) {
        close(m_control_fd);
    }
    if (m_log_file != nullptr) {
        std::fclose(m_log_file);
    }
}

// Decides whether a processed frame goes unanswered, first by the counted rule and then by the
// random one. The slaves have acted on the frame by then, so the master loses the reply and not
// the effect. A frame taken by the counted rule does not reach the random draw.
bool Ecat_Simulator::drop_this_frame(const uint8_t* frame, size_t size)
{
    // The frame as the segment returns it: a read's data are what it read.
    const auto word_at = [&](size_t at) { return size > at + 1 ? frame[at] | (frame[at + 1] << 8) : -1; };
    // A negative filter matches every frame. With register 0x0130 and value -1, any frame whose
    // first datagram has that ado is chosen, whatever its data.
    const int32_t only = m_drop_register.load();
    const int32_t value = m_drop_value.load();
    const bool chosen =
        (only < 0 || word_at(FIRST_ADO_OFFSET) == only) && (value < 0 || word_at(FIRST_DATA_OFFSET) == value);
    uint32_t next = m_drop_next.load();
    while (chosen && next > 0) {
        // The control thread may store a new count at the same time, so the decrement succeeds
        // only on the value that was read. A failed exchange reloads next and the loop tries
        // again, or ends if the count has become zero.
        if (m_drop_next.compare_exchange_weak(next, next - 1)) {
            return true;
        }
    }
    const uint32_t per_million = m_drop_per_million.load();
    // A fraction of 0.25 is held as 250000, so draws from 0 to 249999 drop the frame. Zero skips
    // the draw and leaves the random sequence where it is.
    return per_million != 0 && m_random() % 1000000 < per_million;
}

// One turn takes at most one frame and then does the periodic work if it is due, so the segment's
// time moves on even with no traffic. The time read after recv serves the whole turn: stall check,
// processing, reply delay and housekeeping.
void Ecat_Simulator::frame_thread()
{
    pthread_setname_np(pthread_self(), "ecatsim_frames");
    uint8_t frame[MAX_FRAME_SIZE + 64];
    int64_t last_housekeeping = 0;
    int64_t last_turn = monotonic_ns();
    pollfd waiting{m_fd, POLLIN, 0};
    while (m_running.load(std::memory_order_relaxed)) {
        if (!m_options.busy_poll) {
            // Waits up to 1 ms, which bounds both the stop and the housekeeping on a quiet line.
            // With busy_poll the thread spins on recv instead, trading a CPU for a quicker reply.
            poll(&waiting, 1, 1);
        }
        // Must not block: in busy_poll mode nothing has checked for data, and after a poll timeout
        // there is none. Size is then -1 and the turn goes on to the housekeeping.
        const ssize_t size = recv(m_fd, frame, sizeof frame, MSG_DONTWAIT);
        const int64_t now = monotonic_ns();
        // A turn takes at most about a millisecond; a longer gap is time this
        // thread did not run (a stop of the whole machine holds the master
        // too, and its frames come after), so the devices do not count it.
        if (now - last_turn > STALL_NS) {
            // Done before the frame is processed, so that the segment has already discounted the
            // gap when it is given the new time. A gap of 35 ms is passed on whole, not just the
            // part above the 20 ms limit.
            std::lock_guard<std::mutex> lock(m_segment.mutex());
            m_segment.skip_stall(now - last_turn);
        }
        last_turn = now;
        if (size > 0) {
            m_received.fetch_add(1, std::memory_order_relaxed);
            bool answer = false;
            {
                // The lock covers the processing alone. The delay and the send below run without
                // it, so a long reply delay does not hold up commands.
                std::lock_guard<std::mutex> lock(m_segment.mutex());
                answer = m_segment.process(frame, static_cast<size_t>(size), now);
            }
            if (answer && drop_this_frame(frame, static_cast<size_t>(size))) {
                m_dropped.fetch_add(1, std::memory_order_relaxed);
                answer = false;
            }
            if (answer) {
                const uint32_t delay = m_delay_us.load(std::memory_order_relaxed);
                if (delay != 0) {
                    // Counted from the reception, so processing time is part of the delay: with
                    // 250 us set and 40 us used, about 210 us are left to wait. It spins because a
                    // sleep could overshoot by more than such short delays.
                    const int64_t until = now + static_cast<int64_t>(delay) * 1000;
                    while (monotonic_ns() < until) {
                    }
                }
                // Counted before the send, so that a master that has its reply
                // also finds it counted.
                m_answered.fetch_add(1, std::memory_order_relaxed);
                // A reply that was not sent in full is taken out of the count again.
                if (send(m_fd, frame, static_cast<size_t>(size), 0) != size) {
                    m_answered.fetch_sub(1, std::memory_order_relaxed);
                }
            }
        }
        // Due when more than 1 ms has passed since the last run. It comes after the reply, so it
        // does not lengthen the answer to the frame of this turn.
        if (now - last_housekeeping > 1000000) {
            last_housekeeping = now;
            std::lock_guard<std::mutex> lock(m_segment.mutex());
            m_segment.housekeeping(now);
        }
    }
}

// Serves one datagram at a time: one command in, one reply out to the address it came from. Errors
// are answered too, as execute returns them as text. A failed or timed out wait just starts the
// next turn, where m_running is looked at again.
void Ecat_Simulator::control_thread()
{
    pthread_setname_np(pthread_self(), "ecatsim_control");
    char buffer[2048];
    while (m_running.load()) {
        pollfd waiting{m_control_fd, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const ssize_t size =
            recvfrom(m_control_fd, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        if (size < 0) {
            continue;
        }
        std::string line(buffer, static_cast<size_t>(size));
        // Tools that send typed lines add a line end. A datagram holding nothing else becomes an
        // empty command and is answered with an error.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        const std::string reply = execute(line);
        sendto(m_control_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_size);
    }
}

// The only reader of the ring. It writes to the log file, or to standard output when no path was
// given, and flushes once for each batch instead of for each line.
void Ecat_Simulator::logger_thread()
{
    pthread_setname_np(pthread_self(), "ecatsim_log");
    FILE* out = m_log_file != nullptr ? m_log_file : stdout;
    Log_Record record;
    while (true) {
        // Read before the ring is emptied, not after: once the flag is seen cleared, one more full
        // drain still follows before the thread ends.
        const bool running = m_running.load();
        bool any = false;
        while (m_segment.log().pop(record)) {
            std::fprintf(out, "%s\n", Sim_Log::format(record).c_str());
            any = true;
        }
        if (any) {
            std::fflush(out);
        }
        if (!running) {
            break;
        }
        // Polls every 10 ms instead of being signalled, so the frame thread makes no system call
        // to log. The ring must hold what comes in meanwhile; 4096 records in 10 ms is the limit
        // before some are lost.
        timespec pause{0, 10000000};
        nanosleep(&pause, nullptr);
    }
}

namespace {

// Any run of white space separates words, and leading or trailing space adds none. A blank text
// gives an empty list, which execute must reject before it looks at the first word.
std::vector<std::string> split_words(const std::string& text)
{
    std::istringstream words(text);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) {
        w.push_back(word);
    }
    return w;
}

// The count includes the command's own word, so the message takes one off: "get" with 4 required
// words reports 3 arguments. The list must not be empty, as w[0] is used for the text. Extra words
// pass.
void want(const std::vector<std::string>& w, size_t count)
{
    if (w.size() < count) {
        throw Command_Error(w[0] + " wants " + std::to_string(count - 1) + " arguments");
    }
}

}  // namespace

// Where a command runs: without the segment's lock, under it, or under it on
// the slave whose position is its first argument.
enum class Ecat_Simulator::Command_Scope { free, segment, slave };

// One row of the command table. execute checks scope and words before it calls run, so a handler
// can index the words up to that minimum without checking again.
struct Ecat_Simulator::Control_Command {
    const char* word;
    Command_Scope scope;
    size_t words;  // the least number of words, the command's own included
    std::string (Ecat_Simulator::*run)(const Command_Call& call);
};

// Searches the table in order for an exact match and returns a pointer into it, valid for the life
// of the program since the table is static. Null means an unknown word. A new command needs a row
// here with the scope that matches what its handler touches.
const Ecat_Simulator::Control_Command* Ecat_Simulator::find_command(const std::string& word)
{
    using S = Command_Scope;
    using E = Ecat_Simulator;
    static const Control_Command commands[] = {
        {"drop", S::free, 2, &E::command_drop},
        {"drop_fraction", S::free, 2, &E::command_drop_fraction},
        {"delay", S::free, 2, &E::command_delay},
        {"log", S::free, 2, &E::command_log},
        {"stats", S::segment, 1, &E::command_stats},
        {"corrupt_wkc", S::segment, 2, &E::command_corrupt_wkc},
        {"phase", S::segment, 1, &E::command_phase},
        {"state", S::slave, 4, &E::command_state},
        {"refuse", S::slave, 4, &E::command_refuse},
        {"link", S::slave, 4, &E::command_link},
        {"sdo_abort", S::slave, 2, &E::command_sdo_abort},
        {"sdo_abort_clear", S::slave, 2, &E::command_sdo_abort_clear},
        {"emergency", S::slave, 3, &E::command_emergency},
        {"eeprom_busy", S::slave, 3, &E::command_eeprom_busy},
        {"eeprom_word", S::slave, 4, &E::command_eeprom_word},
        {"eeprom_nack", S::slave, 3, &E::command_eeprom_nack},
        {"clock_jump", S::slave, 3, &E::command_clock_jump},
        {"clock_drift", S::slave, 3, &E::command_clock_drift},
        {"error_counter", S::slave, 4, &E::command_error_counter},
        {"set", S::slave, 5, &E::command_set},
        {"get", S::slave, 4, &E::command_get},
        {"fault", S::slave, 3, &E::command_fault},
        {"warning", S::slave, 3, &E::command_warning},
        {"restart", S::slave, 2, &E::command_restart},
        {"read", S::slave, 4, &E::command_read},
        {"eeprom", S::slave, 4, &E::command_eeprom},
        {"outputs", S::slave, 2, &E::command_outputs},
        {"sdo_log", S::slave, 2, &E::command_sdo_log},
    };
    for (const Control_Command& command : commands) {
        if (word == command.word) {
            return &command;
        }
    }
    return nullptr;
}

// Splits the text, finds the handler and runs it under the lock its scope asks for. Handlers
// return the reply that starts with OK; whatever they throw becomes an ERR reply here, and the
// lock is released on the way out.
std::string Ecat_Simulator::execute(const std::string& command)
{
    const std::vector<std::string> w = split_words(command);
    if (w.empty()) {
        return "ERR empty command";
    }
    try {
        const Control_Command* found = find_command(w[0]);
        if (found != nullptr && found->scope == Command_Scope::free) {
            want(w, found->words);
            // Runs without the lock, so such a command need not wait for frame processing. The
            // call has no slave and time 0, so these handlers must not use them.
            return (this->*found->run)(Command_Call{w, nullptr, 0, 0});
        }
        std::lock_guard<std::mutex> lock(m_segment.mutex());
        // Taken once the lock is held, so time spent waiting for it does not make the moment given
        // to the handler stale.
        const int64_t now = monotonic_ns();
        if (found != nullptr && found->scope == Command_Scope::segment) {
            want(w, found->words);
            return (this->*found->run)(Command_Call{w, nullptr, 0, now});
        }
        // The position word has to exist before it is read. The row's own minimum is checked
        // further down, after the position has been found good.
        want(w, 2);
        const size_t position = slave_position(w[1]);
        if (found == nullptr) {
            throw Command_Error("unknown command " + w[0]);
        }
        want(w, found->words);
        return (this->*found->run)(Command_Call{w, &m_segment.slave(position), position, now});
    } catch (const std::exception& error) {
        return std::string("ERR ") + error.what();
    }
}

// The sign is tested first, because a negative number cast to size_t would become a huge one. In a
// segment of 3 slaves, 0 to 2 are accepted. The caller must hold the segment's lock.
size_t Ecat_Simulator::slave_position(const std::string& text)
{
    const int64_t position = parse_number(text);
    if (position < 0 || static_cast<size_t>(position) >= m_segment.size()) {
        throw Command_Error("no slave at position " + text);
    }
    return static_cast<size_t>(position);
}

// Arms the counted rule of drop_this_frame. "drop 3 0x0130" loses the next three replies whose
// first register is 0x0130; a fourth word also asks for that value in the data. A filter left out
// is stored as -1, and a new command replaces the earlier count and filters.
std::string Ecat_Simulator::command_drop(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    const int64_t only = w.size() > 2 ? static_cast<int64_t>(parse_number(w[2])) : -1;
    const int64_t value = w.size() > 3 ? static_cast<int64_t>(parse_number(w[3])) : -1;
    if ((w.size() > 2 && (only < 0 || only > 0xFFFF)) || (w.size() > 3 && (value < 0 || value > 0xFFFF)) ||
        w.size() > 4) {
        throw Command_Error("drop <n> [<register> [<value>]]");
    }
    // The count is zero while the filters are exchanged and is set last, since a nonzero count is
    // what arms the rule.
    m_drop_next = 0;
    m_drop_register = static_cast<int32_t>(only);
    m_drop_value = static_cast<int32_t>(value);
    m_drop_next = static_cast<uint32_t>(parse_number(w[1]));
    return "OK";
}

std::string Ecat_Simulator::command_drop_fraction(const Command_Call& call)
{
    const double fraction = parse_real(call.words[1]);
    if (fraction < 0 || fraction > 1) {
        throw Command_Error("fraction must be 0..1");
    }
    // Stored in millionths, so the frame thread compares whole numbers: 0.015 becomes about 15000.
    // Fractions below one millionth become 0 and drop nothing.
    m_drop_per_million = static_cast<uint32_t>(fraction * 1e6);
    return "OK";
}

std::string Ecat_Simulator::command_delay(const Command_Call& call)
{
    m_delay_us = static_cast<uint32_t>(parse_number(call.words[1]));
    return "OK";
}

std::string Ecat_Simulator::command_log(const Command_Call& call)
{
    const std::string& what = call.words[1];
    const bool all = what == "all";
    if (!all && what != "datagrams" && what != "transitions" && what != "off") {
        throw Command_Error("log datagrams|transitions|all|off");
    }
    // Both switches are set at once, so the word names the full choice: "datagrams" also turns the
    // transitions off.
    m_segment.log().set_enabled(all || what == "datagrams", all || what == "transitions");
    return "OK";
}

// Runs under the segment's lock, which keeps invalid_frames still while it is read. The atomic
// counters are read one after another and may move in between, so the figures need not add up
// exactly while frames arrive.
std::string Ecat_Simulator::command_stats(const Command_Call&)
{
    return "OK received " + std::to_string(m_received.load()) + " answered " + std::to_string(m_answered.load()) +
           " dropped " + std::to_string(m_dropped.load()) + " invalid " + std::to_string(m_segment.invalid_frames()) +
           " log_lost " + std::to_string(m_segment.log().lost());
}

std::string Ecat_Simulator::command_corrupt_wkc(const Command_Call& call)
{
    m_segment.corrupt_working_counters(static_cast<uint32_t>(parse_number(call.words[1])));
    return "OK";
}

// Reports the first slave along the segment that has a distributed clock, and no later one.
std::string Ecat_Simulator::command_phase(const Command_Call&)
{
    for (size_t i = 0; i < m_segment.size(); ++i) {
        if (m_segment.slave(i).has_dc()) {
            const Phase_Record& phase = m_segment.slave(i).phase();
            return "OK slave " + std::to_string(i) + " count " + std::to_string(phase.count) + " last " +
                   std::to_string(phase.last) + " min " + std::to_string(phase.min) + " max " +
                   std::to_string(phase.max);
        }
    }
    throw Command_Error("no slave with a distributed clock");
}

// Unlike refuse, which takes the same arguments, this goes to force_state and so acts at once.
std::string Ecat_Simulator::command_state(const Command_Call& call)
{
    call.slave->force_state(parse_state(call.words[2]), static_cast<uint16_t>(parse_number(call.words[3])));
    return "OK";
}

std::string Ecat_Simulator::command_refuse(const Command_Call& call)
{
    call.slave->refuse(parse_state(call.words[2]), static_cast<uint16_t>(parse_number(call.words[3])));
    return "OK";
}

std::string Ecat_Simulator::command_link(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    if (w[3] != "up" && w[3] != "down") {
        throw Command_Error("link <pos> <port> up|down");
    }
    // The port is passed on unchecked by this handler; set_link reports by its result whether
    // there is such a link, and false becomes the error.
    if (!m_segment.set_link(call.position, static_cast<int>(parse_number(w[2])), w[3] == "up")) {
        throw Command_Error("no link on that port");
    }
    return "OK";
}

std::string Ecat_Simulator::command_sdo_abort(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    if (call.slave->coe() == nullptr) {
        throw Command_Error("slave has no CoE");
    }
    // The table asks for only two words, so that a slave without CoE is reported as such before
    // missing arguments are.
    want(w, 5);
    call.slave->coe()->abort_object(static_cast<uint16_t>(parse_number(w[2])),
                                    w[3] == "*" ? -1 : static_cast<int>(parse_number(w[3])),
                                    static_cast<uint32_t>(parse_number(w[4])));
    return "OK";
}

std::string Ecat_Simulator::command_sdo_abort_clear(const Command_Call& call)
{
    if (call.slave->coe() == nullptr) {
        throw Command_Error("slave has no CoE");
    }
    call.slave->coe()->clear_aborts();
    return "OK";
}

// Only the code is required. The error register and the data bytes keep the defaults of Emergency
// where the command gives none.
std::string Ecat_Simulator::command_emergency(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    Emergency emergency;
    emergency.code = static_cast<uint16_t>(parse_number(w[2]));
    if (w.size() > 3) {
        emergency.error_register = static_cast<uint8_t>(parse_number(w[3]));
    }
    // Words 4 to 8 fill data 0 to 4, five bytes at most, and words after that are ignored. With
    // "emergency 0 0x1000 1 0xAA", only the first data byte is set.
    for (size_t i = 4; i < w.size() && i < 9; ++i) {
        emergency.data[i - 4] = static_cast<uint8_t>(parse_number(w[i]));
    }
    if (!call.slave->send_emergency(emergency)) {
        throw Command_Error("slave has no CoE");
    }
    return "OK";
}

std::string Ecat_Simulator::command_eeprom_busy(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    if (w.size() > 4 || (w.size() == 4 && w[3] != "next")) {
        throw Command_Error("eeprom_busy <pos> <us> [next]");
    }
    // Microseconds to nanoseconds: 500 becomes 500000. Without "next" the slave gets a point in
    // time, now plus the duration; with it, the bare duration, as the start is not known yet.
    const int64_t ns = parse_number(w[2]) * 1000;
    if (w.size() == 4) {
        call.slave->set_eeprom_busy_from_next_access(ns);
    } else {
        call.slave->set_eeprom_busy(call.now + ns);
    }
    return "OK";
}

std::string Ecat_Simulator::command_eeprom_word(const Command_Call& call)
{
    const int64_t address = parse_number(call.words[2]);
    const int64_t value = parse_number(call.words[3]);
    // Checked before the casts, which would otherwise wrap a value such as 0x10000 to 0 and write
    // it without an error.
    if (address < 0 || static_cast<size_t>(address) >= SII_WORDS || value < 0 || value > 0xFFFF) {
        throw Command_Error("eeprom_word <pos> <word> <value 0..0xFFFF>");
    }
    call.slave->set_sii_word(static_cast<size_t>(address), static_cast<uint16_t>(value));
    return "OK";
}

std::string Ecat_Simulator::command_eeprom_nack(const Command_Call& call)
{
    call.slave->set_eeprom_nack(static_cast<int>(parse_number(call.words[2])));
    return "OK";
}

std::string Ecat_Simulator::command_clock_jump(const Command_Call& call)
{
    call.slave->clock_jump(parse_number(call.words[2]));
    return "OK";
}

std::string Ecat_Simulator::command_clock_drift(const Command_Call& call)
{
    // Needs the present time as well as the new rate, whereas clock_jump above takes just the
    // amount.
    call.slave->clock_drift(parse_real(call.words[2]), call.now);
    return "OK";
}

std::string Ecat_Simulator::command_error_counter(const Command_Call& call)
{
    if (!call.slave->set_error_counter(static_cast<uint16_t>(parse_number(call.words[2])),
                                       static_cast<uint8_t>(parse_number(call.words[3])))) {
        throw Command_Error("not an error counter");
    }
    return "OK";
}

// Gives set and get a reference they can use without a null check: a slave with no device ends the
// command here. The reference is to be used under the lock that execute holds.
Device& Ecat_Simulator::command_device(const Command_Call& call)
{
    if (call.slave->device() == nullptr) {
        throw Command_Error("slave has no device");
    }
    return *call.slave->device();
}

// The value is passed to the device as a full 64-bit number, and whether the object exists is
// learned from the result. Index and subindex are cut to 16 and 8 bits before the lookup.
std::string Ecat_Simulator::command_set(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    Device& device = command_device(call);
    const uint16_t index = static_cast<uint16_t>(parse_number(w[2]));
    const uint8_t sub = static_cast<uint8_t>(parse_number(w[3]));
    if (!device.set_value(index, sub, parse_number(w[4]))) {
        throw Command_Error("no such object");
    }
    return "OK";
}

std::string Ecat_Simulator::command_get(const Command_Call& call)
{
    const std::vector<std::string>& w = call.words;
    Device& device = command_device(call);
    const uint16_t index = static_cast<uint16_t>(parse_number(w[2]));
    const uint8_t sub = static_cast<uint8_t>(parse_number(w[3]));
    int64_t value = 0;
    if (!device.get_value(index, sub, value)) {
        throw Command_Error("no such object");
    }
    // Decimal, even when the request gave its numbers in hexadecimal.
    return "OK " + std::to_string(value);
}

std::string Ecat_Simulator::command_fault(const Command_Call& call)
{
    Device* device = call.slave->device();
    // The null test comes first and stops the evaluation, so a slave with no device gives the same
    // error as a device that refuses the fault.
    if (device == nullptr || !device->inject_fault(static_cast<uint16_t>(parse_number(call.words[2])))) {
        throw Command_Error("device has no faults");
    }
    return "OK";
}

std::string Ecat_Simulator::command_warning(const Command_Call& call)
{
    const std::string& setting = call.words[2];
    if (setting != "on" && setting != "off") {
        throw Command_Error("warning <pos> on|off");
    }
    if (call.slave->device() == nullptr || !call.slave->device()->set_warning(setting == "on")) {
        throw Command_Error("device has no warning");
    }
    return "OK";
}

std::string Ecat_Simulator::command_restart(const Command_Call& call)
{
    call.slave->power_up(call.now);
    return "OK";
}

std::string Ecat_Simulator::command_read(const Command_Call& call)
{
    const int64_t address = parse_number(call.words[2]);
    const int64_t length = parse_number(call.words[3]);
    // The upper length bounds the buffer and the reply: 1024 bytes print as 3071 characters after
    // "OK ". Zero is refused, so there is at least one byte to show.
    if (address < 0 || address > 0xFFFF || length < 1 || length > 1024) {
        throw Command_Error("address 0..0xFFFF, length 1..1024");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    call.slave->read_memory(static_cast<uint16_t>(address), bytes.data(), bytes.size(), call.now);
    return "OK " + hex_bytes(bytes.data(), bytes.size());
}

std::string Ecat_Simulator::command_eeprom(const Command_Call& call)
{
    const int64_t first_word = parse_number(call.words[2]);
    const int64_t count = parse_number(call.words[3]);
    if (first_word < 0 || count < 1 || static_cast<size_t>(first_word + count) > SII_WORDS) {
        throw Command_Error("words out of range");
    }
    std::string text = "OK";
    char item[8];
    for (int64_t i = 0; i < count; ++i) {
        // Four digits for each word, in address order: first word 8 and count 2 print words 8 and
        // 9.
        std::snprintf(item, sizeof item, " %04X", call.slave->sii_word(static_cast<size_t>(first_word + i)));
        text += item;
    }
    return text;
}

// Walks the receive layout for its object list but takes each value from the device, not from the
// process image. Entries with index 0, and those the device cannot give, are left out, so the
// reply can hold fewer items than the layout, or just "OK".
std::string Ecat_Simulator::command_outputs(const Command_Call& call)
{
    Slave_Controller& slave = *call.slave;
    const Pdo_Layout& rx = slave.rx_layout();
    std::string text = "OK";
    for (size_t i = 0; i < rx.count; ++i) {
        int64_t value = 0;
        if (rx.entries[i].index != 0 && slave.device() != nullptr &&
            slave.device()->get_value(rx.entries[i].index, rx.entries[i].sub, value)) {
            char item[48];
            std::snprintf(item, sizeof item, " %04X:%02X=%lld", rx.entries[i].index, rx.entries[i].sub,
                          static_cast<long long>(value));
            text += item;
        }
    }
    return text;
}

// The first line holds the number of entries and each entry adds a line of its own, so the reply
// spans several lines in a single datagram. It runs under the lock, which keeps the count and the
// entries in step.
std::string Ecat_Simulator::command_sdo_log(const Command_Call& call)
{
    const Coe_Server* coe = call.slave->coe();
    if (coe == nullptr) {
        throw Command_Error("slave has no CoE");
    }
    std::string text = "OK " + std::to_string(coe->log_count());
    for (size_t i = 0; i < coe->log_count(); ++i) {
        const Sdo_Log_Entry& entry = coe->log_entry(i);
        char item[96];
        std::snprintf(item, sizeof item, "\n%s %04X:%02X%s size %u abort 0x%08X", entry.upload ? "upload" : "download",
                      entry.index, entry.sub, entry.complete ? " complete" : "", entry.size, entry.abort);
        text += item;
    }
    return text;
}

// Only creates the socket; nothing is sent, so a simulator that is not running goes unnoticed
// until the first request.
Sim_Control_Client::Sim_Control_Client(uint16_t port) : m_port(port)
{
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0) {
        throw std::runtime_error(std::string("[Sim_Control_Client][Sim_Control_Client] socket: ") +
                                 std::strerror(errno));
    }
}

Sim_Control_Client::~Sim_Control_Client()
{
    close(m_fd);
}

// Sends the command as one datagram and returns the reply as it came, so an "ERR" text is a normal
// result and the caller has to look for it. Exceptions stand for transport trouble: a failed call
// or no reply in time.
std::string Sim_Control_Client::request(const std::string& command, std::chrono::milliseconds timeout)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(m_fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        throw std::runtime_error(std::string("[Sim_Control_Client][request] sendto: ") + std::strerror(errno));
    }
    pollfd waiting{m_fd, POLLIN, 0};
    // Sending over UDP succeeds even if nobody listens, so an absent simulator shows up here as a
    // timeout.
    if (poll(&waiting, 1, static_cast<int>(timeout.count())) <= 0) {
        throw std::runtime_error("[Sim_Control_Client][request] no reply to: " + command);
    }
    // Larger than any UDP payload over IPv4, so a long reply such as an SDO log is not cut off by
    // recv.
    char buffer[65536];
    const ssize_t size = recv(m_fd, buffer, sizeof buffer, 0);
    if (size < 0) {
        throw std::runtime_error(std::string("[Sim_Control_Client][request] recv: ") + std::strerror(errno));
    }
    return std::string(buffer, static_cast<size_t>(size));
}

}  // namespace ecat_sim

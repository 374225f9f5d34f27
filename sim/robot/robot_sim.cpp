/*
 * Serves a simulated robot controller over TCP: clients set up output and input recipes, start a
 * cyclic data stream and send input data, while an optional line-based control port changes state
 * and provokes errors. An accept thread creates one session per client, each with a reader thread
 * that answers requests and a streamer thread that sends packages on a fixed time grid. Sessions
 * and controller values are shared under m_mutex; bytes to a client go out under that session's
 * write_mutex, which is taken first when both are needed. Any thread may end a session, but it is
 * destroyed outside m_mutex, because its destructor joins threads that need that lock to finish.
 */
#include "robot_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "robot_sim_wire.h"
#include "xelo_log.h"

namespace robot_sim {

namespace {
constexpr const char* SOURCE = "robotsim";
// Limits the name list of both setup requests. The error text in setup_outputs spells the number
// out, so the two change together.
constexpr std::size_t MAX_NAMES_TEXT = 2048;
// Upper bound in Hz, itself allowed. The error text in setup_outputs repeats it as 500.
constexpr double MAX_FREQUENCY = 500.0;
// Bounds how long the accept and control loops take to notice m_stop, and so how long the
// destructor waits for them.
constexpr int POLL_MS = 100;
// Caps both one repeat count and the whole script, so a short line such as 1,1,1*4000000000 cannot
// fill the memory.
constexpr uint32_t MAX_SCRIPT_STEPS = 1000000;

// Reads errno, so it has to be called before any other system call can overwrite it.
std::runtime_error os_error(const std::string& method, const std::string& call)
{
    return std::runtime_error("[Robot_Controller_Sim][" + method + "] " + call + ": " + std::strerror(errno));
}

// Returns a listening IPv4 socket that the caller must close, and throws on failure with nothing
// left open. The port really in use comes back in bound.
int listen_on(const std::string& address, uint16_t port, uint16_t& bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw os_error("Robot_Controller_Sim", "socket");
    const int on = 1;
    // Lets a restarted simulator bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("[Robot_Controller_Sim][Robot_Controller_Sim] not an IPv4 address: " + address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0 || ::listen(fd, 16) < 0) {
        // The error is built before the socket is closed, since close may change errno.
        const std::runtime_error error =
            os_error("Robot_Controller_Sim", "bind " + address + ":" + std::to_string(port));
        ::close(fd);
        throw error;
    }
    socklen_t length = sizeof(sa);
    // With port 0 the kernel picks a free port, so the number is read back from the socket instead
    // of being copied from the argument.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    bound = ntohs(sa.sin_port);
    return fd;
}

// Waits up to POLL_MS for fd to become readable.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    // Hang-ups and socket errors also make poll return a positive count, so true means that the
    // next read or accept will report something, not that data is there. A timeout or an
    // interrupted poll gives false, and the callers simply loop.
    return ::poll(&p, 1, POLL_MS) > 0;
}

// Collects exactly count bytes, however TCP has split them. False means that the peer closed, the
// socket was shut down or the read failed; the bytes read so far are then of no use.
bool read_exact(int fd, uint8_t* buffer, std::size_t count)
{
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, buffer + got, count - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            return false;
    }
    return true;
}

// Keeps empty names in the middle, so that the reply has one type for each position: "a,,b" gives
// three names, "a,b," gives two and an empty text gives none.
std::vector<std::string> split_names(const std::string& text)
{
    std::vector<std::string> names;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        names.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    if (names.back().empty())  // one trailing separator, or no name at all
        names.pop_back();
    return names;
}

std::string join(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i)
        text += (i ? "," : "") + items[i];
    return text;
}

// The whole text has to be a number: "1.5x" fails at the leftover x, and a value too large for a
// double fails through errno, which strtod sets but does not clear.
bool parse_number(const std::string& text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && errno == 0;
}

// Base 0 accepts C notation, so 16, 0x10 and 020 all give 16. The value is left untouched on
// failure.
bool parse_uint(const std::string& text, uint32_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A minus sign is refused by hand because strtoull would accept "-1" and wrap it to a huge
    // positive number.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFULL)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

std::string number_text(double value)
{
    char text[40];
    // 17 significant digits are enough for a double to come back unchanged when the text is parsed
    // again.
    std::snprintf(text, sizeof(text), "%.17g", value);
    return text;
}

// Zero point of the simulated timestamp, taken once when the program initialises its globals; all
// clients share it.
const auto START_TIME = std::chrono::steady_clock::now();
}  // namespace

struct Robot_Controller_Sim::Session {
    Session(int client_id, int socket_fd) : id(client_id), fd(socket_fd) {}
    ~Session()
    {
        // The joins return only after end_session has shut the socket down and woken the streamer,
        // so that call has to come first. The descriptor is closed after both joins, or the system
        // could give its number to another connection while a thread still uses it.
        if (reader_thread.joinable())
            reader_thread.join();
        if (streamer_thread.joinable())
            streamer_thread.join();
        ::close(fd);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const int id;
    const int fd;
    std::mutex write_mutex;  // one package at a time on the socket; taken before m_mutex, never after it
    // Under the simulator's m_mutex:
    std::condition_variable wake;
    // Set once by end_session and not reset. The session stays in the list until reap removes it,
    // so whoever walks the list has to check this flag.
    bool ended = false;
    // What the client asked for by start and pause. The stream runs only while output_valid is set
    // too, so a new valid recipe resumes a started stream without another start.
    bool started = false;
    bool output_valid = false;
    double frequency = 125.0;
    // The variables in the order the client named them, which is also their byte order in a data
    // package.
    std::vector<const Variable*> output;
    // Runs from 1 to 255 once a recipe was accepted; 0 stands for a refused setup in the reply.
    uint8_t output_recipe_id = 0;
    uint64_t generation = 0;  // changes when the stream's timing restarts
    // Accepted input recipes, where recipe id n is at position n - 1. Recipes are only appended,
    // so an id stays valid for the whole session.
    std::vector<std::vector<const Variable*>> inputs;

    std::thread reader_thread;
    std::thread streamer_thread;
};

// Fills in all values before any socket is open, and starts the threads last, when everything they
// touch is ready. Throws when the dump file or a port cannot be opened.
Robot_Controller_Sim::Robot_Controller_Sim(const Config& config)
    : m_config(config), m_log(config.log_traffic), m_version(config.controller_version)
{
    // Each output variable gets a value here, which data_package relies on when it looks values up
    // with at().
    for (const Variable& variable : all_variables())
        if (variable.output)
            m_outputs[variable.name] = std::vector<double>(element_count(variable.type), 0.0);
    m_outputs["runtime_state"] = {1};       // stopped
    m_outputs["safety_status_bits"] = {1};  // normal
    m_outputs["robot_status_bits"] = {1};   // power on
    m_outputs["robot_mode"] = {7};          // running
    m_outputs["safety_mode"] = {1};         // normal
    m_outputs["speed_scaling"] = {1};
    m_outputs["target_speed_fraction"] = {1};
    if (!config.dump_path.empty()) {
        m_dump.open(config.dump_path, std::ios::trunc);
        if (!m_dump)
            throw std::runtime_error("[Robot_Controller_Sim][Robot_Controller_Sim] cannot write " + config.dump_path);
    }
    m_listen_fd = listen_on(config.address, config.port, m_port);
    // A negative control port means no control server, while 0 asks for any free port. The server
    // listens on the loopback address whatever address the clients use.
    if (config.control_port >= 0) {
        try {
            m_control_fd = listen_on("127.0.0.1", static_cast<uint16_t>(config.control_port), m_control_port);
        } catch (...) {
            ::close(m_listen_fd);
            throw;
        }
    }
    m_accept_thread = std::thread(&Robot_Controller_Sim::accept_loop, this);
    if (m_control_fd >= 0)
        m_control_thread = std::thread(&Robot_Controller_Sim::control_loop, this);
}

// Stops the accept and control threads first, so that no new session can appear while the existing
// ones are being ended.
Robot_Controller_Sim::~Robot_Controller_Sim()
{
    m_stop = true;
    m_accept_thread.join();
    if (m_control_thread.joinable())
        m_control_thread.join();
    ::close(m_listen_fd);
    if (m_control_fd >= 0)
        ::close(m_control_fd);
    std::list<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The copy keeps the sessions alive past the clear of m_sessions. If the list held the
        // last owners, they would be destroyed under m_mutex and join threads that are waiting for
        // it.
        all = m_sessions;
    }
    for (const auto& session : all)
        end_session(*session);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.clear();
    }
    all.clear();  // the last owners: each session joins its threads here
}

std::size_t Robot_Controller_Sim::clients() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    // Ended sessions may still be in the list until the accept loop reaps them, so the size of the
    // list would count too many.
    for (const auto& session : m_sessions)
        count += !session->ended;
    return count;
}

// Gives a snapshot for callers that write to clients. Writing takes write_mutex, which must not be
// taken while m_mutex is held, so the list cannot stay locked meanwhile; the shared pointers keep
// the sessions alive even if reap drops them from the list.
std::vector<std::shared_ptr<Robot_Controller_Sim::Session>> Robot_Controller_Sim::sessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Session>> live;
    for (const auto& session : m_sessions)
        if (!session->ended)
            live.push_back(session);
    return live;
}

void Robot_Controller_Sim::accept_loop()
{
    while (!m_stop) {
        // Runs at least once per poll timeout, so ended sessions go away even when no new client
        // connects.
        reap();
        if (!readable(m_listen_fd))
            continue;
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors are passing ones, such as a client that gave up before it was accepted,
            // and are not worth a log line.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                log_err(std::string("[robotsim] accept: ") + std::strerror(errno));
            continue;
        }
        const int on = 1;
        // Sends small packages at once instead of letting TCP gather them, which would disturb the
        // timing of the stream.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Held until both threads are stored. A new thread that needs m_mutex waits here, so it
        // does not act on a half-built session.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto session = std::make_shared<Session>(m_next_client++, fd);
        m_sessions.push_back(session);
        session->reader_thread = std::thread(&Robot_Controller_Sim::reader, this, std::ref(*session));
        session->streamer_thread = std::thread(&Robot_Controller_Sim::streamer, this, std::ref(*session));
        if (m_log)
            log_inf("[robotsim] client " + std::to_string(session->id) + " connected");
    }
}

// Moves ended sessions into a local list under the lock and lets them go after it. The session
// threads hold plain references, not shares, so a session is never destroyed by its own thread,
// which would have to join itself.
void Robot_Controller_Sim::reap()
{
    std::vector<std::shared_ptr<Session>> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->ended) {
                ended.push_back(*it);
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    // destroyed here, outside the lock: they join their threads
}

// May be called from any thread and more than once; the first call does the work. The caller must
// not hold m_mutex, which is taken here and is not recursive.
void Robot_Controller_Sim::end_session(Session& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (session.ended)
        return;
    session.ended = true;
    // Gives the client's input variables back, so that another client can claim them in its next
    // setup.
    for (auto it = m_input_holders.begin(); it != m_input_holders.end();)
        it = it->second == session.id ? m_input_holders.erase(it) : std::next(it);
    ::shutdown(session.fd, SHUT_RDWR);
    // The shutdown above releases a reader blocked in read or a thread blocked in send; this wakes
    // a streamer that waits for a start or for its next deadline.
    session.wake.notify_all();
    if (m_log)
        log_inf("[robotsim] client " + std::to_string(session.id) + " disconnected");
}

// For callers that hold neither lock. The reader uses write_holding_lock instead, because it keeps
// write_mutex over several frames.
bool Robot_Controller_Sim::write(Session& session, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(session.write_mutex);
    return write_holding_lock(session, bytes);
}

bool Robot_Controller_Sim::write_holding_lock(Session& session, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole process. A partial send continues at the first byte not yet
        // taken.
        const ssize_t n = ::send(session.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    log_out(session.id, bytes);
    return true;
}

void Robot_Controller_Sim::log_out(int client, const std::string& bytes)
{
    if (m_log)
        log_inf("[robotsim] -> client " + std::to_string(client) + ": " + wire::hex(bytes));
}

void Robot_Controller_Sim::record_in(int client, const std::string& bytes)
{
    if (m_log)
        log_inf("[robotsim] <- client " + std::to_string(client) + ": " + wire::hex(bytes));
    // The dump has its own mutex, so that slow file output does not hold up the streamers waiting
    // for m_mutex.
    std::lock_guard<std::mutex> lock(m_dump_mutex);
    if (m_dump.is_open()) {
        // One line per package, client id then hex. The endl flushes it, so another process can
        // read the dump while the simulator runs.
        m_dump << client << ' ' << wire::hex(bytes) << std::endl;
    }
}

// Handles one package at a time until the connection ends, then ends the session, which also stops
// the streamer.
void Robot_Controller_Sim::reader(Session& session)
{
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t header[wire::HEADER_SIZE];
        if (!read_exact(session.fd, header, sizeof(header)))
            break;
        // The first two header bytes give the size of the whole package, header included, and the
        // third gives its type. A size of 11 thus announces 8 more bytes.
        const std::size_t size = wire::get_uint(header, 2);
        // A smaller size would make the subtraction below wrap to a huge payload. There is also no
        // way to find the start of the next package after it, so the connection ends.
        if (size < wire::HEADER_SIZE) {
            write(session, wire::text_message("package size below 3: connection closed", SOURCE, wire::LEVEL_ERROR));
            break;
        }
        payload.resize(size - wire::HEADER_SIZE);
        if (!payload.empty() && !read_exact(session.fd, payload.data(), payload.size()))
            break;
        const std::string body(payload.begin(), payload.end());
        // Recorded before it is handled, so refused and unknown packages are in the dump too.
        record_in(session.id, std::string(reinterpret_cast<const char*>(header), sizeof(header)) + body);
        // The write lock over the handling and its replies: no data package
        // goes out between a start and its reply, or a pause and its reply.
        bool ok = true;
        {
            std::lock_guard<std::mutex> write_lock(session.write_mutex);
            std::vector<std::string> frames;
            {
                // Only the handling needs m_mutex. It is released before the replies are sent, so
                // a client that reads slowly does not stop the others.
                std::lock_guard<std::mutex> lock(m_mutex);
                frames = handle(session, header[2], body);
            }
            for (const std::string& frame : frames)
                ok = ok && write_holding_lock(session, frame);
        }
        if (!ok)
            break;
    }
    end_session(session);
}

// Changes the state and returns the frames to send, in order: error or warning texts, then the
// configured text, then the reply. The caller must hold the session's write_mutex and m_mutex, so
// nothing here may lock either or write to the socket.
std::vector<std::string> Robot_Controller_Sim::handle(Session& session, uint8_t type, const std::string& payload)
{
    std::vector<std::string> frames;
    std::string reply;
    const auto bytes = reinterpret_cast<const uint8_t*>(payload.data());
    switch (type) {
    case wire::REQUEST_PROTOCOL_VERSION: {
        // Accepts exactly protocol version 2 in a two-byte payload, unless the control port has
        // switched refusal on.
        const bool accepted = payload.size() == 2 && wire::get_uint(bytes, 2) == 2 && !m_refuse_version;
        reply = wire::package(type, std::string(1, accepted ? '\x01' : '\x00'));
        break;
    }
    case wire::GET_CONTROLLER_VERSION: {
        std::string body;
        for (uint32_t part : m_version)
            wire::put_uint(body, part, 4);
        reply = wire::package(type, body);
        break;
    }
    case wire::SETUP_OUTPUTS: reply = setup_outputs(session, payload, frames); break;
    case wire::SETUP_INPUTS: reply = setup_inputs(session, payload); break;
    case wire::START: {
        bool accepted = session.output_valid;
        // Only a start that would have succeeded uses up one of the configured refusals; one
        // without a valid recipe is refused anyway and leaves the count alone.
        if (accepted && m_refuse_starts > 0) {
            --m_refuse_starts;
            accepted = false;
        }
        // A start during a running stream is accepted without touching its timing. The new
        // generation matters when a pause and a start follow each other so fast that the streamer
        // misses the pause: it still begins a new time grid.
        if (accepted && !session.started) {
            session.started = true;
            ++session.generation;
            session.wake.notify_all();
        }
        reply = wire::package(type, std::string(1, accepted ? '\x01' : '\x00'));
        break;
    }
    case wire::PAUSE:
        session.started = false;
        session.wake.notify_all();
        reply = wire::package(type, std::string(1, '\x01'));
        break;
    case wire::DATA_PACKAGE: take_input(session, payload, frames); break;
    case wire::TEXT_MESSAGE: break;
    default:
        frames.push_back(wire::text_message("unknown package type " + std::to_string(type) + " ignored", SOURCE,
                                            wire::LEVEL_WARNING));
        break;
    }
    // Input data, texts and unknown types have no reply, so a configured text waits past them for
    // the next real reply and is then used up.
    if (!reply.empty()) {
        if (!m_text_before_reply.empty()) {
            frames.push_back(wire::text_message(m_text_before_reply, SOURCE, wire::LEVEL_INFO));
            m_text_before_reply.clear();
        }
        frames.push_back(reply);
    }
    return frames;
}

// The payload is an eight-byte frequency followed by the comma-separated names. The reply holds
// the recipe id, 0 when refused, and one type per name. Expects m_mutex to be held.
std::string Robot_Controller_Sim::setup_outputs(Session& session, const std::string& payload,
                                                std::vector<std::string>& extra)
{
    // The old recipe is dropped before anything is checked, so a refused setup also stops a
    // running stream.
    session.output_valid = false;
    session.wake.notify_all();
    if (payload.size() < 8) {
        extra.push_back(wire::text_message("output setup without a frequency", SOURCE, wire::LEVEL_ERROR));
        return wire::package(wire::SETUP_OUTPUTS, std::string(1, '\0'));
    }
    const std::string names_text = payload.substr(8);
    if (names_text.size() > MAX_NAMES_TEXT) {
        extra.push_back(wire::text_message("output names longer than 2048 bytes", SOURCE, wire::LEVEL_ERROR));
        return wire::package(wire::SETUP_OUTPUTS, std::string(1, '\0'));
    }
    const double frequency = wire::get_double(reinterpret_cast<const uint8_t*>(payload.data()));
    std::vector<std::string> types;
    std::vector<const Variable*> recipe;
    bool found = true;
    for (const std::string& name : split_names(names_text)) {
        const Variable* variable = find_variable(name);
        if (variable == nullptr || !variable->output || m_unknown.count(name) != 0) {
            // The loop goes on after a bad name, so that the client learns the type or the failure
            // of every name at once.
            types.push_back("NOT_FOUND");
            found = false;
        } else {
            const auto retyped = m_retyped.find(name);
            // A retyped variable changes only the name in this reply. Data packages still use the
            // real type, so the client can be shown a mismatch.
            types.push_back(retyped != m_retyped.end() ? retyped->second : type_name(variable->type));
            recipe.push_back(variable);
        }
    }
    // Written so that NaN fails both comparisons and is refused; 0 is refused and 500 is accepted.
    const bool frequency_ok = frequency > 0.0 && frequency <= MAX_FREQUENCY;
    if (!frequency_ok)
        extra.push_back(wire::text_message("output frequency " + number_text(frequency) + " Hz outside (0, 500]",
                                           SOURCE, wire::LEVEL_ERROR));
    uint8_t id = 0;
    if (found && frequency_ok) {
        session.output = recipe;
        session.frequency = frequency;
        session.output_valid = true;
        // Steps through 1..255 and skips 0: from 0 to 1, from 254 to 255, and from 255 back to 1.
        session.output_recipe_id = static_cast<uint8_t>(session.output_recipe_id % 255 + 1);
        id = session.output_recipe_id;
        // Makes the streamer drop a package planned for the old recipe and restart its time grid
        // with the new frequency.
        ++session.generation;
    }
    return wire::package(wire::SETUP_OUTPUTS, std::string(1, static_cast<char>(id)) + join(types));
}

// Answers like setup_outputs, but adds a recipe to the earlier ones instead of replacing them.
// Expects m_mutex to be held.
std::string Robot_Controller_Sim::setup_inputs(Session& session, const std::string& payload)
{
    std::vector<std::string> types;
    std::vector<const Variable*> recipe;
    bool ok = payload.size() <= MAX_NAMES_TEXT;
    for (const std::string& name : split_names(payload)) {
        const Variable* variable = find_variable(name);
        const auto holder = m_input_holders.find(name);
        if (variable == nullptr || variable->output) {
            types.push_back("NOT_FOUND");
            ok = false;
        } else if (holder != m_input_holders.end() && holder->second != session.id) {
            types.push_back("IN_USE");
            ok = false;
        } else {
            types.push_back(type_name(variable->type));
            recipe.push_back(variable);
        }
    }
    uint8_t id = 0;
    // Variables are claimed only after every name has passed, so a refused setup holds nothing.
    // The id is one byte and 0 means refused, which leaves room for 255 recipes.
    if (ok && session.inputs.size() < 255) {
        for (const Variable* variable : recipe)
            m_input_holders[variable->name] = session.id;
        session.inputs.push_back(recipe);
        id = static_cast<uint8_t>(session.inputs.size());
    }
    return wire::package(wire::SETUP_INPUTS, std::string(1, static_cast<char>(id)) + join(types));
}

// Stores the values of one input package, whose first byte is the recipe id. Bad packages get a
// warning text and change nothing; good ones get no answer.
void Robot_Controller_Sim::take_input(Session& session, const std::string& payload, std::vector<std::string>& extra)
{
    const std::size_t id = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
    if (id == 0 || id > session.inputs.size()) {
        extra.push_back(wire::text_message("data package with unknown input recipe id " + std::to_string(id), SOURCE,
                                           wire::LEVEL_WARNING));
        return;
    }
    const auto& recipe = session.inputs[id - 1];
    // Starts at 1 for the id byte, so a recipe of two eight-byte values needs 17 bytes. The exact
    // match keeps the reads below inside the payload.
    std::size_t needed = 1;
    for (const Variable* variable : recipe)
        needed += byte_width(variable->type);
    if (payload.size() != needed) {
        extra.push_back(wire::text_message("data package of " + std::to_string(payload.size()) +
                                               " bytes for input recipe " + std::to_string(id) + " of " +
                                               std::to_string(needed) + " bytes",
                                           SOURCE, wire::LEVEL_WARNING));
        return;
    }
    auto bytes = reinterpret_cast<const uint8_t*>(payload.data()) + 1;
    for (const Variable* variable : recipe) {
        // All clients write into the same map, which the get command reads.
        m_inputs[variable->name] = wire::get_value(variable->type, bytes);
        bytes += byte_width(variable->type);
    }
}

// Moves the simulated state on by one package and builds it. Expects m_mutex to be held, and must
// be called only for a package that will be sent, since it uses up a script step.
std::string Robot_Controller_Sim::next_package(Session& session, std::chrono::steady_clock::time_point cycle,
                                               std::size_t& stamp_at)
{
    // The script advances per package, not per client: two streaming clients share its steps.
    // After the last step its values simply stay.
    if (m_script_step < m_script.size()) {
        const auto& step = m_script[m_script_step++];
        m_outputs["runtime_state"] = {static_cast<double>(step[0])};
        m_outputs["safety_status_bits"] = {static_cast<double>(step[1])};
        m_outputs["robot_status_bits"] = {static_cast<double>(step[2])};
    }
    if (!m_timestamp_set)
        m_outputs["timestamp"] = {std::chrono::duration<double>(cycle - START_TIME).count()};
    return data_package(session, stamp_at);
}

// Builds a package from the current values without changing any, so it also serves close and send.
// Expects m_mutex to be held. stamp_at returns where in the whole package the time stamp goes; 0
// means nowhere, which is unambiguous because the header comes first.
std::string Robot_Controller_Sim::data_package(const Session& session, std::size_t& stamp_at)
{
    const std::string stamped =
        m_stamp_register >= 0 ? "output_double_register_" + std::to_string(m_stamp_register) : std::string();
    std::string payload(1, static_cast<char>(session.output_recipe_id));
    stamp_at = 0;
    for (const Variable* variable : session.output) {
        if (variable->name == stamped)
            stamp_at = wire::HEADER_SIZE + payload.size();
        wire::put_value(payload, variable->type, m_outputs.at(variable->name));
    }
    return wire::package(wire::DATA_PACKAGE, payload);
}

// Sends one package per period while the stream is started and has a valid recipe. It holds
// m_mutex except while it waits or sends.
void Robot_Controller_Sim::streamer(Session& session)
{
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t generation = 0;
    bool timing = false;
    clock::time_point deadline;
    clock::duration period{};
    while (!session.ended && !m_stop) {
        if (!session.started || !session.output_valid) {
            // Forgets the time grid, so that a resumed stream starts afresh and does not try to
            // catch up on the pause.
            timing = false;
            session.wake.wait(lock);
            continue;
        }
        if (!timing || session.generation != generation) {
            timing = true;
            generation = session.generation;
            period =
                std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / session.frequency));
            // The first package goes out one full period after the start, not at once.
            deadline = clock::now() + period;
        }
        if (session.wake.wait_until(lock, deadline) == std::cv_status::no_timeout)
            continue;  // woken: look at the state again, same deadline
        const clock::time_point now = clock::now();
        // With a period of 8 ms, a deadline at 100 and the time now 130, this moves the deadline
        // to 124. One package is then sent for 124 and the next is due at 132, still on the
        // original grid.
        while (deadline + period <= now)  // late: the skipped packages are never sent
            deadline += period;
        deadline += period;
        // The grid keeps running during a hold, but no package is built, so neither the script nor
        // the count advances.
        if (m_hold)
            continue;
        // Released because write_mutex must be taken before m_mutex. The state may change in this
        // gap, hence the second check below.
        lock.unlock();
        bool ok = true;
        std::string bytes;
        {
            // The write lock first, then the state again: a reply that the
            // reader wrote meanwhile (a pause, a new recipe) went out first,
            // and a package is never sent after it.
            std::lock_guard<std::mutex> write_lock(session.write_mutex);
            std::size_t stamp_at = 0;
            lock.lock();
            if (session.started && session.output_valid && !session.ended && !m_hold &&
                session.generation == generation) {
                // The deadline has already moved to the next cycle, so one period is taken off to
                // get the cycle being sent.
                bytes = next_package(session, deadline - period, stamp_at);
                // Counted under the lock that "hold" takes: a count answered
                // after a hold includes every package still on its way.
                ++m_sent;
            }
            lock.unlock();
            // The stamp is written as late as possible, after both the wait for the locks and the
            // packing, so that it is close to the moment of sending. It replaces the eight bytes
            // of the chosen double register, so the length does not change.
            if (stamp_at != 0) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                std::string stamp;
                wire::put_double(stamp, static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
                bytes.replace(stamp_at, 8, stamp);
            }
            std::size_t sent = 0;
            while (ok && sent < bytes.size()) {
                const ssize_t n = ::send(session.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n >= 0)
                    sent += static_cast<std::size_t>(n);
                else if (errno != EINTR)
                    ok = false;
            }
        }
        if (!ok) {
            // The package was counted before sending, so a failed send takes it back.
            --m_sent;
            // Both locks are free at this point, as end_session needs: it takes m_mutex itself.
            end_session(session);
        } else if (!bytes.empty()) {
            log_out(session.id, bytes);
        }
        lock.lock();
    }
}

// Serves one control connection at a time; a second one waits in the listen queue until the first
// closes.
void Robot_Controller_Sim::control_loop()
{
    while (!m_stop) {
        if (!readable(m_control_fd))
            continue;
        const int fd = ::accept4(m_control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve_control(fd);
        ::close(fd);
    }
}

// Answers each line with exactly one line, in order. An incomplete line stays in the buffer until
// the rest arrives, and several lines in one read are all answered.
void Robot_Controller_Sim::serve_control(int fd)
{
    std::string buffer;
    while (!m_stop) {
        if (!readable(fd))
            continue;
        char chunk[512];
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0)
            return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            // Accepts lines that end in CR LF, as some terminal programs send them.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const std::string reply = command(line) + "\n";
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                return;
        }
    }
}

// Choices an argument must be one of; an empty list takes any word.
struct Robot_Controller_Sim::Control_Command {
    const char* word;
    std::size_t least;  // arguments
    std::size_t most;
    std::vector<std::string> choices;  // for the first argument
    // A handler may index words up to the count that least promises, because find_command has
    // checked it. Two words can share a handler, which then looks at words[0], as hold and resume
    // do.
    std::string (Robot_Controller_Sim::*run)(const Command_Call& call);
};

const Robot_Controller_Sim::Control_Command* Robot_Controller_Sim::find_command(const std::string& word,
                                                                                std::size_t argc,
                                                                                const std::string& first)
{
    using R = Robot_Controller_Sim;
    // The largest size_t, so the upper limit never applies.
    constexpr std::size_t ANY = ~std::size_t{0};
    static const Control_Command commands[] = {
        {"state", 3, 3, {}, &R::command_state},
        {"script", 1, ANY, {}, &R::command_script},
        {"set", 1, ANY, {}, &R::command_set},
        {"get", 1, 1, {}, &R::command_get},
        {"refuse_start", 1, 1, {}, &R::command_refuse_start},
        {"refuse_version", 1, 1, {"on", "off"}, &R::command_refuse_version},
        {"hold_input", 1, 1, {}, &R::command_hold_input},
        {"release_input", 1, 1, {}, &R::command_hold_input},
        {"unknown", 1, 1, {}, &R::command_unknown},
        {"retype", 2, 2, {}, &R::command_retype},
        {"hold", 0, 0, {}, &R::command_hold},
        {"resume", 0, 0, {}, &R::command_hold},
        {"text", 1, ANY, {}, &R::command_text},
        {"text_before_reply", 1, ANY, {}, &R::command_text_before_reply},
        {"close", 1, 1, {"between", "inside"}, &R::command_close},
        {"send", 1, 1, {}, &R::command_send},
        {"stamp", 1, 1, {}, &R::command_stamp},
        {"dump", 1, 1, {}, &R::command_dump},
        {"log", 1, 1, {"on", "off"}, &R::command_log},
        {"version", 4, 4, {}, &R::command_version},
        {"count", 0, 0, {}, &R::command_count},
        {"clients", 0, 0, {}, &R::command_clients},
    };
    for (const Control_Command& command : commands) {
        // A known word with a wrong number of arguments or a wrong choice also ends in a null
        // result, so the caller gives one common error for all these cases.
        if (word != command.word || argc < command.least || argc > command.most)
            continue;
        const auto& choices = command.choices;
        if (choices.empty() || std::find(choices.begin(), choices.end(), first) != choices.end())
            return &command;
    }
    return nullptr;
}

std::string Robot_Controller_Sim::command(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return "ERR empty command";
    const std::string& verb = words[0];
    const std::size_t argc = words.size() - 1;
    const Control_Command* found = find_command(verb, argc, argc > 0 ? words[1] : std::string());
    if (found == nullptr)
        return "ERR unknown command or arguments: " + line;
    // Splitting into words loses the spacing, so the text after the verb is cut from the original
    // line: "text a  b" keeps both spaces between a and b.
    const std::size_t at = line.find(verb) + verb.size();
    const std::size_t begin = line.find_first_not_of(' ', at);
    const std::string rest = begin == std::string::npos ? std::string() : line.substr(begin);
    return (this->*found->run)(Command_Call{words, rest});
}

// Sets the three state values by hand. All numbers are parsed before the lock, so a bad one leaves
// everything as it was.
std::string Robot_Controller_Sim::command_state(const Command_Call& call)
{
    const std::vector<std::string>& words = call.words;
    uint32_t v[3];
    for (int i = 0; i < 3; ++i)
        if (!parse_uint(words[i + 1], v[i]))
            return "ERR not an unsigned number: " + words[i + 1];
    std::lock_guard<std::mutex> lock(m_mutex);
    // A script still running would overwrite the new values with the next package.
    m_script.clear();
    m_script_step = 0;
    m_outputs["runtime_state"] = {static_cast<double>(v[0])};
    m_outputs["safety_status_bits"] = {static_cast<double>(v[1])};
    m_outputs["robot_status_bits"] = {static_cast<double>(v[2])};
    return "OK";
}

namespace {

// One script step "RS,SS,RB" or "RS,SS,RB*N" appended N times; false when it
// is malformed or the script would grow past MAX_SCRIPT_STEPS.
bool append_step(const std::string& text, std::vector<std::array<uint32_t, 3>>& steps)
{
    // Without a star, the text up to npos is the whole step and the repeat count stays 1. As an
    // example, "2,1,3*50" appends fifty copies of 2, 1, 3.
    const std::size_t star = text.find('*');
    uint32_t repeat = 1;
    if (star != std::string::npos &&
        (!parse_uint(text.substr(star + 1), repeat) || repeat == 0 || repeat > MAX_SCRIPT_STEPS))
        return false;
    std::array<uint32_t, 3> step{};
    std::istringstream parts(text.substr(0, star));
    std::string part;
    std::size_t k = 0;
    while (std::getline(parts, part, ',')) {
        // The count is tested first, so a fourth number is refused before it could be written past
        // the array.
        if (k >= 3 || !parse_uint(part, step[k]))
            return false;
        ++k;
    }
    // The repeat count was limited above, so this sum cannot overflow.
    if (k != 3 || steps.size() + repeat > MAX_SCRIPT_STEPS)
        return false;
    steps.insert(steps.end(), repeat, step);
    return true;
}

}  // namespace

// Replaces the running script only when every step is well formed. The limit counts all steps of
// the line together, and the outputs change with the next package, not at once.
std::string Robot_Controller_Sim::command_script(const Command_Call& call)
{
    const std::vector<std::string>& words = call.words;
    std::vector<std::array<uint32_t, 3>> steps;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!append_step(words[i], steps))
            return "ERR bad step " + words[i] + " (RS,SS,RB or RS,SS,RB*PACKAGES)";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = steps;
    m_script_step = 0;
    return "OK";
}

std::string Robot_Controller_Sim::command_set(const Command_Call& call)
{
    const std::vector<std::string>& words = call.words;
    const Variable* variable = find_variable(words[1]);
    if (variable == nullptr || !variable->output)
        return "ERR no output variable " + words[1];
    // The name is required, so there are at least two words and the subtraction cannot wrap. A
    // variable with six elements needs exactly six values.
    if (words.size() - 2 != element_count(variable->type))
        return "ERR " + words[1] + " takes " + std::to_string(element_count(variable->type)) + " values";
    std::vector<double> values;
    for (std::size_t i = 2; i < words.size(); ++i) {
        double v = 0;
        if (!parse_number(words[i], v))
            return "ERR not a number: " + words[i];
        values.push_back(v);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputs[variable->name] = values;
    if (variable->name == "timestamp")
        m_timestamp_set = true;
    return "OK";
}

// Looks among the outputs first, then among the inputs. An input has a value only once some client
// has sent it, so an error here can also mean that nothing has arrived yet.
std::string Robot_Controller_Sim::command_get(const Command_Call& call)
{
    const std::string& name = call.words[1];
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto* map = &m_outputs;
    auto it = m_outputs.find(name);
    if (it == m_outputs.end()) {
        map = &m_inputs;
        it = m_inputs.find(name);
    }
    if (it == map->end())
        return "ERR no value of " + name;
    std::string reply = "OK";
    for (double v : it->second)
        reply += " " + number_text(v);
    return reply;
}

// The new count replaces what is left of an earlier one, so 0 cancels pending refusals.
std::string Robot_Controller_Sim::command_refuse_start(const Command_Call& call)
{
    uint32_t n = 0;
    if (!parse_uint(call.words[1], n))
        return "ERR not a count: " + call.words[1];
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse_starts = static_cast<int>(n);
    return "OK";
}

std::string Robot_Controller_Sim::command_refuse_version(const Command_Call& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuse_version = call.words[1] == "on";
    return "OK";
}

// Serves hold_input and release_input. A hold is stored as holder 0, which makes setup_inputs
// answer IN_USE to every client.
std::string Robot_Controller_Sim::command_hold_input(const Command_Call& call)
{
    const std::string& name = call.words[1];
    const Variable* variable = find_variable(name);
    if (variable == nullptr || variable->output)
        return "ERR no input variable " + name;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (call.words[0] == "hold_input") {
        // count comes first because operator[] would create a missing entry with holder 0, which
        // is exactly what a hold looks like.
        if (m_input_holders.count(name) != 0 && m_input_holders[name] != 0)
            return "ERR " + name + " is held by client " + std::to_string(m_input_holders[name]);
        m_input_holders[name] = 0;
    } else if (m_input_holders.count(name) != 0 && m_input_holders[name] == 0) {
        m_input_holders.erase(name);
    }
    return "OK";
}

// Makes later output setups answer NOT_FOUND for this name. Recipes already accepted keep
// streaming it, and no command takes the name out again.
std::string Robot_Controller_Sim::command_unknown(const Command_Call& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unknown.insert(call.words[1]);
    return "OK";
}

// The new type name is taken as it is, so it can be one that no variable has. It takes effect with
// the next output setup.
std::string Robot_Controller_Sim::command_retype(const Command_Call& call)
{
    const std::vector<std::string>& words = call.words;
    const Variable* variable = find_variable(words[1]);
    if (variable == nullptr || !variable->output)
        return "ERR no output variable " + words[1];
    std::lock_guard<std::mutex> lock(m_mutex);
    m_retyped[words[1]] = words[2];
    return "OK";
}

std::string Robot_Controller_Sim::command_hold(const Command_Call& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hold = call.words[0] == "hold";
    return "OK";
}

// Sends to all live clients at once, whether they are streaming or not. Clients that cannot be
// reached are ended.
std::string Robot_Controller_Sim::command_text(const Command_Call& call)
{
    const std::string message = wire::text_message(call.rest, SOURCE, wire::LEVEL_INFO);
    for (const auto& session : sessions())
        if (!write(*session, message))
            end_session(*session);
    return "OK";
}

std::string Robot_Controller_Sim::command_text_before_reply(const Command_Call& call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text_before_reply = call.rest;
    return "OK";
}

// Cuts every client off, either at a package boundary ("between") or in the middle of a data
// package ("inside").
std::string Robot_Controller_Sim::command_close(const Command_Call& call)
{
    for (const auto& session : sessions()) {
        std::string half;
        if (call.words[1] == "inside") {
            std::size_t unused = 0;
            // This lock ends with the block, before write_mutex is taken below, which keeps the
            // lock order.
            std::lock_guard<std::mutex> lock(m_mutex);
            const std::string bytes = data_package(*session, unused);
            // Keeps the header and half of the payload: with a header of 3 and a payload of 17
            // bytes, 11 of 20 bytes go out, while the size field still promises 20.
            half = bytes.substr(0, wire::HEADER_SIZE + (bytes.size() - wire::HEADER_SIZE) / 2);
            if (half.size() == bytes.size())  // an empty recipe: claim more than is sent
                half = wire::package(wire::DATA_PACKAGE, std::string(8, '\0')).substr(0, 6);
        }
        {
            // Waits for a package in progress, so the cut comes exactly where it was asked for.
            // The shutdown under the same lock lets nothing follow.
            std::lock_guard<std::mutex> write_lock(session->write_mutex);
            if (!half.empty())
                ::send(session->fd, half.data(), half.size(), MSG_NOSIGNAL);
            ::shutdown(session->fd, SHUT_RDWR);
        }
        end_session(*session);
    }
    return "OK";
}

// Builds a package that breaks one rule of the protocol. A kind that matches no test ends up as
// foreign, so callers have to check it first. Must be called without m_mutex, which is taken here.
std::string Robot_Controller_Sim::faulty_package(const Session& session, const std::string& kind)
{
    if (kind == "tiny")
        return std::string("\x00\x02", 2) + static_cast<char>(wire::DATA_PACKAGE);
    if (kind == "unknown")
        return wire::package('X', std::string("\x01\x02\x03\x04", 4));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (kind == "short")
        return wire::package(wire::DATA_PACKAGE,
                             std::string(1, static_cast<char>(session.output_recipe_id)) + std::string(4, '\0'));
    std::size_t unused = 0;
    std::string bytes = data_package(session, unused);
    // The extra eight bytes are wrapped into a new package, so the size field is right and only
    // the recipe disagrees with the length.
    if (kind == "oversized")
        return wire::package(wire::DATA_PACKAGE, bytes.substr(wire::HEADER_SIZE) + std::string(8, '\x5A'));
    // Gives the id after the current one, with 255 followed by 1, so it always differs from the id
    // the client knows.
    bytes[wire::HEADER_SIZE] = static_cast<char>(session.output_recipe_id % 255 + 1);  // foreign
    return bytes;
}

std::string Robot_Controller_Sim::command_send(const Command_Call& call)
{
    const std::string& kind = call.words[1];
    if (kind != "short" && kind != "tiny" && kind != "oversized" && kind != "unknown" && kind != "foreign")
        return "ERR send short|tiny|oversized|unknown|foreign";
    // faulty_package takes and releases m_mutex before write takes write_mutex, so the two are not
    // held together here.
    for (const auto& session : sessions())
        if (!write(*session, faulty_package(*session, kind)))
            end_session(*session);
    return "OK";
}

// Chooses the double register that carries the send time, or none. It shows up only for clients
// whose recipe contains that register.
std::string Robot_Controller_Sim::command_stamp(const Command_Call& call)
{
    const std::string& setting = call.words[1];
    uint32_t n = 0;
    if (setting != "off" && (!parse_uint(setting, n) || n > 47))
        return "ERR stamp N (0..47) | off";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stamp_register = setting == "off" ? -1 : static_cast<int>(n);
    return "OK";
}

// Ends the current dump and, unless the argument is "off", starts a new one. An existing file is
// emptied. It takes the mutex of record_in, so no line is split between two files.
std::string Robot_Controller_Sim::command_dump(const Command_Call& call)
{
    const std::string& path = call.words[1];
    std::lock_guard<std::mutex> lock(m_dump_mutex);
    if (m_dump.is_open())
        m_dump.close();
    if (path != "off") {
        m_dump.open(path, std::ios::trunc);
        if (!m_dump)
            return "ERR cannot write " + path;
    }
    return "OK";
}

std::string Robot_Controller_Sim::command_log(const Command_Call& call)
{
    m_log = call.words[1] == "on";
    return "OK";
}

// The four numbers go into the answer to the next version request; clients that have already asked
// are not told.
std::string Robot_Controller_Sim::command_version(const Command_Call& call)
{
    const std::vector<std::string>& words = call.words;
    std::array<uint32_t, 4> v{};
    for (int i = 0; i < 4; ++i)
        if (!parse_uint(words[i + 1], v[i]))
            return "ERR not an unsigned number: " + words[i + 1];
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version = v;
    return "OK";
}

// Counts the data packages that the streamers sent to all clients together. Texts and the packages
// made by send and close are not included.
std::string Robot_Controller_Sim::command_count(const Command_Call&)
{
    return "OK " + std::to_string(m_sent.load());
}

std::string Robot_Controller_Sim::command_clients(const Command_Call&)
{
    // clients() takes m_mutex itself, so it must not be held here.
    return "OK " + std::to_string(clients());
}

}  // namespace robot_sim

/*
 * Runs the whole server as one poll loop on one thread. serve repeats serve_once, which waits for
 * events, moves each ready connection on, takes new clients and finally removes what has ended or
 * is late. Bytes go from on_readable into the connection's reader, answer_requests takes whole
 * requests out of it, and answer produces the reply that write_answer sends. m_connections and the
 * counts in m_addresses must change together, which admit and remove see to. Only stop is meant
 * for other threads: it touches just the atomic flag and the wake descriptor.
 */
#include "xmlrpc_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "xelo_log.h"
#include "xmlrpc_body_check.h"
#include "xmlrpc_request.h"

namespace {
// Size of the one read buffer that all connections share. Sharing works because the bytes are
// handed to the connection's reader before the next recv.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

std::string address_text(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, &in, text, sizeof(text)) != nullptr ? text : "?";
}
}  // namespace

// One client and its descriptor, which it owns and closes. Whether answer is empty decides its
// phase: empty means it is polled for input, otherwise for room to write.
struct Xmlrpc_Gate::Connection {
    Connection(int descriptor, uint32_t from, Clock::time_point until) : fd(descriptor), address(from), deadline(until)
    {
    }
    ~Connection() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waiting for its next request: nothing of one held, no answer to write.
    bool idle() const { return answer.empty() && !reader.holds_bytes(); }

    int fd;
    uint32_t address;  // the client's, in network order
    Xmlrpc_Request_Reader reader{MAX_REQUEST_BYTES};
    // The answer being written; empty while a request is read.
    std::string answer;
    // How much of answer has been sent, so that a partial write resumes at the right byte.
    std::size_t written = 0;
    bool keep_alive = true;
    // Only a mark: the handlers set it and leave the removal to close_finished or make_room, so
    // references and indices stay valid while the events are worked through.
    bool finished = false;
    Clock::time_point deadline;
};

Xmlrpc_Gate::Xmlrpc_Gate(Execute execute, Fault fault)
    : m_execute(std::move(execute)), m_fault(std::move(fault)), m_read_buffer(READ_CHUNK)
{
    // Non-blocking, so neither stop nor the loop can hang on it. A failure throws, because without
    // this descriptor stop could not wake a waiting poll.
    m_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake_fd < 0)
        throw std::runtime_error(std::string("[Xmlrpc_Gate][Xmlrpc_Gate] eventfd: ") + std::strerror(errno));
}

Xmlrpc_Gate::~Xmlrpc_Gate()
{
    m_connections.clear();
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    ::close(m_wake_fd);
}

bool Xmlrpc_Gate::listen(int port, int backlog)
{
    // A gate listens once; a second call leaves the first socket as it is.
    if (m_listen_fd >= 0)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    // SO_REUSEADDR has to be set before bind to have an effect. getsockname then overwrites
    // address with the bound one, which is how port 0 yields the port the system chose.
    if (fd >= static_cast<int>(FD_SETSIZE) || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    // Set only after every step has succeeded, so a failed call can be repeated.
    m_listen_fd = fd;
    m_port = ntohs(address.sin_port);
    return true;
}

void Xmlrpc_Gate::stop()
{
    // The flag goes first, so that the loop finds it set once the write wakes it. The write can be
    // ignored when it fails on a full counter, since the descriptor is then readable anyway.
    m_stop = true;
    const uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof(one));
}

void Xmlrpc_Gate::serve(double seconds)
{
    if (m_listen_fd < 0)
        return;  // nothing to serve
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // At least one pass is made unless a stop is pending: with 0 seconds the poll timeout is 0, so
    // whatever is ready is served and the call returns.
    while (serve_once(seconds < 0 ? nullptr : &end) && (seconds < 0 || Clock::now() < end)) {
    }
    // Uses up the stop request, so that a later serve runs again.
    m_stop = false;
}

// Time until the nearest of the end of serve, a connection's deadline and the end of an accept
// pause; -1 lets poll wait without limit when there is none.
int Xmlrpc_Gate::poll_timeout_ms(const Clock::time_point* end) const
{
    Clock::time_point next = Clock::time_point::max();
    if (end != nullptr)
        next = *end;
    for (const auto& connection : m_connections)
        next = std::min(next, connection->deadline);
    // During a pause the listening socket is not watched, so only this timeout brings the loop
    // back to it.
    if (m_accept_paused_until > Clock::now())
        next = std::min(next, m_accept_paused_until);
    if (next == Clock::time_point::max())
        return -1;
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time is reached. The
    // cap of 60000 keeps the value within int; a longer wait just takes several passes.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

bool Xmlrpc_Gate::serve_once(const Clock::time_point* end)
{
    if (m_stop)
        return false;
    // Fixed layout: the wake descriptor at 0, the listening socket at 1 and connection i at i + 2.
    std::vector<pollfd> watched;
    watched.reserve(m_connections.size() + 2);
    watched.push_back({m_wake_fd, POLLIN, 0});
    const bool accepting = m_listen_fd >= 0 && Clock::now() >= m_accept_paused_until;
    // poll ignores a negative descriptor, so the entry keeps its place while accepting is paused.
    watched.push_back({accepting ? m_listen_fd : -1, POLLIN, 0});
    // A connection with an answer pending is not read, so a client that does not take its answers
    // cannot pile up further requests here.
    for (const auto& connection : m_connections)
        watched.push_back({connection->fd, static_cast<short>(connection->answer.empty() ? POLLIN : POLLOUT), 0});
    const int ready = ::poll(watched.data(), watched.size(), poll_timeout_ms(end));
    // An interrupted poll is no error: ready is -1, the event branches are skipped and only the
    // late connections are looked after.
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error(std::string("[Xmlrpc_Gate][serve] poll: ") + std::strerror(errno));
    // A connection is late when its time was up before the poll saw bytes
    // of it: the calls served below do not count against the others.
    const Clock::time_point polled_at = Clock::now();
    const std::size_t polled = m_connections.size();
    for (std::size_t i = 0; ready > 0 && i < polled; ++i) {
        Connection& connection = *m_connections[i];
        if (watched[i + 2].revents == 0 || connection.finished)
            continue;
        if (connection.answer.empty()) {
            on_readable(connection);
        } else {
            write_answer(connection);
            answer_requests(connection);  // a request sent behind the last one
        }
    }
    if (ready > 0 && watched[0].revents != 0) {
        // Reading resets the counter; otherwise every later poll would return at once.
        uint64_t count = 0;
        (void)!::read(m_wake_fd, &count, sizeof(count));
    }
    // Comes after the loop over the connections, because admitting can remove one and shift the
    // indices that watched relies on.
    if (ready > 0 && watched[1].revents != 0)
        accept_all();
    // If a deadline is at 10.0 s, the poll returned at 9.9 s and the calls ran until 12 s, the
    // connection stays and its bytes get another poll.
    close_finished(polled_at);
    return !m_stop;
}

void Xmlrpc_Gate::accept_all()
{
    // Takes connections until the queue is empty, which the non-blocking listening socket reports
    // as EAGAIN. One that was aborted while queued is passed over.
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = accept4(m_listen_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, peer.sin_addr.s_addr);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // Out of descriptors or memory: the waiting connections stay
            // queued for a moment instead of waking every poll.
            log_war(std::string("[Xmlrpc_Gate][accept_all] accept: ") + std::strerror(errno));
            m_accept_paused_until = Clock::now() + ACCEPT_PAUSE;
        }
        return;
    }
}

// Takes over the descriptor: it is either closed here or owned by a new Connection. The share is
// checked first, so an address at its limit cannot push out anybody's idle connection.
void Xmlrpc_Gate::admit(int fd, uint32_t address)
{
    if (holds_its_share(address)) {
        ::close(fd);
        return;
    }
    // make_room is called only for a usable descriptor and a full table, so no connection is given
    // up for a newcomer that is refused anyway.
    if (fd >= static_cast<int>(FD_SETSIZE) || (m_connections.size() >= MAX_CONNECTIONS && !make_room())) {
        ::close(fd);
        if (!m_full_reported)
            log_war("[Xmlrpc_Gate][admit] " + std::to_string(m_connections.size()) +
                    " connections held: new connections are closed");
        m_full_reported = true;
        return;
    }
    m_connections.push_back(std::make_unique<Connection>(fd, address, Clock::now() + m_idle_limit));
    // Creates the entry at 0 for a new address; remove takes the count back.
    ++m_addresses[address].connections;
}

bool Xmlrpc_Gate::holds_its_share(uint32_t address)
{
    const auto at = m_addresses.find(address);
    if (at == m_addresses.end() || at->second.connections < MAX_CONNECTIONS_PER_ADDRESS)
        return false;
    if (!at->second.refusal_reported)
        log_war("[Xmlrpc_Gate][admit] " + address_text(address) + " holds " + std::to_string(at->second.connections) +
                " connections: its new connections are closed");
    at->second.refusal_reported = true;
    return true;
}

bool Xmlrpc_Gate::make_room()
{
    // Those that ended go first, without a word.
    for (std::size_t i = m_connections.size(); i-- > 0;)
        if (m_connections[i]->finished)
            remove(i);
    if (m_connections.size() < MAX_CONNECTIONS)
        return true;
    // The deadline of an idle connection is its idle limit from its last
    // answer (or opening): the earliest is the one waiting longest.
    std::size_t chosen = m_connections.size();
    std::size_t chosen_held = 0;
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        const Connection& c = *m_connections[i];
        if (!c.idle())
            continue;
        const std::size_t held = m_addresses.at(c.address).connections;
        // The table size stands for "none chosen yet". The address holding more goes first, and
        // the deadline only breaks ties: with A holding 5 and B holding 2, an idle connection of A
        // gives way even if B's has waited longer.
        if (chosen == m_connections.size() || held > chosen_held ||
            (held == chosen_held && c.deadline < m_connections[chosen]->deadline)) {
            chosen = i;
            chosen_held = held;
        }
    }
    if (chosen == m_connections.size())
        return false;
    if (!m_giving_way_reported)
        log_war("[Xmlrpc_Gate][admit] " + std::to_string(m_connections.size()) +
                " connections held: the idle connection of " + address_text(m_connections[chosen]->address) +
                " waiting longest gives way to a new one");
    m_giving_way_reported = true;
    remove(chosen);
    return true;
}

void Xmlrpc_Gate::remove(std::size_t index)
{
    // An address that keeps some connections is reported again only once
    // it held none.
    const auto at = m_addresses.find(m_connections[index]->address);
    if (at != m_addresses.end() && --at->second.connections == 0)
        m_addresses.erase(at);
    // Destroys the Connection and so closes its socket. It comes last because the address was read
    // from it; later connections move down by one index.
    m_connections.erase(m_connections.begin() + static_cast<std::ptrdiff_t>(index));
}

void Xmlrpc_Gate::on_readable(Connection& connection)
{
    // One recv per pass, so a client sending a lot cannot keep the others waiting. What stays in
    // the socket makes the next poll return again.
    const std::size_t wanted = std::min(m_read_buffer.size(), connection.reader.room());
    const ssize_t n = ::recv(connection.fd, m_read_buffer.data(), wanted, 0);
    if (n < 0) {
        connection.finished = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        return;
    }
    if (n == 0) {  // the client closed: a request begun stays unanswered
        connection.finished = true;
        return;
    }
    connection.reader.append(m_read_buffer.data(), static_cast<std::size_t>(n));
    answer_requests(connection);
}

void Xmlrpc_Gate::answer_requests(Connection& connection)
{
    Xmlrpc_Request request;
    std::string reason;
    // Serves requests sent back to back from the bytes already held. It stops while an answer is
    // only partly written, which keeps the answers in order; serve_once calls again once there is
    // room.
    while (!connection.finished && connection.answer.empty()) {
        switch (connection.reader.next(request, reason)) {
        case Xmlrpc_Request_Reader::Status::INCOMPLETE: return;
        case Xmlrpc_Request_Reader::Status::REFUSED:
            log_war("[Xmlrpc_Gate][answer_requests] request refused, connection closed: " + reason);
            connection.finished = true;
            return;
        case Xmlrpc_Request_Reader::Status::WHOLE: answer(connection, request.body, request.keep_alive); break;
        }
    }
}

void Xmlrpc_Gate::answer(Connection& connection, const std::string& body, bool keep_alive)
{
    // Must come before m_execute, whose parser recurses with the nesting of the body.
    const std::string refusal = xmlrpc_body_refusal(body, MAX_DEPTH);
    if (refusal.empty()) {
        connection.answer = m_execute(body);
    } else {
        log_war("[Xmlrpc_Gate][answer] request refused: " + refusal);
        connection.answer = m_fault("request refused: " + refusal);
    }
    connection.written = 0;
    connection.keep_alive = keep_alive;
    // Set after the call has run, so its duration does not shorten the time for taking the answer.
    // Partial writes do not extend it.
    connection.deadline = Clock::now() + m_idle_limit;
    write_answer(connection);
}

void Xmlrpc_Gate::write_answer(Connection& connection)
{
    while (connection.written < connection.answer.size()) {
        // If 600 of 1000 bytes are taken, the next send reports EAGAIN and the rest waits for
        // POLLOUT. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(connection.fd, connection.answer.data() + connection.written,
                                 connection.answer.size() - connection.written, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            connection.finished = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        connection.written += static_cast<std::size_t>(n);
    }
    // Puts the connection back into its reading phase.
    connection.answer.clear();
    if (!connection.keep_alive) {
        connection.finished = true;
        return;
    }
    connection.deadline = Clock::now() + m_idle_limit;
}

void Xmlrpc_Gate::close_finished(Clock::time_point late_at)
{
    // Runs backwards, since remove shifts only the entries behind the index.
    for (std::size_t i = m_connections.size(); i-- > 0;)
        if (m_connections[i]->finished || m_connections[i]->deadline <= late_at)
            remove(i);
    // Once there is room again, the next time the table fills up is logged anew.
    if (m_connections.size() < MAX_CONNECTIONS) {
        m_full_reported = false;
        m_giving_way_reported = false;
    }
}

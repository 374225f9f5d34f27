// Who holds the XML-RPC gate's connection table: each client address its
// share at most, and with the table full an idle connection, of the address
// holding most, gives way to a newcomer. Clients connect from loopback
// addresses of their own (127.0.1.x); the gate serves on a thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "xmlrpc_gate.h"

namespace {
using Gate = Xmlrpc_Gate;
constexpr std::size_t SHARE = Gate::MAX_CONNECTIONS_PER_ADDRESS;
constexpr std::size_t TABLE = Gate::MAX_CONNECTIONS;
const std::string ANSWER = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string CALL = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\ncall";

class Client {
public:
    Client(int port, int address)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000100u + static_cast<uint32_t>(address));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
            connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
            throw std::runtime_error(std::string("[Client][Client] ") + std::strerror(errno));
    }
    ~Client() { ::close(m_fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send_text(const std::string& text) { (void)!::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // A call and its answer; false when the gate closed the connection
    // instead (or gave no answer within 10 s).
    bool answered()
    {
        send_text(CALL);
        return answer_read();
    }
    bool answer_read()
    {
        std::string reply;
        while (reply.size() < ANSWER.size()) {
            pollfd p{m_fd, POLLIN, 0};
            char buffer[256];
            if (::poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply == ANSWER;
    }
    // The gate closed the connection (within 10 s).
    bool closed()
    {
        pollfd p{m_fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 10000) == 1 && ::recv(m_fd, &byte, 1, MSG_PEEK) <= 0;
    }

private:
    int m_fd = -1;
};

class Gate_Admission : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_gate.listen(0, 64));
        m_serving = std::thread([this] { m_gate.serve(-1.0); });
    }
    void TearDown() override
    {
        m_clients.clear();
        m_gate.stop();
        m_serving.join();
    }

    // count connections from the address, each answered once (so admitted,
    // and idle in the order opened).
    void hold(int address, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            m_clients.push_back(std::make_unique<Client>(m_gate.port(), address));
            ASSERT_TRUE(m_clients.back()->answered()) << "address " << address << ", connection " << i;
        }
    }

    Gate m_gate{[](const std::string&) { return ANSWER; }, [](const std::string&) { return ANSWER; }};
    std::thread m_serving;
    std::vector<std::unique_ptr<Client>> m_clients;
};

TEST_F(Gate_Admission, AnAddressBeyondItsShareIsClosedAndTheOthersAreServed)
{
    ASSERT_NO_FATAL_FAILURE(hold(1, SHARE));
    Client beyond(m_gate.port(), 1);
    EXPECT_TRUE(beyond.closed());
    Client other(m_gate.port(), 2);
    EXPECT_TRUE(other.answered());
    for (auto& held : m_clients)
        EXPECT_TRUE(held->answered());
}

TEST_F(Gate_Admission, WithTheTableFullTheLongestIdleOfTheAddressHoldingMostGivesWay)
{
    // Sixteen addresses with one connection, then fifteen with their share.
    const std::size_t singles = SHARE;
    for (std::size_t a = 0; a < singles; ++a)
        ASSERT_NO_FATAL_FAILURE(hold(static_cast<int>(100 + a), 1));
    for (std::size_t a = 0; a < (TABLE - singles) / SHARE; ++a)
        ASSERT_NO_FATAL_FAILURE(hold(static_cast<int>(10 + a), SHARE));
    // The single connections were idle longest but keep their place.
    Client newcomer(m_gate.port(), 200);
    EXPECT_TRUE(newcomer.answered());
    EXPECT_TRUE(m_clients[singles]->closed());
    for (std::size_t i = 0; i < singles; ++i)
        EXPECT_TRUE(m_clients[i]->answered()) << i;
}

TEST_F(Gate_Admission, WhenEveryAddressHoldsOneTheLongestIdleGivesWayAlsoToItsOwnAddress)
{
    for (std::size_t a = 0; a < TABLE; ++a)
        ASSERT_NO_FATAL_FAILURE(hold(static_cast<int>(a), 1));
    Client newcomer(m_gate.port(), 0);
    EXPECT_TRUE(newcomer.answered());
    EXPECT_TRUE(m_clients.front()->closed());
    EXPECT_TRUE(m_clients[1]->answered());
    Client next(m_gate.port(), 0);
    EXPECT_TRUE(next.answered());
    EXPECT_TRUE(m_clients[2]->closed());
}

TEST_F(Gate_Admission, ConnectionsWithinARequestNeverGiveWay)
{
    for (std::size_t a = 0; a < TABLE / SHARE; ++a)
        ASSERT_NO_FATAL_FAILURE(hold(static_cast<int>(10 + a), SHARE));
    for (auto& held : m_clients)
        held->send_text(CALL.substr(0, 10));
    Client newcomer(m_gate.port(), 200);
    EXPECT_TRUE(newcomer.closed());
    for (auto& held : m_clients) {
        held->send_text(CALL.substr(10));
        EXPECT_TRUE(held->answer_read());
    }
}
}  // namespace

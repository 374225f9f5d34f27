/*
 * Starts robotsim with its output sent to a log file and follows it by two ways: the log, polled
 * for the ready line, and a TCP control port on the loopback address. m_pid is the shared state:
 * positive while the child is still to be reaped, -1 afterwards, which the waiting, stopping and
 * destroying code checks first. Call wait_ready_ex before control, since a refused connection
 * throws.
 */
#include "robotsim_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "eventually.h"
#include "plain_text.h"

extern char** environ;

namespace {
std::string read_whole(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
}  // namespace

Robotsim_Child::Robotsim_Child(int port, int control_port, const std::vector<std::string>& arguments,
                               const std::string& log_path)
    : m_control_port(control_port), m_log_path(log_path)
{
    std::vector<std::string> words{ROBOTSIM_BINARY,
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(port),
                                   "--control-port",
                                   std::to_string(control_port)};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not change from here until execve.
    // Building both before the fork leaves the child only system calls to make.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Truncated before the child starts, so that no earlier ready line is seen.
    const int log = open(m_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log == -1)
        throw std::runtime_error("cannot write " + m_log_path + ": " + std::strerror(errno));
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == -1) {
        close(log);
        throw std::runtime_error(std::string("cannot start ") + ROBOTSIM_BINARY);
    }
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; a changed parent pid shows
        // that it died earlier, when no signal would come.
        if (getppid() != parent)
            _exit(127);
        // The copies made by dup2 lack the close-on-exec flag, so they survive execve while log
        // itself is closed by it.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execve(ROBOTSIM_BINARY, argv.data(), environ);
        // Reached only when execve fails; wait_ready_ex then sees a child that has ended.
        _exit(127);
    }
    close(log);
}

Robotsim_Child::~Robotsim_Child()
{
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string Robotsim_Child::log() const
{
    return without_colour(read_whole(m_log_path));
}

void Robotsim_Child::wait_ready_ex(std::chrono::milliseconds timeout) const
{
    bool ended = false;
    const bool ready = eventually(
        [&] {
            siginfo_t info{};
            // WNOWAIT leaves the ended child unreaped, so wait_exit can still collect its status.
            // While the child runs, waitid also returns 0, and only the zeroed si_pid tells the
            // two apart.
            ended = waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == m_pid;
            return ended || log().find("[robotsim] ready") != std::string::npos;
        },
        timeout, std::chrono::milliseconds(2));
    // A child that wrote its ready line and was then seen to have ended counts as a failure too.
    if (!ready || ended)
        throw std::runtime_error(std::string(ended ? "robotsim ended before it was ready" : "robotsim not ready") +
                                 ":\n" + log());
}

std::string Robotsim_Child::control(const std::string& line) const
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m_control_port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string request = line + "\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into a failed send; SIGPIPE would end
        // the test.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char c = 0;
            while (read(fd, &c, 1) == 1 && c != '\n')
                reply.push_back(c);
        }
    }
    close(fd);
    // A failed connect, a failed send and an empty reply line all end here.
    if (reply.empty())
        throw std::runtime_error("robotsim control: no reply to " + line);
    return reply;
}

std::string Robotsim_Child::control_ok_ex(const std::string& line) const
{
    const std::string reply = control(line);
    // rfind from position 0 tests only the beginning: "OK 5" passes, "not OK" does not.
    if (reply.rfind("OK", 0) != 0)
        throw std::runtime_error("robotsim control: " + line + " -> " + reply);
    return reply;
}

int Robotsim_Child::wait_exit(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    const bool ended =
        eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout, std::chrono::milliseconds(2));
    // On time-out the child is neither killed nor forgotten: a later call may wait again, and the
    // destructor still kills it.
    if (!ended)
        return -1;
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Robotsim_Child::stop(std::chrono::milliseconds timeout)
{
    // With a pid of -1, kill would signal every process the test may signal.
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    return wait_exit(timeout);
}

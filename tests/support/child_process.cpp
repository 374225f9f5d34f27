/*
 * Starts a program by fork and execve with its output going to a log file, then follows it from
 * outside: by reading that log again, by waitpid and waitid, and by parsing /proc. Waiting is
 * polling: a probe is a closure that tests its condition once per call, and wait_ready,
 * wait_for_log and wait_exit repeat such tests through eventually. The shared state is m_pid,
 * positive while the child is unreaped and -1 once wait_exit has collected it, so signals are sent
 * only while it is positive. When stop runs into its time-out, two samples of the threads'
 * processor time pick the one that gets SIGSEGV.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "plain_text.h"

extern char** environ;

namespace {
constexpr std::chrono::milliseconds POLL{5};

// The result points into the strings of words, so words must outlive it and stay unchanged until
// execve has used it. The null pointer at the end is how execve finds the end of a list.
std::vector<char*> pointers(std::vector<std::string>& words)
{
    std::vector<char*> list;
    for (std::string& word : words)
        list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Whether a socket of this network namespace listed in /proc/net/<table> has
// the local port (hex "XXXX" after the colon) and, for TCP, listens.
bool port_in_table(const char* table, uint16_t port, bool listening_only)
{
    std::ifstream file(std::string("/proc/net/") + table);
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        // The port is printed in hexadecimal: a local field of "0100007F:B813" gives B813, which
        // is port 47123.
        const unsigned long local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        // State 0A is TCP's listening state. Without that test a mere connection using the same
        // local port would pass for a server that is ready.
        if (local_port == port && (!listening_only || state == "0A"))
            return true;
    }
    return false;
}

struct Thread_Sample {
    pid_t tid;
    std::string name;
    char state;
    unsigned long long ticks;  // user and system time
    std::string waits_in;      // the kernel function it sleeps in, or "-"
    std::string call;          // its system call and arguments, or "running"
};

// Gives "-" for an empty text, which is also what read_file returns for a file that cannot be
// opened, so a column of the report is never blank.
std::string first_line(const std::string& text)
{
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "-" : line;
}

// The threads of a process from /proc/<pid>/task/<tid>/stat: its name in
// parentheses (which it may hold itself), then the state, ten fields, and
// the user and system times.
std::vector<Thread_Sample> thread_samples(pid_t pid)
{
    std::vector<Thread_Sample> threads;
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return threads;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // A thread may end between the listing and this read. The text is then empty, no
        // parenthesis is found and the thread is left out.
        const std::string stat = read_file(folder + "/" + entry->d_name + "/stat");
        const std::size_t open = stat.find('(');
        // The search for the closing parenthesis runs from the end because a name may hold one:
        // "12 (a) b) S 1" has the name "a) b", and the state follows the last parenthesis.
        const std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        const std::string task = folder + "/" + entry->d_name;
        Thread_Sample thread{std::atoi(entry->d_name),
                             stat.substr(open + 1, close - open - 1),
                             '?',
                             0,
                             first_line(read_file(task + "/wchan")),
                             first_line(read_file(task + "/syscall"))};
        std::string skipped;
        unsigned long long user = 0;
        unsigned long long system = 0;
        rest >> thread.state;
        for (int field = 0; field < 10; ++field)
            rest >> skipped;
        // The ticks stay 0 when the line is too short to hold both times.
        if (rest >> user >> system)
            thread.ticks = user + system;
        threads.push_back(thread);
    }
    closedir(dir);
    return threads;
}

// "tid name state ticks waits_in call"; a waits_in of "0" or "-" sleeps
// nowhere (it runs or waits to run).
std::string thread_line(const Thread_Sample& thread)
{
    std::ostringstream line;
    line << thread.tid << " " << thread.name << " " << thread.state << " " << thread.ticks << " " << thread.waits_in
         << " " << thread.call;
    return line.str();
}

// Every thread's stack as gdb reads it, the process held meanwhile; a
// line that says why when there are none.
std::string thread_stacks(pid_t pid)
{
    // gdb stops the process while it is attached, so timeout bounds how long the child can be
    // held. Its error output joins the text, so that a refused attach is explained in the report.
    const std::string command = "if command -v gdb >/dev/null 2>&1; then timeout 120 gdb -nx -batch -p " +
                                std::to_string(pid) +
                                " -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1; "
                                "else echo 'gdb is not installed: no stacks'; fi";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::string("no stacks: popen failed: ") + std::strerror(errno) + "\n";
    std::string text;
    char buffer[4096];
    for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, read);
    // This is a wait status, not an exit code: when timeout gives up with exit code 124, the text
    // says 31744 (124 * 256).
    const int status = pclose(pipe);
    if (status != 0)
        text += "(gdb ended with status " + std::to_string(status) + ")\n";
    return text;
}

unsigned long long ticks_before(const std::vector<Thread_Sample>& before, pid_t tid)
{
    for (const Thread_Sample& thread : before)
        if (thread.tid == tid)
            return thread.ticks;
    return 0;  // started since: all of its time is recent
}
}  // namespace

Child_Process::Child_Process(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& log_path, const std::vector<std::string>& environment)
    : m_program(program), m_log_path(log_path)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    variables.insert(variables.end(), environment.begin(), environment.end());
    // Both lists are built before the fork, so the child allocates nothing before execve. In a
    // process with several threads, another one could hold the allocator's lock at the fork, and
    // the child's copy of it would never be released.
    std::vector<char*> argv = pointers(words);
    std::vector<char*> envp = pointers(variables);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == -1)
        throw std::runtime_error("[Child_Process][Child_Process] fork: " + std::string(std::strerror(errno)));
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal will come for that death. The
        // child then has a different parent, and it ends here instead of running on alone.
        if (getppid() != parent)
            _exit(127);
        // Truncating drops what an earlier child left in the same log, which a probe could
        // otherwise take for this child's output. If the log cannot be opened, the child keeps the
        // test's own output streams.
        const int log = open(m_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log != -1) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            close(log);
        }
        // execve returns only when it fails. The constructor does not learn of it: a wrong path
        // shows up later as exit status 127. _exit skips the exit handlers and stream buffers
        // copied from the test, which would otherwise run or be written twice.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Child_Process::~Child_Process()
{
    // The test for a positive pid matters beyond saving a call: kill with -1 would signal every
    // process this user may signal.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string Child_Process::log() const
{
    return without_colour(read_file(m_log_path));
}

bool Child_Process::wait_for_log(const std::string& text, std::chrono::milliseconds timeout, int count) const
{
    return eventually([&] { return count_of(log(), text) >= count; }, timeout, POLL);
}

bool Child_Process::has_ended() const
{
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so wait_exit can still fetch its status. With
    // WNOHANG the call also returns 0 while the child runs, and only si_pid, still 0 from the
    // initialisation, tells the two apart.
    return m_pid <= 0 ||
           (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid);
}

Child_Process::Readiness Child_Process::wait_ready(const Probe& ready, std::chrono::milliseconds timeout) const
{
    Readiness readiness = Readiness::TIMED_OUT;
    eventually(
        [&] {
            // The probe is asked again after the end is seen, because the child may have met the
            // condition and ended between the first ready() and has_ended().
            if (ready())
                readiness = Readiness::READY;
            else if (has_ended())  // ready just before it ended counts
                readiness = ready() ? Readiness::READY : Readiness::ENDED;
            return readiness != Readiness::TIMED_OUT;
        },
        timeout, POLL);
    return readiness;
}

void Child_Process::wait_ready_ex(const Probe& ready, std::chrono::milliseconds timeout) const
{
    switch (wait_ready(ready, timeout)) {
    case Readiness::READY: return;
    case Readiness::ENDED: throw std::runtime_error(m_program + " ended before it was ready:\n" + log());
    case Readiness::TIMED_OUT: break;
    }
    throw std::runtime_error(m_program + " not ready in time:\n" + log());
}

int Child_Process::wait_exit(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    const bool ended = eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout, POLL);
    if (!ended)
        return -1;
    // Once reaped, the pid may be given to an unrelated process, so it is forgotten here and later
    // calls of stop or the destructor send nothing.
    m_pid = -1;
    // A child ended by SIGTERM (15) gives 143, while one that calls exit(7) gives 7.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child_Process::stop(std::chrono::milliseconds timeout, int signal)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, signal);
    const int status = wait_exit(timeout);
    // A child not yet reaped still has its pid, which marks this -1 as a time-out. The caller gets
    // -1 even if the report then brings the child to its end.
    if (status == -1 && m_pid > 0)
        report_unended_stop();
    return status;
}

void Child_Process::report_unended_stop()
{
    // Total times would favour a thread that was busy long ago, so two samples half a second apart
    // show which one is using the processor now.
    const std::vector<Thread_Sample> before = thread_samples(m_pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::vector<Thread_Sample> after = thread_samples(m_pid);
    std::ostringstream report;
    report << m_program << " (pid " << m_pid
           << ") did not end on its stop; its threads: id, name, state, processor time in ticks, where it "
              "sleeps, its system call, and its processor time in the last 0.5 s\n";
    // The most time of late, and among equals a thread that runs or waits
    // to run: a spin that got no processor in the window is still found.
    pid_t busiest = -1;
    unsigned long long most = 0;
    bool busiest_runs = false;
    for (const Thread_Sample& thread : after) {
        // The subtraction never goes below zero, which would wrap to a huge number: 40 ticks
        // before and 55 after give 15, while a reused thread id with 40 before and 10 after gives
        // 0.
        const unsigned long long recent = thread.ticks - std::min(thread.ticks, ticks_before(before, thread.tid));
        const bool runs = thread.state == 'R';
        report << "  " << thread_line(thread) << " " << recent << "\n";
        // The first thread is taken whatever its numbers. With recent times of 0 (asleep), 0
        // (state R) and 0 (asleep), the second replaces the first and the third changes nothing.
        if (busiest == -1 || recent > most || (recent == most && runs && !busiest_runs)) {
            busiest = thread.tid;
            most = recent;
            busiest_runs = runs;
        }
    }
    if (busiest != -1) {
        report << "SIGSEGV to thread " << busiest << ": the sanitizer writes its stack into the log\n";
        // tgkill aims at one thread; a plain kill could be handled by any thread of the process,
        // and the stack written would not be the busy one's.
        syscall(SYS_tgkill, m_pid, busiest, SIGSEGV);
    }
    // The report goes out before the wait, so it can be read even if the child does not end within
    // those 30 seconds. If it does end, the wait reaps it.
    std::cerr << report.str() << std::flush;
    (void)wait_exit(std::chrono::seconds(30));
}

std::string Child_Process::threads_report() const
{
    if (m_pid <= 0 || has_ended())
        return m_program + " has ended: no threads\n";
    std::string report = m_program + " (pid " + std::to_string(m_pid) +
                         "), its threads: id, name, state, processor time in ticks, where it sleeps, its system call\n";
    for (const Thread_Sample& thread : thread_samples(m_pid))
        report += "  " + thread_line(thread) + "\n";
    return report + thread_stacks(m_pid);
}

bool Child_Process::all_threads_stopped() const
{
    if (m_pid <= 0 || has_ended())
        return false;
    const std::vector<Thread_Sample> threads = thread_samples(m_pid);
    // all_of holds for an empty list, so a process whose threads could not be read would count as
    // stopped without the first test.
    return !threads.empty() &&
           std::all_of(threads.begin(), threads.end(), [](const Thread_Sample& thread) { return thread.state == 'T'; });
}

namespace probe {
// The probe keeps a reference to child, so it must not be used after child is gone; the text is
// copied.
Child_Process::Probe log_line(const Child_Process& child, const std::string& text)
{
    return [&child, text] { return child.log().find(text) != std::string::npos; };
}

Child_Process::Probe udp_port(uint16_t port)
{
    // Both tables are needed: a socket opened for IPv6 is listed only in the second one, even when
    // it accepts IPv4 traffic too.
    return [port] { return port_in_table("udp", port, false) || port_in_table("udp6", port, false); };
}

Child_Process::Probe tcp_port(uint16_t port)
{
    return [port] { return port_in_table("tcp", port, true) || port_in_table("tcp6", port, true); };
}

Child_Process::Probe segment(const std::string& name, std::size_t size, std::function<bool(const void*)> ready)
{
    return [name, size, ready] {
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd == -1)
            return false;
        bool result = false;
        struct stat st {};
        // A segment exists with size 0 until its creator sets the size, and reading mapped pages
        // past its end raises SIGBUS. A segment that is too small therefore counts as not ready
        // and is never mapped.
        if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(size)) {
            void* ptr = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
            if (ptr != MAP_FAILED) {
                // The mapping is read-only and removed right after the call, so ready must not
                // keep the pointer.
                result = ready(ptr);
                munmap(ptr, size);
            }
        }
        close(fd);
        return result;
    };
}
}  // namespace probe

// The search goes on behind the whole match, so overlapping matches are not counted: "aa" occurs
// once in "aaa". It needs a text of at least one character to move forward.
int count_of(const std::string& haystack, const std::string& text)
{
    int count = 0;
    for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size()))
        ++count;
    return count;
}

// Walks the lines from the end of the log backwards and stops at the first that fits. For the log
// "h a\n" and the head "h ", the first round sees the empty line after the newline, the second
// sees "h a" and returns "a".
std::string last_line_after(const std::string& log, const std::string& head, const std::string& part)
{
    std::size_t end = log.size();  // one past the line, at its newline or the log's end
    for (;;) {
        // At end 0, end - 1 would wrap round and the search would start from the log's end again.
        // This happens when the log begins with a newline; the empty line before it is then the
        // last one examined.
        const std::size_t newline = end == 0 ? std::string::npos : log.rfind('\n', end - 1);
        const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
        const std::string line = log.substr(start, end - start);
        const std::size_t at = line.find(head);
        // The part is searched only behind the head, so a part that stands before it does not
        // count.
        if (at != std::string::npos && line.find(part, at + head.size()) != std::string::npos)
            return line.substr(at + head.size());
        if (newline == std::string::npos)
            return "";
        end = newline;
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::trunc);
    file << text;
    // A failed open leaves the stream in a failed state, so this check covers it too.
    if (!file)
        throw std::runtime_error("cannot write " + path);
}

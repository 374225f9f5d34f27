// The child-process fixture with each kind of readiness probe, against small
// programs of the system's shell and Python.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "eventually.h"
#include "plain_text.h"

using namespace std::chrono_literals;

namespace {
const std::string LOG = "/tmp/child_process_test.log";

Child_Process shell(const std::string& script)
{
    return Child_Process("/bin/sh", {"-c", script}, LOG);
}
}  // namespace

TEST(Child_Process, LogLineProbeAndExitStatus)
{
    Child_Process child("/bin/sh", {"-c", "printf '\\033[32mready\\033[0m\\n'; echo oops >&2; exit 3"}, LOG);
    EXPECT_EQ(child.wait_ready(probe::log_line(child, "ready"), 5s), Child_Process::Readiness::READY);
    EXPECT_EQ(child.wait_exit(5s), 3);
    EXPECT_TRUE(child.wait_for_log("oops", 1s));
    EXPECT_EQ(child.log(), "ready\noops\n");  // colour escapes removed, both streams
    EXPECT_EQ(child.wait_exit(1s), -1);       // reaped already
}

// A child that outlives its stop has its threads listed, and the stack of the
// one that spins written into its log, where the failing case prints it.
TEST(Child_Process, AStopThatDoesNotEndTellsWhereTheChildWas)
{
    Child_Process child(UNENDED_STOP_PROBE, {}, LOG);
    ASSERT_EQ(child.wait_ready(probe::log_line(child, "spinning"), 30s), Child_Process::Readiness::READY);
    testing::internal::CaptureStderr();
    const int status = child.stop(200ms);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, -1);
    EXPECT_NE(report.find("did not end on its stop"), std::string::npos) << report;
    EXPECT_NE(report.find(" spinner "), std::string::npos) << report;
    EXPECT_TRUE(child.has_ended()) << report;
    const std::string log = child.log();
    EXPECT_NE(log.find("SEGV"), std::string::npos) << log;
    EXPECT_NE(log.find("spin_without_blocking"), std::string::npos) << log;
}

// A case that fails while a program runs can ask where the program is: each
// thread with its state and where it sleeps, then every thread's stack; the
// program goes on.
TEST(Child_Process, AReportTellsWhereEachThreadIsAndTheChildGoesOn)
{
    Child_Process child(UNENDED_STOP_PROBE, {}, LOG);
    ASSERT_EQ(child.wait_ready(probe::log_line(child, "spinning"), 30s), Child_Process::Readiness::READY);
    // The main thread goes on to wait in pause(): asleep in a system call.
    const std::string stat = "/proc/" + std::to_string(child.pid()) + "/stat";
    ASSERT_TRUE(eventually([&] { return read_file(stat).find(") S ") != std::string::npos; }, 30s));
    const std::string report = child.threads_report();
    EXPECT_NE(report.find(" spinner "), std::string::npos) << report;
    const std::size_t main_line = report.find("\n  " + std::to_string(child.pid()) + " ");
    ASSERT_NE(main_line, std::string::npos) << report;
    const std::string line = report.substr(main_line + 1, report.find('\n', main_line + 1) - main_line - 1);
    EXPECT_NE(line.find(" S "), std::string::npos) << line;
    EXPECT_EQ(line.find("running"), std::string::npos) << line;
    if (std::system("command -v gdb >/dev/null 2>&1") == 0)
        EXPECT_NE(report.find("spin_without_blocking"), std::string::npos) << report;
    else
        EXPECT_NE(report.find("gdb is not installed: no stacks"), std::string::npos) << report;
    EXPECT_FALSE(child.has_ended()) << report;
}

// A stopped child is told once every thread of it stands stopped, and no
// longer after it goes on.
TEST(Child_Process, AllThreadsStoppedWhileTheChildStandsStoppedOnly)
{
    Child_Process child(UNENDED_STOP_PROBE, {}, LOG);
    ASSERT_EQ(child.wait_ready(probe::log_line(child, "spinning"), 30s), Child_Process::Readiness::READY);
    EXPECT_FALSE(child.all_threads_stopped()) << child.threads_report();
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    EXPECT_TRUE(eventually([&] { return child.all_threads_stopped(); }, 30s)) << child.threads_report();
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return !child.all_threads_stopped(); }, 30s)) << child.threads_report();
}

TEST(Child_Process, OnlyColourCodesAreTakenOutOfALog)
{
    const struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"\x1b[1;31mERR\x1b[0m line\n", "ERR line\n"},
        {"\x1b[m\x1b[32m\x1b[0m", ""},
        {"a\x1b[2Jb", "a\x1b[2Jb"},      // not a colour code
        {"a\x1b!\x1b[", "a\x1b!\x1b["},  // cut short
        {"\x1b\x1b[0mx", "\x1bx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(without_colour(c.text), c.plain) << ::testing::PrintToString(std::string(c.text));
}

// A reply is found among the lines logged with its head after it.
TEST(Child_Process, TheLastLineWithItsHeadAndPartIsFound)
{
    const std::string head = "[drivesim] slave 1001 ";
    const struct {
        const char* log;
        const char* part;
        const char* found;
    } cases[] = {
        {"[12:00:00.001 INF] [drivesim] slave 1001 quick stop active sw 0x0217 pos 5\n"
         "[12:00:00.002 INF] [drivesim] slave 1001 state quick stop active sw 0x0217\n",
         " pos ", "quick stop active sw 0x0217 pos 5"},
        {"[drivesim] slave 1001 a pos 1\n[drivesim] slave 1001 b pos 2", " pos ", "b pos 2"},  // no newline at the end
        {"[drivesim] slave 1001 a pos 1\n\n\n", " pos ", "a pos 1"},
        {"[drivesim] slave 10011 a pos 1\n", " pos ", ""},   // another head
        {"[drivesim] slave 1001 a\n pos 1\n", " pos ", ""},  // part on the next line
        {" pos [drivesim] slave 1001 a\n", " pos ", ""},     // part before the head
        {"[drivesim] slave 1001 old\n[drivesim] slave 1001 new\n", "", "new"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(last_line_after(c.log, head, c.part), c.found) << ::testing::PrintToString(std::string(c.log));
}

TEST(Child_Process, AChildThatEndsFirstIsNotReady)
{
    Child_Process child("/bin/sh", {"-c", "echo started; exit 1"}, LOG);
    EXPECT_EQ(child.wait_ready(probe::log_line(child, "never said"), 5s), Child_Process::Readiness::ENDED);
    const std::string text = [&] {
        try {
            child.wait_ready_ex(probe::log_line(child, "never said"), 5s);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("<nothing thrown>");
    }();
    EXPECT_EQ(text, "/bin/sh ended before it was ready:\nstarted\n");
    EXPECT_EQ(child.wait_exit(5s), 1);
}

TEST(Child_Process, StopSendsTheSignalAndGivesItsStatus)
{
    Child_Process child("/bin/sh", {"-c", "trap 'exit 7' TERM; echo waiting; while :; do sleep 0.01; done"}, LOG);
    ASSERT_TRUE(child.wait_for_log("waiting", 5s));
    EXPECT_EQ(child.wait_ready(probe::log_line(child, "never"), 50ms), Child_Process::Readiness::TIMED_OUT);
    EXPECT_EQ(child.stop(5s), 7);
    Child_Process killed("/bin/sh", {"-c", "echo up; exec sleep 30"}, LOG);
    ASSERT_TRUE(killed.wait_for_log("up", 5s));
    EXPECT_EQ(killed.stop(5s, SIGKILL), 128 + SIGKILL);
}

// The port probes see a bound UDP socket and a listening TCP socket of this
// network namespace, and not before they exist.
TEST(Child_Process, PortProbes)
{
    const char* script =
        "import socket, sys, time\n"
        "sys.stdin.readline()\n"
        "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 47123))\n"
        "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(('127.0.0.1', 47124)); t.listen(1)\n"
        "time.sleep(30)\n";
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int saved = dup(STDIN_FILENO);
    dup2(input[0], STDIN_FILENO);
    Child_Process child("/usr/bin/python3", {"-c", script}, LOG);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(input[0]);
    EXPECT_FALSE(probe::udp_port(47123)());
    EXPECT_FALSE(probe::tcp_port(47124)());
    ASSERT_EQ(write(input[1], "go\n", 3), 3);
    EXPECT_EQ(child.wait_ready(probe::udp_port(47123), 10s), Child_Process::Readiness::READY) << child.log();
    EXPECT_EQ(child.wait_ready(probe::tcp_port(47124), 10s), Child_Process::Readiness::READY) << child.log();
    EXPECT_FALSE(probe::tcp_port(47123)());  // the UDP port does not listen for TCP
    close(input[1]);
    EXPECT_EQ(child.stop(5s), 128 + SIGTERM);
}

TEST(Child_Process, SegmentFlagProbe)
{
    const std::string name = "/child_process_test_flag";
    auto flag_is = [](uint8_t value) {
        return [value](const void* bytes) { return static_cast<const uint8_t*>(bytes)[3] == value; };
    };
    EXPECT_FALSE(probe::segment(name, 4, flag_is(0))());  // no segment
    Child_Process child = shell("printf '\\000\\000\\000\\001' > /dev/shm" + name + "; echo written; exec sleep 30");
    ASSERT_TRUE(child.wait_for_log("written", 5s));
    EXPECT_EQ(child.wait_ready(probe::segment(name, 4, flag_is(1)), 5s), Child_Process::Readiness::READY);
    EXPECT_FALSE(probe::segment(name, 4, flag_is(0))());
    EXPECT_FALSE(probe::segment(name, 8, flag_is(1))());  // too small for what is asked
    EXPECT_EQ(child.stop(5s), 128 + SIGTERM);
    shm_unlink(name.c_str());
}

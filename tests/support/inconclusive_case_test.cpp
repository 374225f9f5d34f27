// The exit status and report of a binary whose cases may be marked
// inconclusive: a skip only when every failure was marked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "inconclusive_case.h"

namespace {
struct Probe_Run {
    int status = -1;
    std::string output;
};

Probe_Run probe(const std::string& filter)
{
    Probe_Run run;
    const std::string command = std::string(INCONCLUSIVE_PROBE) + " --gtest_filter='" + filter + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        run.output.append(buffer, got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

struct Row {
    const char* filter;
    int status;
    const char* reported;  // "---- <case> inconclusive..." lines, in order
};
}  // namespace

TEST(Inconclusive_Case, TheRunIsSkippedOnlyWhenEveryFailureWasMarked)
{
    const std::string line = " inconclusive: the host held processor 1 for 150 ms: the failure above is not counted\n";
    const Row rows[] = {
        {"Marked.Fails", INCONCLUSIVE_EXIT_STATUS, "Marked.Fails"},
        {"Marked.Throws", INCONCLUSIVE_EXIT_STATUS, "Marked.Throws"},
        {"Marked.Fails:Marked.Throws:Unmarked.Passes", INCONCLUSIVE_EXIT_STATUS, "Marked.Fails Marked.Throws"},
        {"Marked.Fails:Unmarked.Fails", 1, "Marked.Fails"},
        {"Unmarked.Fails", 1, ""},
        // A mark on a case that passed neither reports it nor excuses the next.
        {"Marked.Passes:Unmarked.Fails", 1, ""},
        {"Marked.Passes:Unmarked.Passes", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        const Probe_Run run = probe(row.filter);
        EXPECT_EQ(run.status, row.status) << run.output;
        std::string expected;
        for (std::string names = row.reported; !names.empty();) {
            const size_t end = names.find(' ');
            expected += "---- " + names.substr(0, end) + line;
            names = end == std::string::npos ? "" : names.substr(end + 1);
        }
        std::string reported;
        for (size_t at = run.output.find("---- "); at != std::string::npos; at = run.output.find("---- ", at + 1))
            reported += run.output.substr(at, run.output.find('\n', at) + 1 - at);
        EXPECT_EQ(reported, expected) << run.output;
    }
}

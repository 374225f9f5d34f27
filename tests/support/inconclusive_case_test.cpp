// The exit status and report of a binary whose cases may be marked
// inconclusive: a skip only when every failure was marked.
#include <gtest/gtest.h>

#include <string>

#include "command_output.h"
#include "inconclusive_case.h"

namespace {
Command_Output probe(const std::string& filter)
{
    return command_output(std::string(INCONCLUSIVE_PROBE) + " --gtest_filter='" + filter + "' 2>&1");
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
        const Command_Output run = probe(row.filter);
        EXPECT_EQ(run.status, row.status) << run.text;
        std::string expected;
        for (std::string names = row.reported; !names.empty();) {
            const size_t end = names.find(' ');
            expected += "---- " + names.substr(0, end) + line;
            names = end == std::string::npos ? "" : names.substr(end + 1);
        }
        std::string reported;
        for (size_t at = run.text.find("---- "); at != std::string::npos; at = run.text.find("---- ", at + 1))
            reported += run.text.substr(at, run.text.find('\n', at) + 1 - at);
        EXPECT_EQ(reported, expected) << run.text;
    }
}

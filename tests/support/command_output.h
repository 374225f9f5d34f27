#pragma once

// A shell command run to its end: what it wrote to standard output (add
// "2>&1" to the command for standard error too) and its exit status.
#include <sys/wait.h>

#include <cstdio>
#include <string>

struct Command_Output {
    int status = -1;  // -1: not started, or ended by a signal
    std::string text;
};

inline Command_Output command_output(const std::string& command)
{
    Command_Output run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        run.text.append(buffer, got);
    const int status = pclose(pipe);
    run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

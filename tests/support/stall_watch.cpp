// stall_watch <pid> <thread name> <who> [<tolerance ms>]: prints "watching"
// once it samples the thread (Thread_Stalls), and, when its standard input
// ends, the longest time the thread went without running meanwhile
// (stall_text) with what the host or the kernel took of each processor in
// that time (Host_Holds, taken_text). Given a tolerance, a second line
// follows when what was taken explains the stall (inconclusive_taken). The Python
// cells' cases run it beside a case and print its lines when the case fails.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>

#include "host_holds.h"
#include "thread_stalls.h"

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: stall_watch <pid> <thread name> <who> [<tolerance ms>]" << std::endl;
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        const Host_Holds holds;
        Thread_Stalls stalls(static_cast<pid_t>(std::stol(argv[1])), argv[2], start);
        std::cout << "watching" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        const Thread_Stalls::Stall stall = stalls.longest();
        const auto end = start + stall.since_start;
        const auto taken = holds.taken(end - stall.length, end);
        std::cout << stall_text(argv[3], stall) << "; " << taken_text(taken) << std::endl;
        if (argc == 5) {
            const std::string why = inconclusive_taken(stall, taken, std::chrono::milliseconds(std::stol(argv[4])));
            if (!why.empty())
                std::cout << why << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << "stall_watch: " << e.what() << std::endl;
        return 1;
    }
}

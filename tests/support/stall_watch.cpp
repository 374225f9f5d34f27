// stall_watch <pid> <thread name> <who>: prints "watching" once it samples
// the thread (Thread_Stalls), and, when its standard input ends, the longest
// time the thread went without running meanwhile (stall_text). The Python
// cells' cases run it beside a case and print its line when the case fails.
#include <exception>
#include <iostream>
#include <string>

#include "thread_stalls.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: stall_watch <pid> <thread name> <who>" << std::endl;
        return 2;
    }
    try {
        Thread_Stalls stalls(static_cast<pid_t>(std::stol(argv[1])), argv[2]);
        std::cout << "watching" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
        std::cout << stall_text(argv[3], stalls.longest()) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "stall_watch: " << e.what() << std::endl;
        return 1;
    }
}

#pragma once

// The test's end of the preloaded wall-clock shift (wall_clock_shift.c):
// writes the offset that every process started with the preload reads,
// through the file that CELL_WALL_CLOCK_SHIFT_FILE names.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

class Wall_Clock_Shift {
public:
    // Maps the file (made with no shift when missing); throws when the
    // variable is not set or the file cannot be mapped.
    Wall_Clock_Shift()
    {
        const char* path = std::getenv("CELL_WALL_CLOCK_SHIFT_FILE");
        if (path == nullptr || path[0] == '\0')
            throw std::runtime_error("[Wall_Clock_Shift][Wall_Clock_Shift] CELL_WALL_CLOCK_SHIFT_FILE is not set");
        const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        void* mapped = fd == -1 || ftruncate(fd, sizeof(int64_t)) != 0
                           ? MAP_FAILED
                           : mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        const int error = errno;
        if (fd != -1)
            close(fd);
        if (mapped == MAP_FAILED)
            throw std::runtime_error(std::string("[Wall_Clock_Shift][Wall_Clock_Shift] ") + path + ": " +
                                     std::strerror(error));
        m_shift_ns = static_cast<int64_t*>(mapped);
    }
    // The wall clock runs with the kernel's again.
    ~Wall_Clock_Shift()
    {
        set(std::chrono::nanoseconds(0));
        munmap(m_shift_ns, sizeof(int64_t));
    }
    Wall_Clock_Shift(const Wall_Clock_Shift&) = delete;
    Wall_Clock_Shift& operator=(const Wall_Clock_Shift&) = delete;

    // The wall clock the processes read: the kernel's plus offset.
    void set(std::chrono::nanoseconds offset)
    {
        __atomic_store_n(m_shift_ns, static_cast<int64_t>(offset.count()), __ATOMIC_RELAXED);
    }

private:
    int64_t* m_shift_ns;
};

/* A library to preload (LD_PRELOAD) into a program under test: the wall
 * clock that the program reads runs ahead of the kernel's, or behind it, by
 * an offset that the test changes while the program runs. clock_gettime()
 * of CLOCK_REALTIME, CLOCK_REALTIME_COARSE and CLOCK_TAI, gettimeofday(),
 * time() and timespec_get(TIME_UTC) return the kernel's time plus the offset;
 * every other clock (the monotonic ones, the CPU-time clocks) reads as it
 * is. The kernel keeps its own CLOCK_REALTIME: a deadline that the program
 * computes from a read and hands to the kernel (sem_timedwait(),
 * mq_timedreceive(), pthread_mutex_timedlock()) lies in the kernel's past
 * when the offset is negative, as after a forward step of the clock, and
 * that far in its future when it is positive.
 *
 * The offset is the first 8 bytes of the file that CELL_WALL_CLOCK_SHIFT_FILE
 * names: a signed count of nanoseconds in the machine's byte order, mapped
 * shared, so that a write by the test takes effect at the next read. A
 * missing or short file is created or extended with zeros (no shift).
 * Without the variable nothing is shifted; a file that cannot be mapped ends
 * the program with a message on standard error. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define NS_PER_S 1000000000LL

/* dlsym() gives an object pointer; ISO C converts it to a function pointer
 * only through a union. */
union next_clock_gettime {
    void* found;
    int (*call)(clockid_t, struct timespec*);
};
union next_gettimeofday {
    void* found;
    int (*call)(struct timeval*, void*);
};
union next_timespec_get {
    void* found;
    int (*call)(struct timespec*, int);
};

static const int64_t* g_shift_ns;

static void die(const char* what, const char* path)
{
    fprintf(stderr, "[wall_clock_shift] %s %s: %s\n", what, path, strerror(errno));
    _exit(125);
}

__attribute__((constructor)) static void map_shift(void)
{
    const char* path = getenv("CELL_WALL_CLOCK_SHIFT_FILE");
    if (path == NULL || path[0] == '\0')
        return;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd == -1)
        die("cannot open", path);
    struct stat status;
    if (fstat(fd, &status) != 0 || (status.st_size < (off_t)sizeof(int64_t) && ftruncate(fd, sizeof(int64_t)) != 0))
        die("cannot size", path);
    void* mapped = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        die("cannot map", path);
    __atomic_store_n(&g_shift_ns, (const int64_t*)mapped, __ATOMIC_RELEASE);
}

static int64_t shift_ns(void)
{
    const int64_t* shift = __atomic_load_n(&g_shift_ns, __ATOMIC_ACQUIRE);
    return shift == NULL ? 0 : __atomic_load_n(shift, __ATOMIC_RELAXED);
}

/* The next definition of a function, after this library's. */
static void* next(const char* name, void** cache)
{
    void* found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (found == NULL) {
        found = dlsym(RTLD_NEXT, name);
        if (found == NULL) {
            fprintf(stderr, "[wall_clock_shift] no %s after the preloaded one\n", name);
            _exit(125);
        }
        __atomic_store_n(cache, found, __ATOMIC_RELEASE);
    }
    return found;
}

static int real_clock_gettime(clockid_t clock_id, struct timespec* tp)
{
    static void* cache;
    const union next_clock_gettime real = {next("clock_gettime", &cache)};
    return real.call(clock_id, tp);
}

static void shift_timespec(struct timespec* tp, int64_t shift)
{
    int64_t seconds = tp->tv_sec + shift / NS_PER_S;
    int64_t nanoseconds = tp->tv_nsec + shift % NS_PER_S;
    if (nanoseconds < 0) {
        nanoseconds += NS_PER_S;
        --seconds;
    } else if (nanoseconds >= NS_PER_S) {
        nanoseconds -= NS_PER_S;
        ++seconds;
    }
    tp->tv_sec = (time_t)seconds;
    tp->tv_nsec = (long)nanoseconds;
}

static int is_wall_clock(clockid_t clock_id)
{
    return clock_id == CLOCK_REALTIME || clock_id == CLOCK_REALTIME_COARSE || clock_id == CLOCK_TAI;
}

int clock_gettime(clockid_t clock_id, struct timespec* tp)
{
    const int result = real_clock_gettime(clock_id, tp);
    if (result == 0 && is_wall_clock(clock_id))
        shift_timespec(tp, shift_ns());
    return result;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    static void* cache;
    const union next_gettimeofday real = {next("gettimeofday", &cache)};
    const int result = real.call(tv, tz);
    if (result == 0) {
        struct timespec now = {tv->tv_sec, tv->tv_usec * 1000L};
        shift_timespec(&now, shift_ns());
        tv->tv_sec = now.tv_sec;
        tv->tv_usec = now.tv_nsec / 1000L;
    }
    return result;
}

time_t time(time_t* result)
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return (time_t)-1;
    if (result != NULL)
        *result = now.tv_sec;
    return now.tv_sec;
}

int timespec_get(struct timespec* tp, int base)
{
    static void* cache;
    const union next_timespec_get real = {next("timespec_get", &cache)};
    const int result = real.call(tp, base);
    if (result == TIME_UTC)
        shift_timespec(tp, shift_ns());
    return result;
}

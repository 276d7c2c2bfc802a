/*
 * libwall_clock_shift.so: moves the wall clock of the process it is preloaded into, and nothing
 * else, while that process runs.
 *
 *   LD_PRELOAD=<build>/bin/libwall_clock_shift.so WALL_CLOCK_SHIFT_FILE=<file> <program> ...
 *
 * <file> holds a signed 64-bit number of nanoseconds in the machine's byte order (its first 8
 * bytes; the file must be at least that long when the program starts). The shim maps it shared
 * when the program is loaded and reads it at every wall-clock reading, so whoever writes the file
 * moves the clock of the running program at once, in either direction and as often as it likes.
 * Write the 8 bytes in one aligned store through a shared mapping of your own (tests/support/
 * wall_clock_shift.h does this), not with write(), which a reading may see half done.
 *
 * Moved: clock_gettime for CLOCK_REALTIME and CLOCK_REALTIME_COARSE (std::chrono::system_clock
 * reads it), gettimeofday and time. Untouched: every other clock (CLOCK_MONOTONIC, CLOCK_BOOTTIME
 * and the CPU clocks, so the program's timers, time-outs and event loops run as ever) and the
 * kernel's own clock. Without WALL_CLOCK_SHIFT_FILE, or when the file cannot be opened or
 * mapped, nothing is moved. The shim is built without the sanitizers; a program built with
 * AddressSanitizer needs ASAN_OPTIONS=verify_asan_link_order=0 to accept a library preloaded
 * before its runtime.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime;
static const int64_t* shift_ns;

__attribute__((constructor)) static void wall_clock_shift_init(void) {
    real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    const char* path = getenv("WALL_CLOCK_SHIFT_FILE");
    if (path == NULL) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED) shift_ns = (const int64_t*)map;
}

static int64_t current_shift(void) { return shift_ns ? __atomic_load_n(shift_ns, __ATOMIC_RELAXED) : 0; }

static int unshifted(clockid_t id, struct timespec* ts) {
    /* A reading before the constructor ran (another library's start-up) asks the kernel itself. */
    if (real_clock_gettime) return real_clock_gettime(id, ts);
    return (int)syscall(SYS_clock_gettime, id, ts);
}

static void add_shift(struct timespec* ts) {
    const int64_t shift = current_shift();
    int64_t sec = (int64_t)ts->tv_sec + shift / 1000000000;
    int64_t nsec = (int64_t)ts->tv_nsec + shift % 1000000000;
    if (nsec < 0) {
        nsec += 1000000000;
        sec -= 1;
    } else if (nsec >= 1000000000) {
        nsec -= 1000000000;
        sec += 1;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)nsec;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    int result = unshifted(id, ts);
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) add_shift(ts);
    return result;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    if (tz != NULL) {
        struct timezone* zone = (struct timezone*)tz;
        zone->tz_minuteswest = 0;
        zone->tz_dsttime = 0;
    }
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}

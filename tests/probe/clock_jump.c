/* A wall clock that jumps an hour back, as when an administrator or NTP sets
 * the time mid-run: preloaded behind the frame recorder, it shows whether the
 * recorder's flip times come from a clock that never goes back. Every
 * CLOCK_REALTIME read from the 50th on is an hour earlier; the other clocks
 * are left alone. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <time.h>

int clock_gettime(clockid_t clock, struct timespec *now)
{
    static int (*real)(clockid_t, struct timespec *);
    static unsigned long realtime_reads;
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    const int result = real(clock, now);
    if (result == 0 && clock == CLOCK_REALTIME && ++realtime_reads >= 50) now->tv_sec -= 3600;
    return result;
}

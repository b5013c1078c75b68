/* A planted unclean end, for meshbench survey's tests: preloaded in front of
 * the frame recorder, it lets the program draw every frame and then, once SDL
 * is shut down, either crashes (BAD_END=crash: signal 11, as a program whose
 * teardown touches what SDL_Quit freed) or hangs deaf to SIGTERM (BAD_END=hang:
 * as a player whose threads never join), so that a run whose measured frames
 * are all drawn ends as no clean program ends; or it ends cleanly after half a
 * second of work (BAD_END=spin), a teardown that a profile of the measured
 * frames must not sample. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Half a second of the process's CPU time, in a function of its own that perf names. */
__attribute__((noinline)) void spin_after_quit(void)
{
    struct timespec at;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    const long long until = at.tv_sec * 1000000000LL + at.tv_nsec + 500000000LL;
    volatile unsigned long work = 0;
    do {
        for (int k = 0; k < 100000; ++k) work += (unsigned long)k;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    } while (at.tv_sec * 1000000000LL + at.tv_nsec < until);
}

void SDL_Quit(void)
{
    static void (*real)(void);
    if (!real) real = (void (*)(void))dlsym(RTLD_NEXT, "SDL_Quit");
    real();
    const char *how = getenv("BAD_END");
    if (how && strcmp(how, "crash") == 0) {
        signal(SIGSEGV, SIG_DFL); /* SDL's parachute is gone with SDL_Quit; the default is a crash */
        raise(SIGSEGV);
    }
    if (how && strcmp(how, "spin") == 0) spin_after_quit();
    if (how && strcmp(how, "hang") == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
    }
}

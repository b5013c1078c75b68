/* A planted stall, for the benchmark's frame-pacing verdicts: linked into a
 * copy of the program with -Wl,--wrap=SDL_Flip, it holds every STALL_EVERY-th
 * flip for STALL_MS milliseconds of busy work before presenting it, so that a
 * few frames are much longer while the mean rate moves about 1 %. The program
 * itself is never changed; the copy lives in the tests' build. */
#include <SDL.h>
#include <time.h>

int __real_SDL_Flip(SDL_Surface *screen);

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int __wrap_SDL_Flip(SDL_Surface *screen)
{
    static unsigned long flips;
    if (++flips % STALL_EVERY == 0) {
        double until = now_ms() + STALL_MS;
        while (now_ms() < until) {
        }
    }
    return __real_SDL_Flip(screen);
}

/* A planted slowdown, for the benchmark's verdicts: linked into copies of the
 * program with -Wl,--wrap=SDL_Flip, it does a fixed amount of work before
 * every flip, EXTRA_WORK additions (about 0.8 ns each on the development
 * machine: 28000 are about 5 % of a classic/x11 frame, 112000 about 20 %).
 * The program itself is never changed; the copies live in the tests' build. */
#include <SDL.h>

int __real_SDL_Flip(SDL_Surface *screen);

int __wrap_SDL_Flip(SDL_Surface *screen)
{
    volatile unsigned long sink = 0;
    for (unsigned long k = 0; k < EXTRA_WORK; ++k) sink += k;
    return __real_SDL_Flip(screen);
}

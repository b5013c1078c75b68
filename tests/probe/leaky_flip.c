/* A planted leak, for the benchmark's memory figures: linked into a copy of
 * the program with -Wl,--wrap=SDL_Flip, it keeps KEEP_BYTES more memory at
 * every flip and never gives it back. The memory is a static pool written a
 * slice a frame, so that it becomes resident as a leak's written memory does,
 * without malloc's bookkeeping: the growth it must show is known to the byte.
 * The program itself is never changed; the copy lives in the tests' build. */
#include <SDL.h>
#include <string.h>

#define KEPT_FRAMES 20100 /* a full run's frames, and a few more */

int __real_SDL_Flip(SDL_Surface *screen);

static unsigned char kept[KEPT_FRAMES][KEEP_BYTES];
static unsigned long frames;

int __wrap_SDL_Flip(SDL_Surface *screen)
{
    if (frames < KEPT_FRAMES) memset(kept[frames], (int)(frames & 0xff) | 1, KEEP_BYTES);
    ++frames;
    return __real_SDL_Flip(screen);
}

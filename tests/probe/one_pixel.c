/* A planted difference between SDL 1.2 implementations, for meshbench
 * survey's tests: preloaded in front of the frame recorder, it turns the
 * screen's top-left pixel to its opposite just before each SDL_Flip, but only
 * under sdl12-compat (a library whose patch level is past 1.2.15, the classic
 * library's last), so that the same workload run on the two implementations
 * shows one pixel that differs and nothing else. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <SDL.h>
#include <dlfcn.h>
#include <string.h>

static int under_compat(void)
{
    const SDL_version *(*linked)(void) = (const SDL_version *(*)(void))dlsym(RTLD_NEXT, "SDL_Linked_Version");
    const SDL_version *v = linked ? linked() : NULL;
    return v && v->major == 1 && v->minor == 2 && v->patch > 15;
}

int SDL_Flip(SDL_Surface *screen)
{
    static int (*real)(SDL_Surface *);
    if (!real) real = (int (*)(SDL_Surface *))dlsym(RTLD_NEXT, "SDL_Flip");
    if (screen && screen->pixels != NULL && under_compat() && SDL_LockSurface(screen) == 0) {
        Uint8 *pixel = (Uint8 *)screen->pixels;
        for (int k = 0; k < screen->format->BytesPerPixel; ++k) pixel[k] = (Uint8)~pixel[k];
        SDL_UnlockSurface(screen);
    }
    return real(screen);
}

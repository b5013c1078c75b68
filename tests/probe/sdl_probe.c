/*
 * A library preloaded into the real program by the end-to-end tests. It sits
 * in front of a few SDL and SDL_gfx calls, passes them on, and:
 *   - counts frames (flips), blits, line calls and sprite conversions, hashes
 *     every line call's arguments (line_hash.h), so that two runs can be
 *     shown to draw the same mesh, and records each video mode asked for:
 *     the frame it was asked at and its flags;
 *   - pushes events into the queue at the poll of a chosen frame;
 *   - makes chosen library calls fail, as a machine without a mode would;
 *   - saves the screen of a chosen frame as a BMP;
 *   - records which SDL library the program really loaded.
 *
 * Settings come from the environment:
 *   PROBE_REPORT=path         where to write the counts at exit
 *   PROBE_EVENTS=n:kind,...   push events at the poll of frame n; kinds: quit,
 *                             escape (held), tap (down and up), expose,
 *                             bigkey, bigbutton, flood, motion
 *   PROBE_FAIL=call:k,...     calls setvideomode, displayformatalpha: the k-th
 *                             call fails; flip, blit: every call from the k-th fails
 *   PROBE_SHOT=n:path         save frame n's screen, just before its flip
 * The report also gives the kernel's high-water mark of the process's resident
 * memory (VmHWM) after frames 100, 5000, 10000 and 15000 and at exit, to show
 * that it stays flat.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "../line_hash.h"

#include <SDL.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long frames, blits, line_calls, video_mode_calls, convert_calls;
/* Each SDL_SetVideoMode call: the frames flipped before it, and its flags. */
#define MAX_MODE_CALLS 16
static struct {
    unsigned long frame;
    Uint32 flags;
} mode_calls[MAX_MODE_CALLS];
static uint64_t line_hash = LINE_HASH_START;
/* Set while the library runs a call of the program's: the library's own
 * flips and blits inside it (a new mode is cleared and flipped) are not the
 * program's frames. */
static int inside_library;

static void *next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "probe: no %s\n", name);
        abort();
    }
    return f;
}

/* The k for "call:k" in PROBE_FAIL, or 0. */
static unsigned long fail_from(const char *call)
{
    const char *setting = getenv("PROBE_FAIL");
    size_t len = strlen(call);
    while (setting && *setting) {
        if (strncmp(setting, call, len) == 0 && setting[len] == ':') return strtoul(setting + len + 1, NULL, 10);
        setting = strchr(setting, ',');
        if (setting) ++setting;
    }
    return 0;
}

static void push_key(SDLKey sym, Uint8 type, Uint8 pressed)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    e.type = type;
    e.key.type = type;
    e.key.state = pressed;
    e.key.keysym.sym = sym;
    SDL_PushEvent(&e);
}

static void push_kind(const char *kind, size_t len)
{
    SDL_Event e;
    memset(&e, 0, sizeof e);
    if (strncmp(kind, "quit", len) == 0) {
        e.type = SDL_QUIT;
        SDL_PushEvent(&e);
    } else if (strncmp(kind, "escape", len) == 0) {
        push_key(SDLK_ESCAPE, SDL_KEYDOWN, SDL_PRESSED);
    } else if (strncmp(kind, "tap", len) == 0) {
        push_key(SDLK_ESCAPE, SDL_KEYDOWN, SDL_PRESSED);
        push_key(SDLK_ESCAPE, SDL_KEYUP, SDL_RELEASED);
    } else if (strncmp(kind, "expose", len) == 0) {
        e.type = SDL_VIDEOEXPOSE;
        SDL_PushEvent(&e);
    } else if (strncmp(kind, "bigkey", len) == 0) {
        push_key((SDLKey)(SDLK_LAST - 1), SDL_KEYDOWN, SDL_PRESSED);
        push_key((SDLKey)300, SDL_KEYDOWN, SDL_PRESSED);
    } else if (strncmp(kind, "bigbutton", len) == 0) {
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.type = SDL_MOUSEBUTTONDOWN;
        e.button.state = SDL_PRESSED;
        e.button.button = 255;
        SDL_PushEvent(&e);
    } else if (strncmp(kind, "motion", len) == 0 || strncmp(kind, "flood", len) == 0) {
        int many = kind[0] == 'f';
        e.type = SDL_MOUSEMOTION;
        e.motion.type = SDL_MOUSEMOTION;
        e.motion.x = 65535;
        e.motion.y = 65535;
        /* The queue refuses events once it is full; a flood fills it. */
        for (int k = 0; k < (many ? 100000 : 1); ++k)
            if (SDL_PushEvent(&e) != 0) break;
    }
}

static void push_events_for_frame(void)
{
    const char *setting = getenv("PROBE_EVENTS");
    while (setting && *setting) {
        char *rest;
        unsigned long at = strtoul(setting, &rest, 10);
        const char *kind = rest + 1;
        const char *end = strchr(kind, ',');
        size_t len = end ? (size_t)(end - kind) : strlen(kind);
        if (at == frames) push_kind(kind, len);
        setting = end ? end + 1 : NULL;
    }
}

int SDL_PollEvent(SDL_Event *event)
{
    static int (*real)(SDL_Event *);
    static long pushed_for = -1;
    if (!real) real = (int (*)(SDL_Event *))next("SDL_PollEvent");
    if (pushed_for != (long)frames) {
        pushed_for = (long)frames;
        push_events_for_frame();
    }
    return real(event);
}

SDL_Surface *SDL_SetVideoMode(int w, int h, int bpp, Uint32 flags)
{
    static SDL_Surface *(*real)(int, int, int, Uint32);
    if (!real) real = (SDL_Surface * (*)(int, int, int, Uint32)) next("SDL_SetVideoMode");
    SDL_Surface *screen;
    if (video_mode_calls < MAX_MODE_CALLS) {
        mode_calls[video_mode_calls].frame = frames;
        mode_calls[video_mode_calls].flags = flags;
    }
    if (++video_mode_calls == fail_from("setvideomode")) {
        SDL_SetError("probe: mode refused");
        return NULL;
    }
    ++inside_library;
    screen = real(w, h, bpp, flags);
    --inside_library;
    return screen;
}

SDL_Surface *SDL_DisplayFormatAlpha(SDL_Surface *surface)
{
    static SDL_Surface *(*real)(SDL_Surface *);
    if (!real) real = (SDL_Surface * (*)(SDL_Surface *)) next("SDL_DisplayFormatAlpha");
    SDL_Surface *converted;
    if (++convert_calls == fail_from("displayformatalpha")) {
        SDL_SetError("probe: conversion refused");
        return NULL;
    }
    ++inside_library;
    converted = real(surface);
    --inside_library;
    return converted;
}

int SDL_UpperBlit(SDL_Surface *src, SDL_Rect *srcrect, SDL_Surface *dst, SDL_Rect *dstrect)
{
    static int (*real)(SDL_Surface *, SDL_Rect *, SDL_Surface *, SDL_Rect *);
    if (!real) real = (int (*)(SDL_Surface *, SDL_Rect *, SDL_Surface *, SDL_Rect *))next("SDL_UpperBlit");
    unsigned long from = fail_from("blit");
    if (inside_library) return real(src, srcrect, dst, dstrect);
    ++blits;
    if (from && blits >= from) {
        SDL_SetError("probe: video memory lost");
        return -2;
    }
    return real(src, srcrect, dst, dstrect);
}

static long high_water_kb[4];

/* VmHWM: the largest resident set size so far, in kB, as the kernel counts it.
 * Its counters are summed lazily across CPUs and threads, so a later reading
 * can come out a little lower than an earlier one. */
static long resident_high_water_kb(void)
{
    char line[256];
    long kb = -1;
    FILE *status = fopen("/proc/self/status", "r");
    if (!status) return -1;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    fclose(status);
    return kb;
}

static void sample_memory(void)
{
    static const unsigned long at[4] = {100, 5000, 10000, 15000};
    for (int k = 0; k < 4; ++k)
        if (frames == at[k]) high_water_kb[k] = resident_high_water_kb();
}

static void save_shot(SDL_Surface *screen)
{
    const char *setting = getenv("PROBE_SHOT");
    char *rest;
    if (!setting) return;
    if (strtoul(setting, &rest, 10) == frames && *rest == ':') SDL_SaveBMP(screen, rest + 1);
}

int SDL_Flip(SDL_Surface *screen)
{
    static int (*real)(SDL_Surface *);
    if (!real) real = (int (*)(SDL_Surface *))next("SDL_Flip");
    unsigned long from = fail_from("flip");
    if (inside_library) return real(screen);
    save_shot(screen);
    ++frames;
    sample_memory();
    if (from && frames >= from) {
        SDL_SetError("probe: flip refused");
        return -1;
    }
    return real(screen);
}

int aalineRGBA(SDL_Surface *dst, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint8 r, Uint8 g,
               Uint8 b, Uint8 a)
{
    static int (*real)(SDL_Surface *, Sint16, Sint16, Sint16, Sint16, Uint8, Uint8, Uint8, Uint8);
    if (!real)
        real = (int (*)(SDL_Surface *, Sint16, Sint16, Sint16, Sint16, Uint8, Uint8, Uint8, Uint8))next(
            "aalineRGBA");
    ++line_calls;
    line_hash = line_hash_add(line_hash, x1, y1, x2, y2, r, g, b, a);
    return real(dst, x1, y1, x2, y2, r, g, b, a);
}

/* The file that really provides SDL in this process (a function no preloaded
 * library stands in front of). */
static void write_library(FILE *out)
{
    Dl_info info;
    char resolved[PATH_MAX];
    void *sdl = dlsym(RTLD_NEXT, "SDL_Linked_Version");
    if (sdl && dladdr(sdl, &info) && info.dli_fname && realpath(info.dli_fname, resolved))
        fprintf(out, "sdl_library=%s\n", resolved);
    else
        fprintf(out, "sdl_library=unknown\n");
}

__attribute__((destructor)) static void write_report(void)
{
    const char *path = getenv("PROBE_REPORT");
    FILE *out = path ? fopen(path, "w") : NULL;
    if (!out) return;
    fprintf(out, "frames=%lu\nblits=%lu\nline_calls=%lu\nline_hash=%016llx\n", frames, blits, line_calls,
            (unsigned long long)line_hash);
    fprintf(out, "conversions=%lu\nvideo_modes=", convert_calls);
    for (unsigned long k = 0; k < video_mode_calls && k < MAX_MODE_CALLS; ++k)
        fprintf(out, "%s%lu:%08x", k ? "," : "", mode_calls[k].frame, (unsigned)mode_calls[k].flags);
    fputc('\n', out);
    write_library(out);
    fprintf(out, "high_water_kb_after_frames=100:%ld,5000:%ld,10000:%ld,15000:%ld,exit:%ld\n", high_water_kb[0], high_water_kb[1],
            high_water_kb[2], high_water_kb[3], resident_high_water_kb());
    fclose(out);
}

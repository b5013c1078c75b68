/*
 * What ends a frame. The demo ends each with SDL_Flip; a real program may end
 * its frames with SDL_UpdateRect, SDL_UpdateRects, SDL_GL_SwapBuffers or
 * SDL_DisplayYUVOverlay instead:
 *
 *   MESHDEMO_FRAME_END=SDL_UpdateRects   (default SDL_Flip)
 *
 * Each of the program's calls of that one function is a frame, recorded by
 * record_frame (frame_recorder.c) as SDL_Flip's always were: its time, the
 * turns, the count windows, the profile. The other four pass straight through,
 * and so do the library's own calls inside any of them (SDL_Flip may update
 * the screen's rectangle through SDL_UpdateRect, SDL_UpdateRect through
 * SDL_UpdateRects): inside_library is set around every real call, so that
 * none of them is counted twice or a frame of the library's.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "recorder.h"

struct workload workload;

static const char *const end_names[] = {
    [END_FLIP] = "SDL_Flip", [END_UPDATE_RECT] = "SDL_UpdateRect", [END_UPDATE_RECTS] = "SDL_UpdateRects",
    [END_GL_SWAP] = "SDL_GL_SwapBuffers", [END_YUV_OVERLAY] = "SDL_DisplayYUVOverlay"};

__attribute__((constructor)) static void choose_frame_end(void)
{
    workload.frame_end = END_FLIP;
    const char *name = getenv("MESHDEMO_FRAME_END");
    if (!name || !*name) return;
    workload.asked = 1;
    workload.frame_end_name = name;
    for (int k = END_FLIP; k <= END_YUV_OVERLAY; ++k)
        if (strcmp(name, end_names[k]) == 0) {
            workload.frame_end = (enum frame_end_kind)k;
            return;
        }
    /* A frame end mistyped must not measure SDL_Flip's frames as if asked: no frames at all. */
    workload.frame_end = END_NONE;
    fprintf(stderr, "meshdemo recorder: MESHDEMO_FRAME_END=%s is not SDL_Flip, SDL_UpdateRect, SDL_UpdateRects, "
                    "SDL_GL_SwapBuffers or SDL_DisplayYUVOverlay; no frame is recorded\n", name);
}

/* The call's name as the record says it: the one asked for, or none. */
const char *frame_end_name(void)
{
    return workload.frame_end == END_NONE ? NULL : end_names[workload.frame_end];
}

/* A call of this kind is a frame of the program's: not inside another of the library's calls, and the one asked
 * for. The program's calls of each kind are counted, so that the record shows what else it ends frames with. */
static int is_frame(enum frame_end_kind kind)
{
    if (inside_library) return 0;
    ++workload.program_calls[kind];
    return workload.frame_end == kind;
}

static int (*real_flip)(SDL_Surface *);
static void (*real_update_rect)(SDL_Surface *, Sint32, Sint32, Uint32, Uint32);
static void (*real_update_rects)(SDL_Surface *, int, SDL_Rect *);
static void (*real_swap)(void);
static int (*real_display)(SDL_Overlay *, SDL_Rect *);

static int flip(const struct frame_end *call)
{
    ++inside_library;
    const int result = real_flip(call->surface);
    --inside_library;
    return result;
}

static int update_rect(const struct frame_end *call)
{
    ++inside_library;
    real_update_rect(call->surface, call->x, call->y, call->w, call->h);
    --inside_library;
    return 0;
}

static int update_rects(const struct frame_end *call)
{
    ++inside_library;
    real_update_rects(call->surface, call->rect_count, call->rects);
    --inside_library;
    return 0;
}

static int swap(const struct frame_end *call)
{
    (void)call;
    ++inside_library;
    real_swap();
    --inside_library;
    return 0;
}

static int display(const struct frame_end *call)
{
    ++inside_library;
    const int result = real_display(call->overlay, call->rects);
    --inside_library;
    return result;
}

int SDL_Flip(SDL_Surface *screen)
{
    if (!real_flip) real_flip = (int (*)(SDL_Surface *))next("SDL_Flip");
    const struct frame_end call = {.present = flip, .surface = screen};
    return is_frame(END_FLIP) ? record_frame(&call) : flip(&call);
}

void SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h)
{
    if (!real_update_rect)
        real_update_rect = (void (*)(SDL_Surface *, Sint32, Sint32, Uint32, Uint32))next("SDL_UpdateRect");
    const struct frame_end call = {.present = update_rect, .surface = screen, .x = x, .y = y, .w = w, .h = h};
    if (is_frame(END_UPDATE_RECT)) record_frame(&call);
    else update_rect(&call);
}

void SDL_UpdateRects(SDL_Surface *screen, int numrects, SDL_Rect *rects)
{
    if (!real_update_rects) real_update_rects = (void (*)(SDL_Surface *, int, SDL_Rect *))next("SDL_UpdateRects");
    const struct frame_end call = {.present = update_rects, .surface = screen, .rect_count = numrects, .rects = rects};
    if (is_frame(END_UPDATE_RECTS)) record_frame(&call);
    else update_rects(&call);
}

void SDL_GL_SwapBuffers(void)
{
    if (!real_swap) real_swap = (void (*)(void))next("SDL_GL_SwapBuffers");
    const struct frame_end call = {.present = swap};
    if (is_frame(END_GL_SWAP)) record_frame(&call);
    else swap(&call);
}

int SDL_DisplayYUVOverlay(SDL_Overlay *overlay, SDL_Rect *dstrect)
{
    if (!real_display) real_display = (int (*)(SDL_Overlay *, SDL_Rect *))next("SDL_DisplayYUVOverlay");
    const struct frame_end call = {.present = display, .overlay = overlay, .rects = dstrect};
    return is_frame(END_YUV_OVERLAY) ? record_frame(&call) : display(&call);
}

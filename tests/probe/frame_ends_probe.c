/*
 * A small SDL 1.2 program for the recorder's tests of real programs' runs:
 * it ends each frame with the call it is told, reads the clock, waits 3 ms
 * with SDL_Delay and says on standard output, frame by frame, what it read:
 *
 *   frame_ends_probe flip|rect|rects|gl|yuv MAX_FRAMES [peek|thread]
 *
 *   frame K ticks T time S   SDL_GetTicks and time() at the frame's start
 *   frame K keydown SYM U    an event read (keyup SYM, motion X Y, buttondown B X Y, buttonup B X Y)
 *   frame K held SYM         a key down in SDL_GetKeyState's table
 *   frame K quit             SDL_QUIT read: the probe ends, status 0
 *
 * "peek" reads no events: it only peeks at its queue for SDL_QUIT, as a
 * program that never polls may. Each frame's picture is red above and blue
 * below (the overlay: white above, black below), so that a screen kept upside
 * down shows. Besides the call that ends its frame, the probe updates one
 * pixel each frame with SDL_UpdateRect (SDL_UpdateRects when SDL_UpdateRect
 * ends its frames), a call that ends no frame. After MAX_FRAMES frames
 * without a quit it ends, status 3. "thread" draws every frame in a thread
 * of its own while the main thread waits for it in SDL_Delay(1) slices, as a
 * player that decodes and shows in threads does.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <SDL.h>
#include <SDL_opengl.h>

typedef void(APIENTRY *clear_color_fn)(GLclampf, GLclampf, GLclampf, GLclampf);
typedef void(APIENTRY *clear_fn)(GLbitfield);
typedef void(APIENTRY *enable_fn)(GLenum);
typedef void(APIENTRY *scissor_fn)(GLint, GLint, GLsizei, GLsizei);

enum { WIDTH = 64, HEIGHT = 48 };

static void draw_gl(void)
{
    const clear_color_fn clear_color = (clear_color_fn)SDL_GL_GetProcAddress("glClearColor");
    const clear_fn clear = (clear_fn)SDL_GL_GetProcAddress("glClear");
    const enable_fn enable = (enable_fn)SDL_GL_GetProcAddress("glEnable");
    const enable_fn disable = (enable_fn)SDL_GL_GetProcAddress("glDisable");
    const scissor_fn scissor = (scissor_fn)SDL_GL_GetProcAddress("glScissor");
    enable(GL_SCISSOR_TEST);
    scissor(0, HEIGHT / 2, WIDTH, HEIGHT / 2); /* OpenGL's rows count from the bottom: this is the top half */
    clear_color(1, 0, 0, 1);
    clear(GL_COLOR_BUFFER_BIT);
    scissor(0, 0, WIDTH, HEIGHT / 2);
    clear_color(0, 0, 1, 1);
    clear(GL_COLOR_BUFFER_BIT);
    disable(GL_SCISSOR_TEST);
}

static void draw_surface(SDL_Surface *screen)
{
    SDL_Rect top = {0, 0, WIDTH, HEIGHT / 2}, bottom = {0, HEIGHT / 2, WIDTH, HEIGHT / 2};
    SDL_FillRect(screen, &top, SDL_MapRGB(screen->format, 255, 0, 0));
    SDL_FillRect(screen, &bottom, SDL_MapRGB(screen->format, 0, 0, 255));
}

static void draw_overlay(SDL_Overlay *overlay)
{
    SDL_LockYUVOverlay(overlay);
    for (int y = 0; y < overlay->h; ++y) memset(overlay->pixels[0] + y * overlay->pitches[0], y < HEIGHT / 2 ? 235 : 16, WIDTH);
    for (int plane = 1; plane < 3; ++plane)
        for (int y = 0; y < overlay->h / 2; ++y) memset(overlay->pixels[plane] + y * overlay->pitches[plane], 128, WIDTH / 2);
    SDL_UnlockYUVOverlay(overlay);
}

/* Says what was read; 1 when it was the quit. */
static int say_event(unsigned long frame, const SDL_Event *e)
{
    switch (e->type) {
    case SDL_QUIT: printf("frame %lu quit\n", frame); return 1;
    case SDL_KEYDOWN: printf("frame %lu keydown %d %d\n", frame, (int)e->key.keysym.sym, (int)e->key.keysym.unicode); break;
    case SDL_KEYUP: printf("frame %lu keyup %d\n", frame, (int)e->key.keysym.sym); break;
    case SDL_MOUSEMOTION: printf("frame %lu motion %d %d\n", frame, e->motion.x, e->motion.y); break;
    case SDL_MOUSEBUTTONDOWN: printf("frame %lu buttondown %d %d %d\n", frame, e->button.button, e->button.x, e->button.y); break;
    case SDL_MOUSEBUTTONUP: printf("frame %lu buttonup %d %d %d\n", frame, e->button.button, e->button.x, e->button.y); break;
    default: break;
    }
    return 0;
}

struct frames {
    const char *end;
    unsigned long max_frames;
    int peek;
    volatile int done;
};

/* Opens the screen and draws the frames; the program's status. */
static int draw_frames(void *given)
{
    struct frames *run = given;
    const char *end = run->end;
    const unsigned long max_frames = run->max_frames;
    const int peek = run->peek;
    const int gl = strcmp(end, "gl") == 0;
    if (gl) SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    const int yuv = strcmp(end, "yuv") == 0;
    /* SDL's software overlays need a screen of 16 bits or more. */
    SDL_Surface *screen = SDL_SetVideoMode(WIDTH, HEIGHT, yuv ? 32 : 0, gl ? SDL_OPENGL : SDL_SWSURFACE);
    if (!screen) {
        fprintf(stderr, "no mode: %s\n", SDL_GetError());
        return 3;
    }
    SDL_EnableUNICODE(1);
    SDL_Overlay *overlay = yuv ? SDL_CreateYUVOverlay(WIDTH, HEIGHT, SDL_YV12_OVERLAY, screen) : NULL;
    if (yuv && !overlay) {
        fprintf(stderr, "no overlay: %s\n", SDL_GetError());
        return 3;
    }
    SDL_Rect whole = {0, 0, WIDTH, HEIGHT}, pixel = {0, 0, 1, 1};
    int quit = 0;
    for (unsigned long frame = 0; frame < max_frames && !quit; ++frame) {
        SDL_Event e;
        /* Peeking pumps nothing: only the queue as it stands. */
        if (peek) quit = SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_QUITMASK) == 1 && say_event(frame, &e);
        else
            while (!quit && SDL_PollEvent(&e)) quit = say_event(frame, &e);
        if (quit) break;
        int count = 0;
        const Uint8 *keys = SDL_GetKeyState(&count);
        for (int k = 0; k < count; ++k)
            if (keys[k]) printf("frame %lu held %d\n", frame, k);
        printf("frame %lu ticks %u time %lld\n", frame, (unsigned)SDL_GetTicks(), (long long)time(NULL));
        SDL_Delay(3);
        if (gl) draw_gl();
        else if (overlay) draw_overlay(overlay);
        else draw_surface(screen);
        if (strcmp(end, "rect") == 0) SDL_UpdateRects(screen, 1, &pixel);
        else if (!gl) SDL_UpdateRect(screen, 0, 0, 1, 1);
        if (strcmp(end, "flip") == 0) SDL_Flip(screen);
        else if (strcmp(end, "rect") == 0) SDL_UpdateRect(screen, 0, 0, WIDTH, HEIGHT);
        else if (strcmp(end, "rects") == 0) SDL_UpdateRects(screen, 1, &whole);
        else if (gl) SDL_GL_SwapBuffers();
        else if (overlay) SDL_DisplayYUVOverlay(overlay, &whole);
        fflush(stdout);
    }
    if (overlay) SDL_FreeYUVOverlay(overlay);
    return quit ? 0 : 3;
}

static int draw_in_thread(void *given)
{
    struct frames *run = given;
    const int status = draw_frames(run);
    run->done = 1;
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: frame_ends_probe flip|rect|rects|gl|yuv MAX_FRAMES [peek|thread]\n");
        return 2;
    }
    struct frames run = {argv[1], strtoul(argv[2], NULL, 10), argc > 3 && strcmp(argv[3], "peek") == 0, 0};
    const int threaded = argc > 3 && strcmp(argv[3], "thread") == 0;
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "no SDL: %s\n", SDL_GetError());
        return 3;
    }
    int status = 3;
    if (threaded) {
        SDL_Thread *drawing = SDL_CreateThread(draw_in_thread, &run);
        if (!drawing) fprintf(stderr, "no thread: %s\n", SDL_GetError());
        else {
            while (!run.done) SDL_Delay(1);
            SDL_WaitThread(drawing, &status);
        }
    } else
        status = draw_frames(&run);
    SDL_Quit();
    return status;
}

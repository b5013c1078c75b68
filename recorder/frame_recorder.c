/*
 * The frame recorder: a library preloaded in front of SDL 1.2 that records,
 * for one run of the demo, the monotonic time of every flip the program makes
 * and how long SDL took to present it (SDL_Flip from entry to return: the
 * rest of the frame is the program's drawing), and, for every video mode it
 * asks for, what SDL really granted. It writes
 * one JSON file when the process exits, however the run ends; meshbench reads
 * it.
 *
 *   LD_PRELOAD=libmeshdemo_recorder.so MESHDEMO_RECORD=run.json ./meshdemo
 *
 * Settings, from the environment:
 *   MESHDEMO_RECORD=path        where to write the record (nothing is recorded without it)
 *   MESHDEMO_RECORD_FRAMES=n    end the run after n frames: a quit event is pushed
 *                               at the program's first event read after its n-th flip
 *                               (input.c: at the next frame's end if it reads none)
 *   MESHDEMO_PROFILE_CONTROL=fifo[,fifo]  perf's control fifos (perf record
 *                               --control): "enable" is written to each after
 *   MESHDEMO_PROFILE_FROM=n     the n-th flip, and "disable" at exit, so that a
 *                               profile covers frames n and on only
 *   MESHDEMO_PROFILE_UNTIL=m    "disable" after the m-th flip instead: a real
 *                               program's teardown after its measured frames,
 *                               and the save of the last one's screen, stay out
 *   MESHDEMO_RECORD_SUMMARY=1   also say on standard error, at exit, which driver
 *                               ran and what each mode was granted
 *   MESHDEMO_COUNT_WINDOW=a-b   under valgrind's callgrind (started with
 *                               --instr-atstart=no): count frames a to b of every
 *                               mode only, counted from the mode's first frame,
 *                               one callgrind dump per mode ("mode N frames a-b")
 *   MESHDEMO_COUNT_MODES=1,3    count the windows of these modes only (default: every mode)
 *   MESHDEMO_TURNS=path         lockstep with another run: frame by frame, turn
 *                               about (turns.c, which says the rest)
 *   MESHDEMO_COUNT_SERVER=pid   the X server's callgrind, switched on and off and
 *                               dumped at the same flips through vgdb (a program
 *                               run waits for each switch, so the server's count
 *                               starts and ends with the program's)
 *   MESHDEMO_FRAME_END, MESHDEMO_CLOCK_STEP_MS, MESHDEMO_INPUT, MESHDEMO_SCREENS
 *                               for real programs: the call that ends a frame
 *                               (frame_ends.c), the time they read (program_clock.c),
 *                               events sent to them (input.c), screens kept (screens.c)
 *
 * On the x11 driver it also records what the X screen showed, on a connection
 * of its own, between the program's frames: before each mode is asked for,
 * once it is open, before SDL_Quit and after it. Each look reads the root
 * window's size, the mode of RandR's first CRTC and XVidMode's current mode
 * line, the two ways SDL 1.2 can switch a screen's mode; so the record says
 * whether full screen switched the screen, through which, and whether it came
 * back.
 *
 * Nothing is allocated while the program runs (but for a screen kept,
 * screens.c): the flip times go into a static table sized for the longest
 * run; the file is written at exit.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "recorder.h"

struct run_record run;
/* A new mode may be cleared and flipped: not a frame of the program's. */
int inside_library;

int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void *next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "meshdemo recorder: SDL has no %s\n", name);
        abort();
    }
    return f;
}

__attribute__((constructor)) static void start(void)
{
    const char *frames = getenv("MESHDEMO_RECORD_FRAMES");
    if (frames && *frames) run.stop_after = strtoul(frames, NULL, 10);
    const char *from = getenv("MESHDEMO_PROFILE_FROM");
    run.profile_control = getenv("MESHDEMO_PROFILE_CONTROL");
    if (from && *from && run.profile_control && *run.profile_control) run.profile_from = strtoul(from, NULL, 10);
    const char *until = getenv("MESHDEMO_PROFILE_UNTIL");
    if (run.profile_from && until && *until) run.profile_until = strtoul(until, NULL, 10);
    if (run.profile_until && run.profile_until <= run.profile_from) run.profile_until = 0;
    const char *window = getenv("MESHDEMO_COUNT_WINDOW");
    if (window && *window) {
        char *dash = NULL;
        const unsigned long first = strtoul(window, &dash, 10);
        const unsigned long last = dash && *dash == '-' ? strtoul(dash + 1, NULL, 10) : 0;
        if (first > 0 && last >= first) {
            run.count_first = first;
            run.count_last = last;
        } else {
            fprintf(stderr, "meshdemo recorder: MESHDEMO_COUNT_WINDOW=%s is not FIRST-LAST; nothing is counted\n", window);
        }
    }
    const char *counted = getenv("MESHDEMO_COUNT_MODES");
    for (const char *at = counted; at && *at;) {
        char *end = NULL;
        const unsigned long mode = strtoul(at, &end, 10);
        if (mode >= 1 && mode <= 32) run.count_modes |= 1u << (mode - 1);
        at = end && *end == ',' ? end + 1 : NULL;
    }
    run.count_server = getenv("MESHDEMO_COUNT_SERVER");
    run.start_ns = now_ns();
    turns_open();
}

int SDL_Init(Uint32 subsystems)
{
    static int (*real)(Uint32);
    if (!real) real = (int (*)(Uint32))next("SDL_Init");
    run.sdl_started = 1;
    run.sdl_init_result = real(subsystems);
    return run.sdl_init_result;
}

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
    static SDL_Surface *(*real)(int, int, int, Uint32);
    if (!real) real = (SDL_Surface * (*)(int, int, int, Uint32)) next("SDL_SetVideoMode");
    if (run.count_open) close_count_window(run.mode_calls, " (cut short)");
    end_mode_costs();
    struct mode_call *m = run.mode_calls < MAX_MODES ? &run.modes[run.mode_calls] : NULL;
    ++run.mode_calls;
    if (m) {
        m->frame = run.flips;
        m->at_ns = now_ns();
        m->width = width;
        m->height = height;
        m->bpp_asked = bpp;
        m->asked = flags;
    }
    if (m) look_at_screen(&m->before);
    ++inside_library;
    const int64_t call_started = now_ns();
    SDL_Surface *screen = real(width, height, bpp, flags);
    const int64_t call_ended = now_ns();
    --inside_library;
    if (m) {
        m->call_ns = call_ended - call_started;
        look_at_screen(&m->opened);
    }
    if (m && screen) {
        m->ok = 1;
        m->granted = screen->flags;
        m->bpp = screen->format->BitsPerPixel;
        m->bytes_per_pixel = screen->format->BytesPerPixel;
        m->pitch = screen->pitch;
        m->screen_width = screen->w;
        m->screen_height = screen->h;
        m->surface = (uintptr_t)screen;
    }
    if (m && !SDL_VideoDriverName(m->driver, sizeof m->driver)) m->driver[0] = '\0';
    return screen;
}

/* A frame's end, by whichever call ends the program's frames (frame_ends.c):
 * its screen kept if asked for, the call timed, the frame recorded. */
int record_frame(const struct frame_end *call)
{
    keep_screen(call);
    const int64_t turn_began = turn_before_flip();
    const int64_t entered = now_ns();
    const int result = call->present(call);
    const int64_t returned = now_ns();
    if (run.flips < MAX_FLIPS) {
        run.flip_ns[run.flips] = returned;
        /* 32 bits hold a flip of up to two seconds; a longer one is kept at that. */
        const int64_t took = returned - entered;
        run.flip_call_ns[run.flips] = took < INT32_MAX ? (int32_t)took : INT32_MAX;
        run.turn_ns[run.flips] = turn_began;
        record_frame_costs(run.flips);
    } else {
        ++run.flips_not_timed;
    }
    ++run.flips;
    clock_frame_ended();
    quit_at_frame_end();
    if (run.profile_from && run.flips == run.profile_from) tell_profiler("enable\n");
    if (run.profile_until && run.flips == run.profile_until) tell_profiler("disable\n");
    if (run.count_first) switch_count_window();
    turn_after_flip();
    return result;
}

void SDL_Quit(void)
{
    static void (*real)(void);
    if (!real) real = (void (*)(void))next("SDL_Quit");
    if (run.quit_called) {
        real();
        return;
    }
    run.quit_called = 1;
    run.quit_at_ns = now_ns();
    end_mode_costs();
    turns_leave(); /* SDL's teardown is no frame: the other run goes on meanwhile */
    look_at_screen(&run.before_quit);
    const int64_t call_started = now_ns();
    real();
    run.quit_call_ns = now_ns() - call_started;
    /* SDL is down and names no driver now: look again if it was x11. */
    if (run.before_quit.seen) read_screen(&run.after_quit);
    close_screen_connection();
}

__attribute__((destructor)) static void at_exit(void)
{
    const char *summary = getenv("MESHDEMO_RECORD_SUMMARY");
    turns_leave();
    if (!run.sdl_started) return;
    if (run.profile_from && run.flips >= run.profile_from && (!run.profile_until || run.flips < run.profile_until))
        tell_profiler("disable\n");
    if (run.count_open) close_count_window(run.mode_calls, " (cut short)");
    if (summary && *summary && strcmp(summary, "0") != 0) say_summary();
    workload.written_at = "exit";
    write_record();
}

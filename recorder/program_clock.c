/*
 * The time a program reads, and the time it waits.
 *
 *   MESHDEMO_CLOCK_STEP_MS=k   SDL_GetTicks reads k for each frame ended, plus
 *                              what the program asked of SDL_Delay before its
 *                              first frame ended; from then on SDL_Delay returns
 *                              at once: what it asked is summed, not slept
 *
 * so that a program that paces or animates itself by SDL_GetTicks, or seeds
 * its random numbers with it, draws the same frames run after run, as fast as
 * it can draw them. Before the first frame its delays still sleep (another
 * thread may be loading meanwhile) and move its clock by what they asked; a
 * program that waits on the clock without SDL_Delay, before its first frame or
 * between two frames, never sees it move, and cannot run with a step. The
 * library's own calls inside the program's (inside_library) read the real
 * clock and really sleep: its timeouts must still end. With the step, time()
 * reads the same clock, from midnight of 1 January 2000 UTC: a program that
 * seeds its random numbers with time(NULL), the commonest seed, draws alike
 * run after run too.
 *
 * The delays SDL_WaitEvent makes while it waits for an event (classic SDL's
 * does, in slices of 10 ms) sleep even with the step, so that a program
 * waiting for input does not spin.
 *
 * Every SDL_Delay of the thread that ends the program's frames is recorded
 * frame by frame, with or without the step: what it asked and, without the
 * step, how long it slept; so a frame's busy time is its time less its
 * delays. Until the first frame ends that thread is not known, and the main
 * thread's delays are the ones counted. Other threads' delays (an audio
 * thread's, a timer's, the main thread's of a program that draws from
 * another) pass through: they neither pace the frames nor may they spin.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "recorder.h"

static Uint32 (*real_ticks)(void);
static void (*real_delay)(Uint32);

__attribute__((constructor)) static void read_clock_step(void)
{
    const char *text = getenv("MESHDEMO_CLOCK_STEP_MS");
    if (!text || !*text) return;
    workload.asked = 1;
    char *end = NULL;
    const unsigned long step = strtoul(text, &end, 10);
    if (end && !*end && step > 0 && step <= 60000) workload.clock_step_ms = (Uint32)step;
    else fprintf(stderr, "meshdemo recorder: MESHDEMO_CLOCK_STEP_MS=%s is not 1 to 60000 ms; the clock is the real one\n", text);
}

static Uint32 real_now(void)
{
    if (!real_ticks) real_ticks = (Uint32(*)(void))next("SDL_GetTicks");
    return real_ticks();
}

static int clock_started; /* the first frame has ended: delays return at once */
/* The thread that ended the first frame (0 before), and the frame's delays: added by the thread that paces
 * the frames and moved to their place by the one that ends them, which until the first frame ends may be two. */
static pthread_mutex_t delays_lock = PTHREAD_MUTEX_INITIALIZER;
static pid_t drawing_thread;

/* Whether this thread's delays are the frames' own; under delays_lock. */
static int paces_the_frames(void)
{
    return gettid() == (drawing_thread ? drawing_thread : getpid());
}

static int stepped(void)
{
    return clock_started && !inside_library;
}

/* The stepped clock's reading. */
static Uint32 program_ms(void)
{
    if (!clock_started) return (Uint32)workload.delay_asked_total_ms;
    return workload.clock_base_ms + (Uint32)run.flips * workload.clock_step_ms;
}

Uint32 SDL_GetTicks(void)
{
    if (!workload.clock_step_ms || inside_library) return real_now();
    return program_ms();
}

#define STEPPED_CALENDAR_BASE 946684800 /* 2000-01-01 00:00:00 UTC */

/* SDL's own calls are exported through SDL's headers; libc's time is not declared so. */
__attribute__((visibility("default"))) time_t time(time_t *out)
{
    static time_t (*real)(time_t *);
    if (!workload.clock_step_ms) {
        if (!real) real = (time_t(*)(time_t *))next("time");
        return real(out);
    }
    const time_t now = (time_t)STEPPED_CALENDAR_BASE + (time_t)(program_ms() / 1000);
    if (out) *out = now;
    return now;
}

void SDL_Delay(Uint32 ms)
{
    if (!real_delay) real_delay = (void (*)(Uint32))next("SDL_Delay");
    if (inside_library) {
        real_delay(ms);
        return;
    }
    pthread_mutex_lock(&delays_lock);
    const int counted = paces_the_frames();
    if (counted) {
        ++workload.delay_calls;
        workload.frame_asked_ms += ms;
        workload.delay_asked_total_ms += ms;
    }
    /* SDL_WaitEvent waits in slices of SDL_Delay for an event only the real clock brings: those sleep. */
    const int sleeps = !counted || !stepped() || workload.waiting_for_event;
    pthread_mutex_unlock(&delays_lock);
    if (!sleeps) return;
    const int64_t began = now_ns();
    real_delay(ms);
    if (!counted) return;
    const int64_t slept = now_ns() - began;
    pthread_mutex_lock(&delays_lock);
    /* A sleep of the main thread's that began before another thread ended the first frame is not the frames'. */
    if (paces_the_frames()) {
        workload.frame_slept_ns += slept;
        workload.delay_slept_total_ns += slept;
    }
    pthread_mutex_unlock(&delays_lock);
}

/* Called as each frame's end returns: the frame's delays go to its place, and the stepped clock starts at the first. */
void clock_frame_ended(void)
{
    pthread_mutex_lock(&delays_lock);
    if (run.flips == 1) drawing_thread = gettid();
    if (run.flips == 1 && workload.clock_step_ms) {
        workload.clock_base_ms = (Uint32)workload.delay_asked_total_ms;
        clock_started = 1;
    }
    if (run.flips <= MAX_FLIPS) {
        workload.delay_asked_ms[run.flips - 1] = workload.frame_asked_ms;
        workload.delay_ns[run.flips - 1] = workload.frame_slept_ns;
    }
    workload.frame_asked_ms = 0;
    workload.frame_slept_ns = 0;
    pthread_mutex_unlock(&delays_lock);
}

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
 * clock and really sleep: its timeouts must still end.
 *
 * Every SDL_Delay of the program's main thread is recorded frame by frame,
 * with or without the step: what it asked and, without the step, how long it
 * slept; so a frame's busy time is its time less its delays. Other threads'
 * delays (an audio thread's, a timer's) pass through: they neither pace the
 * frames nor may they spin.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdio.h>
#include <stdlib.h>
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

static int stepped(void)
{
    return clock_started && !inside_library;
}

Uint32 SDL_GetTicks(void)
{
    if (!workload.clock_step_ms || inside_library) return real_now();
    if (!clock_started) return (Uint32)workload.delay_asked_total_ms;
    return workload.clock_base_ms + (Uint32)run.flips * workload.clock_step_ms;
}

void SDL_Delay(Uint32 ms)
{
    if (!real_delay) real_delay = (void (*)(Uint32))next("SDL_Delay");
    if (inside_library || gettid() != getpid()) {
        real_delay(ms);
        return;
    }
    ++workload.delay_calls;
    workload.frame_asked_ms += ms;
    workload.delay_asked_total_ms += ms;
    if (stepped()) return;
    const int64_t began = now_ns();
    real_delay(ms);
    const int64_t slept = now_ns() - began;
    workload.frame_slept_ns += slept;
    workload.delay_slept_total_ns += slept;
}

/* Called as each frame's end returns: the frame's delays go to its place, and the stepped clock starts at the first. */
void clock_frame_ended(void)
{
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
}

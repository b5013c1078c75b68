/*
 * The summary on standard error at exit (MESHDEMO_RECORD_SUMMARY=1): which
 * driver ran, what each mode was granted, and what the screen did.
 */
#include <stdio.h>

#include "recorder.h"

/* For the summary: only what a reader of the frame-rate lines weighs (the
 * surface, the double buffer, full screen); the record names every flag. */
static void write_flag_words(FILE *out, Uint32 flags)
{
    fputs(flags & SDL_HWSURFACE ? "HWSURFACE" : "SWSURFACE", out);
    if (flags & SDL_DOUBLEBUF) fputs(" DOUBLEBUF", out);
    if (flags & SDL_FULLSCREEN) fputs(" FULLSCREEN", out);
}

/* Says on standard error how the screen changed between two looks, each
 * change after "; "; returns how many it said. */
static int say_screen_change(const struct screen_look *from, const struct screen_look *to, const char *verb)
{
    int said = 0;
    if (!from->seen || !to->seen) return 0;
    if (to->vidmode_width != from->vidmode_width || to->vidmode_height != from->vidmode_height)
        said += fprintf(stderr, "; the screen %s %d x %d (XVidMode)", verb, to->vidmode_width, to->vidmode_height) > 0;
    if (to->randr_width != from->randr_width || to->randr_height != from->randr_height)
        said += fprintf(stderr, "; the screen %s %d x %d (RandR)", verb, to->randr_width, to->randr_height) > 0;
    if (to->root_width != from->root_width || to->root_height != from->root_height)
        said += fprintf(stderr, "; the root window %s %d x %d", verb, to->root_width, to->root_height) > 0;
    return said;
}

void say_summary(void)
{
    for (unsigned long k = 0; k < run.mode_calls && k < MAX_MODES; ++k) {
        const struct mode_call *m = &run.modes[k];
        fprintf(stderr, "meshdemo: mode %lu (frame %lu) on the %s driver: asked ", k + 1, m->frame,
                m->driver[0] ? m->driver : "unknown");
        write_flag_words(stderr, m->asked);
        if (m->ok) {
            fputs(", granted ", stderr);
            write_flag_words(stderr, m->granted);
            fprintf(stderr, ", %d bits per pixel", m->bpp);
        } else {
            fputs(", refused", stderr);
        }
        say_screen_change(&m->before, &m->opened, "switched to");
        fputc('\n', stderr);
    }
    if (run.quit_called && run.after_quit.seen) {
        fputs("meshdemo: SDL_Quit", stderr);
        if (!say_screen_change(&run.before_quit, &run.after_quit, "came back to")) {
            const int xvidmode = run.after_quit.vidmode_width >= 0;
            fprintf(stderr, ": the screen stayed %d x %d", xvidmode ? run.after_quit.vidmode_width : run.after_quit.root_width,
                    xvidmode ? run.after_quit.vidmode_height : run.after_quit.root_height);
        }
        fputc('\n', stderr);
    }
}

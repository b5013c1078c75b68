/*
 * The record, written as one JSON file at exit, beside its place and then
 * renamed, so that a reader never sees half a record.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "recorder.h"

void write_string(FILE *out, const char *s)
{
    fputc('"', out);
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') fprintf(out, "\\%c", *s);
        else if ((unsigned char)*s < 0x20) fprintf(out, "\\u%04x", (unsigned char)*s);
        else fputc(*s, out);
    }
    fputc('"', out);
}

/* Gives the flags both as the raw number and by name, so a bit the table lacks still shows in
   "word". SDL_HWSURFACE | SDL_DOUBLEBUF comes out as word 1073741825 with the names HWSURFACE and
   DOUBLEBUF. */
static void write_flags(FILE *out, Uint32 flags)
{
    static const struct {
        Uint32 bit;
        const char *name;
    } names[] = {{SDL_HWSURFACE, "HWSURFACE"}, {SDL_ASYNCBLIT, "ASYNCBLIT"}, {SDL_ANYFORMAT, "ANYFORMAT"},
                 {SDL_HWPALETTE, "HWPALETTE"}, {SDL_DOUBLEBUF, "DOUBLEBUF"}, {SDL_FULLSCREEN, "FULLSCREEN"},
                 {SDL_OPENGL, "OPENGL"},       {SDL_RESIZABLE, "RESIZABLE"}, {SDL_NOFRAME, "NOFRAME"},
                 {SDL_HWACCEL, "HWACCEL"},     {SDL_SRCCOLORKEY, "SRCCOLORKEY"}, {SDL_PREALLOC, "PREALLOC"}};
    fprintf(out, "{\"word\": %u, \"names\": [", (unsigned)flags);
    int first = 1;
    /* SDL_SWSURFACE is 0, so no bit can be tested for it: it is named when the hardware bit is
       clear. Flags of 0 thus give SWSURFACE alone. */
    if (!(flags & SDL_HWSURFACE)) {
        fputs("\"SWSURFACE\"", out);
        first = 0;
    }
    for (size_t k = 0; k < sizeof names / sizeof names[0]; ++k) {
        if (!(flags & names[k].bit)) continue;
        fprintf(out, "%s\"%s\"", first ? "" : ", ", names[k].name);
        first = 0;
    }
    fputs("]}", out);
}

/* The file that really provides SDL in this process (a function no preloaded
 * library stands in front of). */
static void write_library(FILE *out)
{
    Dl_info info;
    char resolved[PATH_MAX];
    /* RTLD_NEXT searches only the objects after this one; dladdr then turns the address found into
       a file name, and realpath follows its symbolic links to the actual file. If a step fails the
       record says null. */
    void *sdl = dlsym(RTLD_NEXT, "SDL_Linked_Version");
    if (sdl && dladdr(sdl, &info) && info.dli_fname && realpath(info.dli_fname, resolved))
        write_string(out, resolved);
    else
        fputs("null", out);
}

/* A screen that was not looked at is null as a whole; otherwise each group whose first field is
   negative is null by itself, so the other readings are kept. */
static void write_look(FILE *out, const struct screen_look *look)
{
    if (!look->seen) {
        fputs("null", out);
        return;
    }
    fprintf(out, "{\"root\": [%d, %d], \"randr\": ", look->root_width, look->root_height);
    if (look->randr_width >= 0) fprintf(out, "[%d, %d, %d]", look->randr_width, look->randr_height, look->randr_rate);
    else fputs("null", out);
    fputs(", \"vidmode\": ", out);
    if (look->vidmode_width >= 0) fprintf(out, "[%d, %d]", look->vidmode_width, look->vidmode_height);
    else fputs("null", out);
    fputs(", \"viewport\": ", out);
    if (look->viewport_x >= 0) fprintf(out, "[%d, %d]", look->viewport_x, look->viewport_y);
    else fputs("null", out);
    fprintf(out, ", \"took_ns\": %lld}", (long long)look->took_ns);
}

static void write_mode(FILE *out, const struct mode_call *m)
{
    /* at_ns is a clock reading and is made relative to start_ns; call_ns is already a duration and
       is written as it stands. */
    fprintf(out, "    {\"frame\": %lu, \"at_ns\": %lld, \"width\": %d, \"height\": %d, \"bpp_asked\": %d, \"asked\": ",
            m->frame, (long long)(m->at_ns - run.start_ns), m->width, m->height, m->bpp_asked);
    write_flags(out, m->asked);
    fprintf(out, ", \"call_ns\": %lld, \"ok\": %s, \"driver\": ", (long long)m->call_ns, m->ok ? "true" : "false");
    write_string(out, m->driver);
    fputs(", \"screen_before\": ", out);
    write_look(out, &m->before);
    fputs(", \"screen_opened\": ", out);
    write_look(out, &m->opened);
    /* A refused mode has no surface to describe, so these keys are left out, not written as null. */
    if (m->ok) {
        fputs(", \"granted\": ", out);
        write_flags(out, m->granted);
        /* The surface's address is a string because JSON has no hexadecimal numbers and many
           readers round integers above 2^53. */
        fprintf(out, ", \"bpp\": %d, \"bytes_per_pixel\": %d, \"pitch\": %d, \"screen_width\": %d, \"screen_height\": %d, \"surface\": \"0x%" PRIxPTR "\"",
                m->bpp, m->bytes_per_pixel, m->pitch, m->screen_width, m->screen_height, m->surface);
    }
    fputc('}', out);
}

/* Lockstep's part: how the turns went, and when each flip's turn began (-1: the run was alone).
 * loaded_at_ns is the clock's own reading, so that two runs' times can be set side by side. */
static void write_turns(FILE *out, unsigned long timed)
{
    fprintf(out, ",\n  \"lockstep\": {\"side\": %d, \"loaded_at_ns\": %lld, \"wait_ms\": %lld, \"first_wait_ms\": %lld, "
                 "\"turns_taken\": %lu, \"deadlines_hit\": %lu, \"longest_wait_ns\": %lld, \"alone_from\": ",
            turns.side, (long long)run.start_ns, (long long)(turns.wait_ns / 1000000), (long long)(turns.first_wait_ns / 1000000),
            turns.taken, turns.deadlines_hit, (long long)turns.longest_wait_ns);
    /* The reason's text decides, not alone_from, because 0 is a valid flip count for a run that
       was alone from the beginning. */
    if (turns.alone_why[0]) {
        fprintf(out, "%lu, \"why\": ", turns.alone_from);
        write_string(out, turns.alone_why);
    } else {
        fputs("null, \"why\": null", out);
    }
    fputs("},\n  \"turn_ns\": [", out);
    /* A negative turn stays the plain mark -1: subtracting start_ns from it would give a
       meaningless time. */
    for (unsigned long k = 0; k < timed; ++k)
        fprintf(out, "%s%lld", k ? "," : "", (long long)(run.turn_ns[k] < 0 ? -1 : run.turn_ns[k] - run.start_ns));
    fputc(']', out);
}

/* May run twice in one process, as the quit is pushed and at exit. It only reads the run's state,
   and each call writes the whole file anew, so a later record replaces the earlier one. */
void write_record(void)
{
    const char *path = getenv("MESHDEMO_RECORD");
    if (!path || !*path) return;
    /* Written beside the target and renamed, so that a reader never sees half a record. */
    char partial[PATH_MAX];
    /* snprintf returns the length the full name needs, so a result of at least the buffer's size
       means a name cut short, which must not be opened. */
    if (snprintf(partial, sizeof partial, "%s.partial", path) >= (int)sizeof partial) return;
    FILE *out = fopen(partial, "w");
    if (!out) {
        fprintf(stderr, "meshdemo recorder: cannot write %s\n", partial);
        return;
    }
    fprintf(out, "{\n  \"format\": \"meshdemo-frame-record 1\",\n  \"clock\": \"CLOCK_MONOTONIC, ns since the library was loaded\",\n  \"pid\": %ld,\n  \"sdl_library\": ", (long)getpid());
    write_library(out);
    if (run.count_first)
        fprintf(out, ",\n  \"count_window\": [%lu, %lu],\n  \"count_dumps\": %lu,\n  \"count_server_failures\": %lu",
                run.count_first, run.count_last, run.count_dumps, run.count_server_failures);
    fprintf(out, ",\n  \"sdl_started\": %s,\n  \"stop_after\": %lu,\n  \"quit_pushed\": %s,\n  \"flips\": %lu,\n  \"flips_not_timed\": %lu,\n  \"modes\": [\n",
            run.sdl_init_result == 0 ? "true" : "false", run.stop_after, run.quit_pushed ? "true" : "false", run.flips, run.flips_not_timed);
    /* The table holds MAX_MODES entries while mode_calls may count more. The comma's test repeats
       both limits: with 20 calls, entry 15 is the last written and gets no comma. */
    for (unsigned long k = 0; k < run.mode_calls && k < MAX_MODES; ++k) {
        write_mode(out, &run.modes[k]);
        fputs(k + 1 < run.mode_calls && k + 1 < MAX_MODES ? ",\n" : "\n", out);
    }
    fputs("  ],\n  \"x_server\": ", out);
    if (server_vendor[0]) {
        fputs("{\"vendor\": ", out);
        write_string(out, server_vendor);
        fprintf(out, ", \"release\": %d}", server_release);
    } else {
        fputs("null", out);
    }
    fputs(",\n  \"quit\": ", out);
    if (run.quit_called) {
        fprintf(out, "{\"at_ns\": %lld, \"call_ns\": %lld, \"screen_before\": ", (long long)(run.quit_at_ns - run.start_ns),
                (long long)run.quit_call_ns);
        write_look(out, &run.before_quit);
        fputs(", \"screen_after\": ", out);
        write_look(out, &run.after_quit);
        fputc('}', out);
    } else {
        fputs("null", out);
    }
    fputs(",\n  \"flip_ns\": [", out);
    /* Every per-flip array is written with this one length, so index k means the same flip in
       each. With 20150 flips the arrays stop at 20100 entries, while "flips" still says 20150. */
    const unsigned long timed = run.flips < MAX_FLIPS ? run.flips : MAX_FLIPS;
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%lld", k ? "," : "", (long long)(run.flip_ns[k] - run.start_ns));
    fputs("],\n  \"flip_call_ns\": [", out);
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%ld", k ? "," : "", (long)run.flip_call_ns[k]);
    fputs("]", out);
    /* The array before ends without a comma, so a part that adds keys starts with its own, as
       write_turns does; the JSON stays valid when lockstep is left out. */
    if (turns.asked) write_turns(out, timed);
    write_workload(out, timed);
    fputs("\n}\n", out);
    /* The file is closed before it is renamed, because fclose writes out what is still buffered
       and a full disk may show only there. If it fails, rename is not tried and any earlier record
       at path stays as it was. */
    if (fclose(out) != 0 || rename(partial, path) != 0) fprintf(stderr, "meshdemo recorder: cannot write %s\n", path);
}

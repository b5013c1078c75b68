/*
 * The record's part for a real program's run: what ended its frames, its
 * clock and delays, the events sent, the quit and the screens kept. Written
 * only when one of their settings was given or the program called SDL_Delay,
 * so that the demo's record is as it always was.
 */
#include <inttypes.h>
#include <stdio.h>

#include "recorder.h"

/* A null pointer becomes a bare JSON null, so a reader can tell a missing text from an empty one. */
static void write_text_or_null(FILE *out, const char *s)
{
    if (s) write_string(out, s);
    else fputs("null", out);
}

/* Frame 0 is a real frame, so the number cannot itself mean "not sent"; the separate flag decides
   between number and null. */
static void write_frame_or_null(FILE *out, int sent, unsigned long frame)
{
    if (sent) fprintf(out, "%lu", frame);
    else fputs("null", out);
}

static void write_inputs(FILE *out)
{
    fputs(",\n  \"input_error\": ", out);
    write_text_or_null(out, workload.input_error);
    fputs(",\n  \"inputs\": [", out);
    for (unsigned k = 0; k < workload.input_count; ++k) {
        const struct input_event *in = &workload.inputs[k];
        fprintf(out, "%s\n    {\"frame\": %lu, ", k ? "," : "", in->frame);
        /* The two kinds of event give objects of different shape: a click has no "hold", a key has
           no coordinates. */
        if (in->click) {
            fprintf(out, "\"click\": [%d, %d]", in->x, in->y);
        } else {
            fputs("\"key\": ", out);
            write_string(out, in->key);
            fprintf(out, ", \"hold\": %lu", in->hold);
        }
        fputs(", \"down_at\": ", out);
        write_frame_or_null(out, in->down_sent, in->down_at);
        fputs(", \"up_at\": ", out);
        /* An event with a reason noted shows null here even when up_sent is set. */
        write_frame_or_null(out, in->up_sent && !in->why, in->up_at);
        fprintf(out, ", \"ok\": %s, \"why\": ", in->ok ? "true" : "false");
        /* A noted reason comes first; without one, a press that was sent but is not ok is put down
           to SDL_PushEvent. An event never sent and with no reason gives "ok": false with a null
           "why". */
        write_text_or_null(out, in->why ? in->why : in->down_sent && !in->ok ? "SDL_PushEvent failed" : NULL);
        fputc('}', out);
    }
    fputs(workload.input_count ? "\n  ]" : "]", out);
}

static void write_screens(FILE *out)
{
    fputs(",\n  \"screens_dir\": ", out);
    write_string(out, workload.screens_dir);
    fputs(",\n  \"screens_error\": ", out);
    write_text_or_null(out, workload.screens_error);
    fputs(",\n  \"screens\": [", out);
    /* A rejected MESHDEMO_SCREENS leaves screen_count at 0, so its error stands beside an empty
       list. */
    for (unsigned k = 0; k < workload.screen_count; ++k) {
        const struct screen_kept *kept = &workload.screens[k];
        fprintf(out, "%s\n    {\"frame\": %lu, \"file\": ", k ? "," : "", kept->frame);
        write_string(out, kept->file);
        fprintf(out, ", \"saved\": %s, \"ok\": %s, \"width\": %d, \"height\": %d, \"bpp\": %d, \"took_ns\": %" PRId64 ", \"why\": ",
                kept->saved ? "true" : "false", kept->ok ? "true" : "false", kept->width, kept->height, kept->bpp,
                kept->took_ns);
        /* keep_screen sets saved once it has tried, even if the write failed; ok tells the result.
           With frames 150 and 399 asked and a program that ends after 200 flips, 399 still has
           saved 0 and gets this fixed text. */
        write_text_or_null(out, kept->saved ? kept->why : "the program ended before its frame");
        fputc('}', out);
    }
    fputs(workload.screen_count ? "\n  ]" : "]", out);
}

/* Continues a JSON object the caller has begun: it starts with a comma, so a member must stand
   before it, and it leaves the object open. timed is the only bound on the two delay lists, so it
   must not exceed the length of either array. */
void write_workload(FILE *out, unsigned long timed)
{
    if (!workload.asked && !workload.delay_calls) return;
    /* In the order of the END_ constants from END_FLIP to END_YUV_OVERLAY, because the loop below
       finds a name by k - END_FLIP; a new constant in that range needs its name here. */
    static const char *const kinds[] = {"SDL_Flip", "SDL_UpdateRect", "SDL_UpdateRects", "SDL_GL_SwapBuffers",
                                        "SDL_DisplayYUVOverlay"};
    fputs(",\n  \"frame_end\": ", out);
    write_text_or_null(out, frame_end_name());
    fputs(",\n  \"frame_end_asked\": ", out);
    write_text_or_null(out, workload.frame_end_name);
    fputs(",\n  \"frame_end_calls\": {", out);
    for (int k = END_FLIP; k <= END_YUV_OVERLAY; ++k)
        fprintf(out, "%s\"%s\": %lu", k > END_FLIP ? ", " : "", kinds[k - END_FLIP], workload.program_calls[k]);
    fprintf(out, "},\n  \"clock_step_ms\": %u,\n  \"clock_base_ms\": ", (unsigned)workload.clock_step_ms);
    /* Null unless a clock step is set and at least one flip was counted. */
    if (workload.clock_step_ms && run.flips) fprintf(out, "%u", (unsigned)workload.clock_base_ms);
    else fputs("null", out);
    fprintf(out, ",\n  \"delay_calls\": %lu,\n  \"delay_asked_ms_total\": %" PRIu64 ",\n  \"delay_ns_total\": %" PRId64,
            workload.delay_calls, workload.delay_asked_total_ms, workload.delay_slept_total_ns);
    fputs(",\n  \"delay_asked_ms\": [", out);
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%" PRIu32, k ? "," : "", workload.delay_asked_ms[k]);
    fputs("],\n  \"delay_ns\": [", out);
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%" PRId64, k ? "," : "", workload.delay_ns[k]);
    fputs("],\n  \"written_at\": ", out);
    write_text_or_null(out, workload.written_at);
    fputs(",\n  \"profile_until\": ", out);
    if (run.profile_until) fprintf(out, "%lu", run.profile_until);
    else fputs("null", out);
    fprintf(out, ",\n  \"event_reads\": %lu,\n  \"quit_pushed_at\": ", workload.event_reads);
    /* quit_frame and quit_by are read only under this flag, so they must be filled in whenever it
       is set. */
    if (run.quit_pushed) {
        fprintf(out, "{\"frame\": %lu, \"by\": ", workload.quit_frame);
        write_string(out, workload.quit_by);
        fputc('}', out);
    } else {
        fputs("null", out);
    }
    write_inputs(out);
    write_screens(out);
}

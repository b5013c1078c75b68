/*
 * The frame recorder's parts share the record of the run and these functions;
 * none of it is seen outside the library, which exports SDL's calls it
 * stands in front of alone (the hooks in frame_recorder.c, frame_ends.c,
 * program_clock.c and input.c).
 */
#ifndef MESHDEMO_RECORDER_H
#define MESHDEMO_RECORDER_H

#include <SDL.h>
#include <stdint.h>
#include <stdio.h>

#pragma GCC visibility push(hidden)

/* The program's longest run is 20001 frames; room for a few more. */
#define LONGEST_RUN_FLIPS 20001
#define MAX_FLIPS 20100
#define MAX_MODES 16
_Static_assert(MAX_FLIPS >= LONGEST_RUN_FLIPS, "the flip table must time every flip of a full run");

/* One look at the X screen (-1: the server has no such extension, or it
 * refused the request). */
struct screen_look {
    int seen; /* 0: not looked at: another driver, or no X display to ask */
    int root_width, root_height;
    int randr_width, randr_height, randr_rate;
    int vidmode_width, vidmode_height, viewport_x, viewport_y;
    int64_t took_ns;
};

struct mode_call {
    unsigned long frame; /* flips before the call */
    int64_t at_ns;       /* when it was asked for */
    int64_t call_ns;     /* how long the library's SDL_SetVideoMode took */
    struct screen_look before, opened;
    int width, height, bpp_asked;
    Uint32 asked, granted;
    int ok, bpp, bytes_per_pixel, pitch, screen_width, screen_height;
    uintptr_t surface; /* the screen surface the mode's frames are flipped on */
    char driver[32];
};

/* The record of the run, kept by the hooks (frame_recorder.c) and read by the
 * windows' control, the JSON record and the summary: one record, so that what
 * the files share is in one place. */
struct run_record {
    int64_t flip_ns[MAX_FLIPS];
    int64_t turn_ns[MAX_FLIPS]; /* in lockstep: when each flip's turn began (turns.c) */
    int32_t flip_call_ns[MAX_FLIPS]; /* how long each flip's SDL_Flip took, entry to return */
    int64_t thread_cpu_ns[MAX_FLIPS]; /* the drawing thread's CPU clock as each flip returned (frame_costs.c) */
    unsigned long flips, flips_not_timed;
    struct mode_call modes[MAX_MODES];
    unsigned long mode_calls;
    unsigned long stop_after;   /* 0: never */
    unsigned long profile_from; /* 0: no profile control */
    unsigned long profile_until; /* 0: the profile closes at exit */
    const char *profile_control;
    int quit_pushed;
    /* Counting under callgrind: a window of frames in every mode (first == 0: off). */
    unsigned long count_first, count_last;
    unsigned count_modes;     /* bit k-1: mode k is counted; 0: every mode */
    const char *count_server; /* the X server's pid, as text */
    int count_open;
    unsigned long count_dumps, count_server_failures;
    int64_t start_ns;
    /* SDL_Quit: when the program called it, how long it took, and the screen
     * before and after it. */
    int quit_called;
    int64_t quit_at_ns, quit_call_ns;
    struct screen_look before_quit, after_quit;
    /* Only a process that starts SDL writes a record: the recorder may be
     * preloaded into a wrapper or an X server as well. */
    int sdl_started, sdl_init_result;
};
extern struct run_record run;
/* Set while the library runs a call of the program's: its own calls inside it
 * are not the program's frames, delays or event reads. */
extern int inside_library;

int64_t now_ns(void);
/* SDL's own function of that name, behind the recorder. */
void *next(const char *name);

/* Lockstep with another run (turns.c): whose turn it is, in a file both map. */
struct turns {
    int asked, on, side, holding, left;
    int64_t wait_ns, first_wait_ns, began_ns, longest_wait_ns;
    unsigned long taken, deadlines_hit;
    unsigned long alone_from; /* the flips done when this run went on alone */
    char alone_why[96];       /* "": it never did */
};
extern struct turns turns;
void turns_open(void);
/* The time this flip's turn began, waiting for it if need be; -1: not in lockstep (any more). */
int64_t turn_before_flip(void);
/* Hands the turn over after a flip and waits for the next. */
void turn_after_flip(void);
/* No more turns from this run: the other goes on alone. */
void turns_leave(void);

/* The profiler's and the counter's windows (control.c). */
void tell_profiler(const char *command);
void close_count_window(unsigned long mode, const char *how);
void switch_count_window(void);

/* The X screen, on the recorder's own connection (screen_looks.c). */
extern char server_vendor[64];
extern int server_release;
void read_screen(struct screen_look *look);
void look_at_screen(struct screen_look *look);
void close_screen_connection(void);

/* What frames cost besides wall time (frame_costs.c): the thread's CPU clock at each flip
 * and, at a mode's first frame and end, the X server's CPU time and both processes' memory. */
void record_frame_costs(unsigned long frame);
void end_mode_costs(void);
void write_frame_costs(FILE *out, unsigned long timed);

/* At exit: the record (record_json.c) and the summary on standard error (summary.c). */
void write_record(void);
void say_summary(void);

/* Real programs as workloads: what ends their frames (frame_ends.c), the
 * time they read and their delays (program_clock.c), the events sent to them
 * and the quit (input.c), the screens kept (screens.c). */
enum frame_end_kind { END_NONE, END_FLIP, END_UPDATE_RECT, END_UPDATE_RECTS, END_GL_SWAP, END_YUV_OVERLAY };
#define MAX_INPUTS 256
#define MAX_SCREENS 64

/* One frame-end call of the program's, with its arguments: present() makes
 * the library's call. */
struct frame_end {
    int (*present)(const struct frame_end *call);
    SDL_Surface *surface;
    Sint32 x, y;
    Uint32 w, h;
    int rect_count;
    SDL_Rect *rects;
    SDL_Overlay *overlay;
};

struct input_event {
    unsigned long frame;
    int click; /* 0: a key */
    char key[32];
    SDLKey sym;
    unsigned long hold;
    int x, y;
    int down_sent, up_sent, ok;
    unsigned long down_at, up_at; /* the frames ended when each was pushed */
    const char *why;              /* NULL, or why it could not be sent */
};

struct screen_kept {
    unsigned long frame;
    char file[32];
    int saved, ok, width, height, bpp;
    int64_t took_ns;
    const char *why; /* NULL, or why it was not kept */
};

struct workload {
    int asked; /* any of the settings below was given: the record says all of it */
    enum frame_end_kind frame_end;
    const char *frame_end_name; /* as given (the record says it; NULL: the default, SDL_Flip) */
    unsigned long program_calls[6]; /* the program's calls of each frame-end function, frames or not */
    /* The clock: 0 = the real one. */
    Uint32 clock_step_ms, clock_base_ms;
    /* SDL_Delay on the program's main thread: asked and slept, frame by frame. */
    unsigned long delay_calls;
    uint64_t delay_asked_total_ms;
    int64_t delay_slept_total_ns;
    uint32_t delay_asked_ms[MAX_FLIPS];
    int64_t delay_ns[MAX_FLIPS];
    uint32_t frame_asked_ms; /* the frame being drawn's, so far */
    int64_t frame_slept_ns;
    /* Events sent and the quit. */
    struct input_event inputs[MAX_INPUTS];
    unsigned input_count;
    const char *input_error; /* NULL, or why MESHDEMO_INPUT was refused */
    unsigned long event_reads;
    int waiting_for_event; /* inside the program's SDL_WaitEvent: the library's waits in it sleep, stepped or not */
    unsigned long quit_frame; /* the frames ended when the quit was pushed */
    const char *quit_by;      /* the call it was pushed at */
    const char *written_at;   /* "quit" for the record written as the quit was pushed, "exit" for the last */
    /* Screens. */
    struct screen_kept screens[MAX_SCREENS];
    unsigned screen_count;
    const char *screens_dir;
    const char *screens_error;
};
extern struct workload workload;

/* The frame-end call's name, NULL if the one asked for is none (frame_ends.c). */
const char *frame_end_name(void);
/* One frame of the program's: times the call and records the frame (frame_recorder.c). */
int record_frame(const struct frame_end *call);
/* After each frame's end, before the windows and turns: the clock's step and the frame's delays (program_clock.c),
 * the quit for a program that never read its events (input.c). */
void clock_frame_ended(void);
void quit_at_frame_end(void);
/* Just before a frame-end call: the screen, if this frame's is kept (screens.c). */
void keep_screen(const struct frame_end *call);
/* The record's part for all of it (workload_json.c). */
void write_string(FILE *out, const char *s);
void write_workload(FILE *out, unsigned long timed);

#pragma GCC visibility pop

#endif

/*
 * The frame recorder: a library preloaded in front of SDL 1.2 that records,
 * for one run of the demo, the monotonic time of every flip the program makes
 * and, for every video mode it asks for, what SDL really granted. It writes
 * one JSON file when the process exits, however the run ends; meshbench reads
 * it.
 *
 *   LD_PRELOAD=libmeshdemo_recorder.so MESHDEMO_RECORD=run.json ./meshdemo
 *
 * Settings, from the environment:
 *   MESHDEMO_RECORD=path        where to write the record (nothing is recorded without it)
 *   MESHDEMO_RECORD_FRAMES=n    end the run after n frames: a quit event is pushed
 *                               at the program's first poll after its n-th flip
 *   MESHDEMO_PROFILE_CONTROL=fifo[,fifo]  perf's control fifos (perf record
 *                               --control): "enable" is written to each after
 *   MESHDEMO_PROFILE_FROM=n     the n-th flip, and "disable" at exit, so that a
 *                               profile covers frames n and on only
 *   MESHDEMO_RECORD_SUMMARY=1   also say on standard error, at exit, which driver
 *                               ran and what each mode was granted
 *   MESHDEMO_COUNT_WINDOW=a-b   under valgrind's callgrind (started with
 *                               --instr-atstart=no): count frames a to b of every
 *                               mode only, counted from the mode's first frame,
 *                               one callgrind dump per mode ("mode N frames a-b")
 *   MESHDEMO_COUNT_SERVER=pid   the X server's callgrind, switched on and off and
 *                               dumped at the same flips through vgdb (a program
 *                               run waits for each switch, so the server's count
 *                               starts and ends with the program's)
 *
 * On the x11 driver it also records what the X screen showed, on a connection
 * of its own, between the program's frames: before each mode is asked for,
 * once it is open, before SDL_Quit and after it. Each look reads the root
 * window's size, the mode of RandR's first CRTC and XVidMode's current mode
 * line, the two ways SDL 1.2 can switch a screen's mode; so the record says
 * whether full screen switched the screen, through which, and whether it came
 * back.
 *
 * Nothing is allocated while the program runs: the flip times go into a
 * static table sized for the longest run; the file is written at exit.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <callgrind.h> /* valgrind's client requests: a few instructions that do nothing outside it */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/xf86vmode.h>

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
    char driver[32];
};

static int64_t flip_ns[MAX_FLIPS];
static unsigned long flips, flips_not_timed;
static struct mode_call modes[MAX_MODES];
static unsigned long mode_calls;
static unsigned long stop_after; /* 0: never */
static unsigned long profile_from; /* 0: no profile control */
static const char *profile_control;
static int quit_pushed;
/* Counting under callgrind: a window of frames in every mode (first == 0: off). */
static unsigned long count_first, count_last;
static const char *count_server; /* the X server's pid, as text */
static int count_open;
static unsigned long count_dumps, count_server_failures;
static int64_t start_ns;
/* SDL_Quit: when the program called it, how long it took, and the screen
 * before and after it. */
static int quit_called;
static int64_t quit_at_ns, quit_call_ns;
static struct screen_look before_quit, after_quit;
/* Only a process that starts SDL writes a record: the recorder may be
 * preloaded into a wrapper or an X server as well. */
static int sdl_started, sdl_init_result;
/* Set while the library runs a call of the program's: its own flips inside it
 * (a new mode may be cleared and flipped) are not the program's frames. */
static int inside_library;

static int64_t now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void *next(const char *name)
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
    if (frames && *frames) stop_after = strtoul(frames, NULL, 10);
    const char *from = getenv("MESHDEMO_PROFILE_FROM");
    profile_control = getenv("MESHDEMO_PROFILE_CONTROL");
    if (from && *from && profile_control && *profile_control) profile_from = strtoul(from, NULL, 10);
    const char *window = getenv("MESHDEMO_COUNT_WINDOW");
    if (window && *window) {
        char *dash = NULL;
        const unsigned long first = strtoul(window, &dash, 10);
        const unsigned long last = dash && *dash == '-' ? strtoul(dash + 1, NULL, 10) : 0;
        if (first > 0 && last >= first) {
            count_first = first;
            count_last = last;
        } else {
            fprintf(stderr, "meshdemo recorder: MESHDEMO_COUNT_WINDOW=%s is not FIRST-LAST; nothing is counted\n", window);
        }
    }
    count_server = getenv("MESHDEMO_COUNT_SERVER");
    start_ns = now_ns();
}

/* Writes a command to every control fifo named in MESHDEMO_PROFILE_CONTROL. */
static void tell_profiler(const char *command)
{
    char path[PATH_MAX];
    for (const char *at = profile_control; at && *at;) {
        const char *end = strchr(at, ',');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len < sizeof path) {
            memcpy(path, at, len);
            path[len] = '\0';
            /* Non-blocking: a profiler that is gone must not stop the run. */
            const int fifo = open(path, O_WRONLY | O_NONBLOCK);
            if (fifo >= 0) {
                if (write(fifo, command, strlen(command)) < 0) { /* nothing to do: the profile misses it */ }
                close(fifo);
            }
        }
        at = end ? end + 1 : NULL;
    }
}

/* Runs "vgdb --pid=SERVER words..." and waits for it: the program stands
 * still while the server's callgrind switches. */
static void tell_server(const char *first, const char *second)
{
    if (!count_server || !*count_server) return;
    char pid[64];
    snprintf(pid, sizeof pid, "--pid=%s", count_server);
    char *argv[] = {"vgdb", pid, (char *)first, (char *)second, NULL};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    extern char **environ;
    pid_t child;
    int status = 0;
    if (posix_spawnp(&child, "vgdb", &quiet, NULL, argv, environ) != 0 || waitpid(child, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ++count_server_failures;
    posix_spawn_file_actions_destroy(&quiet);
}

/* The server switches on before the program and off after it, so that
 * neither count holds the other's switch. */
static void open_count_window(void)
{
    tell_server("instrumentation", "on");
    count_open = 1;
    CALLGRIND_START_INSTRUMENTATION;
}

static void close_count_window(unsigned long mode, const char *how)
{
    CALLGRIND_STOP_INSTRUMENTATION;
    count_open = 0;
    char name[96];
    snprintf(name, sizeof name, "mode %lu frames %lu-%lu%s", mode, count_first, count_last, how);
    CALLGRIND_DUMP_STATS_AT(name);
    tell_server("instrumentation", "off");
    tell_server("dump", name);
    ++count_dumps;
}

/* After each of the program's flips: frames count_first to count_last of the
 * current mode are counted. */
static void switch_count_window(void)
{
    if (!mode_calls || mode_calls > MAX_MODES) return;
    const unsigned long frame = flips - modes[mode_calls - 1].frame;
    if (frame == count_first && !count_open) open_count_window();
    else if (frame == count_last + 1 && count_open) close_count_window(mode_calls, "");
}

/* ----------------------------------------------------- the X screen */

static Display *screen_display; /* the recorder's own connection, opened at the first look */
static int screen_request_failed;
static char server_vendor[64];
static int server_release;

static int note_failure(Display *display, XErrorEvent *error)
{
    (void)display;
    (void)error;
    screen_request_failed = 1;
    return 0;
}

static int on_x11(void)
{
    char name[32];
    return SDL_VideoDriverName(name, sizeof name) && strcmp(name, "x11") == 0;
}

/* RandR's view: the mode of the first CRTC that shows one. It asks for the
 * configuration the server holds (RandR 1.3's "current" request): the older
 * request that SDL 1.2 itself can use makes the server probe its outputs
 * again, and on Xorg that alone stops a later XVidMode switch. */
static void read_randr(Display *display, Window root, struct screen_look *look)
{
    int event_base, error_base, major = 0, minor = 0;
    look->randr_width = look->randr_height = look->randr_rate = -1;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
        (major == 1 && minor < 3))
        return;
    XRRScreenResources *resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return;
    for (int c = 0; c < resources->ncrtc && look->randr_width < 0; ++c) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[c]);
        if (!crtc) continue;
        for (int m = 0; crtc->mode != None && m < resources->nmode; ++m) {
            const XRRModeInfo *mode = &resources->modes[m];
            if (mode->id != crtc->mode) continue;
            look->randr_width = (int)mode->width;
            look->randr_height = (int)mode->height;
            const double dots = (double)mode->hTotal * mode->vTotal;
            look->randr_rate = dots > 0 ? (int)(mode->dotClock / dots + 0.5) : 0;
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
}

static void read_vidmode(Display *display, int screen, struct screen_look *look)
{
    int event_base, error_base, dot_clock;
    look->vidmode_width = look->vidmode_height = look->viewport_x = look->viewport_y = -1;
    if (!XF86VidModeQueryExtension(display, &event_base, &error_base)) return;
    XF86VidModeModeLine line;
    memset(&line, 0, sizeof line);
    screen_request_failed = 0;
    const Bool got_line = XF86VidModeGetModeLine(display, screen, &dot_clock, &line);
    XSync(display, False);
    if (line.privsize > 0 && line.private) XFree(line.private);
    if (!got_line || screen_request_failed) return;
    look->vidmode_width = line.hdisplay;
    look->vidmode_height = line.vdisplay;
    int x = -1, y = -1;
    screen_request_failed = 0;
    if (XF86VidModeGetViewPort(display, screen, &x, &y) && (XSync(display, False), !screen_request_failed)) {
        look->viewport_x = x;
        look->viewport_y = y;
    }
}

/* Reads the screen on the recorder's own connection. X errors are caught
 * only while it looks, and the program's own handler is put back. */
static void read_screen(struct screen_look *look)
{
    memset(look, 0, sizeof *look);
    const int64_t began = now_ns();
    if (!screen_display) {
        screen_display = XOpenDisplay(NULL);
        if (!screen_display) return;
        snprintf(server_vendor, sizeof server_vendor, "%s", ServerVendor(screen_display));
        server_release = VendorRelease(screen_display);
    }
    int (*program_handler)(Display *, XErrorEvent *) = XSetErrorHandler(note_failure);
    const int screen = DefaultScreen(screen_display);
    const Window root = RootWindow(screen_display, screen);
    Window ignored_root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    if (XGetGeometry(screen_display, root, &ignored_root, &x, &y, &width, &height, &border, &depth)) {
        look->root_width = (int)width;
        look->root_height = (int)height;
    }
    read_randr(screen_display, root, look);
    read_vidmode(screen_display, screen, look);
    XSync(screen_display, False);
    XSetErrorHandler(program_handler);
    look->seen = 1;
    look->took_ns = now_ns() - began;
}

static void look_at_screen(struct screen_look *look)
{
    if (on_x11()) read_screen(look);
    else memset(look, 0, sizeof *look);
}

int SDL_Init(Uint32 subsystems)
{
    static int (*real)(Uint32);
    if (!real) real = (int (*)(Uint32))next("SDL_Init");
    sdl_started = 1;
    sdl_init_result = real(subsystems);
    return sdl_init_result;
}

int SDL_PollEvent(SDL_Event *event)
{
    static int (*real)(SDL_Event *);
    if (!real) real = (int (*)(SDL_Event *))next("SDL_PollEvent");
    if (stop_after && flips >= stop_after && !quit_pushed) {
        SDL_Event quit;
        memset(&quit, 0, sizeof quit);
        quit.type = SDL_QUIT;
        quit_pushed = SDL_PushEvent(&quit) == 0;
    }
    return real(event);
}

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
    static SDL_Surface *(*real)(int, int, int, Uint32);
    if (!real) real = (SDL_Surface * (*)(int, int, int, Uint32)) next("SDL_SetVideoMode");
    if (count_open) close_count_window(mode_calls, " (cut short)");
    struct mode_call *m = mode_calls < MAX_MODES ? &modes[mode_calls] : NULL;
    ++mode_calls;
    if (m) {
        m->frame = flips;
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
    }
    if (m && !SDL_VideoDriverName(m->driver, sizeof m->driver)) m->driver[0] = '\0';
    return screen;
}

int SDL_Flip(SDL_Surface *screen)
{
    static int (*real)(SDL_Surface *);
    if (!real) real = (int (*)(SDL_Surface *))next("SDL_Flip");
    if (inside_library) return real(screen);
    const int result = real(screen);
    if (flips < MAX_FLIPS) flip_ns[flips] = now_ns();
    else ++flips_not_timed;
    ++flips;
    if (profile_from && flips == profile_from) tell_profiler("enable\n");
    if (count_first) switch_count_window();
    return result;
}

void SDL_Quit(void)
{
    static void (*real)(void);
    if (!real) real = (void (*)(void))next("SDL_Quit");
    if (quit_called) {
        real();
        return;
    }
    quit_called = 1;
    quit_at_ns = now_ns();
    look_at_screen(&before_quit);
    const int64_t call_started = now_ns();
    real();
    quit_call_ns = now_ns() - call_started;
    /* SDL is down and names no driver now: look again if it was x11. */
    if (before_quit.seen) read_screen(&after_quit);
    if (screen_display) {
        XCloseDisplay(screen_display);
        screen_display = NULL;
    }
}

/* ------------------------------------------------------------- the record */

static void write_record(void);

static void write_string(FILE *out, const char *s)
{
    fputc('"', out);
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') fprintf(out, "\\%c", *s);
        else if ((unsigned char)*s < 0x20) fprintf(out, "\\u%04x", (unsigned char)*s);
        else fputc(*s, out);
    }
    fputc('"', out);
}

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
    void *sdl = dlsym(RTLD_NEXT, "SDL_Linked_Version");
    if (sdl && dladdr(sdl, &info) && info.dli_fname && realpath(info.dli_fname, resolved))
        write_string(out, resolved);
    else
        fputs("null", out);
}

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
    fprintf(out, "    {\"frame\": %lu, \"at_ns\": %lld, \"width\": %d, \"height\": %d, \"bpp_asked\": %d, \"asked\": ",
            m->frame, (long long)(m->at_ns - start_ns), m->width, m->height, m->bpp_asked);
    write_flags(out, m->asked);
    fprintf(out, ", \"call_ns\": %lld, \"ok\": %s, \"driver\": ", (long long)m->call_ns, m->ok ? "true" : "false");
    write_string(out, m->driver);
    fputs(", \"screen_before\": ", out);
    write_look(out, &m->before);
    fputs(", \"screen_opened\": ", out);
    write_look(out, &m->opened);
    if (m->ok) {
        fputs(", \"granted\": ", out);
        write_flags(out, m->granted);
        fprintf(out, ", \"bpp\": %d, \"bytes_per_pixel\": %d, \"pitch\": %d, \"screen_width\": %d, \"screen_height\": %d",
                m->bpp, m->bytes_per_pixel, m->pitch, m->screen_width, m->screen_height);
    }
    fputc('}', out);
}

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

static void say_summary(void)
{
    for (unsigned long k = 0; k < mode_calls && k < MAX_MODES; ++k) {
        const struct mode_call *m = &modes[k];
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
    if (quit_called && after_quit.seen) {
        fputs("meshdemo: SDL_Quit", stderr);
        if (!say_screen_change(&before_quit, &after_quit, "came back to")) {
            const int xvidmode = after_quit.vidmode_width >= 0;
            fprintf(stderr, ": the screen stayed %d x %d", xvidmode ? after_quit.vidmode_width : after_quit.root_width,
                    xvidmode ? after_quit.vidmode_height : after_quit.root_height);
        }
        fputc('\n', stderr);
    }
}

__attribute__((destructor)) static void at_exit(void)
{
    const char *summary = getenv("MESHDEMO_RECORD_SUMMARY");
    if (!sdl_started) return;
    if (profile_from && flips >= profile_from) tell_profiler("disable\n");
    if (count_open) close_count_window(mode_calls, " (cut short)");
    if (summary && *summary && strcmp(summary, "0") != 0) say_summary();
    write_record();
}

static void write_record(void)
{
    const char *path = getenv("MESHDEMO_RECORD");
    if (!path || !*path) return;
    /* Written beside the target and renamed, so that a reader never sees half a record. */
    char partial[PATH_MAX];
    if (snprintf(partial, sizeof partial, "%s.partial", path) >= (int)sizeof partial) return;
    FILE *out = fopen(partial, "w");
    if (!out) {
        fprintf(stderr, "meshdemo recorder: cannot write %s\n", partial);
        return;
    }
    fputs("{\n  \"format\": \"meshdemo-frame-record 1\",\n  \"clock\": \"CLOCK_MONOTONIC, ns since the library was loaded\",\n  \"sdl_library\": ", out);
    write_library(out);
    if (count_first)
        fprintf(out, ",\n  \"count_window\": [%lu, %lu],\n  \"count_dumps\": %lu,\n  \"count_server_failures\": %lu",
                count_first, count_last, count_dumps, count_server_failures);
    fprintf(out, ",\n  \"sdl_started\": %s,\n  \"stop_after\": %lu,\n  \"quit_pushed\": %s,\n  \"flips\": %lu,\n  \"flips_not_timed\": %lu,\n  \"modes\": [\n",
            sdl_init_result == 0 ? "true" : "false", stop_after, quit_pushed ? "true" : "false", flips, flips_not_timed);
    for (unsigned long k = 0; k < mode_calls && k < MAX_MODES; ++k) {
        write_mode(out, &modes[k]);
        fputs(k + 1 < mode_calls && k + 1 < MAX_MODES ? ",\n" : "\n", out);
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
    if (quit_called) {
        fprintf(out, "{\"at_ns\": %lld, \"call_ns\": %lld, \"screen_before\": ", (long long)(quit_at_ns - start_ns),
                (long long)quit_call_ns);
        write_look(out, &before_quit);
        fputs(", \"screen_after\": ", out);
        write_look(out, &after_quit);
        fputc('}', out);
    } else {
        fputs("null", out);
    }
    fputs(",\n  \"flip_ns\": [", out);
    const unsigned long timed = flips < MAX_FLIPS ? flips : MAX_FLIPS;
    for (unsigned long k = 0; k < timed; ++k) fprintf(out, "%s%lld", k ? "," : "", (long long)(flip_ns[k] - start_ns));
    fputs("]\n}\n", out);
    if (fclose(out) != 0 || rename(partial, path) != 0) fprintf(stderr, "meshdemo recorder: cannot write %s\n", path);
}

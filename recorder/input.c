/*
 * The events a run sends the program, and the quit that ends it.
 *
 *   MESHDEMO_INPUT="20 key return;40 key space 5;60 click 400 300"
 *
 * Each entry is "FRAME key NAME [HOLD]" (the key by the name SDL_GetKeyName
 * gives it: "a", "return", "left", "left shift"; down at FRAME, up HOLD frames
 * later, 1 if not given) or "FRAME click X Y" (the pointer moved to X, Y and
 * the left button pressed and released there). Frames count from 0, as the
 * record's flip list does: what is sent at FRAME is pushed (SDL_PushEvent) at
 * the program's first event read (SDL_PollEvent, SDL_WaitEvent or
 * SDL_PumpEvents) once FRAME frames have ended, so that it is read while frame
 * FRAME is drawn. A key also stands in SDL_GetKeyState's table while it is
 * held, for a program that reads the keyboard's state rather than its events.
 * A setting with any entry it cannot read sends nothing, and the record says
 * why.
 *
 * The quit (MESHDEMO_RECORD_FRAMES=n) is pushed at the first event read once
 * n frames have ended, as it always was for the demo, which reads its events
 * with SDL_PollEvent every frame; a program that read none while frame n was
 * drawn gets it as that frame ends (it may still peek at its queue).
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "recorder.h"

static int reading; /* inside one of the program's event reads: the library's own reads inside it are not another */
static unsigned inputs_left;

static const char *read_entry(struct input_event *in, char *entry)
{
    char *words[8];
    int count = 0;
    for (char *save = NULL, *word = strtok_r(entry, " \t", &save); word; word = strtok_r(NULL, " \t", &save)) {
        if (count == 8) return "an entry has too many words";
        words[count++] = word;
    }
    char *end = NULL;
    if (count < 3) return "an entry is not FRAME key NAME [HOLD] or FRAME click X Y";
    in->frame = strtoul(words[0], &end, 10);
    if (!end || *end || words[0][0] == '-') return "an entry's frame is not a number";
    if (strcmp(words[1], "click") == 0) {
        if (count != 4) return "a click is FRAME click X Y";
        in->click = 1;
        char *x_end = NULL, *y_end = NULL;
        const long x = strtol(words[2], &x_end, 10), y = strtol(words[3], &y_end, 10);
        if (*x_end || *y_end || x < 0 || y < 0 || x > 65535 || y > 65535) return "a click's X and Y are not 0 to 65535";
        in->x = (int)x;
        in->y = (int)y;
        return NULL;
    }
    if (strcmp(words[1], "key") != 0) return "an entry is neither a key nor a click";
    /* The last word is the hold if it is a number and the name has a word left (key names have spaces: "left shift"). */
    int name_words = count - 2;
    in->hold = 1;
    if (name_words > 1) {
        const unsigned long hold = strtoul(words[count - 1], &end, 10);
        if (end && !*end && words[count - 1][0] != '-') {
            if (hold < 1) return "a key's hold is not 1 frame or more";
            in->hold = hold;
            --name_words;
        }
    }
    in->key[0] = '\0';
    for (int k = 0; k < name_words; ++k) {
        if (strlen(in->key) + strlen(words[2 + k]) + 2 > sizeof in->key) return "a key's name is too long";
        if (k) strcat(in->key, " ");
        strcat(in->key, words[2 + k]);
    }
    return NULL;
}

__attribute__((constructor)) static void read_inputs(void)
{
    const char *text = getenv("MESHDEMO_INPUT");
    if (!text || !*text) return;
    workload.asked = 1;
    char copy[8192];
    if (strlen(text) >= sizeof copy) {
        workload.input_error = "MESHDEMO_INPUT is too long";
    } else {
        strcpy(copy, text);
        unsigned count = 0;
        for (char *save = NULL, *entry = strtok_r(copy, ";", &save); entry && !workload.input_error;
             entry = strtok_r(NULL, ";", &save)) {
            if (strspn(entry, " \t") == strlen(entry)) continue;
            if (count == MAX_INPUTS) workload.input_error = "MESHDEMO_INPUT has more than 256 entries";
            else workload.input_error = read_entry(&workload.inputs[count++], entry);
        }
        workload.input_count = count;
    }
    if (workload.input_error) {
        fprintf(stderr, "meshdemo recorder: MESHDEMO_INPUT not sent: %s\n", workload.input_error);
        workload.input_count = 0;
    }
    inputs_left = workload.input_count;
}

/* The key of that name, as SDL names them (once SDL's video is up: classic SDL names its keys then). */
static SDLKey key_named(const char *name)
{
    for (int sym = SDLK_FIRST + 1; sym < SDLK_LAST; ++sym) {
        const char *its = SDL_GetKeyName((SDLKey)sym);
        if (its && strcasecmp(its, name) == 0) return (SDLKey)sym;
    }
    return SDLK_UNKNOWN;
}

static int push(SDL_Event *event)
{
    return SDL_PushEvent(event) == 0;
}

static int send_key(const struct input_event *in, int down)
{
    SDL_Event event;
    memset(&event, 0, sizeof event);
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = in->sym;
    event.key.keysym.mod = SDL_GetModState();
    /* As SDL gives it, for a program that reads text: the character of a key down, while translation is on. */
    if (down && in->sym < 128 && SDL_EnableUNICODE(-1) == 1) event.key.keysym.unicode = (Uint16)in->sym;
    int held = 0;
    Uint8 *keys = SDL_GetKeyState(&held);
    if (keys && (int)in->sym < held) keys[in->sym] = down ? SDL_PRESSED : SDL_RELEASED;
    return push(&event);
}

static int send_click(const struct input_event *in)
{
    SDL_Event moved, pressed, released;
    memset(&moved, 0, sizeof moved);
    moved.type = SDL_MOUSEMOTION;
    moved.motion.x = (Uint16)in->x;
    moved.motion.y = (Uint16)in->y;
    memset(&pressed, 0, sizeof pressed);
    pressed.type = SDL_MOUSEBUTTONDOWN;
    pressed.button.button = SDL_BUTTON_LEFT;
    pressed.button.state = SDL_PRESSED;
    pressed.button.x = (Uint16)in->x;
    pressed.button.y = (Uint16)in->y;
    released = pressed;
    released.type = SDL_MOUSEBUTTONUP;
    released.button.state = SDL_RELEASED;
    return push(&moved) && push(&pressed) && push(&released);
}

static void send_due_inputs(void)
{
    if (!inputs_left || !SDL_WasInit(SDL_INIT_VIDEO)) return;
    for (unsigned k = 0; k < workload.input_count; ++k) {
        struct input_event *in = &workload.inputs[k];
        if (in->up_sent || run.flips < in->frame) continue;
        if (in->click) {
            in->ok = send_click(in);
            in->down_sent = in->up_sent = 1;
            in->down_at = in->up_at = run.flips;
            --inputs_left;
            continue;
        }
        if (!in->down_sent) {
            in->sym = key_named(in->key);
            in->down_sent = 1;
            in->down_at = run.flips;
            if (in->sym == SDLK_UNKNOWN) {
                in->why = "SDL has no key of that name";
                in->up_sent = 1;
                --inputs_left;
                continue;
            }
            in->ok = send_key(in, 1);
        } else if (run.flips >= in->frame + in->hold) {
            in->ok = send_key(in, 0) && in->ok;
            in->up_sent = 1;
            in->up_at = run.flips;
            --inputs_left;
        }
    }
}

static void push_quit(const char *by)
{
    SDL_Event quit;
    memset(&quit, 0, sizeof quit);
    quit.type = SDL_QUIT;
    run.quit_pushed = SDL_PushEvent(&quit) == 0;
    if (run.quit_pushed) {
        workload.quit_frame = run.flips;
        workload.quit_by = by;
        /* A real program's every measured frame is drawn now: its record is written here too, and again at
         * exit, so that one that crashes in its teardown (or is killed there) still leaves its frames. */
        if (workload.asked) {
            workload.written_at = "quit";
            write_record();
        }
    }
}

/* At the start of each of the program's event reads. */
static void events_read(const char *by)
{
    if (inside_library || reading) return;
    ++workload.event_reads;
    send_due_inputs();
    if (run.stop_after && run.flips >= run.stop_after && !run.quit_pushed) push_quit(by);
}

void quit_at_frame_end(void)
{
    if (run.stop_after && run.flips > run.stop_after && !run.quit_pushed) push_quit("frame end");
}

int SDL_PollEvent(SDL_Event *event)
{
    static int (*real)(SDL_Event *);
    if (!real) real = (int (*)(SDL_Event *))next("SDL_PollEvent");
    events_read("SDL_PollEvent");
    ++reading;
    const int result = real(event);
    --reading;
    return result;
}

int SDL_WaitEvent(SDL_Event *event)
{
    static int (*real)(SDL_Event *);
    if (!real) real = (int (*)(SDL_Event *))next("SDL_WaitEvent");
    events_read("SDL_WaitEvent");
    ++reading;
    ++workload.waiting_for_event;
    const int result = real(event);
    --workload.waiting_for_event;
    --reading;
    return result;
}

void SDL_PumpEvents(void)
{
    static void (*real)(void);
    if (!real) real = (void (*)(void))next("SDL_PumpEvents");
    events_read("SDL_PumpEvents");
    ++reading;
    real();
    --reading;
}

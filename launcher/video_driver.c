/* Where the demo draws: the one rule the launcher, scripts/run.sh and meshbench
 * share, so that none of them ever leaves the choice to SDL's fallbacks (a
 * terminal renderer or an off-screen buffer measured without a word).
 *
 *   video-driver [--xvfb]
 *
 * Prints the driver to run on and exits 0, or prints one line saying why not
 * and exits 1:
 *   - SDL_VIDEODRIVER set to anything but x11: that driver, as asked; a driver
 *     that draws to no real screen is named as such on standard error;
 *   - otherwise x11 on DISPLAY when that display can be opened;
 *   - no DISPLAY: "xvfb" with --xvfb (the caller runs x11 under a fresh Xvfb),
 *     else a refusal that says how to run without a display.
 * Nothing but x11 is ever chosen unless SDL_VIDEODRIVER names it. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const no_real_screen[] = {"dummy", "caca", "aalib", "offscreen"};

static int draws_to_no_real_screen(const char *driver)
{
    for (size_t k = 0; k < sizeof no_real_screen / sizeof no_real_screen[0]; ++k)
        if (strcmp(driver, no_real_screen[k]) == 0) return 1;
    return 0;
}

static int display_opens(const char *name)
{
    Display *display = XOpenDisplay(name);
    if (display == NULL) return 0;
    XCloseDisplay(display);
    return 1;
}

int main(int argc, char **argv)
{
    int xvfb_allowed = argc == 2 && strcmp(argv[1], "--xvfb") == 0;
    if (argc > 2 || (argc == 2 && !xvfb_allowed)) {
        fprintf(stderr, "usage: video-driver [--xvfb]\n");
        return 2;
    }
    const char *asked = getenv("SDL_VIDEODRIVER");
    if (asked != NULL && asked[0] != '\0' && strcmp(asked, "x11") != 0) {
        if (draws_to_no_real_screen(asked))
            fprintf(stderr, "meshdemo: the %s driver draws to no real screen: these rates are not those of a display\n",
                    asked);
        else
            fprintf(stderr, "meshdemo: running on the %s driver, as SDL_VIDEODRIVER asks\n", asked);
        printf("%s\n", asked);
        return 0;
    }
    const char *display = getenv("DISPLAY");
    if (display == NULL || display[0] == '\0') {
        if (xvfb_allowed) {
            printf("xvfb\n");
            return 0;
        }
        fprintf(stderr, "meshdemo: no X display (DISPLAY is not set); run it under a virtual one with "
                        "\"xvfb-run -a meshdemo\", or on no screen at all with \"SDL_VIDEODRIVER=dummy meshdemo\"\n");
        return 1;
    }
    if (!display_opens(display)) {
        fprintf(stderr, "meshdemo: could not open the X display %s; SDL_VIDEODRIVER=dummy runs without one\n", display);
        return 1;
    }
    printf("x11\n");
    return 0;
}

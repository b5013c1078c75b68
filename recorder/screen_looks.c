/*
 * What the X screen shows, read on the recorder's own connection between the
 * program's frames: the root window's size, the mode of RandR's first CRTC
 * and XVidMode's current mode line, the two ways SDL 1.2 can switch a screen.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <stdio.h>
#include <string.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/xf86vmode.h>

#include "recorder.h"

static Display *screen_display; /* the recorder's own connection, opened at the first look */
static int screen_request_failed;
char server_vendor[64];
int server_release;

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
void read_screen(struct screen_look *look)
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

void look_at_screen(struct screen_look *look)
{
    if (on_x11()) read_screen(look);
    else memset(look, 0, sizeof *look);
}

void close_screen_connection(void)
{
    if (screen_display) {
        XCloseDisplay(screen_display);
        screen_display = NULL;
    }
}

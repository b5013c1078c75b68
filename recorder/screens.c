/*
 * Screens kept, to set one implementation's picture beside another's.
 *
 *   MESHDEMO_SCREENS=150,399     the frames whose screen is kept (counted from 0)
 *   MESHDEMO_SCREENS_DIR=folder  where (default: the working directory)
 *
 * Just before frame N's frame-end call, the picture it is about to show is
 * saved as folder/frame-NNNNNN.bmp: the video surface through SDL_SaveBMP
 * (its own depth, 8-bit modes with their palette), or under OpenGL the back
 * buffer read with glReadPixels, got through SDL_GL_GetProcAddress, as a
 * 24-bit picture with its rows turned top-down, as a BMP's are. A frame ended
 * by SDL_DisplayYUVOverlay keeps the overlay's own picture, converted to RGB
 * (BT.601): what the program decoded, before the library scales it.
 *
 * The file is opened without following a link, and written only if it is a
 * regular file of this user's with one link. Saving takes the time of a file
 * written: the record gives each save's time, and under callgrind's count no
 * instruction of it is counted.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <SDL_opengl.h>
#include <callgrind.h>

#include "recorder.h"

__attribute__((constructor)) static void read_screens(void)
{
    const char *text = getenv("MESHDEMO_SCREENS");
    workload.screens_dir = getenv("MESHDEMO_SCREENS_DIR");
    if (!workload.screens_dir || !*workload.screens_dir) workload.screens_dir = ".";
    if (!text || !*text) return;
    workload.asked = 1;
    unsigned count = 0;
    for (const char *at = text; *at;) {
        char *end = NULL;
        const unsigned long frame = strtoul(at, &end, 10);
        if (end == at || (*end && *end != ',') || *at == '-' || frame > 999999) {
            workload.screens_error = "MESHDEMO_SCREENS is not frame numbers separated by commas";
            break;
        }
        if (count == MAX_SCREENS) {
            workload.screens_error = "MESHDEMO_SCREENS has more than 64 frames";
            break;
        }
        workload.screens[count].frame = frame;
        snprintf(workload.screens[count].file, sizeof workload.screens[count].file, "frame-%06lu.bmp", frame);
        ++count;
        at = *end ? end + 1 : end;
    }
    if (workload.screens_error) {
        fprintf(stderr, "meshdemo recorder: no screen kept: %s\n", workload.screens_error);
        count = 0;
    }
    workload.screen_count = count;
}

/* The file to write, opened as the rules for a folder others may write say: no link followed, ours, one link. */
static SDL_RWops *open_screen_file(const char *name, const char **why)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", workload.screens_dir, name) >= (int)sizeof path) {
        *why = "the path is too long";
        return NULL;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *why = "cannot open the file";
        return NULL;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        ftruncate(fd, 0) != 0) {
        close(fd);
        *why = "the file is not a regular file of this user's";
        return NULL;
    }
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        close(fd);
        *why = "cannot open the file";
        return NULL;
    }
    SDL_RWops *out = SDL_RWFromFP(file, 1);
    if (!out) {
        fclose(file);
        *why = "SDL cannot write to the file";
    }
    return out;
}

static int save(SDL_Surface *picture, struct screen_kept *kept)
{
    SDL_RWops *out = open_screen_file(kept->file, &kept->why);
    if (!out) return 0;
    if (SDL_SaveBMP_RW(picture, out, 1) != 0) {
        kept->why = "SDL_SaveBMP failed";
        return 0;
    }
    return 1;
}

/* A 24-bit surface whose bytes in memory are R, G, B, as glReadPixels and the overlay's conversion give them. */
static SDL_Surface *rgb_surface(int width, int height)
{
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
    return SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 24, 0x0000ff, 0x00ff00, 0xff0000, 0);
#else
    return SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 24, 0xff0000, 0x00ff00, 0x0000ff, 0);
#endif
}

typedef void(APIENTRY *read_pixels_fn)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, GLvoid *);
typedef void(APIENTRY *get_integer_fn)(GLenum, GLint *);
typedef void(APIENTRY *set_integer_fn)(GLenum, GLint);
typedef void(APIENTRY *read_buffer_fn)(GLenum);

/* The back buffer, read as the program left it; the GL state the read needs is put back as it was. */
static int keep_gl_screen(struct screen_kept *kept)
{
    const read_pixels_fn read_pixels = (read_pixels_fn)SDL_GL_GetProcAddress("glReadPixels");
    const get_integer_fn get_integer = (get_integer_fn)SDL_GL_GetProcAddress("glGetIntegerv");
    const set_integer_fn pixel_store = (set_integer_fn)SDL_GL_GetProcAddress("glPixelStorei");
    const read_buffer_fn read_buffer = (read_buffer_fn)SDL_GL_GetProcAddress("glReadBuffer");
    SDL_Surface *screen = SDL_GetVideoSurface();
    if (!read_pixels || !get_integer || !pixel_store || !read_buffer || !screen) {
        kept->why = "no OpenGL reads";
        return 0;
    }
    kept->width = screen->w;
    kept->height = screen->h;
    kept->bpp = 24;
    SDL_Surface *picture = rgb_surface(screen->w, screen->h);
    unsigned char *rows = malloc((size_t)screen->w * 3 * (size_t)screen->h);
    if (!picture || !rows) {
        kept->why = "no memory for the picture";
        if (picture) SDL_FreeSurface(picture);
        free(rows);
        return 0;
    }
    GLint alignment = 4, row_length = 0, which = GL_BACK, double_buffered = 0;
    get_integer(GL_PACK_ALIGNMENT, &alignment);
    get_integer(GL_PACK_ROW_LENGTH, &row_length);
    get_integer(GL_READ_BUFFER, &which);
    get_integer(GL_DOUBLEBUFFER, &double_buffered);
    pixel_store(GL_PACK_ALIGNMENT, 1);
    pixel_store(GL_PACK_ROW_LENGTH, 0);
    if (double_buffered) read_buffer(GL_BACK);
    read_pixels(0, 0, screen->w, screen->h, GL_RGB, GL_UNSIGNED_BYTE, rows);
    read_buffer((GLenum)which);
    pixel_store(GL_PACK_ROW_LENGTH, row_length);
    pixel_store(GL_PACK_ALIGNMENT, alignment);
    /* OpenGL's first row is the bottom one. */
    for (int y = 0; y < screen->h; ++y)
        memcpy((unsigned char *)picture->pixels + (size_t)y * picture->pitch,
               rows + (size_t)(screen->h - 1 - y) * screen->w * 3, (size_t)screen->w * 3);
    free(rows);
    const int ok = save(picture, kept);
    SDL_FreeSurface(picture);
    return ok;
}

static unsigned char clamp(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)v;
}

static void put_rgb(unsigned char *to, int y, int u, int v)
{
    const int c = 298 * (y - 16), d = u - 128, e = v - 128;
    to[0] = clamp((c + 409 * e + 128) >> 8);
    to[1] = clamp((c - 100 * d - 208 * e + 128) >> 8);
    to[2] = clamp((c + 516 * d + 128) >> 8);
}

/* The overlay's picture, in RGB: planar YV12 and IYUV, packed YUY2, UYVY and YVYU. */
static int keep_overlay(SDL_Overlay *overlay, struct screen_kept *kept)
{
    if (!overlay) {
        kept->why = "no overlay";
        return 0;
    }
    kept->width = overlay->w;
    kept->height = overlay->h;
    kept->bpp = 24;
    const Uint32 format = overlay->format;
    const int planar = format == SDL_YV12_OVERLAY || format == SDL_IYUV_OVERLAY;
    if (!planar && format != SDL_YUY2_OVERLAY && format != SDL_UYVY_OVERLAY && format != SDL_YVYU_OVERLAY) {
        kept->why = "an overlay format the recorder does not read";
        return 0;
    }
    if (overlay->planes < (planar ? 3 : 1)) {
        kept->why = "the overlay has too few planes";
        return 0;
    }
    SDL_Surface *picture = rgb_surface(overlay->w, overlay->h);
    if (!picture) {
        kept->why = "no memory for the picture";
        return 0;
    }
    if (SDL_LockYUVOverlay(overlay) != 0) {
        SDL_FreeSurface(picture);
        kept->why = "the overlay cannot be locked";
        return 0;
    }
    for (int y = 0; y < overlay->h; ++y) {
        unsigned char *to = (unsigned char *)picture->pixels + (size_t)y * picture->pitch;
        for (int x = 0; x < overlay->w; ++x, to += 3) {
            int luma, u, v;
            if (planar) {
                /* YV12 holds V before U; IYUV U before V. */
                const int u_plane = format == SDL_YV12_OVERLAY ? 2 : 1, v_plane = 3 - u_plane;
                luma = overlay->pixels[0][y * overlay->pitches[0] + x];
                u = overlay->pixels[u_plane][(y / 2) * overlay->pitches[u_plane] + x / 2];
                v = overlay->pixels[v_plane][(y / 2) * overlay->pitches[v_plane] + x / 2];
            } else {
                const Uint8 *pair = overlay->pixels[0] + y * overlay->pitches[0] + (x / 2) * 4;
                if (format == SDL_YUY2_OVERLAY) luma = pair[(x & 1) * 2], u = pair[1], v = pair[3];
                else if (format == SDL_UYVY_OVERLAY) luma = pair[1 + (x & 1) * 2], u = pair[0], v = pair[2];
                else luma = pair[(x & 1) * 2], v = pair[1], u = pair[3];
            }
            put_rgb(to, luma, u, v);
        }
    }
    SDL_UnlockYUVOverlay(overlay);
    const int ok = save(picture, kept);
    SDL_FreeSurface(picture);
    return ok;
}

static int keep_surface(struct screen_kept *kept)
{
    SDL_Surface *screen = SDL_GetVideoSurface();
    if (!screen) {
        kept->why = "no video surface";
        return 0;
    }
    kept->width = screen->w;
    kept->height = screen->h;
    kept->bpp = screen->format->BitsPerPixel;
    return save(screen, kept);
}

void keep_screen(const struct frame_end *call)
{
    for (unsigned k = 0; k < workload.screen_count; ++k) {
        struct screen_kept *kept = &workload.screens[k];
        if (kept->saved || kept->frame != run.flips) continue;
        /* Saving is no work of the program's: a count in progress leaves it out. */
        if (run.count_open) CALLGRIND_TOGGLE_COLLECT;
        ++inside_library;
        const int64_t began = now_ns();
        const int opengl = SDL_GetVideoSurface() && (SDL_GetVideoSurface()->flags & SDL_OPENGL);
        if (workload.frame_end == END_YUV_OVERLAY) kept->ok = keep_overlay(call->overlay, kept);
        else if (opengl) kept->ok = keep_gl_screen(kept);
        else kept->ok = keep_surface(kept);
        kept->took_ns = now_ns() - began;
        --inside_library;
        if (run.count_open) CALLGRIND_TOGGLE_COLLECT;
        kept->saved = 1;
    }
}

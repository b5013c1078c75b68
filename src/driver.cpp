// The demo driver's steps: start-up, the video-mode schedule with its
// frame-rate report, the bouncing sprite, one frame's work and the screen clear.
#include "driver.h"
#include "grid.h"

#include <SDL_image.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Entry 0 is opened by StartRun and the others by RunSchedule when frame_index equals their
// first_frame. The gaps equal MODE_LENGTH, so each mode's frame-rate line comes due before the
// next switch resets the count.
const VideoMode VIDEO_MODES[4] = {
    {0, "SWSURFACE", SDL_SWSURFACE | SDL_DOUBLEBUF},
    {5000, "HWSURFACE", SDL_HWSURFACE | SDL_DOUBLEBUF},
    {10000, "SWSURFACE-FULLSCREEN", SDL_SWSURFACE | SDL_DOUBLEBUF | SDL_FULLSCREEN},
    {15000, "HWSURFACE-FULLSCREEN", SDL_HWSURFACE | SDL_DOUBLEBUF | SDL_FULLSCREEN},
};

namespace {

constexpr int SCREEN_W = 800;
constexpr int SCREEN_H = 600;

void SayWithError(const char* what, const char* error)
{
    std::printf("%s: %s\n", what, error);
    std::fflush(stdout);
}

// The flag lives in Driver and is not cleared by a mode switch, so a failure that returns in a
// later mode stays silent.
void ReportOnce(bool& reported, const char* what)
{
    if (reported) return;
    reported = true;
    SayWithError(what, SDL_GetError());
}

// Gives the velocity for the next frame from a position already moved. With limit 800, 750 keeps
// its velocity and 752 turns to -2; at the low end -14 keeps it and -16 turns to 2. These turning
// points stay inside the range Grid_Move accepts.
int16_t Bounce(int16_t position, int16_t velocity, int limit)
{
    if (int32_t(position) + 50 > limit) return -2;
    if (int32_t(position) + 14 < 0) return 2;
    return velocity;
}

bool SwitchMode(Driver& d, const VideoMode& mode)
{
    d.mode_frames = 0;
    d.mode_start = d.clock();  // the switch itself counts in the new mode's time
    if (!OpenMode(d, mode)) return false;
    // The new mode may have another pixel format, so the sprite is converted again, after the
    // screen is open.
    ConvertSprite(d);
    return true;
}

void PrintFrameRate(const Driver& d)
{
    const double fps = d.mode_frames / (d.clock() - d.mode_start);
    const double seconds = d.clock() - d.mode_start;
    std::printf("%d frames in %f seconds: %03.5f FPS\n", d.mode_frames, seconds, fps);
}

}  // namespace

double microtime()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + double(now.tv_usec) / 1000000.0;
}

void Say(const char* line)
{
    std::puts(line);
    std::fflush(stdout);
}

bool OpenMode(Driver& d, const VideoMode& mode)
{
    std::printf("SWITCHING TO %s\n", mode.name);
    std::fflush(stdout);
    // A depth of 0 asks SDL for the display's current depth. The result replaces d.screen even
    // when it is null.
    d.screen = SDL_SetVideoMode(SCREEN_W, SCREEN_H, 0, mode.flags);
    if (d.screen) return true;
    std::printf("Could not open video mode %s: %s\n", mode.name, SDL_GetError());
    std::fflush(stdout);
    return false;
}

void LoadSprite(Driver& d)
{
    d.sprite = IMG_Load("test.png");
    if (!d.sprite) {
        SayWithError("Could not load test.png", IMG_GetError());
        return;
    }
    ConvertSprite(d);
    d.sprite_rect.w = Uint16(d.sprite->w);
    d.sprite_rect.h = Uint16(d.sprite->h);
}

void ConvertSprite(Driver& d)
{
    if (!d.sprite) return;
    SDL_Surface* converted = SDL_DisplayFormatAlpha(d.sprite);
    if (!converted) {
        // The surface we have still blits, only through a slower conversion.
        SayWithError("Could not convert the sprite", SDL_GetError());
        return;
    }
    d.sprite = converted;  // the previous surface is never freed
}

void StartModeClock(Driver& d)
{
    d.mode_start = d.clock();
    d.mode_frames = 0;
}

// The mode must be open before LoadSprite, whose conversion needs the display's format. The clock
// starts after the loading, so the first mode's time excludes it.
bool StartRun(Driver& d)
{
    if (!OpenMode(d, VIDEO_MODES[0])) return false;
    LoadSprite(d);
    StartModeClock(d);
    SetSpriteStart(d);
    d.frame_index = 0;
    return true;
}

void SetSpriteStart(Driver& d)
{
    d.sprite_x = 400;
    d.sprite_y = 300;
    d.sprite_vx = 2;
    d.sprite_vy = 2;
}

bool RunSchedule(Driver& d)
{
    for (const VideoMode& mode : VIDEO_MODES) {
        // The first mode has first_frame 0 and is skipped here because StartRun has opened it.
        if (mode.first_frame != 0 && d.frame_index == mode.first_frame) {
            if (!SwitchMode(d, mode)) return false;
            break;
        }
    }
    // mode_frames counts completed frames, so the line appears at 4999, for instance at
    // frame_index 4999 and 9999, one call before the switch zeroes the count.
    if (d.mode_frames != 0 && d.mode_frames % MODE_LENGTH == MODE_LENGTH - 1) PrintFrameRate(d);
    return true;
}

void MoveSprite(Driver& d)
{
    d.sprite_x = int16_t(d.sprite_x + d.sprite_vx);
    d.sprite_y = int16_t(d.sprite_y + d.sprite_vy);
    d.sprite_vx = Bounce(d.sprite_x, d.sprite_vx, SCREEN_W);
    d.sprite_vy = Bounce(d.sprite_y, d.sprite_vy, SCREEN_H);
    // Set afresh each frame, because SDL's blit writes the clipped rectangle back into
    // sprite_rect; sprite_x and sprite_y keep the true position.
    d.sprite_rect.x = d.sprite_x;
    d.sprite_rect.y = d.sprite_y;
}

void BlitSprite(Driver& d)
{
    if (!d.sprite) return;
    if (SDL_UpperBlit(d.sprite, nullptr, d.screen, &d.sprite_rect) < 0)
        ReportOnce(d.blit_failure_reported, "Could not blit the sprite");
}

void StrikeMesh(const Driver& d)
{
    Grid_Move(d.sprite_x, d.sprite_y, 16, 16, 64, true);
}

void FlipScreen(Driver& d)
{
    if (SDL_Flip(d.screen) < 0) ReportOnce(d.flip_failure_reported, "Could not flip the screen");
}

void ClearScreen(SDL_Surface* surface)
{
    // The pixels of a hardware surface may be reached only while it is locked; if the lock fails,
    // the surface keeps its contents.
    if (SDL_LockSurface(surface) != 0) return;
    auto* row = static_cast<Uint8*>(surface->pixels);
    const size_t visible_bytes = size_t(surface->format->BytesPerPixel) * size_t(surface->w);
    for (int y = 0; y < surface->h; ++y) {
        std::memset(row, 0, visible_bytes);
        row += surface->pitch;
    }
    SDL_UnlockSurface(surface);
}

// The strike comes before the pass, so the mesh drawn in this frame already shows it.
void SimulateFrame(Driver& d, MeshPass pass)
{
    MoveSprite(d);
    StrikeMesh(d);
    pass(d.screen);
}

void RunFrame(Driver& d)
{
    SimulateFrame(d);
    BlitSprite(d);
    FlipScreen(d);
    ClearScreen(d.screen);
    ++d.mode_frames;
    ++d.frame_index;
}

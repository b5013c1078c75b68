// The demo driver's state and the steps of its start-up and frame loop,
// defined in driver.cpp. main() runs them in order; the tests and the
// benchmark call the same steps, so that they exercise the program's own frame.
#pragma once

#include "grid.h"

#include <SDL.h>

#include <cstdint>

// The last frame_index the loop runs: 20001 frames in all.
constexpr uint32_t LAST_FRAME = 20000;
// Each video mode is measured over this many frames.
constexpr int32_t MODE_LENGTH = 5000;

// Wall-clock seconds with microsecond resolution; only differences matter.
double microtime();

struct VideoMode {
    uint32_t first_frame;  // frame_index at which the mode is opened
    const char* name;      // as printed after "SWITCHING TO "
    Uint32 flags;
};

// The four measured modes, in the order they run.
extern const VideoMode VIDEO_MODES[4];

struct Driver {
    SDL_Surface* screen = nullptr;  // the latest SDL_SetVideoMode result
    SDL_Surface* sprite = nullptr;  // latest conversion; none when the picture failed to load
    SDL_Rect sprite_rect{};
    int16_t sprite_x = 0, sprite_y = 0, sprite_vx = 0, sprite_vy = 0;
    double mode_start = 0.0;   // clock value when the current mode's measurement began
    int32_t mode_frames = 0;   // frames completed since then
    uint32_t frame_index = 0;  // frames completed since the loop began
    double (*clock)() = microtime;
    // A failing blit or flip is reported once, not once per frame.
    bool blit_failure_reported = false;
    bool flip_failure_reported = false;
};

// Writes one progress line and flushes it.
void Say(const char* line);

// Prints "SWITCHING TO <name>" and opens the mode. Without a screen the run
// cannot go on: says why and returns false.
bool OpenMode(Driver& d, const VideoMode& mode);

// Loads "test.png" and converts it for the display. Without a picture the run
// goes on with no sprite drawn; its path and strikes are the same.
void LoadSprite(Driver& d);

// Converts the sprite to the current display's format; keeps the surface it
// has when the conversion fails.
void ConvertSprite(Driver& d);

void StartModeClock(Driver& d);
void SetSpriteStart(Driver& d);

// The start-up after the mesh: opens the first mode, loads the sprite, starts
// the first mode's clock and puts the sprite at its start. False when the
// first mode gave no screen.
bool StartRun(Driver& d);

// At the switch frames opens the next mode; then prints the frame-rate line
// when it is due. Returns false when the next mode gave no screen.
bool RunSchedule(Driver& d);

void MoveSprite(Driver& d);
// The sprite strikes the mesh cell under its top-left corner.
void StrikeMesh(const Driver& d);
void BlitSprite(Driver& d);
void FlipScreen(Driver& d);

// The simulation of one frame: the sprite's motion, its strike and the mesh
// pass (which draws the mesh on d.screen). The tests and the benchmark can
// give the plain pass instead of the program's.
using MeshPass = void (*)(SDL_Surface* screen);
void SimulateFrame(Driver& d, MeshPass pass = Grid_Step);

// One frame after the schedule, in the loop's order: the simulation, then the
// sprite's blit, the flip, the clear, and the frame is counted.
void RunFrame(Driver& d);

// Blanks the visible bytes of every row; the row padding keeps its bytes.
void ClearScreen(SDL_Surface* surface);

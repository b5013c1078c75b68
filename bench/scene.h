// The program's own scenes, for the benchmark and for the tests that check
// them: the mesh and the sprite exactly as a run of the program has them at
// the start of a given frame.
#pragma once

#include "driver.h"
#include "grid.h"

#include <SDL.h>

// Where aalineRGBA calls go while it is set; when null, to SDL_gfx.
using LineSink = int (*)(SDL_Surface*, Sint16, Sint16, Sint16, Sint16, Uint8, Uint8, Uint8, Uint8);
extern LineSink line_sink;

// A line sink that draws nothing.
int DrawNoLine(SDL_Surface*, Sint16, Sint16, Sint16, Sint16, Uint8, Uint8, Uint8, Uint8);

struct Scene {
    Driver d;
    GridNode mesh[GRID_N][GRID_N];
};

// The state at the start of the given frame, built from the start as a fresh
// process of the program would: rand() begins its unseeded sequence again,
// so a scene does not depend on the scenes built before it. The scene's
// driver draws on screen and blits sprite. Lines are not drawn meanwhile.
Scene BuildScene(uint32_t frame, SDL_Surface* screen, SDL_Surface* sprite);

// Puts the scene's mesh back in grid and its driver state in d.
void RestoreScene(const Scene& scene, Driver& d);

// The program's own scenes, for the benchmark and for the tests that check
// them: the mesh and the sprite exactly as a run of the program has them at
// the start of a given frame.
#pragma once

#include "driver.h"
#include "grid.h"

#include <SDL.h>

// Whether aalineRGBA calls reach SDL_gfx; while false they draw nothing and
// cost no more than a call.
extern bool draw_lines;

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

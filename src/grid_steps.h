// The steps of one node that both passes of the mesh share (grid_plain.cpp,
// the reference; grid_fast.cpp, the one the demo runs): the colour, the
// projection, the edges drawn and the ringing of a struck node. Internal to
// the mesh: the rest of the program knows grid.h alone.
#pragma once

#include "grid.h"

#include <SDL_gfxPrimitives.h>

#include <cstdint>

namespace grid_steps {

constexpr int LAST = GRID_N - 1;
constexpr int16_t STRUCK = 255;

inline uint8_t Brightness(int16_t z)
{
    const int32_t level = int32_t(z) + 255;
    return uint8_t(level < 64 ? 64 : level > 255 ? 255 : level);
}

inline bool Rings(const GridNode& n)
{
    return n.mark == STRUCK || n.ring_x != 0 || n.ring_y != 0 || n.ring_z != 0;
}

inline void Project(GridNode& n, int i, int j)
{
    n.sx = int16_t(int32_t(n.x) + GRID_STEP * i);
    n.sy = int16_t(int32_t(n.y) + GRID_STEP * j - n.z / 3);
}

// The edges node (i, j) draws, to (i, j - 1) and then to (i - 1, j), in the
// colour of brightness b: green g = b / 3, blue b. Inlined into both passes:
// out of line, it made each pass cost a quarter more.
[[gnu::always_inline]] inline void DrawEdges(SDL_Surface* screen, int i, int j, uint8_t g, uint8_t b)
{
    const GridNode& n = grid[i][j];
    if (j != 0) {
        const GridNode& m = grid[i][j - 1];
        aalineRGBA(screen, n.sx, n.sy, m.sx, m.sy, 0, g, b, 255);
    }
    if (i != 0) {
        const GridNode& m = grid[i - 1][j];
        aalineRGBA(screen, n.sx, n.sy, m.sx, m.sy, 0, g, b, 255);
    }
}

// Drives a struck node one step along its damped cosine (grid.cpp).
void RingStruckNode(GridNode& n);

}  // namespace grid_steps

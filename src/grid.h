// The mesh: a 34 x 34 lattice of nodes that the sprite strikes, that relaxes
// towards its rest positions and whose struck nodes ring and settle.
//
// Nothing here touches the screen except the one line-drawing call made by
// Grid_Step, so the simulation runs and is tested without a display.
#pragma once

#include <cstdint>

struct SDL_Surface;

constexpr int GRID_N = 34;     // nodes per side
constexpr int GRID_STEP = 24;  // pixels between neighbouring rest positions

// Every field is a signed 16-bit value; every store keeps the low 16 bits.
struct GridNode {
    int16_t x, y, z;     // displacement from the rest position (24 i, 24 j)
    int16_t sx, sy;      // screen position in the current frame
    int16_t ring_step;   // ringing updates since the amplitudes were taken
    int16_t ring_x, ring_y, ring_z;  // ringing amplitudes, 0 while quiet
    int16_t mark;        // 42 at start, 255 once struck, 0 once settled
};

// grid[i][j]: i runs along the screen's x axis, j along its y axis.
extern GridNode grid[GRID_N][GRID_N];

// The collapsed start: every node gathered on one vertical stroke at x 392,
// with one rand() draw per node for its depth.
void Grid_Init();

// One frame of the mesh: project, relax, colour, draw and ring every node, in
// a sweep with i in the outer loop and j in the inner one, each node's steps
// in that order. Grid_Step reaches the same states and draws the same lines in
// the same order as Grid_StepPlain, which does exactly that one node at a time
// at a higher cost; the plain pass is kept as the reference of the tests and
// the baseline of the benchmark.
void Grid_Step(SDL_Surface* screen);
void Grid_StepPlain(SDL_Surface* screen);

// Holds the border at rest and pulls an interior node towards the mean of
// itself and its four neighbours, in place.
void Grid_Relax(int i, int j);

// Drives a struck node towards a damped cosine of the displacement it had
// when it was struck, and clears its ringing state once it has settled.
void Grid_Ring(int i, int j);

// Pushes apart, lifts and (with strike) marks the four corners of cell
// (px / 24, py / 24), the quotients truncated toward zero: a point from -23 to
// -1 falls in cell 0 with a negative offset, below its rest square. A point
// whose cell has no four corners in the grid (px or py outside -23 to 791)
// changes nothing.
void Grid_Move(int16_t px, int16_t py, int16_t dx, int16_t dy, int16_t dz, bool strike);
void Grid_Move(int16_t px, int16_t py, int16_t dx, int16_t dy, int16_t dz);

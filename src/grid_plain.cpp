// The plain pass: the mesh's frame one node at a time, in the sweep's order,
// as grid.h describes it; the reference of the tests and the baseline of the
// benchmark.
#include "grid.h"
#include "grid_steps.h"

using namespace grid_steps;

void Grid_StepPlain(SDL_Surface* screen)
{
    for (int i = 0; i < GRID_N; ++i) {
        for (int j = 0; j < GRID_N; ++j) {
            Project(grid[i][j], i, j);
            Grid_Relax(i, j);
            const uint8_t b = Brightness(grid[i][j].z);
            DrawEdges(screen, i, j, uint8_t(b / 3), b);
            Grid_Ring(i, j);
        }
    }
}

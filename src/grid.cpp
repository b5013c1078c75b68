#include "grid.h"
#include "grid_steps.h"

#include "driver.h"  // LAST_FRAME: the longest run

#include <cmath>
#include <cstdlib>

GridNode grid[GRID_N][GRID_N];

namespace {

// Draws the next value from 0 to 32767. glibc's rand() reaches 2^31 - 1, so
// keep its top 15 bits; with RAND_MAX at 32767 the divisor is 1.
int Draw15()
{
    constexpr unsigned divisor = (unsigned(RAND_MAX) + 1u) / 32768u;
    return int(unsigned(std::rand()) / divisor);
}

int16_t DepthFromDraw(int r)
{
    return int16_t(r / 32767.0 * 256.0 - 256.0);  // truncates toward zero
}

// exp(-0.01 t) and cos(0.2 t) depend on t alone. A run has at most 20001
// frames, so every step value it meets (plus one for the settle test) is
// looked up instead of computed; others are computed the same way.
constexpr int TABLED_STEPS = 20003;
// A node struck in the first frame rings at most once per frame, up to step
// LAST_FRAME + 1, and its settle test reads one step further.
static_assert(TABLED_STEPS == int(LAST_FRAME) + 3, "the factor table covers the longest run");

struct RingFactors {
    double decay;
    double wave;
};

RingFactors ComputeFactors(int t)
{
    return {std::exp(t * -0.01), std::cos(t * 0.2)};
}

const RingFactors* FactorTable()
{
    static RingFactors table[TABLED_STEPS];
    static const bool filled = [] {
        for (int t = 0; t < TABLED_STEPS; ++t) table[t] = ComputeFactors(t);
        return true;
    }();
    (void)filled;
    return table;
}

RingFactors FactorsAt(int t)
{
    return (t >= 0 && t < TABLED_STEPS) ? FactorTable()[t] : ComputeFactors(t);
}

int32_t RingTerm(int16_t amplitude, RingFactors f)
{
    const double p = amplitude * f.decay;
    const double q = f.wave * p;
    return int32_t(std::round(q));
}

int16_t RingUpdate(int16_t value, int16_t amplitude, RingFactors f)
{
    return int16_t((int32_t(value) + RingTerm(amplitude, f)) / 2);
}

}  // namespace

namespace grid_steps {

// Out of line: most nodes are quiet in most frames, and their test should
// stay a few instructions.
[[gnu::noinline]] void RingStruckNode(GridNode& n)
{
    if (n.ring_step == 0) {
        n.ring_x = int16_t(2 * int32_t(n.x));
        n.ring_y = int16_t(2 * int32_t(n.y));
        n.ring_z = int16_t(2 * int32_t(n.z));
    }
    n.ring_step = int16_t(n.ring_step + 1);
    const int t = n.ring_step;

    const RingFactors now = FactorsAt(t);
    n.x = RingUpdate(n.x, n.ring_x, now);
    n.y = RingUpdate(n.y, n.ring_y, now);
    n.z = RingUpdate(n.z, n.ring_z, now);

    if (n.x != 0 || n.y != 0 || n.z != 0) return;
    // At rest now; it settles if the next step would leave every axis at rest too.
    const RingFactors next = FactorsAt(t + 1);
    if (RingTerm(n.ring_x, next) == 0 && RingTerm(n.ring_y, next) == 0 &&
        RingTerm(n.ring_z, next) == 0) {
        n.ring_x = n.ring_y = n.ring_z = n.ring_step = 0;
        n.mark = 0;
    }
}

}  // namespace grid_steps

namespace {

using namespace grid_steps;

bool IsBorder(int i, int j)
{
    return i == 0 || j == 0 || i == LAST || j == LAST;
}

// Sum of one field over a node and its four neighbours.
int32_t FiveSum(int16_t GridNode::*field, int i, int j)
{
    return int32_t(grid[i][j].*field) + grid[i + 1][j].*field + grid[i][j + 1].*field +
           grid[i - 1][j].*field + grid[i][j - 1].*field;
}

}  // namespace

void Grid_Init()
{
    FactorTable();  // fill it at start-up, outside every measured frame
    for (int i = 0; i < GRID_N; ++i) {
        for (int j = 0; j < GRID_N; ++j) {
            GridNode& n = grid[i][j];
            n.x = int16_t((LAST - i) * GRID_STEP - 400);
            n.y = int16_t((LAST - j) * GRID_STEP - 400);
            n.z = DepthFromDraw(Draw15());
            n.sx = n.sy = 0;
            n.ring_step = n.ring_x = n.ring_y = n.ring_z = 0;
            n.mark = 42;
        }
    }
}

void Grid_Relax(int i, int j)
{
    GridNode& n = grid[i][j];
    if (IsBorder(i, j)) {
        n.x = n.y = n.z = 0;
        return;
    }
    n.x = int16_t((2 * int32_t(n.x) + FiveSum(&GridNode::x, i, j) / 5) / 3);
    n.y = int16_t((2 * int32_t(n.y) + FiveSum(&GridNode::y, i, j) / 5) / 3);
    n.z = int16_t((int32_t(n.z) + FiveSum(&GridNode::z, i, j) / 5) / 2);
}

void Grid_Ring(int i, int j)
{
    GridNode& n = grid[i][j];
    if (!Rings(n)) {
        n.ring_step = 0;
        return;
    }
    RingStruckNode(n);
}

void Grid_Move(int16_t px, int16_t py, int16_t dx, int16_t dy, int16_t dz, bool strike)
{
    // Only points whose cell has all four corners inside the grid.
    constexpr int LOWEST = -(GRID_STEP - 1);
    constexpr int HIGHEST = (LAST - 1) * GRID_STEP + GRID_STEP - 1;
    if (px < LOWEST || px > HIGHEST || py < LOWEST || py > HIGHEST) return;

    const int ci = px / GRID_STEP;
    const int cj = py / GRID_STEP;
    // Halved toward minus infinity: the shift, not the division.
    const int ox = (px - GRID_STEP * ci - GRID_STEP / 2) >> 1;
    const int oy = (py - GRID_STEP * cj - GRID_STEP / 2) >> 1;

    for (int di = 0; di <= 1; ++di) {
        for (int dj = 0; dj <= 1; ++dj) {
            GridNode& n = grid[ci + di][cj + dj];
            n.x = int16_t(n.x + ox + (di ? dx : -dx));
            n.y = int16_t(n.y + oy + (dj ? dy : -dy));
            n.z = int16_t(n.z + dz);
            if (strike) n.mark = STRUCK;
        }
    }
}

void Grid_Move(int16_t px, int16_t py, int16_t dx, int16_t dy, int16_t dz)
{
    Grid_Move(px, py, dx, dy, dz, false);
}

// The fast pass: the mesh's frame by anti-diagonals, eight nodes at a time,
// reaching the states and drawing the lines of the plain pass.
#include "grid.h"
#include "grid_steps.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

using namespace grid_steps;

// ------------------------------------------------------------ the fast pass
//
// The pass's working copy of x, y and z, and what each visit computes, laid
// out by anti-diagonal: slot [d + 1][i + 1] of a plane is node (i, d - i). The
// nodes of one diagonal sit side by side, and their four neighbours are slots
// i + 1 and i + 2 of diagonal d + 1 and slots i and i + 1 of diagonal d - 1.
// Slots of no node stay 0 in x, y and z.

constexpr int DIAGONALS = 2 * GRID_N - 1;
constexpr int LANES = 8;
constexpr int PLANE_ROWS = DIAGONALS + 2;
constexpr int PLANE_SLOTS = GRID_N + 2 + LANES;  // room for the spare lanes of a diagonal's last group

// Eight lanes: one AVX2 register, or two SSE2 ones on processors without AVX2.
// The helpers that take and return them are always inlined, so no call
// passes one in a register whose size depends on the target, and GCC's
// -Wpsabi note on that ABI does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t Ints __attribute__((vector_size(LANES * sizeof(int32_t))));
typedef float Floats __attribute__((vector_size(LANES * sizeof(float))));
using Plane = int32_t[PLANE_ROWS][PLANE_SLOTS];

struct Planes {
    Plane x, y, z;
    Plane sx, sy;  // the projection, before its 16-bit wrap
    Plane green, blue;  // the line colour
    uint64_t ringing[DIAGONALS];  // bit i: node (i, d - i) rings in this pass
};
Planes planes;

// -1 in the slots of interior nodes, 0 in those of border nodes and of no node.
struct InteriorMask {
    Plane slot;
};
constexpr InteriorMask MakeInteriorMask()
{
    InteriorMask m{};
    for (int i = 1; i < LAST; ++i)
        for (int j = 1; j < LAST; ++j) m.slot[i + j + 1][i + 1] = -1;
    return m;
}
constexpr InteriorMask INTERIOR = MakeInteriorMask();

[[gnu::always_inline]] inline Ints LoadInts(const int32_t* p)
{
    Ints v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void StoreInts(int32_t* p, Ints v)
{
    std::memcpy(p, &v, sizeof v);
}

// Quotients by 3 and 5 truncated toward zero, as integer division truncates,
// by a multiplication in float. Every dividend here is below 2^18 in size, so
// a float holds it exactly. The float reciprocals of 3 and 5 are a little
// above 1/3 and 1/5, so an exact quotient k comes out as k or just beyond it,
// never below; any other quotient lies at least 1/5 from an integer, and the
// two roundings move it by less than 1/100. So the truncated product is the
// integer quotient, for every dividend of that size.
[[gnu::always_inline]] inline Ints DivideTowardZero(Ints v, float reciprocal)
{
    const Floats quotient = __builtin_convertvector(v, Floats) * reciprocal;
    return __builtin_convertvector(quotient, Ints);
}
constexpr float THIRD = 1.0f / 3.0f;
constexpr float FIFTH = 1.0f / 5.0f;
static_assert(double(THIRD) > 1.0 / 3.0 && double(FIFTH) > 1.0 / 5.0, "reciprocals rounded up");

[[gnu::always_inline]] inline Ints HalveTowardZero(Ints v)
{
    return (v - (v >> 31)) >> 1;  // a negative value gains 1 before the shift
}

// The truncated fifth of the sum of a node and its four neighbours, for the
// nodes in slots [row][slot] to [row][slot + LANES - 1].
[[gnu::always_inline]] inline Ints FifthOfFiveSum(const Plane& p, int row, int slot, Ints own)
{
    const Ints sum = own + LoadInts(&p[row + 1][slot + 1]) + LoadInts(&p[row + 1][slot]) +
                     LoadInts(&p[row - 1][slot - 1]) + LoadInts(&p[row - 1][slot]);
    return DivideTowardZero(sum, FIFTH);
}

void LoadPlanes()
{
    for (uint64_t& bits : planes.ringing) bits = 0;
    for (int i = 0; i < GRID_N; ++i) {
        for (int j = 0; j < GRID_N; ++j) {
            GridNode& n = grid[i][j];
            const int row = i + j + 1, slot = i + 1;
            planes.x[row][slot] = n.x;
            planes.y[row][slot] = n.y;
            planes.z[row][slot] = n.z;
            // Nothing in the pass reads ring_step before the node rings, so a
            // quiet node's reset can come first.
            if (Rings(n)) planes.ringing[i + j] |= uint64_t(1) << i;
            else n.ring_step = 0;
        }
    }
}

// Projects, pins or relaxes, and colours the nodes of diagonal d, LANES at a
// time; built for AVX2 as well, chosen when the program starts.
[[gnu::target_clones("avx2", "default")]] void VisitDiagonal(int d)
{
    const int row = d + 1;
    const int first = d < GRID_N ? 0 : d - LAST;
    const int last = d < GRID_N ? d : LAST;
    for (int i = first; i <= last; i += LANES) {
        const int slot = i + 1;
        const Ints lane_i = Ints{0, 1, 2, 3, 4, 5, 6, 7} + i;
        const Ints lane_j = d - lane_i;
        const Ints x = LoadInts(&planes.x[row][slot]);
        const Ints y = LoadInts(&planes.y[row][slot]);
        const Ints z = LoadInts(&planes.z[row][slot]);

        StoreInts(&planes.sx[row][slot], x + GRID_STEP * lane_i);
        StoreInts(&planes.sy[row][slot], y + GRID_STEP * lane_j - DivideTowardZero(z, THIRD));

        const Ints interior = LoadInts(&INTERIOR.slot[row][slot]);
        const Ints rx = DivideTowardZero(2 * x + FifthOfFiveSum(planes.x, row, slot, x), THIRD) & interior;
        const Ints ry = DivideTowardZero(2 * y + FifthOfFiveSum(planes.y, row, slot, y), THIRD) & interior;
        const Ints rz = HalveTowardZero(z + FifthOfFiveSum(planes.z, row, slot, z)) & interior;
        StoreInts(&planes.x[row][slot], rx);
        StoreInts(&planes.y[row][slot], ry);
        StoreInts(&planes.z[row][slot], rz);

        const Ints level = rz + 255;
        const Ints brightness = level < 64 ? 64 : level > 255 ? 255 : level;
        StoreInts(&planes.blue[row][slot], brightness);
        StoreInts(&planes.green[row][slot], DivideTowardZero(brightness, THIRD));
    }
}

// Rings the nodes of diagonal d that ring, on the grid's own records.
void RingDiagonal(int d)
{
    const int row = d + 1;
    for (uint64_t bits = planes.ringing[d]; bits != 0; bits &= bits - 1) {
        const int i = std::countr_zero(bits);
        GridNode& n = grid[i][d - i];
        int32_t& x = planes.x[row][i + 1];
        int32_t& y = planes.y[row][i + 1];
        int32_t& z = planes.z[row][i + 1];
        n.x = int16_t(x);
        n.y = int16_t(y);
        n.z = int16_t(z);
        RingStruckNode(n);
        x = n.x;
        y = n.y;
        z = n.z;
    }
}

// Puts node (i, j)'s results in the grid and draws its edges.
[[gnu::always_inline]] inline void StoreAndDrawNode(SDL_Surface* screen, int i, int j)
{
    GridNode& n = grid[i][j];
    const int row = i + j + 1, slot = i + 1;
    n.x = int16_t(planes.x[row][slot]);
    n.y = int16_t(planes.y[row][slot]);
    n.z = int16_t(planes.z[row][slot]);
    n.sx = int16_t(planes.sx[row][slot]);
    n.sy = int16_t(planes.sy[row][slot]);
    DrawEdges(screen, i, j, uint8_t(planes.green[row][slot]), uint8_t(planes.blue[row][slot]));
}

// Puts the pass's results in the grid and draws every edge, in the sweep's
// order. The first column and the first row of each column come apart, so
// that the inner loop draws both edges of its nodes without a test.
void StoreAndDraw(SDL_Surface* screen)
{
    for (int j = 0; j < GRID_N; ++j) StoreAndDrawNode(screen, 0, j);
    for (int i = 1; i < GRID_N; ++i) {
        StoreAndDrawNode(screen, i, 0);
        for (int j = 1; j < GRID_N; ++j) StoreAndDrawNode(screen, i, j);
    }
}

}  // namespace

// The sweep's dependencies run along anti-diagonals: node (i, j) reads
// (i - 1, j) and (i, j - 1) after their whole visit, and (i + 1, j) and
// (i, j + 1) before theirs. So the nodes of diagonal i + j = d need only
// diagonal d - 1 done and d + 1 untouched, and visiting the diagonals in turn,
// each one's nodes side by side, reaches the states the sweep reaches. The
// lines depend on no state but the positions and colours the visits leave,
// so they are drawn afterwards, in the sweep's order.
void Grid_Step(SDL_Surface* screen)
{
    LoadPlanes();
    for (int d = 0; d < DIAGONALS; ++d) {
        VisitDiagonal(d);
        RingDiagonal(d);
    }
    StoreAndDraw(screen);
}

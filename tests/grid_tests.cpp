// The mesh simulation, run without a screen: this file supplies the line
// drawing call (it records and hashes each line) and rand() (it plays a
// script, or the C library's own sequence).
#include "driver.h"
#include "grid.h"
#include "line_hash.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

struct Line {
    int16_t x1, y1, x2, y2;
    uint8_t r, g, b, a;
    bool operator==(const Line&) const = default;
};

std::vector<Line> lines;
uint64_t lines_hash = LINE_HASH_START;  // of every line drawn since the test reset it
std::function<int()> next_draw = [] { return 0; };
int draws_taken = 0;

}  // namespace

extern "C" int aalineRGBA(SDL_Surface*, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint8 r, Uint8 g,
                          Uint8 b, Uint8 a)
{
    lines.push_back({x1, y1, x2, y2, r, g, b, a});
    lines_hash = line_hash_add(lines_hash, x1, y1, x2, y2, r, g, b, a);
    return 0;
}

extern "C" int rand() noexcept
{
    ++draws_taken;
    return next_draw();
}

namespace {

constexpr int N = GRID_N;

// A mesh at rest on its lattice, with no node struck or ringing.
void RestGrid()
{
    std::memset(grid, 0, sizeof grid);
}

void Pass()
{
    lines.clear();
    Grid_Step(nullptr);
}

// The draw r as the platform's rand() would give it: only the top 15 bits of
// a draw count, so the low bits are filled with noise.
int PlatformValue(int r)
{
    const unsigned scale = (unsigned(RAND_MAX) + 1u) / 32768u;
    return int(unsigned(r) * scale + (scale - 1u) / 3u);
}

// Every node whose field is non-zero, as (i, j, value).
struct Cell {
    int i, j, value;
    bool operator==(const Cell&) const = default;
};
std::vector<Cell> NonZero(int16_t GridNode::*field)
{
    std::vector<Cell> out;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (grid[i][j].*field != 0) out.push_back({i, j, grid[i][j].*field});
    return out;
}

std::ostream& operator<<(std::ostream& os, const Cell& c)
{
    return os << "(" << c.i << "," << c.j << ")=" << c.value;
}

// ---------------------------------------------------------------- start state

TEST(GridInit, GathersEveryNodeOnOneStrokeWithCornersAtTheirOffsets)
{
    next_draw = [] { return PlatformValue(16384); };
    Grid_Init();
    EXPECT_EQ(grid[0][0].x, 392);
    EXPECT_EQ(grid[0][0].y, 392);
    EXPECT_EQ(grid[33][33].x, -400);
    EXPECT_EQ(grid[33][33].y, -400);
    EXPECT_EQ(grid[33][0].x, -400);
    EXPECT_EQ(grid[33][0].y, 392);
    EXPECT_EQ(grid[0][33].x, 392);
    EXPECT_EQ(grid[0][33].y, -400);
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const GridNode& n = grid[i][j];
            ASSERT_EQ(n.x + GRID_STEP * i, 392) << i << "," << j;
            ASSERT_EQ(n.y + GRID_STEP * j, 392) << i << "," << j;
            ASSERT_EQ(n.mark, 42);
            ASSERT_EQ(n.sx | n.sy | n.ring_step | n.ring_x | n.ring_y | n.ring_z, 0);
        }
    }
}

TEST(GridInit, TakesOneDrawPerNodeInSweepOrderAndMapsItToADepth)
{
    struct Case {
        int draw;
        int16_t depth;
    };
    const Case cases[] = {{0, -256}, {1, -255}, {16384, -127}, {32639, -1}, {32640, 0}, {32767, 0}, {100, -255}};
    constexpr int kCases = sizeof cases / sizeof cases[0];
    int k = 0;
    next_draw = [&] { return PlatformValue(cases[k++ % kCases].draw); };
    draws_taken = 0;
    Grid_Init();
    EXPECT_EQ(draws_taken, N * N);
    for (int d = 0; d < N * N; ++d) {
        ASSERT_EQ(grid[d / N][d % N].z, cases[d % kCases].depth) << "draw " << d;
    }
}

// ------------------------------------------------------ projection and colour

TEST(GridStep, ProjectsWithTruncatedDepthShiftAnd16BitWrap)
{
    struct Case {
        int i, j;
        int16_t x, y, z;
        int16_t sx, sy;
    };
    const Case cases[] = {
        {3, 4, 0, 0, 2, 72, 96},    {3, 4, 0, 0, -2, 72, 96},     {3, 4, 5, -5, 4, 77, 90},
        {3, 4, 0, 0, -4, 72, 97},   {3, 4, 0, 0, 300, 72, -4},    {1, 2, 32767, 0, 0, -32745, 48},
        {2, 1, 0, 32767, 0, 48, -32745}, {2, 1, 0, -32768, 3, 48, -32745},
        {0, 5, 7, 9, 0, 7, 129},  // a border node is drawn where it was moved
    };
    for (const Case& c : cases) {
        RestGrid();
        grid[c.i][c.j].x = c.x;
        grid[c.i][c.j].y = c.y;
        grid[c.i][c.j].z = c.z;
        Pass();
        EXPECT_EQ(grid[c.i][c.j].sx, c.sx) << c.i << "," << c.j << " z=" << c.z;
        EXPECT_EQ(grid[c.i][c.j].sy, c.sy) << c.i << "," << c.j << " z=" << c.z;
    }
}

TEST(GridStep, DrawsEveryEdgeOnceInSweepOrderInTheColourOfItsLaterNode)
{
    RestGrid();
    Pass();
    std::vector<Line> expected;
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            const auto at = [](int a) { return int16_t(a * GRID_STEP); };
            if (j != 0) expected.push_back({at(i), at(j), at(i), at(j - 1), 0, 85, 255, 255});
            if (i != 0) expected.push_back({at(i), at(j), at(i - 1), at(j), 0, 85, 255, 255});
        }
    }
    ASSERT_EQ(lines.size(), 2244u);
    EXPECT_EQ(lines, expected);
}

// Index of the first line that node (i, j) draws: every earlier node in the
// sweep draws one line per neighbour at lower j and lower i.
size_t FirstLineOf(int i, int j)
{
    size_t count = 0;
    for (int k = 0; k < i * N + j; ++k) count += (k % N != 0) + (k / N != 0);
    return count;
}

// A lone depth at (5, 5) leaves known depths after one pass (see the
// relaxation tests): the node itself keeps 186 of 300, (5, 6) keeps 18. The
// lines those nodes draw show the brightness ramp and its clamps.
TEST(GridStep, ColoursLinesByTheDrawingNodesRelaxedDepth)
{
    struct Case {
        int16_t start;   // z of (5, 5) before the pass
        int i, j;        // the node whose lines are checked
        uint8_t green, blue;
    };
    const Case cases[] = {
        {0, 5, 5, 85, 255},       // depth 0: full brightness
        {300, 5, 5, 85, 255},     // depth 186: clamped at 255
        {-300, 5, 5, 23, 69},     // depth -186: 255 - 186
        {-300, 5, 6, 79, 237},    // depth -18
        {-1000, 5, 5, 21, 64},    // deeper than -191: clamped at 64
        {-300, 4, 5, 75, 225},    // depth -30, drawn before (5, 5)
    };
    for (const Case& c : cases) {
        RestGrid();
        grid[5][5].z = c.start;
        Pass();
        const size_t first = FirstLineOf(c.i, c.j);
        const int16_t sy = int16_t(GRID_STEP * c.j - (c.i == 5 && c.j == 5 ? c.start / 3 : 0));
        for (size_t k = first; k < first + 2; ++k) {
            ASSERT_EQ(lines[k].x1, GRID_STEP * c.i) << "line " << k;
            ASSERT_EQ(lines[k].y1, sy) << "line " << k;
            EXPECT_EQ(lines[k].r, 0);
            EXPECT_EQ(lines[k].g, c.green) << "start " << c.start << " node " << c.i << "," << c.j;
            EXPECT_EQ(lines[k].b, c.blue) << "start " << c.start << " node " << c.i << "," << c.j;
            EXPECT_EQ(lines[k].a, 255);
        }
    }
}

TEST(GridStep, MakesTheSameNumberOfLineCallsWhateverTheMeshHolds)
{
    next_draw = [] { return PlatformValue(1234); };
    Grid_Init();
    for (int frame = 0; frame < 5; ++frame) {
        Grid_Move(int16_t(402 + 2 * frame), int16_t(302 + 2 * frame), 16, 16, 64, true);
        Pass();
        EXPECT_EQ(lines.size(), 2244u);
    }
}

// ----------------------------------------------------------------- relaxation

struct RelaxCase {
    const char* what;
    int16_t centre, neighbours;
    int16_t x, z;  // x (and y) and z of the centre after Grid_Relax
};

TEST(GridRelax, MovesAnInteriorNodeTowardsTheMeanOfItselfAndItsNeighbours)
{
    const RelaxCase cases[] = {
        {"uniform field stays", 10, 10, 10, 10},
        {"the node counts in its own mean", 5, 0, 3, 3},
        {"negative quotients truncate toward zero", -5, 0, -3, -3},
        {"top extreme does not wrap", 32767, 32767, 32767, 32767},
        {"bottom extreme does not wrap", -32768, -32768, -32768, -32768},
    };
    for (const RelaxCase& c : cases) {
        RestGrid();
        for (int16_t GridNode::*f : {&GridNode::x, &GridNode::y, &GridNode::z}) {
            grid[7][9].*f = c.centre;
            grid[8][9].*f = grid[6][9].*f = grid[7][10].*f = grid[7][8].*f = c.neighbours;
        }
        Grid_Relax(7, 9);
        EXPECT_EQ(grid[7][9].x, c.x) << c.what;
        EXPECT_EQ(grid[7][9].y, c.x) << c.what;
        EXPECT_EQ(grid[7][9].z, c.z) << c.what;
        EXPECT_EQ(grid[8][9].x, c.neighbours) << c.what << ": neighbours are only read";
    }
}

TEST(GridRelax, PinsBorderNodesAtRest)
{
    for (auto [i, j] : {std::pair{0, 5}, {33, 5}, {5, 0}, {5, 33}, {0, 0}, {33, 33}}) {
        RestGrid();
        grid[i][j] = GridNode{-7, 8, 300, 1, 2, 3, 4, 5, 6, 255};
        Grid_Relax(i, j);
        const GridNode& n = grid[i][j];
        EXPECT_EQ(n.x | n.y | n.z, 0) << i << "," << j;
        EXPECT_EQ(n.sx, 1) << "only x, y and z change";
        EXPECT_EQ(n.mark, 255);
    }
}

TEST(GridRelax, OnePassSpreadsFarDownTheSweepButOneNodeBackwards)
{
    RestGrid();
    grid[5][5].x = 300;
    Pass();
    EXPECT_EQ(NonZero(&GridNode::x), (std::vector<Cell>{{4, 5, 20}, {4, 6, 1}, {5, 4, 20}, {5, 5, 222},
                                                       {5, 6, 14}, {6, 4, 1}, {6, 5, 14}, {6, 6, 1}}));
    RestGrid();
    grid[5][5].z = 300;
    Pass();
    EXPECT_EQ(NonZero(&GridNode::z), (std::vector<Cell>{{4, 5, 30}, {4, 6, 3}, {5, 4, 30}, {5, 5, 186},
                                                       {5, 6, 18}, {5, 7, 1}, {6, 4, 3}, {6, 5, 18},
                                                       {6, 6, 3}, {7, 5, 1}}));
}

TEST(GridRelax, ALoneDisplacementDiesOutAfterAFixedNumberOfPasses)
{
    struct Case {
        int16_t GridNode::*field;
        int16_t start;
        int passes;
    };
    for (const Case& c : {Case{&GridNode::x, 300, 28}, Case{&GridNode::y, 300, 28}, Case{&GridNode::z, 300, 22},
                          Case{&GridNode::x, -300, 28}, Case{&GridNode::z, -300, 22}}) {
        RestGrid();
        grid[5][5].*c.field = c.start;
        int passes = 0;
        while (!NonZero(c.field).empty() && passes < 100) {
            Pass();
            ++passes;
        }
        EXPECT_EQ(passes, c.passes) << "start " << c.start;
    }
}

TEST(GridRelax, SmallDisplacementsDieOutAlikeForBothSigns)
{
    struct Case {
        int16_t GridNode::*field;
        int16_t start;
        std::vector<int> after_each_pass;
    };
    const Case cases[] = {
        {&GridNode::x, 3, {2, 1, 0}},
        {&GridNode::x, -3, {-2, -1, 0}},
        {&GridNode::z, 3, {1, 0}},
        {&GridNode::z, -3, {-1, 0}},
    };
    for (const Case& c : cases) {
        RestGrid();
        grid[9][9].*c.field = c.start;
        for (int expected : c.after_each_pass) {
            Pass();
            const auto moved = NonZero(c.field);
            if (expected == 0) {
                EXPECT_TRUE(moved.empty()) << "start " << c.start;
            } else {
                EXPECT_EQ(moved, (std::vector<Cell>{{9, 9, expected}})) << "start " << c.start;
            }
        }
    }
}

TEST(GridRelax, FarBorderIsReadBeforeItIsPinnedAndNearBorderAfter)
{
    RestGrid();
    grid[33][10].x = 300;
    Pass();
    EXPECT_EQ(NonZero(&GridNode::x), (std::vector<Cell>{{32, 10, 20}, {32, 11, 1}}));

    RestGrid();
    grid[0][10].x = 300;
    Pass();
    EXPECT_TRUE(NonZero(&GridNode::x).empty());
}

// ---------------------------------------------------------------- disturbance

TEST(GridMove, FindsTheCellAndHalvesTheOffsetTowardMinusInfinity)
{
    struct Case {
        int16_t px;
        int cell;
        int offset;
    };
    const Case cases[] = {{0, 0, -6}, {23, 0, 5},   {24, 1, -6},  {11, 0, -1}, {1, 0, -6},
                          {-1, 0, -7}, {-23, 0, -18}, {402, 16, 3}, {791, 32, 5}};
    for (const Case& c : cases) {
        RestGrid();
        Grid_Move(c.px, 100, 0, 0, 0, false);
        const auto moved = NonZero(&GridNode::x);
        EXPECT_EQ(moved, (std::vector<Cell>{{c.cell, 4, c.offset}, {c.cell, 5, c.offset},
                                           {c.cell + 1, 4, c.offset}, {c.cell + 1, 5, c.offset}}))
            << "px " << c.px;
        // The same rule on the other axis.
        RestGrid();
        Grid_Move(100, c.px, 0, 0, 0, false);
        EXPECT_EQ(NonZero(&GridNode::y), (std::vector<Cell>{{4, c.cell, c.offset}, {4, c.cell + 1, c.offset},
                                                           {5, c.cell, c.offset}, {5, c.cell + 1, c.offset}}))
            << "py " << c.px;
    }
}

TEST(GridMove, PushesTheFourCornersApartAndLiftsAndMarksThem)
{
    struct Corner {
        int i, j;
        int16_t x, y;
    };
    struct Case {
        int16_t px, py;
        Corner corners[4];
    };
    const Case cases[] = {
        {402, 302, {{16, 12, -13, -15}, {17, 12, 19, -15}, {16, 13, -13, 17}, {17, 13, 19, 17}}},
        {-16, -16, {{0, 0, -30, -30}, {1, 0, 2, -30}, {0, 1, -30, 2}, {1, 1, 2, 2}}},
    };
    for (const Case& c : cases) {
        RestGrid();
        for (auto& row : grid)
            for (GridNode& n : row) n.mark = 42;
        Grid_Move(c.px, c.py, 16, 16, 64, true);
        int marked = 0;
        for (auto& row : grid)
            for (GridNode& n : row) marked += n.mark == 255;
        EXPECT_EQ(marked, 4);
        EXPECT_EQ(NonZero(&GridNode::z).size(), 4u);
        for (const Corner& k : c.corners) {
            const GridNode& n = grid[k.i][k.j];
            EXPECT_EQ(n.x, k.x) << k.i << "," << k.j;
            EXPECT_EQ(n.y, k.y) << k.i << "," << k.j;
            EXPECT_EQ(n.z, 64);
            EXPECT_EQ(n.mark, 255);
        }
    }
}

TEST(GridMove, AddsToWhatTheNodesHoldAndWrapsIn16Bits)
{
    RestGrid();
    grid[16][12].z = 32760;
    grid[16][12].x = -32760;
    grid[17][13].x = 100;
    Grid_Move(402, 302, 16, 16, 64, true);
    EXPECT_EQ(grid[16][12].z, -32712);
    EXPECT_EQ(grid[16][12].x, 32763);
    Grid_Move(402, 302, 16, 16, 64, true);
    EXPECT_EQ(grid[17][13].x, 100 + 2 * 19);
    EXPECT_EQ(grid[17][13].y, 2 * 17);
    EXPECT_EQ(grid[17][13].z, 2 * 64);
}

TEST(GridMove, WithoutStrikeKeepsEveryMark)
{
    RestGrid();
    grid[16][12].mark = 42;
    grid[17][12].mark = 0;
    grid[16][13].mark = 255;
    Grid_Move(402, 302, 16, 16, 64);
    EXPECT_EQ(grid[16][12].mark, 42);
    EXPECT_EQ(grid[17][12].mark, 0);
    EXPECT_EQ(grid[16][13].mark, 255);
    EXPECT_EQ(grid[17][13].mark, 0);
    EXPECT_EQ(grid[17][13].z, 64);
}

TEST(GridMove, IgnoresAPointWhoseCellHasNoFourCornersInTheGrid)
{
    next_draw = [] { return PlatformValue(777); };
    Grid_Init();
    GridNode before[N][N];
    std::memcpy(before, grid, sizeof grid);
    const int16_t outside[][2] = {{-24, 100}, {792, 100}, {100, -24}, {100, 792},
                                  {-32768, -32768}, {32767, 32767}, {800, 600}};
    for (const auto& p : outside) {
        Grid_Move(p[0], p[1], 16, 16, 64, true);
        EXPECT_EQ(std::memcmp(before, grid, sizeof grid), 0) << p[0] << "," << p[1];
    }
    Grid_Move(791, 791, 16, 16, 64, true);
    EXPECT_EQ(grid[33][33].mark, 255) << "the last cell still has its four corners";
}

// -------------------------------------------------------------------- ringing

GridNode& RingNode()
{
    RestGrid();
    return grid[7][7];
}

TEST(GridRing, LeavesAQuietNodeAlone)
{
    for (int16_t mark : {42, 0}) {
        GridNode& n = RingNode();
        n.x = 5;
        n.y = -6;
        n.z = 7;
        n.mark = mark;
        Grid_Ring(7, 7);
        EXPECT_EQ(n.x, 5);
        EXPECT_EQ(n.y, -6);
        EXPECT_EQ(n.z, 7);
        EXPECT_EQ(n.mark, mark);
        EXPECT_EQ(n.ring_step | n.ring_x | n.ring_y | n.ring_z, 0);
    }
}

TEST(GridRing, AStruckNodeAtRestSettlesInTheSameStep)
{
    GridNode& n = RingNode();
    n.mark = 255;
    Grid_Ring(7, 7);
    EXPECT_EQ(n.x | n.y | n.z | n.ring_step | n.ring_x | n.ring_y | n.ring_z | n.mark, 0);
}

TEST(GridRing, CapturesTwiceTheDisplacementAndWrapsIn16Bits)
{
    GridNode& n = RingNode();
    n.mark = 255;
    n.x = 32;
    n.y = 16384;
    n.z = -16385;
    Grid_Ring(7, 7);
    EXPECT_EQ(n.ring_step, 1);
    EXPECT_EQ(n.ring_x, 64);
    EXPECT_EQ(n.ring_y, -32768);
    EXPECT_EQ(n.ring_z, 32766);
    EXPECT_EQ(n.x, 47) << "(32 + 62) / 2";
    EXPECT_EQ(n.y, -7705) << "(16384 - 31795) / 2, the largest term there is";
    EXPECT_EQ(n.mark, 255);
}

// Amplitude 64 gives the terms 62, 58, 51, 43, 33, 22, 10, -2 for t = 1 to 8.
// With x at 0 and y at 1 before the update, (v + term) / 2 shows each term
// exactly; z rings with amplitude -64.
TEST(GridRing, FollowsADampedCosineOfTheAmplitude)
{
    const int terms[] = {62, 58, 51, 43, 33, 22, 10, -2};
    for (int t = 2; t <= 8; ++t) {
        GridNode& n = RingNode();
        n.mark = 255;
        n.ring_step = int16_t(t - 1);
        n.ring_x = 64;
        n.ring_y = 64;
        n.ring_z = -64;
        n.x = 0;
        n.y = 1;
        n.z = 0;
        Grid_Ring(7, 7);
        const int term = terms[t - 1];
        EXPECT_EQ(n.ring_step, t);
        EXPECT_EQ(n.x, term / 2) << "t " << t;
        EXPECT_EQ(n.y, (1 + term) / 2) << "t " << t;
        EXPECT_EQ(n.z, -term / 2) << "t " << t;
        EXPECT_EQ(n.ring_x, 64) << "amplitudes stay fixed";
        EXPECT_EQ(n.ring_z, -64);
    }
}

TEST(GridRing, HalvesTheSumTowardZero)
{
    struct Case {
        int16_t v, expected;  // at t = 2, where amplitude 64 gives the term 58
    };
    for (const Case& c : {Case{-67, -4}, Case{-69, -5}, Case{-58, 0}, Case{-59, 0}, Case{10, 34}}) {
        GridNode& n = RingNode();
        n.mark = 255;
        n.ring_step = 1;
        n.ring_x = 64;
        n.x = c.v;
        n.y = 1;  // keeps the node from the settle test
        Grid_Ring(7, 7);
        EXPECT_EQ(n.x, c.expected) << "v " << c.v;
    }
}

TEST(GridRing, SettlesOnlyWhenTheNextTermsWouldAllBeZero)
{
    struct Case {
        int16_t ax, ay, az;  // amplitudes, ringing at t = 7
        int16_t vx, vy, vz;  // before the update; each update leaves 0
        bool settles;
    };
    const Case cases[] = {
        {8, -6, 4, 0, 0, 0, true},     // next terms from q = -0.216, 0.162, -0.108
        {18, 0, 0, -3, 0, 0, true},    // q = -0.485
        {20, 0, 0, -3, 0, 0, false},   // q = -0.539: a term of -1
        {64, 0, 0, -10, 0, 0, false},  // a term of -2
        {0, 20, 0, 0, -3, 0, false},   // each axis is tested
        {0, 0, -20, 0, 0, 3, false},
    };
    for (const Case& c : cases) {
        GridNode& n = RingNode();
        n.mark = 255;
        n.ring_step = 6;
        n.ring_x = c.ax;
        n.ring_y = c.ay;
        n.ring_z = c.az;
        n.x = c.vx;
        n.y = c.vy;
        n.z = c.vz;
        Grid_Ring(7, 7);
        ASSERT_EQ(n.x | n.y | n.z, 0) << "amplitude " << c.ax;
        if (c.settles) {
            EXPECT_EQ(n.mark, 0) << "amplitude " << c.ax;
            EXPECT_EQ(n.ring_step | n.ring_x | n.ring_y | n.ring_z, 0);
        } else {
            EXPECT_EQ(n.mark, 255) << "amplitude " << c.ax;
            EXPECT_EQ(n.ring_step, 7);
            EXPECT_EQ(n.ring_x, c.ax);
            EXPECT_EQ(n.ring_z, c.az);
        }
    }
}

TEST(GridRing, DoesNotSettleWhileAnyAxisIsDisplaced)
{
    GridNode& n = RingNode();
    n.mark = 255;
    n.ring_step = 6;
    n.ring_z = 2;  // its term at t = 7 is 0, so z goes from 2 to 1
    n.z = 2;
    Grid_Ring(7, 7);
    EXPECT_EQ(n.z, 1);
    EXPECT_EQ(n.mark, 255);
    EXPECT_EQ(n.ring_step, 7);
}

TEST(GridRing, AStrikeWhileRingingKeepsTheAmplitudesAndAfterSettlingTakesNewOnes)
{
    RestGrid();
    Grid_Move(402, 302, 16, 16, 64, true);
    Grid_Ring(16, 12);
    const GridNode first = grid[16][12];
    ASSERT_EQ(first.ring_step, 1);
    ASSERT_EQ(first.ring_x, -26);
    ASSERT_EQ(first.ring_z, 128);

    Grid_Move(402, 302, 16, 16, 64, true);
    Grid_Ring(16, 12);
    EXPECT_EQ(grid[16][12].ring_step, 2);
    EXPECT_EQ(grid[16][12].ring_x, first.ring_x);
    EXPECT_EQ(grid[16][12].ring_z, first.ring_z);

    // Settled, then struck again: the new displacement gives new amplitudes.
    GridNode& n = grid[16][12];
    n.x = n.y = n.z = 0;
    n.ring_step = n.ring_x = n.ring_y = n.ring_z = 0;
    n.mark = 0;
    Grid_Move(402, 302, 16, 16, 64, true);
    Grid_Move(402, 302, 16, 16, 64, true);
    Grid_Ring(16, 12);
    EXPECT_EQ(n.ring_x, -52);
    EXPECT_EQ(n.ring_z, 256);
    EXPECT_EQ(n.ring_step, 1);
}

TEST(GridRing, KeepsLookingUpTheSameFactorsBeyondTheLongestRun)
{
    // Step values a run never reaches are computed rather than looked up; the
    // update must not care which. Amplitude 32766 at t = 20002 and 20003
    // decays to nothing.
    for (int16_t step : {20001, 20002, 30000}) {
        GridNode& n = RingNode();
        n.mark = 255;
        n.ring_step = step;
        n.ring_x = 32766;
        Grid_Ring(7, 7);
        EXPECT_EQ(n.mark, 0) << "step " << step;
    }
}

// ------------------------------------------------------------- a whole run

// Every field of every node, mixed into the hash after each pass.
uint64_t MixNodes(uint64_t hash)
{
    for (const auto& column : grid) {
        for (const GridNode& n : column) {
            const auto u = [](int16_t v) { return uint64_t(uint16_t(v)); };
            hash = line_hash_mix(hash, u(n.x) | u(n.y) << 16 | u(n.z) << 32 | u(n.sx) << 48);
            hash = line_hash_mix(hash, u(n.sy) | u(n.ring_step) << 16 | u(n.ring_x) << 32 | u(n.ring_y) << 48);
            hash = line_hash_mix(hash, u(n.ring_z) | u(n.mark) << 16);
        }
    }
    return hash;
}

// The node states after every pass of a whole run, pinned like the lines.
constexpr uint64_t kNodeStatesOfAFullRun = 0xbb485652d815f49cull;

// The program's frames, the sprite's path and strikes included, with the C
// library's own random sequence: after every pass the mesh keeps its
// invariants, and the run draws the same lines (those the probe sees in the
// real program) and reaches the same node states as every run before.
TEST(WholeRun, KeepsTheInvariantsAndDrawsTheSameLinesThroughTheSameStates)
{
    srandom(1);  // glibc's rand() is random(), started as if seeded with 1
    next_draw = [] { return int(random()); };
    Grid_Init();
    Driver d;
    SetSpriteStart(d);
    lines_hash = LINE_HASH_START;
    uint64_t states = LINE_HASH_START;
    GridNode before[N][N];
    int settled = 0, longest_ringing = 0;
    for (uint32_t frame = 0; frame <= LAST_FRAME; ++frame) {
        std::memcpy(before, grid, sizeof grid);
        lines.clear();
        SimulateFrame(d);
        ASSERT_EQ(lines.size(), 2244u);
        states = MixNodes(states);
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                const GridNode& n = grid[i][j];
                const GridNode& was = before[i][j];
                const bool border = i == 0 || j == 0 || i == N - 1 || j == N - 1;
                const bool amplitudes = n.ring_x || n.ring_y || n.ring_z;
                ASSERT_FALSE(border && (n.x || n.y || n.z)) << "border moved, frame " << frame;
                ASSERT_FALSE(n.ring_step == 0 && amplitudes) << "frame " << frame;
                ASSERT_TRUE(n.mark == 255 || (n.ring_step == 0 && !amplitudes)) << "frame " << frame;
                ASSERT_EQ((n.ring_x | n.ring_y | n.ring_z) & 1, 0) << "odd amplitude, frame " << frame;
                if (n.ring_step > 0 && was.ring_step > 0) {
                    ASSERT_EQ(n.ring_step, was.ring_step + 1);
                    ASSERT_EQ(n.ring_x, was.ring_x);
                    ASSERT_EQ(n.ring_y, was.ring_y);
                    ASSERT_EQ(n.ring_z, was.ring_z);
                }
                if (was.mark == 255 && n.mark == 0) {
                    ++settled;
                    ASSERT_EQ(n.x | n.y | n.z, 0) << "settled while displaced, frame " << frame;
                }
                longest_ringing = std::max<int>(longest_ringing, n.ring_step);
            }
        }
    }
    EXPECT_GT(settled, 100) << "struck nodes ring and settle";
    EXPECT_GT(longest_ringing, 100);
    EXPECT_EQ(lines_hash, LINE_HASH_OF_A_FULL_RUN) << std::hex << lines_hash;
    EXPECT_EQ(states, kNodeStatesOfAFullRun) << std::hex << states;
}

// ------------------------------------------- the fast pass against the plain

struct PassResult {
    std::vector<Line> lines;
    GridNode mesh[N][N];
};

// Runs step from the grid as it stands, then puts the grid back as it was.
PassResult Outcome(const std::function<void()>& step)
{
    GridNode start[N][N];
    std::memcpy(start, grid, sizeof grid);
    PassResult r;
    lines.clear();
    step();
    r.lines = lines;
    std::memcpy(r.mesh, grid, sizeof grid);
    std::memcpy(grid, start, sizeof grid);
    return r;
}

// The first node whose fields differ, or "" when the meshes are the same.
std::string FirstDifference(const GridNode (&a)[N][N], const GridNode (&b)[N][N])
{
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (std::memcmp(&a[i][j], &b[i][j], sizeof(GridNode)) != 0)
                return "node (" + std::to_string(i) + "," + std::to_string(j) + ")";
    return "";
}

// Both passes from the same start: the same lines in the same order, the same
// nodes after. Leaves the grid as the plain pass left it.
void ExpectSamePasses(const std::function<void(MeshPass)>& step, const std::string& where)
{
    const PassResult fast = Outcome([&] { step(Grid_Step); });
    const PassResult plain = Outcome([&] { step(Grid_StepPlain); });
    ASSERT_EQ(fast.lines.size(), plain.lines.size()) << where;
    for (size_t k = 0; k < plain.lines.size(); ++k)
        ASSERT_TRUE(fast.lines[k] == plain.lines[k]) << where << ", line " << k;
    ASSERT_EQ(FirstDifference(fast.mesh, plain.mesh), "") << where;
    std::memcpy(grid, plain.mesh, sizeof grid);
}

// The program's whole run, the sprite's path and strikes included: after every
// frame the program's pass and the plain node-by-node one have drawn the same
// lines and left the same nodes.
TEST(FastPass, MatchesThePlainPassAfterEveryFrameOfAWholeRun)
{
    srandom(1);
    next_draw = [] { return int(random()); };
    Grid_Init();
    Driver d;
    SetSpriteStart(d);
    for (uint32_t frame = 0; frame <= LAST_FRAME; ++frame) {
        const Driver before = d;
        ExpectSamePasses(
            [&](MeshPass pass) {
                d = before;
                SimulateFrame(d, pass);
            },
            "frame " + std::to_string(frame));
        if (HasFatalFailure()) return;
    }
}

// Values a run never reaches, to the ends of the 16-bit range: the passes'
// arithmetic agrees wherever a node's fields can be, struck, ringing or quiet.
TEST(FastPass, MatchesThePlainPassOnMeshesOfAnyValues)
{
    struct Case {
        const char* name;
        std::function<int16_t(std::mt19937&)> value;
    };
    const Case cases[] = {
        {"any values", [](std::mt19937& g) { return int16_t(g()); }},
        {"all at the top", [](std::mt19937&) { return int16_t(32767); }},
        {"all at the bottom", [](std::mt19937&) { return int16_t(-32768); }},
        {"small values", [](std::mt19937& g) { return int16_t(int(g() % 41) - 20); }},
        {"the ends at random", [](std::mt19937& g) { return int16_t(g() % 2 ? 32767 : -32768); }},
    };
    for (const Case& c : cases) {
        std::mt19937 g(7);
        for (auto& column : grid) {
            for (GridNode& n : column) {
                n = {c.value(g), c.value(g), c.value(g), c.value(g), c.value(g),
                     int16_t(g() % 3 ? 0 : g() % 200), int16_t(g() % 3 ? 0 : c.value(g)),
                     int16_t(g() % 3 ? 0 : c.value(g)), int16_t(g() % 3 ? 0 : c.value(g)),
                     int16_t(g() % 2 ? 255 : 42)};
            }
        }
        for (int pass = 0; pass < 3; ++pass) {
            ExpectSamePasses([](MeshPass p) { p(nullptr); }, std::string(c.name) + ", pass " + std::to_string(pass));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace

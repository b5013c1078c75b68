// The driver's steps, one at a time: the screen clear, the mode schedule
// against a controllable clock, the sprite's path, and the mesh under the
// real frame logic. SDL runs on its dummy video driver.
#include "driver.h"
#include "grid.h"
#include "scene.h"

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// ------------------------------------------------- surface lock, overridable

namespace {
SDL_Surface* refuse_lock_of = nullptr;
int locks = 0;
int unlocks = 0;
}  // namespace

// The program's ClearScreen calls these; they pass on to the library unless
// the test asks for a lock that fails.
extern "C" int SDL_LockSurface(SDL_Surface* surface)
{
    static auto real = reinterpret_cast<int (*)(SDL_Surface*)>(dlsym(RTLD_NEXT, "SDL_LockSurface"));
    ++locks;
    if (surface == refuse_lock_of) return -1;
    return real(surface);
}

extern "C" void SDL_UnlockSurface(SDL_Surface* surface)
{
    static auto real = reinterpret_cast<void (*)(SDL_Surface*)>(dlsym(RTLD_NEXT, "SDL_UnlockSurface"));
    ++unlocks;
    real(surface);
}

namespace {

class DriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }
    void SetUp() override
    {
        refuse_lock_of = nullptr;
        locks = unlocks = 0;
    }
};

// ---------------------------------------------------------------- the clear

struct Padded {
    int w, h, bytes_per_pixel, pitch;
};

class ClearScreenTest : public DriverTest, public ::testing::WithParamInterface<Padded> {};

TEST_P(ClearScreenTest, ZeroesTheVisibleBytesOfEachRowAndKeepsThePadding)
{
    const Padded p = GetParam();
    std::vector<Uint8> pixels(size_t(p.pitch) * size_t(p.h + 1), 0xAB);  // one spare row after the last
    SDL_Surface* s = SDL_CreateRGBSurfaceFrom(pixels.data(), p.w, p.h, 8 * p.bytes_per_pixel, p.pitch, 0, 0, 0, 0);
    ASSERT_NE(s, nullptr) << SDL_GetError();

    ClearScreen(s);

    const size_t visible = size_t(p.w * p.bytes_per_pixel);
    for (size_t at = 0; at < pixels.size(); ++at) {
        const bool inside = int(at / size_t(p.pitch)) < p.h && at % size_t(p.pitch) < visible;
        ASSERT_EQ(pixels[at], inside ? 0 : 0xAB) << "byte " << at;
    }
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 1);
    SDL_FreeSurface(s);
}

INSTANTIATE_TEST_SUITE_P(Surfaces, ClearScreenTest,
                         ::testing::Values(Padded{5, 3, 4, 20}, Padded{5, 3, 4, 32}, Padded{7, 4, 1, 12},
                                           Padded{3, 2, 2, 10}, Padded{3, 2, 3, 16}, Padded{10, 0, 4, 40}));

TEST_F(DriverTest, ClearScreenOnASurfaceThatCannotBeLockedChangesNothing)
{
    std::vector<Uint8> pixels(4 * 4 * 4, 0xAB);
    SDL_Surface* s = SDL_CreateRGBSurfaceFrom(pixels.data(), 4, 4, 32, 16, 0, 0, 0, 0);
    ASSERT_NE(s, nullptr);
    refuse_lock_of = s;
    ClearScreen(s);
    EXPECT_EQ(locks, 1);
    EXPECT_EQ(unlocks, 0) << "a lock that failed is not undone";
    EXPECT_EQ(std::vector<Uint8>(pixels.size(), 0xAB), pixels);
    SDL_FreeSurface(s);
}

// ------------------------------------------------------------- the schedule

// A clock that moves only when it is read, by one second per read unless the
// test scripts its values.
std::vector<double> clock_script;
std::vector<uint32_t> clock_reads;  // frame_index at every read
const Driver* clock_owner = nullptr;
double clock_now = 0.0;

double FakeClock()
{
    clock_reads.push_back(clock_owner->frame_index);
    if (!clock_script.empty()) {
        clock_now = clock_script.front();
        clock_script.erase(clock_script.begin());
    } else {
        clock_now += 1.0;
    }
    return clock_now;
}

class ScheduleTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        clock_script.clear();
        clock_reads.clear();
        clock_now = 0.0;
        clock_owner = &d;
        d.clock = FakeClock;
        ASSERT_TRUE(OpenMode(d, VIDEO_MODES[0]));
        d.sprite = SDL_CreateRGBSurface(SDL_SWSURFACE, 8, 8, 32, 0xff, 0xff00, 0xff0000, 0xff000000);
        pictures.push_back(d.sprite);
        StartModeClock(d);
        d.frame_index = 0;
    }

    // The schedule's part of the frame loop, for frames up to (not including)
    // end; returns what it printed and records the frames that switched.
    std::string RunUntil(uint32_t end)
    {
        testing::internal::CaptureStdout();
        for (; d.frame_index < end && d.frame_index <= LAST_FRAME; ++d.frame_index) {
            if (!RunSchedule(d)) break;
            if (d.mode_frames == 0 && d.frame_index != 0) switched_at.push_back(d.frame_index);
            ++d.mode_frames;
        }
        return testing::internal::GetCapturedStdout();
    }

    void TearDown() override
    {
        for (SDL_Surface* p : pictures) SDL_FreeSurface(p);
        pictures.clear();
    }

    Driver d;
    std::vector<uint32_t> switched_at;
    std::vector<SDL_Surface*> pictures;  // the test's own; conversions stay, as in the program
};

const std::string kRateLine = "4999 frames in 2.000000 seconds: 4999.00000 FPS\n";

TEST_F(ScheduleTest, AFullRunSwitchesThreeTimesAndPrintsOneLinePerMode)
{
    const std::string out = RunUntil(LAST_FRAME + 1);
    EXPECT_EQ(out, kRateLine + "SWITCHING TO HWSURFACE\n" + kRateLine + "SWITCHING TO SWSURFACE-FULLSCREEN\n" +
                       kRateLine + "SWITCHING TO HWSURFACE-FULLSCREEN\n" + kRateLine);
    EXPECT_EQ(switched_at, (std::vector<uint32_t>{5000, 10000, 15000}));
    // The clock is read when a measurement begins and twice per line, never
    // in an ordinary frame.
    EXPECT_EQ(clock_reads, (std::vector<uint32_t>{0, 4999, 4999, 5000, 9999, 9999, 10000, 14999, 14999, 15000,
                                                  19999, 19999}));
}

TEST_F(ScheduleTest, ARunEndedEarlyPrintsOnlyTheLinesAlreadyDue)
{
    struct Case {
        uint32_t end;  // the frame whose quit test ends the run
        std::string out;
    };
    const Case cases[] = {
        {4999, ""},
        {5000, kRateLine},
        {5001, kRateLine + "SWITCHING TO HWSURFACE\n"},
        {12000, kRateLine + "SWITCHING TO HWSURFACE\n" + kRateLine + "SWITCHING TO SWSURFACE-FULLSCREEN\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        switched_at.clear();
        EXPECT_EQ(RunUntil(c.end), c.out) << "ended at " << c.end;
    }
}

TEST_F(ScheduleTest, TakesTheRateFromTheEarlierOfItsTwoClockReads)
{
    // Measurement began at 10.0 (read by StartModeClock, before this script).
    d.mode_start = 10.0;
    clock_script = {12.5, 13.0};
    const std::string out = RunUntil(5000);
    EXPECT_EQ(out, "4999 frames in 3.000000 seconds: 1999.60000 FPS\n");
}

TEST_F(ScheduleTest, SwitchesToTheFourModesWithTheirFlagWords)
{
    const Uint32 words[] = {0x40000000, 0x40000001, 0xC0000000, 0xC0000001};
    const uint32_t first[] = {0, 5000, 10000, 15000};
    for (int m = 0; m < 4; ++m) {
        EXPECT_EQ(VIDEO_MODES[m].flags, words[m]) << VIDEO_MODES[m].name;
        EXPECT_EQ(VIDEO_MODES[m].first_frame, first[m]) << VIDEO_MODES[m].name;
    }
}

TEST_F(ScheduleTest, ConvertsTheSpriteAgainAtEverySwitch)
{
    SDL_Surface* before = d.sprite;
    RunUntil(5001);
    ASSERT_NE(d.sprite, nullptr);
    EXPECT_NE(d.sprite, before) << "the sprite was converted for the new display";
    EXPECT_EQ(d.sprite->format->BitsPerPixel, 32);
    EXPECT_NE(d.sprite->format->Amask, 0u);
}

// --------------------------------------------------------------- the sprite

struct Turn {
    uint32_t frame;
    int16_t x, y, vx, vy;
    bool operator==(const Turn&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Turn& t)
{
    return os << "frame " << t.frame << " at (" << t.x << "," << t.y << ") v (" << t.vx << "," << t.vy << ")";
}

TEST(SpriteTest, StartsMovingAndTurnsAtTheFixedLimits)
{
    Driver d;
    SetSpriteStart(d);
    std::vector<Turn> turns;
    int16_t min_x = 1000, max_x = -1000, min_y = 1000, max_y = -1000;
    std::vector<int16_t> xs, ys;
    for (uint32_t frame = 0; frame <= LAST_FRAME; ++frame) {
        const int16_t vx = d.sprite_vx, vy = d.sprite_vy;
        MoveSprite(d);
        if (frame == 0) {
            EXPECT_EQ(d.sprite_x, 402);
            EXPECT_EQ(d.sprite_y, 302);
        }
        ASSERT_EQ(d.sprite_rect.x, d.sprite_x);
        ASSERT_EQ(d.sprite_rect.y, d.sprite_y);
        if ((vx != d.sprite_vx || vy != d.sprite_vy) && turns.size() < 4)
            turns.push_back({frame, d.sprite_x, d.sprite_y, d.sprite_vx, d.sprite_vy});
        min_x = std::min(min_x, d.sprite_x);
        max_x = std::max(max_x, d.sprite_x);
        min_y = std::min(min_y, d.sprite_y);
        max_y = std::max(max_y, d.sprite_y);
        xs.push_back(d.sprite_x);
        ys.push_back(d.sprite_y);
    }
    EXPECT_EQ(turns, (std::vector<Turn>{{125, 652, 552, 2, -2},
                                        {175, 752, 452, -2, -2},
                                        {409, 284, -16, -2, 2},
                                        {559, -16, 284, 2, 2}}));
    EXPECT_EQ(min_x, -16);
    EXPECT_EQ(max_x, 752);
    EXPECT_EQ(min_y, -16);
    EXPECT_EQ(max_y, 552);
    for (size_t f = 768; f < xs.size(); ++f) ASSERT_EQ(xs[f], xs[f - 768]) << "frame " << f;
    for (size_t f = 568; f < ys.size(); ++f) ASSERT_EQ(ys[f], ys[f - 568]) << "frame " << f;
}

TEST_F(DriverTest, BlitsTheWholeSpriteAtItsPositionAndNothingWithoutOne)
{
    SDL_Surface* screen = SDL_CreateRGBSurface(SDL_SWSURFACE, 800, 600, 32, 0xff0000, 0xff00, 0xff, 0);
    Driver d;
    d.screen = screen;
    BlitSprite(d);  // no sprite: nothing to draw, nothing dereferenced
    d.sprite = SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0xff0000, 0xff00, 0xff, 0);
    SDL_FillRect(d.sprite, nullptr, 0x00ff00);
    d.sprite_rect.w = 4;
    d.sprite_rect.h = 4;
    SetSpriteStart(d);
    d.sprite_x = d.sprite_y = -18;  // the next step lands on -16, partly off screen
    MoveSprite(d);
    BlitSprite(d);
    const auto pixel = [&](int x, int y) { return static_cast<Uint32*>(screen->pixels)[y * screen->pitch / 4 + x]; };
    EXPECT_EQ(pixel(0, 0), 0u) << "the sprite lies wholly off screen at (-16, -16)";
    d.sprite_x = d.sprite_y = 100;
    MoveSprite(d);
    BlitSprite(d);
    EXPECT_EQ(pixel(102, 102), 0x00ff00u);
    EXPECT_EQ(pixel(105, 105), 0x00ff00u);
    EXPECT_EQ(pixel(106, 106), 0u);
    EXPECT_FALSE(d.blit_failure_reported);
    SDL_FreeSurface(d.sprite);
    SDL_FreeSurface(screen);
}

// ------------------------------------------------ the benchmark's scenes

// The benchmark measures scenes that must be the program's own. Here the
// program's start-up and frame loop run on the dummy driver, with the lines
// drawn nowhere; at each scene's frame the mesh and the sprite must be the
// scene's, whichever scenes were built before it.
TEST_F(DriverTest, BenchmarkScenesAreTheProgramsStateAtTheirFrames)
{
    SDL_Surface* picture = SDL_CreateRGBSurface(SDL_SWSURFACE, 8, 8, 32, 0xff, 0xff00, 0xff0000, 0xff000000);
    const Scene late = BuildScene(15000, nullptr, picture);
    const Scene early = BuildScene(50, nullptr, picture);

    std::srand(1);  // a fresh process: rand() at the start of its sequence
    Grid_Init();
    Driver d;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(StartRun(d));
    draw_lines = false;
    for (const Scene* scene : {&early, &late}) {
        while (d.frame_index < scene->d.frame_index) {
            ASSERT_TRUE(RunSchedule(d));
            RunFrame(d);
        }
        EXPECT_EQ(std::memcmp(grid, scene->mesh, sizeof grid), 0) << "mesh at frame " << d.frame_index;
        EXPECT_EQ(d.sprite_x, scene->d.sprite_x);
        EXPECT_EQ(d.sprite_y, scene->d.sprite_y);
        EXPECT_EQ(d.sprite_vx, scene->d.sprite_vx);
        EXPECT_EQ(d.sprite_vy, scene->d.sprite_vy);
    }
    draw_lines = true;
    testing::internal::GetCapturedStdout();
    SDL_FreeSurface(picture);
}

}  // namespace

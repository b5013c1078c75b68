// What one frame costs, and the program's own share of it.
//
//   Simulation/*   the sprite, its strike and the grid pass, with the line
//                  drawing replaced by a call that draws nothing
//   WholeFrame/*   the program's whole frame: the same with the real
//                  anti-aliased lines on an 800 x 600 32-bit software surface,
//                  then the sprite's blit, the flip (of a surface that is not
//                  the screen: nothing to show) and the clear
//   PlainSimulation/*  the same with the plain node-by-node mesh pass, the
//                  baseline of the program's faster one
//   ClearScreen    the clear alone
// "early" starts from the program's state at frame 50 (the mesh unfolding, few
// nodes ringing), "late" from its state at frame 15000 (many nodes ringing).
// After the table it prints the simulation's share of the whole frame and its
// cost against the plain pass's, from this same run, and the heap allocations
// made per frame. For figures to compare, run it with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true.
#include "driver.h"
#include "grid.h"
#include "scene.h"

#include <SDL.h>
#include <SDL_image.h>
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// ------------------------------------------------------ allocation counting

namespace {
bool counting_allocations = false;
long allocations = 0;
}  // namespace

// Every heap allocation in the process, the libraries' included, is counted
// while a frame runs.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n)
{
    if (counting_allocations) ++allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size)
{
    if (counting_allocations) ++allocations;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n)
{
    if (counting_allocations) ++allocations;
    return __libc_realloc(p, n);
}

namespace {

// ------------------------------------------------------------------ the frame

SDL_Surface* Screen()
{
    static SDL_Surface* screen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 800, 600, 32, 0xff0000, 0x00ff00, 0x0000ff, 0);
    return screen;
}

SDL_Surface* Sprite()
{
    static SDL_Surface* sprite = IMG_Load(SPRITE_PICTURE);
    return sprite;
}

const Scene& SceneAt(uint32_t frame)
{
    static std::map<uint32_t, Scene> scenes;
    auto it = scenes.find(frame);
    if (it == scenes.end()) it = scenes.emplace(frame, BuildScene(frame, Screen(), Sprite())).first;
    return it->second;
}

int RingingNodes()
{
    int n = 0;
    for (auto& column : grid)
        for (GridNode& node : column) n += node.ring_step > 0;
    return n;
}

// Runs frames from the scene on; every 16 frames the scene is restored, off
// the clock, so the figures stay those of that stage of the run.
void RunFrames(benchmark::State& st, uint32_t start, bool whole, MeshPass pass = Grid_Step)
{
    const Scene& scene = SceneAt(start);
    Driver d;
    RestoreScene(scene, d);
    draw_lines = whole;
    long frames = 0, ringing = 0;
    allocations = 0;
    for (auto _ : st) {
        counting_allocations = true;
        if (whole) RunFrame(d);
        else SimulateFrame(d, pass);
        counting_allocations = false;
        ++frames;
        if (frames % 16 == 0) {
            st.PauseTiming();
            ringing += RingingNodes();
            RestoreScene(scene, d);
            st.ResumeTiming();
        }
    }
    st.counters["ringing_nodes"] = frames >= 16 ? double(ringing) / double(frames / 16) : double(RingingNodes());
    st.counters["allocs_per_frame"] = double(allocations) / double(frames);
}

void Simulation(benchmark::State& st, uint32_t start) { RunFrames(st, start, false); }
void WholeFrame(benchmark::State& st, uint32_t start) { RunFrames(st, start, true); }
void PlainSimulation(benchmark::State& st, uint32_t start) { RunFrames(st, start, false, Grid_StepPlain); }

void Clear(benchmark::State& st)
{
    for (auto _ : st) ClearScreen(Screen());
}

BENCHMARK_CAPTURE(Simulation, early, 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Simulation, late, 15000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainSimulation, early, 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PlainSimulation, late, 15000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeFrame, early, 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(WholeFrame, late, 15000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Clear)->Name("ClearScreen")->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the report

class ShareReporter : public benchmark::ConsoleReporter {
public:
    // A reporter of our own is not told --benchmark_color: colour only on a
    // terminal, so that a redirected table holds no escape codes.
    ShareReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // One figure per benchmark: the run itself, or the median of its repetitions.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            const std::string name = r.run_name.str();
            times_[name] = r.GetAdjustedRealTime();
            allocs_[name] = r.counters.count("allocs_per_frame") ? double(r.counters.at("allocs_per_frame")) : 0.0;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nThe simulation's share of a whole 32-bit frame (target: at most 2 %%):\n");
        for (const char* stage : {"early", "late"}) {
            const double sim = Time(std::string("Simulation/") + stage);
            const double whole = Time(std::string("WholeFrame/") + stage);
            if (sim > 0 && whole > 0)
                std::printf("  %-5s  %8.2f us of %8.2f us  = %5.2f %%\n", stage, sim, whole, 100.0 * sim / whole);
        }
        std::printf("The mesh pass's simulation against the plain pass's:\n");
        for (const char* stage : {"early", "late"}) {
            const double fast = Time(std::string("Simulation/") + stage);
            const double plain = Time(std::string("PlainSimulation/") + stage);
            if (fast > 0 && plain > 0)
                std::printf("  %-5s  %8.2f us against %8.2f us = %.2f\n", stage, fast, plain, fast / plain);
        }
        std::printf("Heap allocations per whole frame: early %.3f, late %.3f\n", allocs_["WholeFrame/early"],
                    allocs_["WholeFrame/late"]);
    }

private:
    double Time(const std::string& name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> times_;
    std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
#if defined(__OPTIMIZE__) && defined(NDEBUG)
    // Debian builds the Google Benchmark library itself without NDEBUG, so it
    // warns "Library was built as DEBUG" whatever this program was built as.
    std::fprintf(stderr, "frame_bench: the benchmarks are built optimised (NDEBUG); a \"Library was built as DEBUG\" "
                         "warning is about Debian's build of Google Benchmark's own library\n");
#else
    std::fprintf(stderr, "frame_bench: WARNING: built without optimisation; build it with scripts/build.sh\n");
#endif
    // The flip needs the video part of SDL; no window is opened.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        std::fprintf(stderr, "frame_bench: cannot start SDL: %s\n", SDL_GetError());
        return 1;
    }
    if (!Sprite()) {
        std::fprintf(stderr, "frame_bench: cannot load %s: %s\n", SPRITE_PICTURE, IMG_GetError());
        return 1;
    }
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

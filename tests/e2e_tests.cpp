// The built program, run end to end in a scratch folder with the probe
// preloaded (tests/probe/sdl_probe.c): what it prints, how many frames it
// draws, which library it really used, and its exit status.
//
// Settings from the environment (set by CTest):
//   E2E_VIDEODRIVER       SDL video driver to run on (dummy, x11)
//   E2E_SDL_LIBRARY_DIR   folder that must provide the SDL library ("" for the default one)
//   E2E_SANITIZED         ON when the program was built with the sanitizers
#include "line_hash.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Setting(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

const std::string kDriver = Setting("E2E_VIDEODRIVER").empty() ? "dummy" : Setting("E2E_VIDEODRIVER");
const std::string kLibraryDir = Setting("E2E_SDL_LIBRARY_DIR");
const bool kSanitized = Setting("E2E_SANITIZED") == "ON";
// SDL2's X11 back end loads and unloads GL and D-Bus modules whose leaks have
// no name left to suppress, and the full stacks that the suppressions need
// deadlock in its GL compiler's unwinding; leaks are checked in the other runs.
const bool kCheckLeaks = !(kDriver == "x11" && !kLibraryDir.empty());

const std::vector<std::string> kStartLines = {"Initializing SDL.", "Init Grid...", "Done!",
                                              "SWITCHING TO SWSURFACE"};
constexpr unsigned long kLinesPerFrame = 2244;
// The frame each mode is asked at and its flags (software or hardware surface,
// double buffer, full screen), as the probe records SDL_SetVideoMode calls.
const std::vector<std::string> kModeCalls = {"0:40000000", "5000:40000001", "10000:c0000000", "15000:c0000001"};
// A full run takes minutes on the dummy driver's 8-bit screen, under the sanitizers too.
constexpr unsigned kRunLimitSeconds = 1200;

enum class Picture { Ours, Missing, Garbage, Empty, Directory };

struct Options {
    std::string events;   // PROBE_EVENTS
    std::string fail;     // PROBE_FAIL
    Picture picture = Picture::Ours;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> wrapper;  // a command to run the program under
    bool recorder = false;             // preload the frame recorder behind the probe
    bool spaced_copy = false;          // run copies of the program and the probe from a folder named with a space
};

struct RunResult {
    int status = -1;
    std::vector<std::string> lines;
    std::map<std::string, std::string> report;
    std::string errors;  // what the run wrote to standard error
    std::string record;  // the frame recorder's file, when it ran

    std::string Value(const std::string& key) const
    {
        auto it = report.find(key);
        return it == report.end() ? "" : it->second;
    }
    unsigned long Count(const std::string& key) const
    {
        const std::string v = Value(key);
        return v.empty() ? ~0ul : std::stoul(v);
    }
};

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void PreparePicture(const fs::path& dir, Picture picture)
{
    const fs::path target = dir / "test.png";
    switch (picture) {
    case Picture::Ours: fs::copy_file(SPRITE_PICTURE, target); break;
    case Picture::Missing: break;
    case Picture::Garbage: std::ofstream(target) << "this is not a picture\n"; break;
    case Picture::Empty: std::ofstream{target}; break;
    case Picture::Directory: fs::create_directory(target); break;
    }
}

// LD_PRELOAD and the sanitizers' options split on spaces (and colons): a path
// with one is handed over as a link, in the scratch folder, whose path has none.
std::string Unspaced(const fs::path& path, const fs::path& scratch)
{
    if (path.string().find_first_of(" :") == std::string::npos) return path.string();
    const fs::path link = scratch / ("link-" + std::to_string(std::hash<std::string>{}(path.string())));
    if (!fs::exists(link)) fs::create_symlink(path, link);
    return link.string();
}

RunResult RunDemo(const Options& o)
{
    char dir_template[] = "/tmp/meshdemo-e2e-XXXXXX";
    const fs::path dir = mkdtemp(dir_template);
    fs::path binary = DEMO_BINARY, probe = PROBE_LIBRARY;
    fs::path work = dir;
    if (o.spaced_copy) {
        work = dir / "a clone" / "build";
        fs::create_directories(work);
        fs::copy_file(binary, work / "meshdemo");
        fs::copy_file(probe, work / "libsdl_probe.so");
        binary = work / "meshdemo";
        probe = work / "libsdl_probe.so";
    }
    PreparePicture(work, o.picture);
    const fs::path out_path = dir / "stdout", err_path = dir / "stderr", report_path = dir / "report";

    std::vector<std::pair<std::string, std::string>> env = {
        {"SDL_VIDEODRIVER", kDriver},
        {"LD_PRELOAD", Unspaced(probe, dir) + (o.recorder ? " " + Unspaced(RECORDER_LIBRARY, dir) : "")},
        {"MESHDEMO_RECORD", (dir / "record.json").string()},
        {"PROBE_REPORT", report_path.string()},
        {"PROBE_EVENTS", o.events},
        {"PROBE_FAIL", o.fail},
        // The probe comes before the sanitizer runtime in the load order; that is expected.
        {"ASAN_OPTIONS", "verify_asan_link_order=0:exitcode=86"},
        {"LSAN_OPTIONS", kCheckLeaks ? "fast_unwind_on_malloc=0:suppressions=" + Unspaced(LSAN_SUPPRESSIONS, dir)
                                     : std::string("detect_leaks=0")},
        {"UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1"},
    };
    if (!kLibraryDir.empty()) {
        const std::string old = Setting("LD_LIBRARY_PATH");
        env.emplace_back("LD_LIBRARY_PATH", kLibraryDir + (old.empty() ? "" : ":" + old));
    }
    env.insert(env.end(), o.env.begin(), o.env.end());

    std::vector<std::string> argv = o.wrapper;
    argv.push_back(binary.string());

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(work.c_str()) != 0) _exit(125);
        alarm(kRunLimitSeconds);  // a run that hangs is killed, and the test fails
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);

    RunResult run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.lines = SplitLines(ReadFile(out_path));
    run.errors = ReadFile(err_path);
    run.record = ReadFile(dir / "record.json");
    for (const std::string& line : SplitLines(ReadFile(report_path))) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) run.report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    fs::remove_all(dir);
    return run;
}

// What every run must show, whatever else it tests.
void ExpectCleanRun(const RunResult& run)
{
    const std::string library = run.Value("sdl_library");
    if (kLibraryDir.empty()) {
        EXPECT_EQ(library.find("sdl12-compat"), std::string::npos) << "expected the default SDL, ran on " << library;
        EXPECT_NE(library.find("libSDL"), std::string::npos) << library;
    } else {
        EXPECT_EQ(library.rfind(fs::weakly_canonical(kLibraryDir).string() + "/", 0), 0u)
            << "expected the SDL library from " << kLibraryDir << ", ran on " << library;
    }
    if (kSanitized) {
        for (const char* marker : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(run.errors.find(marker), std::string::npos) << run.errors;
    }
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The first n mode calls of a run, as the probe reports them.
std::string ModeCalls(size_t n)
{
    std::string out;
    for (size_t k = 0; k < n; ++k) out += (k ? "," : "") + kModeCalls[k];
    return out;
}

std::string Hex(uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// The line hash of an undisturbed run ended at frame n, for comparison.
std::string ReferenceHash(unsigned long frames)
{
    static std::map<unsigned long, std::string> cache;
    auto it = cache.find(frames);
    if (it != cache.end()) return it->second;
    const RunResult run = RunDemo({.events = std::to_string(frames) + ":quit"});
    EXPECT_EQ(run.Count("frames"), frames);
    return cache[frames] = run.Value("line_hash");
}

// Five thousand frames take a while on the dummy driver's 8-bit screen.
bool Slow() { return kDriver == "dummy"; }

// ------------------------------------------------------------- early ends

struct EarlyEnd {
    const char* name;
    const char* events;
    unsigned long frames;
};

class EarlyEndTest : public ::testing::TestWithParam<EarlyEnd> {};

TEST_P(EarlyEndTest, DrawsExactlyTheFramesBeforeTheEndIsSeen)
{
    const EarlyEnd& c = GetParam();
    const RunResult run = RunDemo({.events = c.events});
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, kStartLines);
    EXPECT_EQ(run.Count("frames"), c.frames);
    EXPECT_EQ(run.Count("blits"), c.frames);
    EXPECT_EQ(run.Count("line_calls"), kLinesPerFrame * c.frames);
    EXPECT_EQ(run.Value("video_modes"), ModeCalls(1));
    EXPECT_EQ(run.Count("conversions"), 1u) << "the sprite is converted once for the first mode";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, EarlyEndTest,
    ::testing::Values(EarlyEnd{"QuitBeforeTheFirstFrame", "0:quit", 0}, EarlyEnd{"QuitAtFrame1", "1:quit", 1},
                      EarlyEnd{"QuitAtFrame37", "37:quit", 37}, EarlyEnd{"EscapeHeldAtFrame7", "7:escape", 7},
                      EarlyEnd{"EscapeTapDoesNotEndTheRun", "3:tap,12:quit", 12},
                      EarlyEnd{"QuitStaysLatchedPastLaterEvents", "5:quit,5:motion,5:tap", 5},
                      EarlyEnd{"KeysButtonsAndFloodsBeyondTheTables", "2:bigkey,2:bigbutton,3:flood,4:motion,6:quit", 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Output, ReportsAnUnhandledEventByItsType)
{
    const RunResult run = RunDemo({.events = "2:expose,4:quit"});
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, Concat(kStartLines, {"Unhandled event of type 17"}));
    EXPECT_EQ(run.Count("frames"), 4u);
}

TEST(Output, EveryRunDrawsTheSameFrames)
{
    const RunResult a = RunDemo({.events = "40:quit"});
    const RunResult b = RunDemo({.events = "40:quit"});
    EXPECT_EQ(a.Value("line_hash"), Hex(LINE_HASH_OF_40_FRAMES));
    EXPECT_EQ(b.Value("line_hash"), Hex(LINE_HASH_OF_40_FRAMES));
}

TEST(Output, RunsFromAFolderWhoseNameHasASpace)
{
    const RunResult run = RunDemo({.events = "40:quit", .spaced_copy = true});
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, kStartLines) << "the sprite loads from the folder's test.png";
    EXPECT_EQ(run.Count("frames"), 40u) << "the probe was preloaded from the folder with a space";
    EXPECT_EQ(run.Value("line_hash"), Hex(LINE_HASH_OF_40_FRAMES));
}

TEST(StartUp, WhenTheLibraryCannotStartPrintsTwoLinesAndExits1)
{
    const RunResult run = RunDemo({.events = "", .env = {{"SDL_VIDEODRIVER", "no-such-driver"}}});
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], "Initializing SDL.");
    EXPECT_TRUE(std::regex_match(run.lines[1], std::regex("Could not initialize SDL:[^ ].*"))) << run.lines[1];
    EXPECT_EQ(run.Count("frames"), 0u);
}

// ---------------------------------------------------------------- failures

struct Fault {
    const char* name;
    Options options;
    std::vector<std::string> lines;  // expected after the start lines, as patterns
    int status;
    unsigned long frames, blits;
    size_t modes_asked;         // SDL_SetVideoMode calls, the refused one included
    unsigned long conversions;  // SDL_DisplayFormatAlpha calls, the refused ones included
    bool slow;  // runs past the first mode switch
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }
void PrintTo(const EarlyEnd& e, std::ostream* os) { *os << e.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, SaysWhatFailedAndDrawsTheNormalFramesOrStops)
{
    const Fault& c = GetParam();
    if (c.slow && Slow()) GTEST_SKIP() << "runs under X11, where 5000 frames take seconds";
    const RunResult run = RunDemo(c.options);
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, c.status);
    const std::vector<std::string> expected = Concat(kStartLines, c.lines);
    ASSERT_EQ(run.lines.size(), expected.size()) << ::testing::PrintToString(run.lines);
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_TRUE(std::regex_match(run.lines[k], std::regex(expected[k])))
            << "line " << k << ": " << run.lines[k] << "\nexpected: " << expected[k];
    EXPECT_EQ(run.Count("frames"), c.frames);
    EXPECT_EQ(run.Count("blits"), c.blits);
    EXPECT_EQ(run.Value("line_hash"), ReferenceHash(c.frames)) << "the mesh is drawn as in a normal run";
    EXPECT_EQ(run.Value("video_modes"), ModeCalls(c.modes_asked));
    EXPECT_EQ(run.Count("conversions"), c.conversions);
}

const std::string kRate = R"(4999 frames in [0-9]+\.[0-9]{6} seconds: [0-9]+\.[0-9]{5} FPS)";
const std::string kNoPicture = "Could not load test.png: .+";

INSTANTIATE_TEST_SUITE_P(
    Cases, FaultTest,
    ::testing::Values(
        Fault{"PictureMissing", {.events = "9:quit", .picture = Picture::Missing}, {kNoPicture}, 0, 9, 0, 1, 0, false},
        Fault{"PictureNotAnImage", {.events = "9:quit", .picture = Picture::Garbage}, {kNoPicture}, 0, 9, 0, 1, 0, false},
        Fault{"PictureEmpty", {.events = "9:quit", .picture = Picture::Empty}, {kNoPicture}, 0, 9, 0, 1, 0, false},
        Fault{"PictureIsAFolder", {.events = "9:quit", .picture = Picture::Directory}, {kNoPicture}, 0, 9, 0, 1, 0, false},
        Fault{"ConversionFails",
              {.events = "9:quit", .fail = "displayformatalpha:1"},
              {"Could not convert the sprite: probe: conversion refused"}, 0, 9, 9, 1, 1, false},
        Fault{"FirstModeRefused",
              {.events = "9:quit", .fail = "setvideomode:1"},
              {"Could not open video mode SWSURFACE: probe: mode refused"}, 1, 0, 0, 1, 0, false},
        Fault{"FlipFails",
              {.events = "9:quit", .fail = "flip:3"},
              {"Could not flip the screen: probe: flip refused"}, 0, 9, 9, 1, 1, false},
        Fault{"BlitLosesVideoMemory",
              {.events = "9:quit", .fail = "blit:2"},
              {"Could not blit the sprite: probe: video memory lost"}, 0, 9, 9, 1, 1, false},
        Fault{"SecondModeRefused",
              {.events = "", .fail = "setvideomode:2"},
              {kRate, "SWITCHING TO HWSURFACE", "Could not open video mode HWSURFACE: probe: mode refused"},
              1, 5000, 5000, 2, 1, true},
        Fault{"ConversionFailsAtASwitch",
              {.events = "5003:quit", .fail = "displayformatalpha:2"},
              {kRate, "SWITCHING TO HWSURFACE", "Could not convert the sprite: probe: conversion refused"},
              0, 5003, 5003, 2, 2, true},
        Fault{"NoPictureAcrossASwitch",
              {.events = "5003:quit", .picture = Picture::Missing},
              {kNoPicture, kRate, "SWITCHING TO HWSURFACE"}, 0, 5003, 0, 2, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- full run

TEST(FullRun, DrawsEveryFrameAndPrintsOneRateLinePerMode)
{
    const RunResult run = RunDemo({.recorder = true});
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> expected = Concat(
        kStartLines, {kRate, "SWITCHING TO HWSURFACE", kRate, "SWITCHING TO SWSURFACE-FULLSCREEN", kRate,
                      "SWITCHING TO HWSURFACE-FULLSCREEN", kRate});
    ASSERT_EQ(run.lines.size(), expected.size()) << ::testing::PrintToString(run.lines);
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_TRUE(std::regex_match(run.lines[k], std::regex(expected[k]))) << run.lines[k];
    EXPECT_EQ(run.Count("frames"), 20001u);
    EXPECT_EQ(run.Count("blits"), 20001u);
    EXPECT_EQ(run.Count("line_calls"), kLinesPerFrame * 20001);
    EXPECT_EQ(run.Value("line_hash"), Hex(LINE_HASH_OF_A_FULL_RUN)) << "the same lines as every run before";
    EXPECT_EQ(run.Value("video_modes"), ModeCalls(4));
    EXPECT_EQ(run.Count("conversions"), 4u) << "the sprite is converted once per mode";
    // The frame recorder, in the same run, saw the same frames and modes.
    EXPECT_NE(run.record.find("\"flips\": 20001,"), std::string::npos) << run.record.substr(0, 400);
    for (const char* asked : {"{\"word\": 1073741824,", "{\"word\": 1073741825,", "{\"word\": 3221225472,",
                              "{\"word\": 3221225473,"})
        EXPECT_NE(run.record.find(std::string("\"asked\": ") + asked), std::string::npos) << asked;
}

// ------------------------------------------------------------ memory check

TEST(Valgrind, AShortRunMakesNoInvalidAccess)
{
    char log_template[] = "/tmp/meshdemo-valgrind-XXXXXX";
    const int fd = mkstemp(log_template);
    ASSERT_GE(fd, 0);
    close(fd);
    const RunResult run = RunDemo({.events = "30:quit",
                             .wrapper = {"valgrind", "--error-exitcode=99", "--leak-check=full",
                                         "--show-leak-kinds=definite,possible", "--errors-for-leak-kinds=definite,possible",
                                         std::string("--suppressions=") + VALGRIND_SUPPRESSIONS,
                                         std::string("--log-file=") + log_template}});
    const std::string log = ReadFile(log_template);
    fs::remove(log_template);
    ExpectCleanRun(run);
    EXPECT_EQ(run.status, 0) << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
    EXPECT_EQ(run.lines, kStartLines);
    EXPECT_EQ(run.Count("frames"), 30u);
}

}  // namespace

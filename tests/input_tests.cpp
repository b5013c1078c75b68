// SDL_UpdateState against the library's real event queue (dummy video driver).
#include "input_state.h"

#include <SDL.h>
#include <gtest/gtest.h>
// After gtest: this pulls in X11 headers, whose macros upset gtest's.
#include <SDL_syswm.h>

#include <cstring>
#include <string>

namespace {

// Each test queues hand-made events, calls Poll once or more and then inspects the global state
// that SDL_UpdateState fills. Both the queue and that state outlive a test, so SetUp has to clean
// them.
class InputStateTest : public ::testing::Test {
protected:
    // SDL 1.2 accepts pushed events only while its event system runs, and initialising video
    // starts it.
    static void SetUpTestSuite() { ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override
    {
        // Drains events left by video start-up or by an earlier test, which the next Poll would
        // otherwise mix with the test's own.
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
        state = InputState{};
    }

    // SDL 1.2 returns 0 for an accepted event. A failed ASSERT leaves only this helper, so the
    // test is marked failed but runs on.
    static void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 0) << "queue full"; }

    // The type and the pressed flag are separate arguments so that a test can make them contradict
    // each other. A plain int for sym admits values that have no SDLK name.
    static SDL_Event Key(Uint8 type, int sym, Uint8 pressed)
    {
        SDL_Event e{};
        e.type = type;
        e.key.type = type;
        e.key.state = pressed;
        e.key.keysym.sym = SDLKey(sym);
        return e;
    }

    static SDL_Event Button(Uint8 type, int button, Uint8 pressed)
    {
        SDL_Event e{};
        e.type = type;
        e.button.type = type;
        e.button.state = pressed;
        e.button.button = Uint8(button);
        return e;
    }

    static SDL_Event Motion(Uint16 x, Uint16 y)
    {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.type = SDL_MOUSEMOTION;
        e.motion.x = x;
        e.motion.y = y;
        return e;
    }

    static SDL_Event Of(Uint8 type)
    {
        SDL_Event e{};
        e.type = type;
        return e;
    }

    // Polls and returns what the call printed.
    static std::string Poll()
    {
        testing::internal::CaptureStdout();
        SDL_UpdateState();
        return testing::internal::GetCapturedStdout();
    }

    // Comparing raw bytes covers the whole struct, so a stray write to an entry no test names
    // still shows.
    static bool Unchanged(const InputState& before)
    {
        return std::memcmp(&before, &state, sizeof state) == 0;
    }
};

TEST_F(InputStateTest, KeepsOnlyWhatTheLastEventOfEachKeySaid)
{
    Push(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_PRESSED));
    Push(Key(SDL_KEYUP, SDLK_ESCAPE, SDL_RELEASED));
    Push(Key(SDL_KEYDOWN, SDLK_a, SDL_PRESSED));
    EXPECT_EQ(Poll(), "");
    EXPECT_FALSE(state.key_down[SDLK_ESCAPE]) << "a tap between two polls leaves the key up";
    EXPECT_TRUE(state.key_down[SDLK_a]);

    EXPECT_EQ(Poll(), "");
    EXPECT_TRUE(state.key_down[SDLK_a]) << "a held key stays down while no event says otherwise";

    // The pressed sense comes from the event's own state, not from its type.
    Push(Key(SDL_KEYUP, SDLK_b, SDL_PRESSED));
    // The a key is still down from the first poll, so this contradictory pair must flip both keys:
    // b goes down on a KEYUP, a goes up on a KEYDOWN.
    Push(Key(SDL_KEYDOWN, SDLK_a, SDL_RELEASED));
    Poll();
    EXPECT_TRUE(state.key_down[SDLK_b]);
    EXPECT_FALSE(state.key_down[SDLK_a]);
}

TEST_F(InputStateTest, LatchesQuitWhateverFollows)
{
    // Quit goes in first, so a flag recomputed for each event would be lost by the end of the same
    // poll.
    Push(Of(SDL_QUIT));
    Push(Key(SDL_KEYDOWN, SDLK_ESCAPE, SDL_RELEASED));
    Push(Motion(3, 4));
    Push(Of(SDL_ACTIVEEVENT));
    Poll();
    EXPECT_TRUE(state.quit_requested);
    Poll();
    EXPECT_TRUE(state.quit_requested) << "an empty poll does not clear it";
}

TEST_F(InputStateTest, SetsFocusFromTheMaskAloneNotFromGain)
{
    struct Case {
        Uint8 gain, mask;
        bool active;
    };
    for (const Case& c : {Case{1, SDL_APPINPUTFOCUS, true}, Case{0, SDL_APPINPUTFOCUS, true},
                          Case{0, SDL_APPACTIVE | SDL_APPMOUSEFOCUS, true}, Case{1, 0, false}, Case{0, 0, false}}) {
        // Starting from the opposite value makes an ignored event fail the case.
        state.app_active = !c.active;
        SDL_Event e = Of(SDL_ACTIVEEVENT);
        e.active.gain = c.gain;
        e.active.state = c.mask;
        Push(e);
        Poll();
        EXPECT_EQ(state.app_active, c.active) << "gain " << int(c.gain) << " mask " << int(c.mask);
    }
}

TEST_F(InputStateTest, RecordsPointerAndButtonsWithoutSign)
{
    // 65535 would read as -1 if a coordinate passed through a signed 16-bit type.
    Push(Motion(65535, 65535));
    Push(Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, SDL_PRESSED));
    Push(Button(SDL_MOUSEBUTTONDOWN, 19, SDL_PRESSED));
    Poll();
    EXPECT_EQ(state.mouse_x, 65535);
    EXPECT_EQ(state.mouse_y, 65535);
    EXPECT_TRUE(state.button_down[SDL_BUTTON_LEFT]);
    EXPECT_TRUE(state.button_down[19]) << "the last entry of the table";

    Push(Motion(0, 7));
    Push(Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, SDL_RELEASED));
    Poll();
    EXPECT_EQ(state.mouse_x, 0);
    EXPECT_EQ(state.mouse_y, 7);
    EXPECT_FALSE(state.button_down[SDL_BUTTON_LEFT]);
}

TEST_F(InputStateTest, ReportsUnhandledTypesAndChangesNothing)
{
    // The list runs from the lowest event type to the last one below SDL_NUMEVENTS.
    const Uint8 types[] = {SDL_NOEVENT,      SDL_JOYAXISMOTION, SDL_JOYBALLMOTION, SDL_JOYHATMOTION,
                           SDL_JOYBUTTONDOWN, SDL_JOYBUTTONUP,  SDL_SYSWMEVENT,    SDL_VIDEORESIZE,
                           SDL_VIDEOEXPOSE,   SDL_USEREVENT,    SDL_NUMEVENTS - 1};
    std::string expected;
    SDL_SysWMmsg window_message{};  // the queue copies what a window event points to
    for (Uint8 t : types) {
        SDL_Event e = Of(t);
        if (t == SDL_SYSWMEVENT) e.syswm.msg = &window_message;
        Push(e);
        // Messages are appended in push order, so the comparison also checks that events are
        // handled first in, first out. to_string widens the Uint8 and gives digits, not a
        // character.
        expected += "Unhandled event of type " + std::to_string(t) + "\n";
    }
    const InputState before = state;
    EXPECT_EQ(Poll(), expected);
    EXPECT_TRUE(Unchanged(before));
}

TEST_F(InputStateTest, IgnoresKeysAndButtonsBeyondItsTables)
{
    state.key_down[255] = false;
    const InputState before = state;
    // 256 is the first key past the table and 20 the first button. Both kinds must be dropped
    // silently, without the message for unhandled types.
    Push(Key(SDL_KEYDOWN, 256, SDL_PRESSED));
    Push(Key(SDL_KEYDOWN, SDLK_UP, SDL_PRESSED));
    Push(Key(SDL_KEYDOWN, SDLK_LAST - 1, SDL_PRESSED));
    Push(Button(SDL_MOUSEBUTTONDOWN, 20, SDL_PRESSED));
    Push(Button(SDL_MOUSEBUTTONDOWN, 255, SDL_PRESSED));
    EXPECT_EQ(Poll(), "");
    EXPECT_TRUE(Unchanged(before));

    Push(Key(SDL_KEYDOWN, 255, SDL_PRESSED));
    Poll();
    EXPECT_TRUE(state.key_down[255]) << "255 is still inside the table";
}

TEST_F(InputStateTest, DrainsAFullQueueInOneCall)
{
    int pushed = 0;
    // Calls SDL_PushEvent directly because a refusal is the expected end here, while Push would
    // fail the test. The refused event is not counted: with 100 accepted, the last has x 99 and y
    // 65436.
    for (;; ++pushed) {
        SDL_Event e = Motion(Uint16(pushed), Uint16(65535 - pushed));
        if (SDL_PushEvent(&e) != 0) break;
    }
    // Guards against a queue that refuses early, which would make the drain check nearly empty.
    ASSERT_GT(pushed, 50);
    Poll();
    EXPECT_EQ(state.mouse_x, pushed - 1) << "the last event counts";
    EXPECT_EQ(state.mouse_y, 65535 - (pushed - 1));
    SDL_Event left;
    EXPECT_EQ(SDL_PollEvent(&left), 0) << "nothing is left for the next frame";
}

TEST_F(InputStateTest, AnEmptyQueueChangesNothing)
{
    // Values other than the defaults, so that a poll which resets the state would be noticed.
    state.key_down[SDLK_ESCAPE] = true;
    state.mouse_x = 12;
    const InputState before = state;
    EXPECT_EQ(Poll(), "");
    EXPECT_TRUE(Unchanged(before));
}

}  // namespace

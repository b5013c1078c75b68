// The demo: start-up, then the frame loop until the last frame, a quit event
// or a held Escape. Each step lives in driver.cpp.
#include "driver.h"
#include "grid.h"
#include "input_state.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    Say("Initializing SDL.");
    std::atexit(SDL_Quit);
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        std::printf("Could not initialize SDL:%s\n", SDL_GetError());
        std::fflush(stdout);
        SDL_Quit();
        std::exit(1);
    }
    Say("Init Grid...");
    Grid_Init();
    Say("Done!");

    Driver d;
    if (!StartRun(d)) return 1;
    while (d.frame_index <= LAST_FRAME) {
        SDL_UpdateState();
        if (state.quit_requested || state.key_down[SDLK_ESCAPE]) break;
        if (!RunSchedule(d)) return 1;
        RunFrame(d);  // sprite, strike, mesh pass, blit, flip, clear, count
    }
    return 0;
}

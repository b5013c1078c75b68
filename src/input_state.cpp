/*
 * Folds queued SDL events into one global snapshot, which the frame loop reads after each drain.
 */
#include "input_state.h"

#include <SDL.h>

#include <cstdio>

InputState state;

namespace {

// Taking the array by reference keeps its length, 256 for keys and 20 for buttons, so button 19 is
// stored and 20 dropped.
template <typename Table>
void Record(Table& table, unsigned index, Uint8 pressed_state)
{
    constexpr unsigned size = sizeof(Table) / sizeof(table[0]);
    if (index < size) table[index] = (pressed_state == SDL_PRESSED);
}

void Dispatch(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_ACTIVEEVENT:
        state.app_active = (event.active.state != 0);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // Press and release share this path, so a key tapped within one drain ends up false.
        Record(state.key_down, unsigned(event.key.keysym.sym), event.key.state);
        break;
    case SDL_MOUSEMOTION:
        state.mouse_x = event.motion.x;
        state.mouse_y = event.motion.y;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        Record(state.button_down, event.button.button, event.button.state);
        break;
    case SDL_QUIT:
        state.quit_requested = true;
        break;
    default:
        std::printf("Unhandled event of type %u\n", unsigned(event.type));
        // Flushed so the line appears at once even when stdout is a pipe.
        std::fflush(stdout);
        break;
    }
}

}  // namespace

void SDL_UpdateState()
{
    SDL_Event event;
    while (SDL_PollEvent(&event)) Dispatch(event);
}

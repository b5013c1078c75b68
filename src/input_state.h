// What the events of the library's queue have said so far: levels, not edges.
#pragma once

#include <cstdint>

struct InputState {
    bool app_active;        // the focus mask of the last application-focus event was non-zero
    bool quit_requested;    // a quit event has arrived; never cleared
    bool key_down[256];     // by key symbol; symbols from 256 up are not recorded
    int32_t mouse_x;        // pointer position of the last motion event
    int32_t mouse_y;
    bool button_down[20];   // by button number; larger numbers are not recorded
};

extern InputState state;

// Drains the whole event queue into state, in queue order.
void SDL_UpdateState();

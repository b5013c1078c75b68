#include "scene.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

bool draw_lines = true;

namespace {
// Out of line, so that the call that draws nothing stays a test and a return.
[[gnu::noinline]] int DrawLine(SDL_Surface* dst, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint8 r, Uint8 g,
                               Uint8 b, Uint8 a)
{
    using Line = int (*)(SDL_Surface*, Sint16, Sint16, Sint16, Sint16, Uint8, Uint8, Uint8, Uint8);
    static const Line real = reinterpret_cast<Line>(dlsym(RTLD_NEXT, "aalineRGBA"));
    return real(dst, x1, y1, x2, y2, r, g, b, a);
}
}  // namespace

// In front of SDL_gfx's line, for the whole executable that links this file.
extern "C" int aalineRGBA(SDL_Surface* dst, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint8 r, Uint8 g, Uint8 b,
                          Uint8 a)
{
    if (!draw_lines) return 0;
    return DrawLine(dst, x1, y1, x2, y2, r, g, b, a);
}

Scene BuildScene(uint32_t frame, SDL_Surface* screen, SDL_Surface* sprite)
{
    std::srand(1);  // where rand() starts in a program that never seeds it
    Grid_Init();
    Scene s;
    s.d.screen = screen;
    s.d.sprite = sprite;
    if (sprite) {
        s.d.sprite_rect.w = Uint16(sprite->w);
        s.d.sprite_rect.h = Uint16(sprite->h);
    }
    SetSpriteStart(s.d);
    const bool drawing = draw_lines;
    draw_lines = false;
    for (s.d.frame_index = 0; s.d.frame_index < frame; ++s.d.frame_index) SimulateFrame(s.d);
    draw_lines = drawing;
    std::memcpy(s.mesh, grid, sizeof grid);
    return s;
}

void RestoreScene(const Scene& scene, Driver& d)
{
    d = scene.d;
    std::memcpy(grid, scene.mesh, sizeof grid);
}

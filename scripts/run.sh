#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo from the build folder,
# where test.png sits beside the program.
#   scripts/run.sh            on the default SDL 1.2 library (classic 1.2.15)
#   scripts/run.sh compat     on sdl12-compat (SDL 1.2 over SDL2)
# With a display it opens a window; without one it runs under Xvfb, so the
# frame-rate lines are still those of a real X11 run. SDL_VIDEODRIVER=dummy
# runs it with no X server at all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
impl=${1:-classic}
. "$root/scripts/sdl-impl.sh"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
use_sdl_impl "$impl"
cd "$root/build"
echo "meshdemo: SDL library $(sdl_library_of ./meshdemo)" >&2
if [ -n "${DISPLAY:-}" ] || [ -n "${SDL_VIDEODRIVER:-}" ]; then
  exec ./meshdemo
fi
echo "meshdemo: no DISPLAY, running under Xvfb" >&2
exec "$root/scripts/with-xvfb.sh" ./meshdemo

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo from the build folder,
# where test.png sits beside the program.
#   scripts/run.sh            on the default SDL 1.2 library (classic 1.2.15)
#   scripts/run.sh compat     on sdl12-compat (SDL 1.2 over SDL2)
# The video driver is chosen, never left to SDL's fallbacks: x11 on DISPLAY,
# or under a fresh Xvfb when there is no DISPLAY; dummy (no X server at all)
# with SDL_VIDEODRIVER=dummy. Standard output holds the program's lines
# alone; afterwards standard error says which library and driver ran and what
# each mode was granted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: run.sh [classic|compat]" >&2; exit 2; }
[ $# -le 1 ] || usage
impl=${1:-classic}
case "$impl" in classic|compat) ;; *) usage ;; esac
. "$root/scripts/sdl-impl.sh"

driver=${SDL_VIDEODRIVER:-x11}
case "$driver" in
  x11|dummy) ;;
  *) echo "meshdemo: SDL_VIDEODRIVER=$driver is not x11 or dummy; running on it as asked" >&2 ;;
esac

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
use_sdl_impl "$impl"
cd "$root/build"
echo "meshdemo: SDL library $(sdl_library_of ./meshdemo)" >&2

# The frame recorder says afterwards what SDL granted. LD_PRELOAD splits on
# spaces, so a path with one goes through a link that has none.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ln -s "$root/build/recorder/libmeshdemo_recorder.so" "$scratch/recorder.so"
run=(env SDL_VIDEODRIVER="$driver" LD_PRELOAD="$scratch/recorder.so${LD_PRELOAD:+ $LD_PRELOAD}" MESHDEMO_RECORD_SUMMARY=1 ./meshdemo)
if [ "$driver" = x11 ] && [ -z "${DISPLAY:-}" ]; then
  echo "meshdemo: no DISPLAY, running under Xvfb" >&2
  run=("$root/scripts/with-xvfb.sh" "${run[@]}")
fi

set +e
"${run[@]}" 2>"$scratch/errors"
status=$?
set -e
cat "$scratch/errors" >&2
if [ "$status" -ne 0 ] && [ "$driver" = x11 ] && [ -n "${DISPLAY:-}" ] && ! grep -q "^meshdemo: mode" "$scratch/errors"; then
  echo "meshdemo: could not open the X display ${DISPLAY}; SDL_VIDEODRIVER=dummy runs without one" >&2
fi
ran_on=$(sed -n 's/^meshdemo: mode 1 (frame 0) on the \([^ ]*\) driver.*/\1/p' "$scratch/errors")
case "$ran_on" in
  caca|aalib|offscreen|dummy)
    echo "meshdemo: the $ran_on driver draws to no real screen: these rates are not those of a display" >&2 ;;
esac
exit "$status"

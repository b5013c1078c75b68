#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo from the build folder,
# where test.png sits beside the program.
#   scripts/run.sh            on the default SDL 1.2 library (classic 1.2.15)
#   scripts/run.sh compat     on sdl12-compat (SDL 1.2 over SDL2)
#   scripts/run.sh [classic|compat] --xorg
#                             on x11, on a fresh Xorg server with its dummy video
#                             driver (installed first), where full screen can
#                             switch the screen's mode as on a desktop
# The video driver is chosen by the same rule as the installed launcher's
# (build/launcher/video-driver), never left to SDL's fallbacks: x11 on
# DISPLAY, or under a fresh Xvfb when there is no DISPLAY; dummy or another
# driver only when SDL_VIDEODRIVER names it. Standard output holds the
# program's lines alone; standard error says which library and driver ran and
# what each mode was granted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: run.sh [classic|compat] [--xorg]" >&2; exit 2; }
impl="" xorg=no
for arg in "$@"; do
  case "$arg" in
    classic|compat) [ -z "$impl" ] || usage; impl=$arg ;;
    --xorg) [ "$xorg" = no ] || usage; xorg=yes ;;
    *) usage ;;
  esac
done
impl=${impl:-classic}
. "$root/scripts/sdl-impl.sh"

if [ "$xorg" = yes ]; then
  "$root/scripts/install-deps.sh" xorg
else
  "$root/scripts/install-deps.sh"
fi
"$root/scripts/build.sh" build
use_sdl_impl "$impl"
if [ "$xorg" = yes ]; then
  driver=xorg
else
  driver=$("$root/build/launcher/video-driver" --xvfb) || exit 1
fi
cd "$root/build"
echo "meshdemo: SDL library $(sdl_library_of ./meshdemo)" >&2

# The frame recorder says afterwards what SDL granted. LD_PRELOAD splits on
# spaces, so a path with one goes through a link that has none.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ln -s "$root/build/recorder/libmeshdemo_recorder.so" "$scratch/recorder.so"
case "$driver" in xvfb|xorg) sdl_driver=x11 ;; *) sdl_driver=$driver ;; esac
run=(env SDL_VIDEODRIVER="$sdl_driver" LD_PRELOAD="$scratch/recorder.so${LD_PRELOAD:+ $LD_PRELOAD}" MESHDEMO_RECORD_SUMMARY=1 ./meshdemo)
if [ "$driver" = xvfb ]; then
  echo "meshdemo: no DISPLAY, running under Xvfb" >&2
  run=("$root/scripts/with-xvfb.sh" "${run[@]}")
elif [ "$driver" = xorg ]; then
  echo "meshdemo: running on a fresh Xorg server with its dummy video driver" >&2
  run=("$root/scripts/with-xorg.sh" "${run[@]}")
fi
set +e
"${run[@]}"
exit $?

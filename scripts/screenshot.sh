#!/usr/bin/env bash
# Captures the screen of one frame of a real X11 run under Xvfb, as a PNG.
#   scripts/screenshot.sh [--docs] [frame, 1 to 20000, default 60]
# Writes out/screenshots/screenshot-frame<frame>.png, or with --docs the
# README's picture docs/screenshot-frame<frame>.png. The frame is saved just
# before its flip, so it shows the mesh and the sprite as that frame drew
# them; the run then ends at the next frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: screenshot.sh [--docs] [frame, 1 to 20000]" >&2; exit 2; }
folder="$root/out/screenshots"
if [ "${1:-}" = --docs ]; then
  folder="$root/docs"
  shift
fi
[ $# -le 1 ] || usage
frame=${1:-60}
[[ "$frame" =~ ^[0-9]+$ ]] && [ "$frame" -ge 1 ] && [ "$frame" -le 20000 ] || usage
frame=$((10#$frame))
output="$folder/screenshot-frame$frame.png"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# LD_PRELOAD splits on spaces: the probe goes through a link whose path has none.
ln -s "$root/build/tests/libsdl_probe.so" "$scratch/probe.so"
cd "$root/build"
"$root/scripts/with-xvfb.sh" env SDL_VIDEODRIVER=x11 LD_PRELOAD="$scratch/probe.so" \
  PROBE_SHOT="$frame:$scratch/shot.bmp" PROBE_EVENTS="$((frame + 1)):quit" ./meshdemo >/dev/null
[ -s "$scratch/shot.bmp" ] || { echo "screenshot: the run saved no picture of frame $frame" >&2; exit 1; }
mkdir -p "$folder"
python3 "$root/scripts/bmp2png.py" "$scratch/shot.bmp" "$output"
echo "frame $frame: $output"

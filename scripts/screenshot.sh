#!/usr/bin/env bash
# Captures the screen of one frame of a real X11 run under Xvfb, as a PNG.
#   scripts/screenshot.sh [frame, default 60] [output, default docs/screenshot-frame<frame>.png]
# The frame is saved just before its flip, so it shows the mesh and the sprite
# as that frame drew them; the run then ends at the next frame.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frame=${1:-60}
output=${2:-$root/docs/screenshot-frame$frame.png}

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
bmp=$(mktemp --suffix=.bmp)
trap 'rm -f "$bmp"' EXIT
cd "$root/build"
"$root/scripts/with-xvfb.sh" env SDL_VIDEODRIVER=x11 LD_PRELOAD="$root/build/tests/libsdl_probe.so" \
  PROBE_SHOT="$frame:$bmp" PROBE_EVENTS="$((frame + 1)):quit" ./meshdemo >/dev/null
mkdir -p "$(dirname "$output")"
python3 "$root/scripts/bmp2png.py" "$bmp" "$output"
echo "frame $frame: $output"

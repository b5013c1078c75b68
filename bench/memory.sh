#!/usr/bin/env bash
# Peak resident memory of a full run, sampled after frames 100, 5000, 10000 and
# 15000 and at exit: it should stay flat after start-up, since the frame loop
# allocates nothing. Runs under Xvfb on the default library, or on
# sdl12-compat with "compat". Needs a build with its tests (scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/sdl-impl.sh"
use_sdl_impl "${1:-classic}"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
cd "$root/build"
"$root/scripts/with-xvfb.sh" env SDL_VIDEODRIVER=x11 LD_PRELOAD="$root/build/tests/libsdl_probe.so" \
  PROBE_REPORT="$report" ./meshdemo >/dev/null
grep -E '^(frames|sdl_library|peak_kb_after_frames)=' "$report"

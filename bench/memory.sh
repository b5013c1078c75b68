#!/usr/bin/env bash
# The high-water mark of a full run's resident memory (the kernel's VmHWM: the
# largest resident size so far), read after frames 100, 5000, 10000 and 15000
# and at exit. It should stay flat after start-up, since the frame loop
# allocates nothing. The kernel sums these counters lazily, so a reading may
# come out a few hundred kB below an earlier one: it is the largest resident
# size the kernel has seen so far, to that precision, not a sampled peak. Runs under Xvfb on the default library, or on
# sdl12-compat with "compat". Needs a build with its tests (scripts/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -le 1 ] || { echo "usage: memory.sh [classic|compat]" >&2; exit 2; }
case "${1:-classic}" in classic|compat) ;; *) echo "usage: memory.sh [classic|compat]" >&2; exit 2 ;; esac
. "$root/scripts/sdl-impl.sh"
use_sdl_impl "${1:-classic}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# LD_PRELOAD splits on spaces: the probe goes through a link whose path has none.
ln -s "$root/build/tests/libsdl_probe.so" "$scratch/probe.so"
cd "$root/build"
"$root/scripts/with-xvfb.sh" env SDL_VIDEODRIVER=x11 LD_PRELOAD="$scratch/probe.so" \
  PROBE_REPORT="$scratch/report" ./meshdemo >/dev/null
grep -E '^(frames|sdl_library|high_water_kb_after_frames)=' "$scratch/report"

#!/usr/bin/env bash
# Runs the full program on each SDL 1.2 implementation and each video driver
# available, reads the four frame-rate lines of every run, and shows them side
# by side: a table on the terminal (also saved as results.tsv) and a bar chart,
# chart.png, in the output folder.
#   scripts/bench-impls.sh [output folder, default out/bench]
# Drivers: dummy (no window), x11 under a fresh Xvfb, and the real display
# when DISPLAY is set. A full run on the classic library's dummy driver takes
# minutes (8 bits per pixel: every anti-aliased pixel is a palette search).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/out/bench}
. "$root/scripts/sdl-impl.sh"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
mkdir -p "$out"
bin="$root/build/meshdemo"
modes=(SWSURFACE HWSURFACE SWSURFACE-FULLSCREEN HWSURFACE-FULLSCREEN)

drivers=(dummy xvfb)
[ -n "${DISPLAY:-}" ] && drivers+=(display)

# One full run; prints the four rates, one per line, or fails.
run_once() {
  local impl=$1 driver=$2 log=$3
  (
    use_sdl_impl "$impl"
    cd "$root/build"
    case "$driver" in
      dummy) SDL_VIDEODRIVER=dummy "$bin" ;;
      xvfb) "$root/scripts/with-xvfb.sh" env SDL_VIDEODRIVER=x11 "$bin" ;;
      display) "$bin" ;;
    esac
  ) >"$log"
  local rates
  rates=$(sed -n 's/^4999 frames in [0-9.]* seconds: \([0-9.]*\) FPS$/\1/p' "$log")
  [ "$(wc -l <<<"$rates")" -eq 4 ] || { echo "run $impl/$driver did not print four frame-rate lines, see $log" >&2; return 1; }
  echo "$rates"
}

printf 'impl\tdriver\t%s\n' "$(IFS=$'\t'; echo "${modes[*]}")" >"$out/results.tsv"
for impl in classic compat; do
  lib=$( use_sdl_impl "$impl" && sdl_library_of "$bin" )
  for driver in "${drivers[@]}"; do
    echo "running $impl ($lib) on $driver ..." >&2
    rates=$(run_once "$impl" "$driver" "$out/$impl-$driver.log")
    printf '%s\t%s\t%s\n' "$impl" "$driver" "$(paste -sd $'\t' <<<"$rates")" >>"$out/results.tsv"
  done
done

echo
column -t -s $'\t' "$out/results.tsv"

ver() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
machine="$(uname -n) · ${cpu:-$(uname -m)} · $(nproc) CPUs · $(date -u +%Y-%m-%d)"
libraries="classic libsdl1.2debian $(ver libsdl1.2debian) · sdl12-compat $(ver libsdl1.2-compat) over SDL2 $(ver libsdl2-2.0-0) · SDL_gfx $(ver libsdl-gfx1.2-5)"

# Columns: one cluster per mode, one bar per implementation and driver.
awk -F'\t' 'NR > 1 { for (m = 3; m <= 6; ++m) v[NR, m] = $m; name[NR] = $1 "/" $2; n = NR }
  END { printf "mode"; for (r = 2; r <= n; ++r) printf "\t%s", name[r]; printf "\n"
        split("SW window|HW window|SW full screen|HW full screen", label, "|")
        for (m = 3; m <= 6; ++m) { printf "%s", label[m - 2]; for (r = 2; r <= n; ++r) printf "\t%s", v[r, m]; printf "\n" } }' \
  "$out/results.tsv" >"$out/chart.dat"
series=$(head -1 "$out/chart.dat" | awk -F'\t' '{ print NF - 1 }')

gnuplot <<GNUPLOT
set terminal pngcairo size 1200,640 font "DejaVu Sans,11"
set output "$out/chart.png"
set termoption noenhanced
set title "Mesh demo frame rate by video mode, SDL 1.2 implementation and video driver\n$machine\n$libraries" font ",10"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set datafile separator "\t"
set ylabel "frames per second (higher is better)"
set logscale y
set grid ytics
set key outside right top
set yrange [10:*]
plot for [c=2:$((series + 1))] "$out/chart.dat" using c:xtic(1) title columnhead(c)
GNUPLOT
echo
echo "table: $out/results.tsv   chart: $out/chart.png   logs: $out/*.log"

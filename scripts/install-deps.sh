#!/usr/bin/env bash
# Installs the Debian packages a use of the project needs, and only those.
#   scripts/install-deps.sh          building and running the demo
#   scripts/install-deps.sh xorg     the same, and Xorg with its dummy video driver, and Xwayland under weston
#   scripts/install-deps.sh bench    the same, and the benchmarks (meshbench, frame_bench)
#   scripts/install-deps.sh package  the same, and building the Debian package
#   scripts/install-deps.sh test     all of the above, and every test
#   scripts/install-deps.sh workloads run, and the programs of the catalogue (every workloads/*.toml's package)
# Safe to run again: packages already present are left as they are.
set -euo pipefail

usage() { echo "usage: install-deps.sh [run|xorg|bench|package|test|workloads]" >&2; exit 2; }
groups() {
  cat <<'TEXT'
usage: install-deps.sh [GROUP]
Installs the Debian packages a use of the project needs, and only the missing ones.
  run      building and running the demo (the default)
  xorg     run, and the other servers: Xorg with its dummy video driver (scripts/with-xorg.sh),
           and the weston compositor with its Xwayland (--xserver xwayland, --driver wayland)
  bench    run and xorg, and the benchmarks (meshbench, frame_bench, profile)
  package  run, and building the Debian package
  test     all of the above, and every test
  workloads run, and the real programs of the catalogue: the package each workloads/*.toml names
TEXT
}
[ $# -le 1 ] || usage
use=${1:-run}
case "$use" in -h|--help) groups; exit 0 ;; esac

run=(
  build-essential cmake pkg-config
  libsdl1.2-dev libsdl-image1.2-dev libsdl-gfx1.2-dev libx11-dev
  libxrandr-dev libxxf86vm-dev # the frame recorder reads the screen's mode through RandR and XVidMode
  libsdl1.2-compat           # the SDL 1.2 API over SDL2, installed beside the classic library
  valgrind                   # callgrind's client requests in the frame recorder; meshbench count
  xvfb xauth                 # headless X11 runs
  python3                    # the screenshot's PNG
)
xorg=(
  xserver-xorg-core xserver-xorg-video-dummy           # a real X server without a graphics card
  weston xwayland                                      # a Wayland compositor and its X server, headless
)
bench=(
  libbenchmark-dev                                     # frame_bench
  python3 python3-numpy python3-matplotlib             # meshbench
  linux-perf                                           # meshbench profile
  git libsdl2-dev                                      # meshbench bisect: commits, and sdl12-compat's builds
  python3-plotly python3-psycopg                       # meshbench history: its dashboard, and PostgreSQL stores
  python3-distributed openssl                          # meshbench count --cluster: Dask workers, their certificates
)
package=(
  dpkg-dev debhelper fakeroot lintian desktop-file-utils
)
test=(
  libgtest-dev googletest
  chromium                   # renders meshbench's HTML reports headless in the tests
  chromium-driver python3-selenium   # drives the history dashboard in a real browser
  cmark-gfm                  # renders summary.md as GitHub does, to see that names stay text
  postgresql                 # a private PostgreSQL cluster for the history store's tests
  python3-pytest python3-pyflakes
  python3-mypy               # python3 -m mypy: meshbench's types checked (tests/python/test_types.py)
  python3-build python3-pip  # meshbench's wheel and sdist, built offline and installed in a virtual environment
  autopkgtest                # runs the package's own tests (debian/tests) on the built package
  vectoroids gemdropx python3-pil  # meshbench survey's tests: two small workloads, their screens' pictures
  rrootage                   # the recorder's tests: a real OpenGL program's buffer swaps
)
# The catalogue's programs: each workload file names the package that installs its program.
workloads() {
  local root
  root=$(cd "$(dirname "$0")/.." && pwd)
  sed -n 's/^package = "\([a-z0-9][a-z0-9+.-]*\)".*/\1/p' "$root"/workloads/*.toml | LC_ALL=C sort -u
}
case "$use" in
  run) packages=("${run[@]}") ;;
  xorg) packages=("${run[@]}" "${xorg[@]}") ;;
  bench) packages=("${run[@]}" "${xorg[@]}" "${bench[@]}") ;;
  package) packages=("${run[@]}" "${package[@]}") ;;
  test) packages=("${run[@]}" "${xorg[@]}" "${bench[@]}" "${package[@]}" "${test[@]}") ;;
  workloads) mapfile -t catalogue < <(workloads); packages=("${run[@]}" "${catalogue[@]}") ;;
  *) usage ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: nothing missing for $use" >&2
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "install-deps: ${missing[*]} missing; run this script as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Quiet unless it fails: standard output is for the programs' own lines.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Another apt-get (a fresh machine's unattended upgrades, say) may hold the package manager's lock: wait for it.
wait_lock=(-o DPkg::Lock::Timeout=900)
if lslocks -n -o PATH 2>/dev/null | grep -q -E '^/var/lib/(dpkg/lock|apt/lists/lock)'; then
  echo "install-deps: another package manager holds its lock; waiting for it (up to 15 minutes)" >&2
fi
if ! { "${sudo[@]}" apt-get "${wait_lock[@]}" update && "${sudo[@]}" apt-get "${wait_lock[@]}" install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: could not install ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installed ${missing[*]}" >&2

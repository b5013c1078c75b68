#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing and benchmarking need.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libsdl1.2-dev libsdl-image1.2-dev libsdl-gfx1.2-dev
  libsdl1.2-compat           # the SDL 1.2 API over SDL2, installed beside the classic library
  libgtest-dev googletest libbenchmark-dev
  xvfb xauth
  valgrind
  gnuplot-nox bsdextrautils  # the benchmark chart and table
  python3                    # the sprite's generator and the screenshot's PNG
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

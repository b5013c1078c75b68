#!/usr/bin/env bash
# Configures and builds one build folder, quietly: the compiler's output is
# shown only when the build fails, and then on standard error.
#   scripts/build.sh [folder, default build] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "build: building $dir" >&2
if ! { cmake -S "$root" -B "$root/$dir" "$@" && cmake --build "$root/$dir" -j "$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build: the build in $root/$dir failed" >&2
  exit 1
fi

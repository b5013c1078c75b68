#!/usr/bin/env bash
# Installs what is missing, builds the program twice (a normal build and one
# with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test of
# both through CTest. Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
"$root/scripts/build.sh" build-asan -DMESHDEMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The longest tests are whole runs of the program; a few at a time keep each
# one well inside its time limit on a small machine.
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
status=0
for dir in build build-asan; do
  echo "== tests in $dir"
  ctest --test-dir "$root/$dir" --output-on-failure -j "$jobs" || status=1
done
exit $status

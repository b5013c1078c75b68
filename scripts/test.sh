#!/usr/bin/env bash
# Installs what is missing (the test and benchmark tools too), builds the
# program twice (a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test of both through CTest: the
# C++ unit and end-to-end tests, and in the normal build meshbench's Python
# tests. Fails when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 0 ] || { echo "usage: test.sh" >&2; exit 2; }
"$root/scripts/install-deps.sh" test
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

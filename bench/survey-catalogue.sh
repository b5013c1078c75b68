#!/bin/bash
# The whole catalogue (every workloads/*.toml) through meshbench survey, three ways, each in a folder of OUT:
#   matrix/          every workload on classic and compat (and the builds given): runs, looks, counts, rates
#   twice-classic/   every workload twice on the classic library, the second run under another name, so
#   twice-compat/    that the survey's own comparison is run against run: its screens' hashes and
#                    instruction counts are the workload's determinism (the same for Debian's sdl12-compat)
#   twice-NAME/      the same for each library build NAME=PATH the --impl given names
# Each survey's summary.md says the figures; the script prints their exit statuses, one line each.
#   bench/survey-catalogue.sh OUT [meshbench survey options...]
# For instance, leaving the counts out, and with a build of sdl12-compat beside the two:
#   bench/survey-catalogue.sh /tmp/catalogue --no-count
#   bench/survey-catalogue.sh /tmp/catalogue --impl classic,compat,r76=/tmp/sdl12-compat-1.2.76/build
# An --impl given replaces the matrix's implementations, and adds a twice- survey of each library build in it.
# Install the programs first:
#   bash scripts/install-deps.sh workloads
set -u
if [ $# -lt 1 ] || [ -z "$1" ] || [ "${1#-}" != "$1" ]; then
  echo "usage: $0 OUT [meshbench survey options...]" >&2
  exit 2
fi
out=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
# The classic library and sdl12-compat's, each by its file, to be named again as a build of its own.
classic=$(readlink -f "$(ldconfig -p | awk '$1 == "libSDL-1.2.so.0" && $NF ~ /^\// { print $NF; exit }')")
compat="$(pkg-config --variable=libdir sdl 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)/sdl12-compat"
if [ -z "$classic" ] || [ ! -e "$classic" ]; then
  echo "survey-catalogue: the classic libSDL-1.2.so.0 is not installed" >&2
  exit 3
fi
mkdir -p "$out" || exit 3

survey() {
  local name=$1
  shift
  "$here/scripts/meshbench" survey --out "$out/$name" "$@" > "$out/$name.out" 2> "$out/$name.err" < /dev/null
  echo "$name: status $? ($out/$name/summary.md)"
}
passed=("$@")
survey matrix --impl classic,compat "$@"
# The last --impl given wins, so the runs twice name theirs after the options passed on.
survey twice-classic "$@" --impl "classic,again=$classic"
[ -e "$compat/libSDL-1.2.so.0" ] && survey twice-compat "$@" --impl "compat,again=$compat"
# Each library build of the --impl given, twice too (the last --impl wins, as meshbench takes it).
impls=""
while [ $# -gt 0 ]; do
  case $1 in
    --impl) [ $# -gt 1 ] && impls=$2 && shift ;;
    --impl=*) impls=${1#--impl=} ;;
  esac
  shift
done
IFS=, read -r -a given <<< "$impls"
for impl in "${given[@]}"; do
  case $impl in
    *=*) survey "twice-${impl%%=*}" "${passed[@]}" --impl "$impl,again=${impl#*=}" ;;
  esac
done

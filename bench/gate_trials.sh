#!/bin/bash
# Repeated gate sessions of two programs, to see how often and how fast the
# gate decides on this machine: a table row per session as it ends (its exit
# status, its time to the verdict, its rounds, the machine's load when it
# started and ended), a summary line last.
#   bench/gate_trials.sh SESSIONS AT_ONCE OUT OLD NEW [meshbench run options...]
# CPUS=LIST holds the sessions to those CPUs (taskset -c LIST), so that trials
# beside other work leave the rest of the machine alone. For instance, a byte
# copy of the build against the build, one at a time on CPUs 0-5:
#   CPUS=0-5 bench/gate_trials.sh 10 1 /tmp/trials build/meshdemo /tmp/copy/meshdemo \
#       --impl classic --driver x11 --fail-if-slower 5 --time-budget 15m --no-history
set -u
if [ $# -lt 5 ]; then
  echo "usage: $0 SESSIONS AT_ONCE OUT OLD NEW [meshbench run options...]" >&2
  exit 2
fi
sessions=$1 at_once=$2 out=$3 old=$4 new=$5
shift 5
here=$(cd "$(dirname "$0")/.." && pwd)
held=()
if [ -n "${CPUS:-}" ]; then
  held=(taskset -c "$CPUS")
fi
mkdir -p "$out"
if [ ! -s "$out/trials.md" ]; then
  echo "| session | status | seconds | rounds | load at start | load at end |" >> "$out/trials.md"
  echo "|---|---|---|---|---|---|" >> "$out/trials.md"
fi
load() { cut -d' ' -f1 /proc/loadavg; }
one() {
  local k=$1 start end status rounds before
  shift
  before=$(load)
  start=$(date +%s)
  "${held[@]}" "$here/scripts/meshbench" run --program "$old,$new" --out "$out/session-$k" "$@" \
    > "$out/session-$k.out" 2> "$out/session-$k.err" < /dev/null
  status=$?
  end=$(date +%s)
  rounds=$(grep -o 'after [0-9]* rounds' "$out/session-$k.err" | tail -1 | grep -o '[0-9]*')
  echo "| $k | $status | $((end - start)) | ${rounds:-?} | $before | $(load) |" | tee -a "$out/trials.md"
}
for k in $(seq 1 "$sessions"); do
  one "$k" "$@" &
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n; done
done
wait
rows=$(grep -E '^\| [0-9]+ \|' "$out/trials.md")
median=$(echo "$rows" | awk -F'|' '{print $4 + 0}' | sort -n | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}')
echo "$rows" | awk -F'|' -v median="$median" '{n[$3 + 0]++} END {printf "%d sessions:", NR;
  for (s in n) printf " status %s %d", s, n[s]; printf "; median time %d s\n", median}' | tee -a "$out/trials.md"

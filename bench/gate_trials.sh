#!/bin/bash
# Repeated gate sessions of two programs, to see how often and how fast the
# gate decides on this machine: each session's exit status, its time to the
# verdict and its rounds, one line each, as they end (a summary line last).
#   bench/gate_trials.sh SESSIONS AT_ONCE OUT OLD NEW [meshbench run options...]
# For instance, a byte copy of the build against the build, three at a time:
#   bench/gate_trials.sh 20 3 /tmp/trials build/meshdemo /tmp/copy/meshdemo \
#       --impl classic --driver x11 --pin 1 --frames 2500 --fail-if-slower 5 --time-budget 15m
set -u
if [ $# -lt 5 ]; then
  echo "usage: $0 SESSIONS AT_ONCE OUT OLD NEW [meshbench run options...]" >&2
  exit 2
fi
sessions=$1 at_once=$2 out=$3 old=$4 new=$5
shift 5
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"
one() {
  local k=$1 start end status rounds
  shift
  start=$(date +%s)
  "$here/scripts/meshbench" run --program "$old,$new" --out "$out/session-$k" "$@" \
    > "$out/session-$k.out" 2> "$out/session-$k.err" < /dev/null
  status=$?
  end=$(date +%s)
  rounds=$(grep -o 'after [0-9]* rounds' "$out/session-$k.err" | tail -1 | grep -o '[0-9]*')
  echo "session $k: status $status after $((end - start)) s, ${rounds:-?} rounds" | tee -a "$out/trials.txt"
}
for k in $(seq 1 "$sessions"); do
  one "$k" "$@" &
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n; done
done
wait
median=$(awk '{print $6}' "$out/trials.txt" | sort -n | awk '{t[NR] = $1} END {print t[int((NR + 1) / 2)]}')
awk -v median="$median" '{n[$4]++} END {printf "%d sessions:", NR; for (s in n) printf " status %s %d", s, n[s];
     printf "; median time %d s\n", median}' "$out/trials.txt" | tee -a "$out/trials.txt"

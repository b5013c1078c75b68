#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh X server of its own, then stops
# the server; the command's exit status is passed through.
#   scripts/with-xserver.sh xvfb command [args...]   Xvfb, a screen of 1024 x 768 at 24 bits
#   scripts/with-xserver.sh xorg command [args...]   Xorg with its dummy video driver and the
#                                                    project's configuration (meshbench/xorg-dummy.conf):
#                                                    the same screen, which can switch to 800 x 600
# Both start as meshbench starts them: the command lines are meshbench's own.
# scripts/with-xvfb.sh and scripts/with-xorg.sh are the two short forms.
# The server picks a free display itself (-displayfd), so runs that start
# together never share one. On INT, TERM or HUP the command and the server
# both end, and the script exits with 128 + the signal's number. When the
# server cannot start, its own messages are shown.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
# The kinds a command line of its own starts, as meshbench's table of X servers says (xvfb|xorg).
kinds=$(PYTHONPATH="$root" python3 -m meshbench.measure.xservers --kinds)
if [ $# -lt 2 ] || ! printf '%s\n' "${kinds//|/$'\n'}" | grep -qxF -- "$1"; then
  echo "usage: with-xserver.sh ${kinds:-xvfb|xorg} command [args...]" >&2
  exit 2
fi
kind=$1
shift
# The server's name, and what it lacks on this machine, as meshbench's table of X servers says.
{ read -r server; read -r missing; } < <(PYTHONPATH="$root" python3 -m meshbench.measure.xservers --about "$kind")
if [ -n "$missing" ]; then
  echo "with-$kind: $missing: bash scripts/install-deps.sh $([ "$kind" = xorg ] && echo xorg || echo run)" >&2
  exit 1
fi

server_pid="" cmd_pid=""
log=$(mktemp) number=$(mktemp) server_log=$(mktemp)

stop_command() {
  [ -n "$cmd_pid" ] || return 0
  kill -TERM "$cmd_pid" 2>/dev/null
  # A background command ignores INT, so TERM it; KILL what outlives five seconds.
  for _ in $(seq 50); do
    kill -0 "$cmd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$cmd_pid" 2>/dev/null
  wait "$cmd_pid" 2>/dev/null
  cmd_pid=""
}
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
trap 'stop_command; stop_server; rm -f "$log" "$number" "$server_log" "$server_log.old"' EXIT
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "stop_command; stop_server; exit \$((128 + $(kill -l $signal)))" $signal
done

# The server's command line is the one meshbench starts it with (display on fd 3).
mapfile -t server_command < <(PYTHONPATH="$root" python3 -m meshbench.measure.xservers "$kind" 3 "$server_log")
[ ${#server_command[@]} -gt 0 ] || { echo "with-$kind: no command line for $server from meshbench" >&2; exit 1; }
"${server_command[@]}" 3>"$number" >"$log" 2>&1 &
server_pid=$!
# The server writes its display number once it accepts clients. A loaded
# machine may take a while.
for _ in $(seq 300); do
  grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(head -n 1 "$number" 2>/dev/null)
if [ -z "$display" ] || ! kill -0 "$server_pid" 2>/dev/null; then
  echo "with-$kind: $server did not start; it said:" >&2
  { cat "$log"; grep '(EE)' "$server_log" 2>/dev/null; } | sed 's/^/  /' >&2
  exit 1
fi

DISPLAY=":$display" "$@" &
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_pid=""
exit $status

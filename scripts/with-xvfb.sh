#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb server at 24 bits per pixel,
# then stops the server; the command's exit status is passed through.
#   scripts/with-xvfb.sh command [args...]
# The server picks a free display itself (-displayfd), so runs that start
# together never share one. On INT, TERM or HUP the command and the server
# both end, and the script exits with 128 + the signal's number. When the
# server cannot start, its own messages are shown.
set -u
if [ $# -lt 1 ]; then
  echo "usage: with-xvfb.sh command [args...]" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null; then
  echo "with-xvfb: Xvfb is not installed (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi

xvfb_pid="" cmd_pid=""
log=$(mktemp) number=$(mktemp)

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
  [ -n "$xvfb_pid" ] || return 0
  kill -TERM "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
}
trap 'stop_command; stop_server; rm -f "$log" "$number"' EXIT
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "stop_command; stop_server; exit \$((128 + $(kill -l $signal)))" $signal
done

# -noreset: a server that resets after each client refuses some of the next connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$number" >"$log" 2>&1 &
xvfb_pid=$!
# The server writes its display number once it accepts clients. A loaded
# machine may take a while.
for _ in $(seq 300); do
  grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
display=$(head -n 1 "$number" 2>/dev/null)
if [ -z "$display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; then
  echo "with-xvfb: Xvfb did not start; it said:" >&2
  sed 's/^/  /' "$log" >&2
  exit 1
fi

DISPLAY=":$display" "$@" &
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_pid=""
exit $status

#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb server at 24 bits per pixel,
# and stops the server afterwards. Usage: with-xvfb.sh command [args...]
set -u
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; wait 2>/dev/null' EXIT

# Several runs may start at once: take the first display number whose server
# really comes up.
for n in $(seq 90 190); do
  [ -e "/tmp/.X$n-lock" ] && continue
  # -noreset: a server that resets after each client refuses some of the next connections.
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
    DISPLAY=":$n" "$@"
    exit $?
  fi
  xvfb_pid=""
done
echo "with-xvfb: could not start Xvfb" >&2
exit 1

#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb,
# then stops the server (see with-xserver.sh).
#   scripts/with-xvfb.sh command [args...]
if [ $# -lt 1 ]; then
  echo "usage: with-xvfb.sh command [args...]" >&2
  exit 2
fi
exec bash "$(dirname "$0")/with-xserver.sh" xvfb "$@"

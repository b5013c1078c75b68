#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xorg server with its dummy video driver,
# then stops the server (see with-xserver.sh).
#   scripts/with-xorg.sh command [args...]
if [ $# -lt 1 ]; then
  echo "usage: with-xorg.sh command [args...]" >&2
  exit 2
fi
exec bash "$(dirname "$0")/with-xserver.sh" xorg "$@"

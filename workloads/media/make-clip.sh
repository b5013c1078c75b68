#!/usr/bin/env bash
# Makes clip.m1v, the video the players' workloads play: eight seconds of FFmpeg's own moving test picture,
# 320 x 240 at 25 frames a second, as an MPEG-1 video stream (smpeg plays a bare video stream, not a
# program stream), a key picture each second.
# Bit-exact, so that the same FFmpeg makes the same file: the clip is kept beside the workloads.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=8 \
  -c:v mpeg1video -b:v 120k -g 25 -bf 0 -flags +bitexact -fflags +bitexact -f mpeg1video clip.m1v

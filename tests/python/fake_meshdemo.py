#!/usr/bin/python3
"""A stand-in for the demo, for meshbench's tests: it prints the demo's lines
and writes a frame record the way the recorder does, or fails as told.

FAKE_BEHAVIOUR: good (default), fail (exit 1 after a refused mode), garbage
(prints nonsense, exit 0), hang (never ends), few (stops after one mode).
FAKE_FPS: the rate of every mode (default 1000); FAKE_SPREAD: the relative
spread of the rate from run to run (default 0); FAKE_SEED_FILE: a counter
file that makes each run's rate differ; FAKE_FLIP_SHARE: the share of each
frame spent inside SDL_Flip (default 0.25); FAKE_THREADS: threads beside the main
one, alive for FAKE_SECONDS (default 0.5), so that meshbench sees them;
FAKE_SDL_LIBRARY: the SDL library its record says loaded (none by default);
FAKE_STALL=MSxEVERY: every EVERY-th frame MS milliseconds longer (none by default);
FAKE_UNTIL=PATH: each run makes PATH.waiting, then waits until PATH exists (none by default).
FAKE_SLOW_MODE=MODE: that mode's printed rate a tenth lower (none by default).
Given a lockstep round's turn file (MESHDEMO_TURNS), its record says it took every turn, as the
recorder's does, each frame's turn beginning where the frame before ended (it does not wait).
"""
import fcntl
import json
import os
import random
import sys
import threading
import time

MODES = ["SWSURFACE", "HWSURFACE", "SWSURFACE-FULLSCREEN", "HWSURFACE-FULLSCREEN"]
FLAGS = [0x40000000, 0x40000001, 0xC0000000, 0xC0000001]


def run_index() -> int:
    """The runs made before this one with the same counter file; runs at once take turns."""
    path = os.environ.get("FAKE_SEED_FILE")
    if not path:
        return 0
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        n = int(f.read() or 0)
        f.seek(0)
        f.truncate()
        f.write(str(n + 1))
    return n


def main() -> int:
    behaviour = os.environ.get("FAKE_BEHAVIOUR", "good")
    frames = int(os.environ.get("MESHDEMO_RECORD_FRAMES") or 20001)
    rng = random.Random(run_index())
    fps = float(os.environ.get("FAKE_FPS", "1000")) * (1 + float(os.environ.get("FAKE_SPREAD", "0")) * rng.uniform(-1, 1))
    until = os.environ.get("FAKE_UNTIL")
    if until:  # a test holds the run here, to know it is under way
        open(until + ".waiting", "a").close()
        while not os.path.exists(until):
            time.sleep(0.05)
    print("Initializing SDL.\nInit Grid...\nDone!\nSWITCHING TO SWSURFACE", flush=True)
    helpers = [threading.Thread(target=time.sleep, args=(float(os.environ.get("FAKE_SECONDS", "0.5")),))
               for _ in range(int(os.environ.get("FAKE_THREADS", "0")))]
    for helper in helpers:
        helper.start()
    for helper in helpers:
        helper.join()
    if behaviour == "hang":
        time.sleep(3600)
    if behaviour == "garbage":
        print("\x00\x01 nonsense 12 frames in x seconds")
        return 0
    if behaviour == "fail":
        print("Could not open video mode SWSURFACE: no screen")
        return 1
    step = int(1e9 / fps)
    stall_ms, _, every = os.environ.get("FAKE_STALL", "0x0").partition("x")
    flips, at = [], 10_000_000
    for k in range(frames):
        at += step + (int(float(stall_ms) * 1e6) if int(every) and (k + 1) % int(every) == 0 else 0)
        flips.append(at)
    modes = []
    last = len(MODES) if behaviour != "few" else 1
    for m in range(last):
        first = 5000 * m
        if first >= frames:
            break
        if m:
            print(f"SWITCHING TO {MODES[m]}")
        modes.append({"frame": first, "at_ns": flips[first - 1] if m else 0, "asked": {"word": FLAGS[m], "names": []},
                      "ok": True, "driver": "fake", "granted": {"word": 0, "names": ["SWSURFACE"]},
                      "bpp": 32, "pitch": 3200})
        if frames >= first + 5000:
            rate = fps * (0.9 if MODES[m] == os.environ.get("FAKE_SLOW_MODE") else 1.0)
            print(f"4999 frames in {4999 / rate:.6f} seconds: {rate:.5f} FPS")
    record = os.environ.get("MESHDEMO_RECORD")
    if record:
        with open(record, "w") as f:
            calls = [int(step * float(os.environ.get("FAKE_FLIP_SHARE", "0.25")))] * frames
            loaded = {"sdl_library": os.environ["FAKE_SDL_LIBRARY"]} if os.environ.get("FAKE_SDL_LIBRARY") else {}
            turns = {"turn_ns": [flips[0] - step, *flips[:-1]],
                     "lockstep": {"side": int(os.environ.get("MESHDEMO_TURN_SIDE", "0")), "deadlines_hit": 0,
                                  "alone_from": None, "why": None, "turns_taken": frames, "loaded_at_ns": 0}} \
                if os.environ.get("MESHDEMO_TURNS") else {}
            json.dump({"format": "meshdemo-frame-record 1", "flips": frames, "modes": modes, "flip_ns": flips,
                       "flip_call_ns": calls, **loaded, **turns}, f)
    return 0


sys.exit(main())

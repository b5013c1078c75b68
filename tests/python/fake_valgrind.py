#!/usr/bin/python3
"""A stand-in for valgrind's callgrind, for meshbench count's tests: it runs
the program natively and writes, for every mode the program's record names,
the recorded dump of one real window under the trigger the frame recorder
gives it, or fails as told.

FAKE_VALGRIND: good (default), fail (exits 1 with valgrind's kind of
message), hang (never ends), nodumps (runs the program, writes no dumps);
FAKE_VALGRIND_COMPAT: the same, for runs of sdl12-compat only; FAKE_PID_DIR:
a folder where each fake run leaves a file named for its process id."""
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

DUMP = Path(__file__).resolve().parent / "data" / "callgrind-classic-x11-mode1-program.out"


def main(argv: list[str]) -> int:
    if argv == ["--version"]:
        print("valgrind-3.19.0-fake")
        return 0
    options = [a for a in argv if a.startswith("-")]
    command = argv[len(options):]
    pattern = next(a.split("=", 1)[1] for a in options if a.startswith("--callgrind-out-file="))
    compat = "sdl12-compat" in os.environ.get("LD_LIBRARY_PATH", "")
    behaviour = os.environ.get("FAKE_VALGRIND_COMPAT" if compat else "FAKE_VALGRIND") or "good"
    if os.environ.get("FAKE_PID_DIR"):
        (Path(os.environ["FAKE_PID_DIR"]) / str(os.getpid())).write_text("")
    if behaviour == "fail":
        print("valgrind: the 'impossible' happened: fake failure", file=sys.stderr)
        return 1
    if behaviour == "hang":
        time.sleep(3600)
    done = subprocess.run(command)
    if done.returncode != 0 or behaviour == "nodumps":
        return done.returncode
    window = os.environ["MESHDEMO_COUNT_WINDOW"]
    record = json.loads(Path(os.environ["MESHDEMO_RECORD"]).read_text())
    out = pattern.replace("%p", str(os.getpid()))
    text = DUMP.read_text()
    for number, _ in enumerate(record["modes"], 1):
        trigger = f"desc: Trigger: Client Request: mode {number} frames {window}"
        Path(f"{out}.{number}").write_text(re.sub(r"^desc: Trigger: .*$", trigger, text, flags=re.M))
    return 0


sys.exit(main(sys.argv[1:]))

"""The one rule that decides where the demo draws (build/launcher/video-driver),
shared by the installed launcher, scripts/run.sh and meshbench."""
import os
import subprocess

import pytest

from conftest import BUILD, ROOT

RULE = BUILD / "launcher" / "video-driver"
pytestmark = pytest.mark.skipif(not RULE.exists(), reason="needs a build (bash scripts/build.sh)")


def ask(*args: str, **env: str) -> subprocess.CompletedProcess:
    base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "SDL_VIDEODRIVER")}
    return subprocess.run([str(RULE), *args], capture_output=True, text=True, timeout=30,
                          env={**base, **env}, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("args, env, status, chosen, said", [
    ([], {}, 1, "", "meshdemo: no X display (DISPLAY is not set); run it under a virtual one with "
                    "\"xvfb-run -a meshdemo\", or on no screen at all with \"SDL_VIDEODRIVER=dummy meshdemo\"\n"),
    ([], {"SDL_VIDEODRIVER": "x11", "DISPLAY": ""}, 1, "", "meshdemo: no X display"),
    (["--xvfb"], {}, 0, "xvfb\n", ""),
    (["--xvfb"], {"SDL_VIDEODRIVER": "x11"}, 0, "xvfb\n", ""),
    ([], {"SDL_VIDEODRIVER": "dummy"}, 0, "dummy\n",
     "meshdemo: the dummy driver draws to no real screen: these rates are not those of a display\n"),
    (["--xvfb"], {"SDL_VIDEODRIVER": "caca", "DISPLAY": "never-opened.invalid:0"}, 0, "caca\n",
     "the caca driver draws to no real screen"),
    ([], {"SDL_VIDEODRIVER": "aalib"}, 0, "aalib\n", "the aalib driver draws to no real screen"),
    ([], {"SDL_VIDEODRIVER": "fbcon"}, 0, "fbcon\n", "running on the fbcon driver, as SDL_VIDEODRIVER asks"),
    (["--other"], {}, 2, "", "usage: video-driver [--xvfb]\n"),
    (["--xvfb", "--xvfb"], {}, 2, "", "usage: video-driver [--xvfb]\n"),
])
def test_the_rule_never_chooses_a_fallback_unasked(args, env, status, chosen, said):
    done = ask(*args, **env)
    assert (done.returncode, done.stdout) == (status, chosen)
    assert done.stderr == said if said.endswith("\n") else said in done.stderr
    assert done.stderr.count("\n") <= 1, "one line at most"


@pytest.mark.parametrize("args", [[], ["--xvfb"]])
def test_a_display_that_cannot_be_opened_is_refused_in_one_line(unopenable_display, args):
    done = ask(*args, DISPLAY=unopenable_display)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"meshdemo: could not open the X display {unopenable_display}; "
                           "SDL_VIDEODRIVER=dummy runs without one\n")


def test_a_display_that_opens_is_x11():
    done = subprocess.run(["bash", str(ROOT / "scripts" / "with-xvfb.sh"), str(RULE)], capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL,
                          env={k: v for k, v in os.environ.items() if k != "SDL_VIDEODRIVER"})
    assert (done.returncode, done.stdout, done.stderr) == (0, "x11\n", "")

"""Which rounds a session runs: the rule of where lockstep suits two configurations,
and run's choice from it (asked for, or the default, and why), which the first line
and the report say."""
from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest

from meshbench import options as table
from meshbench.commands import run
from meshbench.errors import CannotCompare, OptionError
from meshbench.figures import comparison, rounds
from meshbench.figures.configs import DUET, LOCKSTEP, OFF, SEQUENTIAL, Config, Options, cross
from meshbench.figures.runs import SessionRecord
from meshbench.measure import pinning


def built(config: Config, name: str, kind: str) -> Config:
    """The configuration on a library build, as --impl NAME=PATH makes it."""
    return dataclasses.replace(config, impl=name, library=f"/builds/{name}/libSDL-1.2.so.0", library_kind=kind)


def programs(pin: int | None = 4) -> list[Config]:
    return cross(["classic"], ["x11"], [], pins=[pin], programs=["/old/meshdemo", "/new/meshdemo"])


def libraries(kinds: tuple[str, str]) -> list[Config]:
    base = cross(["classic"], ["x11"], [])[0]
    return [built(base, "a", kinds[0]), built(base, "b", kinds[1])]


CLASSIC_BUILD = built(cross(["classic"], ["x11"], [])[0], "mine", "classic")
COMPAT_BUILD = built(cross(["compat"], ["x11"], [])[0], "mine", "sdl12-compat")


@pytest.mark.parametrize("configs, what, why", [
    (programs(), "two builds of one program", "they differ in --program alone"),
    (libraries(("sdl12-compat", "sdl12-compat")), "two builds of one SDL 1.2 implementation, sdl12-compat",
     "they differ in --impl alone"),
    # The distribution's library and a build of its kind are two builds of one implementation too.
    ([cross(["classic"], ["x11"], [])[0], CLASSIC_BUILD], "two builds of one SDL 1.2 implementation, classic",
     "they differ in --impl alone"),
    (cross(["classic", "compat"], ["x11"], []), "",
     "they run two SDL 1.2 implementations, classic and sdl12-compat, whose frames disturb each other's caches"),
    ([cross(["classic"], ["x11"], [])[0], COMPAT_BUILD], "", "they run two SDL 1.2 implementations, classic and "
     "sdl12-compat"),
    (libraries(("classic", "sdl12-compat")), "", "they run two SDL 1.2 implementations, classic and sdl12-compat"),
    (cross(["classic"], ["x11", "dummy"], []), "", "they differ in --driver, not only in a build"),
    (cross(["classic"], ["x11"], [], xservers=["xvfb", "xorg"]), "", "they differ in --xserver, not only in a build"),
    (cross(["classic"], ["x11"], ["SDL_X=1,2"]), "", "they differ in --env, not only in a build"),
    (cross(["classic"], ["x11"], [], pins=[1, 4]), "", "they differ in --pin, not only in a build"),
    (cross(["classic"], ["x11"], [], recorder=[True, False]), "", "they differ in --recorder, not only in a build"),
    ([dataclasses.replace(c, program=p) for c, p in zip(libraries(("classic", "classic")), ("/a/p", "/b/p"))], "",
     "they differ in both the program's build and the library's"),
    (cross(["classic"], ["x11"], [], programs=["/a/p", "/b/p", "/c/p"]), "",
     "it pairs two configurations, and this session has 3"),
])
def test_lockstep_suits_two_builds_of_one_program_or_library_and_nothing_else(configs, what, why):
    fit = rounds.lockstep_fit(configs)
    assert fit.suits == bool(what) and fit.what == what and fit.why.startswith(why), fit


@pytest.fixture
def cpus(monkeypatch):
    """The CPUs this machine has for meshbench, as the test says (duet rounds need two sets)."""
    def have(n: int) -> None:
        monkeypatch.setattr(pinning, "allowed_cpus", lambda: list(range(n)))
    return have


TWO_CPU_SETS = 10  # --pin 4 twice, and an X server's CPU for each


@pytest.mark.parametrize("asked, configs, pins, gated, have, kind, why", [
    # The default: lockstep where the rule says it suits the pair, gate or none.
    (None, programs(), [4], True, TWO_CPU_SETS, LOCKSTEP,
     "the default for two builds of one program (they differ in --program alone)"),
    (None, programs(1), [1], False, 2, LOCKSTEP, "the default for two builds of one program"),
    (None, libraries(("classic", "classic")), [4], True, TWO_CPU_SETS, LOCKSTEP,
     "the default for two builds of one SDL 1.2 implementation, classic (they differ in --impl alone)"),
    # Elsewhere duet, where the CPUs allow, and sequential otherwise, each saying why.
    (None, cross(["classic", "compat"], ["x11"], []), [4], True, TWO_CPU_SETS, DUET,
     "the default here: lockstep does not suit them (they run two SDL 1.2 implementations"),
    (None, cross(["classic", "compat"], ["x11"], []), [4], True, TWO_CPU_SETS - 1, SEQUENTIAL,
     "lockstep does not suit them (they run two SDL 1.2 implementations, classic and sdl12-compat, whose frames "
     "disturb each other's caches), and duet cannot run: it needs 10 CPUs (two sets of the program's and the X "
     "server's), and this machine has 9 for meshbench"),
    (None, programs(OFF), [OFF], False, TWO_CPU_SETS, SEQUENTIAL, "the default here: lockstep would suit two builds "
     "of one program, but it needs pinned runs (both programs on the same CPUs), and duet cannot run: it needs "
     "pinned runs"),
    (None, cross(["classic"], ["x11"], [], programs=["/a/p", "/b/p", "/c/p"]), [4], False, TWO_CPU_SETS, SEQUENTIAL,
     "the default for 3 configurations (duet and lockstep rounds pair two)"),
    # Asked for: as asked, and said to be.
    (DUET, programs(), [4], True, TWO_CPU_SETS, DUET, "asked for (--rounds duet)"),
    (SEQUENTIAL, programs(), [4], True, TWO_CPU_SETS, SEQUENTIAL, "asked for (--rounds sequential)"),
    (LOCKSTEP, programs(), [4], True, 2, LOCKSTEP, "asked for (--rounds lockstep)"),
    # Lockstep asked for where it does not suit the pair: measured without a gate, as lockstep's own cost is,
    # and said to be no runs-alone figure.
    (LOCKSTEP, cross(["classic", "compat"], ["x11"], []), [4], False, TWO_CPU_SETS, LOCKSTEP,
     "asked for (--rounds lockstep), though lockstep does not suit them (they run two SDL 1.2 implementations, "
     "classic and sdl12-compat, whose frames disturb each other's caches): their difference in lockstep is not their "
     "difference alone"),
])
def test_a_session_runs_the_rounds_asked_for_or_the_rules_default_and_says_why(cpus, monkeypatch, asked, configs,
                                                                              pins, gated, have, kind, why):
    cpus(have)
    monkeypatch.setattr(rounds, "LOCKSTEP_BY_DEFAULT", True)  # the rule's default, whatever the switch says now
    chosen, said = run.rounds_of(asked, configs, pins, gated)
    assert chosen == kind and why in said, said


@pytest.mark.parametrize("configs", [cross(["classic", "compat"], ["x11"], []),
                                     cross(["classic"], ["x11"], ["SDL_X=1,2"])])
def test_a_gate_on_lockstep_rounds_the_rule_does_not_suit_is_refused_saying_why(cpus, configs):
    cpus(TWO_CPU_SETS)  # refused whether lockstep is the default or not
    with pytest.raises(OptionError, match=r"^--rounds lockstep: a gate's verdict on lockstep rounds holds for two "
                                          r"builds of one program or of one library, and they .*; drop --rounds "
                                          r"lockstep$"):
        run.rounds_of(LOCKSTEP, configs, [4], True)


def test_lockstep_by_default_is_one_switch(cpus, monkeypatch):
    # Switched off, two builds run duet rounds by default again, and lockstep still when asked for.
    cpus(TWO_CPU_SETS)
    monkeypatch.setattr(rounds, "LOCKSTEP_BY_DEFAULT", False)
    assert run.rounds_of(None, programs(), [4], True) == (DUET, "the default here: lockstep is not the default")
    assert run.rounds_of(LOCKSTEP, programs(), [4], True) == (LOCKSTEP, "asked for (--rounds lockstep)")


TWO_BUILDS = {"impl": "classic", "driver": "x11", "program": "/old/meshdemo,/new/meshdemo", "fail_if_slower": 0.05}
TWO_IMPLS = {**TWO_BUILDS, "impl": "classic,compat", "program": "/old/meshdemo"}


@pytest.mark.parametrize("session, given, pins, said", [
    # Lockstep rounds without --pin: both programs on one CPU, both X servers on another, and said so.
    (TWO_BUILDS, {}, [1], "; on --pin 1, lockstep's own where --pin is not given (the two programs on one CPU, both "
                          "X servers on another)"),
    (TWO_BUILDS, {"rounds": LOCKSTEP}, [1], "; on --pin 1, lockstep's own"),
    # A --pin given holds, the default 4 included.
    (TWO_BUILDS, {"pin": "4"}, [4], None),
    (TWO_BUILDS, {"pin": "2", "rounds": LOCKSTEP}, [2], None),
    # Other rounds keep the default pin.
    (TWO_BUILDS, {"rounds": DUET}, [4], None),
    (TWO_BUILDS, {"rounds": SEQUENTIAL}, [4], None),
    (TWO_IMPLS, {}, [4], None),
])
def test_lockstep_rounds_take_their_own_pin_where_none_is_given(cpus, monkeypatch, session, given, pins, said):
    cpus(15)
    monkeypatch.setattr(rounds, "LOCKSTEP_BY_DEFAULT", True)
    options, chosen = run.session_options({**table.defaults("run"), **session, **given})
    assert chosen == pins and [c.pin for c in options.configs] == pins * 2
    assert (said in options.rounds_why) if said else "lockstep's own" not in options.rounds_why, options.rounds_why


def sessions(old: str, new: str) -> list[SessionRecord]:
    """Two sessions of the same two builds, of these kinds of rounds (no runs)."""
    return [SessionRecord(Path(name), Options(programs(), None, 0.03, 6, 30, 60.0, 60.0, True, rounds=kind), {},
                          meta={"machine": {}}) for name, kind in (("old", old), ("new", new))]


@pytest.mark.parametrize("old, new, said", [
    (SEQUENTIAL, DUET, "rounds: sequential against duet"),
    (DUET, SEQUENTIAL, "rounds: duet against sequential"),
    (LOCKSTEP, LOCKSTEP, None),
])
def test_compare_says_when_the_two_sessions_ran_other_rounds(old, new, said):
    found = [d for d in comparison.differences(*sessions(old, new)) if d.startswith("rounds:")]
    assert found == ([said] if said else [])


@pytest.mark.parametrize("old, new", [(LOCKSTEP, DUET), (SEQUENTIAL, LOCKSTEP)])
def test_compare_refuses_lockstep_against_other_rounds(old, new):
    # A lockstep frame is drawn right after the other program's: no figure of a run alone to set against.
    locked, other = ("old", new) if old == LOCKSTEP else ("new", old)
    with pytest.raises(CannotCompare, match=rf"^{locked} ran lockstep rounds and \w+ {other} rounds: a lockstep "
                                            r"frame, drawn right after another program's on the same CPU, is no frame "
                                            r"of a run on CPUs of its own; compare sessions of one kind of rounds$"):
        comparison.check_comparable(*sessions(old, new))
    with pytest.raises(CannotCompare, match="counted runs"):  # one kind of rounds: on to the next check
        comparison.check_comparable(*sessions(LOCKSTEP, LOCKSTEP))

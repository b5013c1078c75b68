"""Where lockstep rounds suit a session: the one rule that run's default, its
refusals and the report's words follow.

A lockstep figure is the rate of a frame drawn right after the other
program's frame on the same CPU. Between two builds of one program, or two
builds of one SDL 1.2 implementation, each frame leaves the caches much as
the other's found them, and the pair reads their difference whole. Beside a
different program (classic beside compat) the one's long frames leave the
other's caches cold, and lockstep reads their difference compressed; runs
set up otherwise (another driver, X server, environment, CPUs) are no pair
of builds, and their lockstep figures were never set against runs alone.
Those stay with duet rounds."""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass

from .configs import Config

# Lockstep rounds are run's default wherever the rule below says they suit the session. Set it to
# False to make duet (or sequential) rounds the default again; --rounds lockstep still runs them.
LOCKSTEP_BY_DEFAULT = True

# What two configurations may differ in, for each kind of build lockstep suits.
PROGRAM_BUILD = frozenset({"program", "program_name"})
LIBRARY_BUILD = frozenset({"impl", "library", "library_kind"})
# The option that sets each of a configuration's other settings, as the words name it.
OPTION_OF = {"driver": "--driver", "xserver": "--xserver", "env": "--env", "recorder": "--recorder", "pin": "--pin"}


@dataclass(frozen=True)
class Fit:
    """Whether lockstep rounds suit a session's configurations: what the two are where they do
    ("two builds of one program"), and why, in words that follow it in parentheses."""
    suits: bool
    what: str
    why: str


def differing(a: Config, b: Config) -> frozenset[str]:
    """The settings two configurations differ in, by field name."""
    return frozenset(f.name for f in dataclasses.fields(Config) if getattr(a, f.name) != getattr(b, f.name))


def lockstep_fit(configs: list[Config]) -> Fit:
    """Lockstep suits two configurations that differ only in the program's build (--program A,B),
    or only in which build of one SDL 1.2 implementation they run (--impl A=PATH,B=PATH, or the
    distribution's library and a build of its kind); nothing else."""
    if len(configs) != 2:
        return Fit(False, "", f"it pairs two configurations, and this session has {len(configs)}")
    a, b = configs
    differ = differing(a, b)
    if differ <= PROGRAM_BUILD:
        return Fit(True, "two builds of one program", "they differ in --program alone")
    if differ <= LIBRARY_BUILD and a.kind == b.kind:
        return Fit(True, f"two builds of one SDL 1.2 implementation, {a.kind}", "they differ in --impl alone")
    if a.kind != b.kind:
        return Fit(False, "", f"they run two SDL 1.2 implementations, {a.kind} and {b.kind}, whose frames disturb "
                              "each other's caches")
    others = sorted(OPTION_OF.get(name, name) for name in differ - PROGRAM_BUILD - LIBRARY_BUILD)
    if others:
        return Fit(False, "", f"they differ in {', '.join(others)}, not only in a build")
    return Fit(False, "", "they differ in both the program's build and the library's")

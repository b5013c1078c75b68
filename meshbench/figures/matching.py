"""Which configuration of one folder is which of another when their names
differ: a program named otherwise in each session (build/meshdemo in one,
meshdemo in the other) is matched by `compare --match OLD=NEW`, or by its
binary's SHA-256 with `--match sha256`. Matching renames the new side's
configurations to the old side's names; nothing else of them changes."""
from __future__ import annotations

import dataclasses

from ..errors import OptionError
from .records import Counts
from .runs import SessionRecord

BY_DIGEST = "sha256"


def parse_matches(texts: list[str]) -> list[tuple[str, str]] | str:
    """--match values: (OLD, NEW) program names, or BY_DIGEST alone."""
    if texts == [BY_DIGEST]:
        return BY_DIGEST
    out = []
    for text in texts:
        old, eq, new = text.partition("=")
        if not eq or not old or not new or text == BY_DIGEST:
            raise OptionError(f"--match {text!r}: expected OLD=NEW (program names, as program=NAME shows them), "
                              f"or {BY_DIGEST} alone")
        out.append((old, new))
    return out


def _program(name: str) -> str | None:
    return next((part.removeprefix("program=") for part in name.split(" ") if part.startswith("program=")), None)


def _renamed(name: str, programs: dict[str, str]) -> str:
    """A configuration name with its program's name replaced as `programs` says (new name -> old name)."""
    parts = []
    for part in name.split(" "):
        program = part.removeprefix("program=") if part.startswith("program=") else None
        parts.append(f"program={programs[program]}" if program in programs else part)
    return " ".join(parts)


def _by_digest(old: dict[str, str], new: dict[str, str]) -> dict[str, str]:
    """New program names to old ones whose binaries have the same SHA-256 (configuration name -> digest)."""
    old_by_digest: dict[str, str] = {}
    for name, digest in old.items():
        program = _program(name)
        if program is not None and digest:
            old_by_digest.setdefault(digest, program)
    return {p: old_by_digest[d] for name, d in new.items() if (p := _program(name)) is not None and d in old_by_digest}


def match_sessions(old: SessionRecord, new: SessionRecord, matches: list[tuple[str, str]] | str) -> SessionRecord:
    """The new session with its configurations named as the old one's."""
    if not matches:
        return new
    if isinstance(matches, str):  # BY_DIGEST, the one word it takes
        digests = [{c.name: next((r.binary_sha256 for r in side.runs if r.config == c.name and r.binary_sha256), "")
                    for c in side.options.configs} for side in (old, new)]
        programs = _by_digest(*digests)
    else:
        programs = {n: o for o, n in matches}
    renamed = {c.name: _renamed(c.name, programs) for c in new.options.configs}
    configs = [dataclasses.replace(c, program_name=programs[_program(c.name) or ""])
               if (_program(c.name) or "") in programs else c for c in new.options.configs]
    runs = [dataclasses.replace(r, config=renamed.get(r.config, r.config)) for r in new.runs]
    return dataclasses.replace(new, options=dataclasses.replace(new.options, configs=configs), runs=runs,
                               failures={renamed.get(k, k): v for k, v in new.failures.items()})


def match_counts(old: Counts, new: Counts, matches: list[tuple[str, str]] | str) -> Counts:
    """The new count with its configurations named as the old one's."""
    if not matches:
        return new
    if isinstance(matches, str):  # BY_DIGEST, the one word it takes
        programs = _by_digest(*({r["config"]: r.get("binary_sha256", "") for r in side["results"]}
                                for side in (old, new)))
    else:
        programs = {n: o for o, n in matches}
    results = []
    for r in new["results"]:
        result = r.copy()
        result["config"] = _renamed(r["config"], programs)
        results.append(result)
    renamed = new.copy()
    renamed["results"] = results
    return renamed

"""Whether two timed sessions ran in the same environment: the machine, its
kernel and CPU, and the versions of the libraries and servers that draw the
frames. Frame times from two environments differ by the environment as much as
by the change under test, so compare gives no verdict on them unless it is
asked to (--across-machines). Counts of work keep their own setup check."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from .configs import COMPAT_KIND, SERVER_KINDS, WAYLAND, XWAYLAND, Config
from .runs import SessionRecord

# The SDL 1.2 libraries Debian installs, and what they draw with.
CLASSIC_PACKAGE, COMPAT_PACKAGE, SDL2_PACKAGE = "libsdl1.2debian", "libsdl1.2-compat", "libsdl2-2.0-0"
ADDON_PACKAGES = ("libsdl-gfx1.2-5", "libsdl-image1.2")  # the lines and the sprite, whichever SDL 1.2
SDL_PACKAGES = (CLASSIC_PACKAGE, COMPAT_PACKAGE, SDL2_PACKAGE, *ADDON_PACKAGES)
# Mesa: the X servers' GLX and glamor, and SDL2's renderers under sdl12-compat.
MESA_PACKAGES = ("libgl1-mesa-dri", "libglx-mesa0", "libegl-mesa0", "libgbm1")


@dataclass(frozen=True)
class Difference:
    what: str  # what differs, as the line names it: "kernels", "SDL versions"
    how: str  # the two sides' values: "6.1.0-18-amd64 against 6.1.0-21-amd64"


def sdl_packages(config: Config) -> set[str]:
    """The packages whose code draws a configuration's frames: a library build (--impl NAME=PATH) is the thing
    measured, not the environment, but an sdl12-compat build still draws through the installed SDL2."""
    found = set(ADDON_PACKAGES)
    if not config.library:
        found.add(COMPAT_PACKAGE if config.kind == COMPAT_KIND else CLASSIC_PACKAGE)
    if config.kind == COMPAT_KIND:
        found.add(SDL2_PACKAGE)
    return found


def server_packages(config: Config, recorded: dict[str, Any]) -> set[str]:
    """The packages of the X servers a configuration draws on: its own --xserver, or the ones the session
    recorded that it started (a fresh Xvfb when there was no DISPLAY)."""
    if config.driver == WAYLAND:
        kinds = {XWAYLAND}
    elif config.driver == "x11":
        kinds = {config.xserver} if config.xserver else set(recorded) & set(SERVER_KINDS)
    else:
        return set()
    return {p for kind in kinds if kind in SERVER_KINDS for p in SERVER_KINDS[kind].packages}


def draws_through_mesa(config: Config) -> bool:
    """The classic library on the dummy driver draws into memory alone; an X server or SDL2 may load Mesa."""
    return config.driver != "dummy" or config.kind == COMPAT_KIND


def _packages(machine: dict[str, Any]) -> dict[str, str]:
    packages = machine.get("packages")
    return {k: v for k, v in packages.items() if isinstance(v, str)} if isinstance(packages, dict) else {}


def _servers(meta: dict[str, Any]) -> dict[str, Any]:
    servers = meta.get("x_servers")
    return servers if isinstance(servers, dict) else {}


def _text(machine: dict[str, Any], key: str) -> str | None:
    value = machine.get(key)
    return value if isinstance(value, str) and value else None


def _kernels(a: dict[str, Any], b: dict[str, Any]) -> tuple[str | None, str | None]:
    """The two kernels' releases, with their builds where both sessions recorded one: Debian builds one release
    again, and a session from before the build was recorded has the release alone."""
    releases = _text(a, "kernel"), _text(b, "kernel")
    builds = _text(a, "kernel_version"), _text(b, "kernel_version")
    if None in releases or None in builds:
        return releases
    return f"{releases[0]} {builds[0]}", f"{releases[1]} {builds[1]}"


def package_difference(what: str, names: set[str], old: dict[str, str], new: dict[str, str]) -> Difference | None:
    """The packages of a group whose versions differ, those with the same two versions said together; a package
    one side did not record (a session from before it was recorded) is not said to differ."""
    pairs: dict[tuple[str, str], list[str]] = {}
    for name in sorted(names & old.keys() & new.keys()):
        if old[name] != new[name]:
            pairs.setdefault((old[name], new[name]), []).append(name)
    if not pairs:
        return None
    return Difference(what, "; ".join(f"{', '.join(n)} {a} against {b}" for (a, b), n in pairs.items()))


def differences(old: SessionRecord, new: SessionRecord) -> list[Difference]:
    """What of the environment differs between two sessions, over the configurations they share."""
    a, b = old.machine, new.machine
    out = []
    for what, old_value, new_value in (("hosts", _text(a, "host"), _text(b, "host")),
                                       ("kernels", *_kernels(a, b)),
                                       ("CPU models", _text(a, "cpu"), _text(b, "cpu"))):
        if old_value is not None and new_value is not None and old_value != new_value:
            out.append(Difference(what, f"{old_value} against {new_value}"))
    names = {c.name for c in old.options.configs}
    shared = [c for c in new.options.configs if c.name in names]
    recorded = {**_servers(old.meta), **_servers(new.meta)}
    groups = (("SDL versions", set().union(*(sdl_packages(c) for c in shared))),
              ("X server versions", set().union(*(server_packages(c, recorded) for c in shared))),
              ("Mesa versions", set(MESA_PACKAGES) if any(draws_through_mesa(c) for c in shared) else set()))
    old_packages, new_packages = _packages(a), _packages(b)
    out += [d for what, group in groups if (d := package_difference(what, group, old_packages, new_packages))]
    return out


def refusal(found: list[Difference]) -> str:
    """The one line compare says instead of a verdict."""
    said = [f"{d.what} ({d.how})" for d in found]
    listed = said[0] if len(said) == 1 else ", ".join(said[:-1]) + " and " + said[-1]
    return f"The two sessions ran on different {listed}: no verdict; --across-machines to compare anyway"

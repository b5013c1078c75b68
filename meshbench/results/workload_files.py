"""A workload: a real program of Debian's archive run as the benchmark runs the demo, described in a small TOML
file (workloads/NAME.toml). The file is read strictly: a key it does not know is refused (a typo would silently
measure something else), and so is every value of the wrong type or out of range, in one line that names the
file and the key."""
from __future__ import annotations

import math
import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from ..errors import BadWorkload
from ..figures.recording import FULL_RUN_FRAMES

# The calls that can end a program's frame, as the frame recorder hooks them.
FRAME_ENDS = ("SDL_Flip", "SDL_UpdateRect", "SDL_UpdateRects", "SDL_GL_SwapBuffers", "SDL_DisplayYUVOverlay")
NAME = re.compile(r"[a-z0-9][a-z0-9-]*")
PACKAGE = re.compile(r"[a-z0-9][a-z0-9+.-]+")
VARIABLE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
# What meshbench itself sets in a run's environment, which a workload may not set: the display and driver it
# draws on, the library under test, the HOME it writes in, and the recorder's settings.
SET_BY_MESHBENCH = ("DISPLAY", "SDL_VIDEODRIVER", "HOME", "LD_LIBRARY_PATH", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")
LARGEST_FILE = 1 << 20  # a workload is a few lines: anything this big is not one
LONGEST_STOP = 3600.0
LARGEST_CLOCK_STEP_MS = 1000
# In a command's arguments, the folder the workload file lies in: a file the catalogue keeps beside its workloads
# (a player's clip), found wherever the project is, while the program runs in a scratch folder of its own.
HERE = "{workloads}"
KEYS = ("name", "package", "command", "environment", "frame_end", "skip", "frames", "clock_step_ms", "screens",
        "input", "stop", "deterministic", "paths", "setgid")
REQUIRED = ("name", "package", "command", "frame_end", "skip", "frames")


@dataclass(frozen=True)
class Input:
    """An event sent at the program's first event read after frame `frame` ends: a key pressed and released
    `hold` frames later, or a left click at `click`."""
    frame: int
    key: str | None = None
    hold: int = 1
    click: tuple[int, int] | None = None

    @property
    def text(self) -> str:
        """As the recorder's MESHDEMO_INPUT takes it."""
        if self.click is not None:
            return f"{self.frame} click {self.click[0]} {self.click[1]}"
        return f"{self.frame} key {self.key} {self.hold}"


@dataclass(frozen=True)
class Stop:
    """Seconds after the quit was pushed: SIGTERM at `term_after`, SIGKILL at `deadline`."""
    term_after: float = 10.0
    deadline: float = 60.0


@dataclass(frozen=True)
class Workload:
    path: Path
    name: str
    package: str
    command: tuple[str, ...]
    frame_end: str
    skip: int  # frames not measured at the start
    frames: int  # frames measured after them
    environment: tuple[tuple[str, str], ...] = ()
    clock_step_ms: int | None = None
    screens: tuple[int, ...] = ()  # frames whose screen is kept
    input: tuple[Input, ...] = ()
    stop: Stop = field(default_factory=Stop)
    deterministic: bool | str = True  # True, or why not
    paths: tuple[str, ...] = ()
    setgid: bool = False

    @property
    def last_frame(self) -> int:
        """The last measured frame (frames are numbered from 0); the quit is pushed after it."""
        return self.skip + self.frames - 1

    @property
    def measured(self) -> range:
        return range(self.skip, self.skip + self.frames)

    @property
    def input_text(self) -> str:
        return ";".join(i.text for i in self.input)


def whole(value: Any, where: str, least: int, most: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise BadWorkload(f"{where} should be a whole number, not {value!r}")
    if not least <= value <= most:
        raise BadWorkload(f"{where} is {value}: give {least} to {most}")
    return value


def seconds(value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise BadWorkload(f"{where} should be a number of seconds, not {value!r}")
    if not 0 < value <= LONGEST_STOP:
        raise BadWorkload(f"{where} is {value:g}: give more than 0 and at most {LONGEST_STOP:g} seconds")
    return float(value)


def text(value: Any, where: str) -> str:
    if not isinstance(value, str) or not value or "\0" in value or any(c in value for c in "\n\r"):
        raise BadWorkload(f"{where} should be a text of one line, not {value!r}")
    return value


def texts(value: Any, where: str) -> tuple[str, ...]:
    if not isinstance(value, list):
        raise BadWorkload(f"{where} should be a list of texts, not {value!r}")
    return tuple(text(v, f"{where}[{k}]") for k, v in enumerate(value))


def table(value: Any, where: str, keys: tuple[str, ...]) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise BadWorkload(f"{where} should be a table, not {value!r}")
    unknown = [k for k in value if k not in keys]
    if unknown:
        raise BadWorkload(f"{where}: unknown key {unknown[0]!r} (known: {', '.join(keys)})")
    return value


def command_of(value: Any, where: str) -> tuple[str, ...]:
    words = texts(value, where)
    if not words:
        raise BadWorkload(f"{where} is empty: give the program's path and its arguments")
    if not words[0].startswith("/"):
        raise BadWorkload(f"{where}[0] is {words[0]!r}: give the program's absolute path, as its package installs it")
    return words


def here(command: tuple[str, ...], path: Path) -> tuple[str, ...]:
    """The command with {workloads} in its arguments standing for the absolute folder of the file at `path`."""
    folder = str(path.resolve().parent)
    return command[:1] + tuple(word.replace(HERE, folder) for word in command[1:])


def environment_of(value: Any, where: str) -> tuple[tuple[str, str], ...]:
    if not isinstance(value, dict):
        raise BadWorkload(f"{where} should be a table of NAME = \"VALUE\", not {value!r}")
    pairs = []
    for name, setting in value.items():
        if not VARIABLE.fullmatch(name):
            raise BadWorkload(f"{where}: {name!r} is not a variable's name")
        if name in SET_BY_MESHBENCH or name.startswith("MESHDEMO_"):
            raise BadWorkload(f"{where}: {name} is meshbench's to set (the display, the driver, the library, HOME "
                              "and the recorder's settings)")
        if not isinstance(setting, str) or "\0" in setting:
            raise BadWorkload(f"{where}.{name} should be a text, not {setting!r}")
        pairs.append((name, setting))
    return tuple(pairs)


def screens_of(value: Any, where: str, last: int) -> tuple[int, ...]:
    if not isinstance(value, list):
        raise BadWorkload(f"{where} should be a list of frame numbers, not {value!r}")
    frames = [whole(v, f"{where}[{k}]", 0, last) for k, v in enumerate(value)]
    if len(set(frames)) < len(frames):
        raise BadWorkload(f"{where} names a frame twice")
    return tuple(sorted(frames))


def key_name(value: Any, where: str) -> str:
    name = text(value, where)
    # The recorder's list is split on ';' and on spaces: a key whose name holds either cannot be sent.
    if ";" in name or " " in name:
        raise BadWorkload(f"{where} is {name!r}: a key name with a space or ';' cannot be sent")
    return name


def input_of(value: Any, where: str, last: int) -> tuple[Input, ...]:
    if not isinstance(value, list):
        raise BadWorkload(f"{where} should be a list of events, not {value!r}")
    events = []
    for k, event in enumerate(value):
        at = f"{where}[{k}]"
        event = table(event, at, ("frame", "key", "hold", "click"))
        if "frame" not in event:
            raise BadWorkload(f"{at}: no 'frame' (the frame after which the event is sent)")
        frame = whole(event["frame"], f"{at}.frame", 0, last)
        if ("key" in event) == ("click" in event):
            raise BadWorkload(f"{at}: give either a 'key' or a 'click'")
        if "click" in event:
            if "hold" in event:
                raise BadWorkload(f"{at}: 'hold' is for a key")
            xy = event["click"]
            if not isinstance(xy, list) or len(xy) != 2:
                raise BadWorkload(f"{at}.click should be [X, Y], not {xy!r}")
            events.append(Input(frame, click=(whole(xy[0], f"{at}.click[0]", 0, 1 << 15),
                                              whole(xy[1], f"{at}.click[1]", 0, 1 << 15))))
        else:
            events.append(Input(frame, key=key_name(event["key"], f"{at}.key"),
                                hold=whole(event.get("hold", 1), f"{at}.hold", 1, last + 1)))
    return tuple(events)


def stop_of(value: Any, where: str) -> Stop:
    given = table(value, where, ("term_after", "deadline"))
    stop = Stop(**{k: seconds(v, f"{where}.{k}") for k, v in given.items()})
    if stop.deadline <= stop.term_after:
        raise BadWorkload(f"{where}: the deadline ({stop.deadline:g} s) should come after term_after "
                          f"({stop.term_after:g} s)")
    return stop


def deterministic_of(value: Any, where: str) -> bool | str:
    if value is True:
        return True
    if value is False:
        raise BadWorkload(f"{where} is false: say why not, as a text (\"reads time() for its random seed\")")
    return text(value, where)


def parse(data: dict[str, Any], path: Path) -> Workload:
    """The workload a file's table describes, every key and value checked."""
    where = str(path)
    table(data, where, KEYS)
    for key in REQUIRED:
        if key not in data:
            raise BadWorkload(f"{where}: no {key!r}")
    name = text(data["name"], f"{where}: name")
    if not NAME.fullmatch(name) or name != path.stem:
        raise BadWorkload(f"{where}: name is {name!r}: give the file's own stem, of a-z, 0-9 and '-'")
    package = text(data["package"], f"{where}: package")
    if not PACKAGE.fullmatch(package):
        raise BadWorkload(f"{where}: package is {package!r}, not a Debian package's name")
    if data["frame_end"] not in FRAME_ENDS:
        raise BadWorkload(f"{where}: frame_end is {data['frame_end']!r}: choose one of {', '.join(FRAME_ENDS)}")
    # Frame 0 begins nowhere the recorder sees: a measured frame runs from the frame end before it.
    skip = whole(data["skip"], f"{where}: skip", 1, FULL_RUN_FRAMES - 1)
    frames = whole(data["frames"], f"{where}: frames", 1, FULL_RUN_FRAMES - skip)
    last = skip + frames - 1
    step = data.get("clock_step_ms")
    setgid = data.get("setgid", False)
    if not isinstance(setgid, bool):
        raise BadWorkload(f"{where}: setgid should be true or false, not {setgid!r}")
    return Workload(
        path, name, package, here(command_of(data["command"], f"{where}: command"), path), data["frame_end"], skip,
        frames,
        environment_of(data.get("environment", {}), f"{where}: environment"),
        None if step is None else whole(step, f"{where}: clock_step_ms", 1, LARGEST_CLOCK_STEP_MS),
        screens_of(data.get("screens", []), f"{where}: screens", last),
        input_of(data.get("input", []), f"{where}: input", last),
        stop_of(data.get("stop", {}), f"{where}: stop"),
        deterministic_of(data.get("deterministic", True), f"{where}: deterministic"),
        texts(data.get("paths", []), f"{where}: paths"), setgid)


def load(path: Path) -> Workload:
    """The workload file at `path`, or one line saying why it cannot be used."""
    try:
        with open(path, "rb") as handle:
            raw = handle.read(LARGEST_FILE + 1)
    except OSError as error:
        raise BadWorkload(f"{path}: cannot be read ({error.strerror or error})") from None
    if len(raw) > LARGEST_FILE:
        raise BadWorkload(f"{path}: larger than {LARGEST_FILE} bytes: not a workload file")
    try:
        data = tomllib.loads(raw.decode())
    except UnicodeDecodeError:
        raise BadWorkload(f"{path}: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as error:
        raise BadWorkload(f"{path}: not valid TOML ({error})") from None
    return parse(data, path)


def catalogue(folder: Path) -> list[Path]:
    """The workload files of a folder, by name."""
    return sorted(folder.glob("*.toml"))

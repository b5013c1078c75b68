"""Where the program and its companions are: the build of a source tree, or the
installed layout (lib/meshdemo beside share/meshdemo/meshbench)."""
from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

PACKAGE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Layout:
    program: Path
    recorder: Path
    picture: Path
    driver_rule: Path
    results: Path  # the default result folder's parent
    results_shown: str  # the same, as --help names it
    source_tree: bool  # a build in a source tree, where scripts/build.sh builds what is missing


def installed(prefix: Path) -> Layout:
    """The layout under an installation prefix (/usr for the Debian package)."""
    private = prefix / "lib" / "meshdemo"
    return Layout(private / "meshdemo", private / "libmeshdemo_recorder.so", prefix / "share" / "meshdemo" / "test.png",
                  private / "video-driver", Path.cwd() / "meshbench-results", "./meshbench-results", False)


def find() -> Layout:
    source = PACKAGE.parent
    if (source / "CMakeLists.txt").exists():
        build = source / "build"
        return Layout(build / "meshdemo", build / "recorder" / "libmeshdemo_recorder.so", source / "assets" / "test.png",
                      build / "launcher" / "video-driver", source / "out" / "meshbench", "out/meshbench", True)
    if PACKAGE.parent.name == "meshdemo" and PACKAGE.parent.parent.name == "share":  # PREFIX/share/meshdemo
        return installed(PACKAGE.parents[2])
    return installed(Path("/usr"))  # a wheel's, anywhere: with the Debian package's program


LAYOUT = find()

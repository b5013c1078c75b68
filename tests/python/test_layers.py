"""meshbench's layers: every import points down, none hides inside a function,
and no module imports itself round a circle."""
from __future__ import annotations

import ast
from pathlib import Path

import pytest

from conftest import ROOT
from meshbench.cli import COMMANDS

# Lower layers never import higher ones, nor layers of their own rank; a layer's own modules may import each
# other. Measuring and reporting stand side by side: what both say (how many, how long, a gate's reach) is
# figures/'s.
RANKS = {"__init__": 0, "errors": 0, "layout": 0, "figures": 1, "results": 2, "report": 3, "measure": 3,
         "options": 5, "commands": 6, "cli": 7, "__main__": 8}


def module_name(package: Path, path: Path) -> str:
    parts = list(path.relative_to(package.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported(name: str, is_package: bool, node: ast.ImportFrom | ast.Import, top: str) -> list[str]:
    """The package's modules an import statement names, in full."""
    if isinstance(node, ast.Import):
        return [a.name for a in node.names if a.name.split(".")[0] == top]
    if node.level == 0:
        base = node.module or ""
        if base.split(".")[0] != top:
            return []
    else:
        here = name.split(".") if is_package else name.split(".")[:-1]
        here = here[:len(here) - node.level + 1]
        base = ".".join(here + ([node.module] if node.module else []))
    return [base] + [f"{base}.{a.name}" for a in node.names]


def problems(package: Path) -> list[str]:
    top = package.name
    modules = {module_name(package, p): p for p in package.rglob("*.py")}
    graph: dict[str, set[str]] = {}
    found = []
    for name, path in modules.items():
        tree = ast.parse(path.read_text())
        is_package = path.name == "__init__.py"
        layer = name.split(".")[1] if "." in name else "__init__"
        for node in ast.walk(tree):
            if not isinstance(node, (ast.Import, ast.ImportFrom)):
                continue
            targets = [t for t in imported(name, is_package, node, top) if t in modules]
            if not targets:
                continue
            if node not in tree.body:
                found.append(f"{name}:{node.lineno} imports {targets[0]} inside a function")
            for target in targets:
                target_layer = target.split(".")[1] if "." in target else "__init__"
                graph.setdefault(name, set()).add(target)
                if target_layer != layer and RANKS.get(target_layer, 99) >= RANKS.get(layer, -1):
                    found.append(f"{name}:{node.lineno} imports {target}, a layer above or beside it")
    found += [f"import circle: {' -> '.join(c)}" for c in circles(graph)]
    return found


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    out, done, path = [], set(), []

    def visit(node: str) -> None:
        if node in path:
            out.append(path[path.index(node):] + [node])
            return
        if node in done:
            return
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt != node and not (nxt == node.rsplit(".", 1)[0]):  # a module's own package __init__
                visit(nxt)
        path.pop()
        done.add(node)
    for node in sorted(graph):
        visit(node)
    return out


def test_meshbench_imports_point_down_with_no_circle_and_none_inside_a_function():
    assert problems(ROOT / "meshbench") == []


@pytest.mark.parametrize("files, expected", [
    ({"figures/sums.py": "from ..report import words\n", "report/words.py": ""},
     "meshbench.figures.sums:1 imports meshbench.report, a layer above or beside it"),
    ({"measure/session.py": "from ..report import words\n", "report/words.py": ""},
     "meshbench.measure.session:1 imports meshbench.report, a layer above or beside it"),
    ({"report/plots.py": "from ..measure.progress import Progress\n", "measure/progress.py": ""},
     "meshbench.report.plots:1 imports meshbench.measure.progress, a layer above or beside it"),
    ({"report/a.py": "def f():\n    from . import b\n", "report/b.py": ""},
     "meshbench.report.a:2 imports meshbench.report inside a function"),
    ({"report/a.py": "from . import b\n", "report/b.py": "from . import a\n"},
     "import circle: meshbench.report.a -> meshbench.report.b -> meshbench.report.a"),
])
def test_the_check_sees_an_upward_import_a_hidden_one_and_a_circle(tmp_path, files, expected):
    package = tmp_path / "meshbench"
    for name, text in {"__init__.py": "", "figures/__init__.py": "", "report/__init__.py": "", "measure/__init__.py": "",
                       **files}.items():
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(text)
    assert expected in problems(package)


def command_imports(package: Path, commands: set[str]) -> list[str]:
    """Each import of one command's module (one the command line names) by another's: what commands share
    is in commands/common.py and outcome.py; a command's own parts (workload_count, count's) are its own."""
    found = []
    for path in sorted((package / "commands").glob("*.py")):
        name = module_name(package, path)
        for node in ast.parse(path.read_text()).body:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                found += [f"{name}:{node.lineno} imports {t}" for t in imported(name, False, node, package.name)
                          if t.rsplit(".", 1)[-1] in commands and t.startswith(f"{package.name}.commands.")
                          and t != name]
    return found


def test_no_command_imports_another():
    assert set(COMMANDS) >= {"run", "count", "history", "survey"}
    assert command_imports(ROOT / "meshbench", set(COMMANDS)) == []


def test_the_command_check_sees_one_command_importing_another(tmp_path):
    package = tmp_path / "meshbench"
    (package / "commands").mkdir(parents=True)
    for name, text in {"__init__.py": "", "common.py": "", "run.py": "from . import history\nfrom .common import x\n",
                       "history.py": "", "count.py": "from .run import waiter\n"}.items():
        (package / "commands" / name).write_text(text)
    assert command_imports(package, {"run", "count", "history"}) == ["meshbench.commands.count:1 imports meshbench.commands.run",
                                        "meshbench.commands.run:1 imports meshbench.commands.history"]

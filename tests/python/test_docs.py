"""The README and the pages it links: every link leads somewhere, and the result files' page names every field."""
import re
import typing

import pytest

from conftest import ROOT
from meshbench.figures import records

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]


def anchors(page):
    """GitHub's anchors of a page's headings."""
    return {re.sub(r"[^a-z0-9 _-]", "", h.lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", page.read_text(), re.M)}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_leads_to_a_file_and_heading_that_exist(page):
    for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page.name} links to {target}, which is missing"
        if anchor:
            assert anchor in anchors(linked), f"{page.name} links to {target}: no such heading"


def test_every_field_of_the_result_records_is_documented():
    doc = (ROOT / "docs" / "result-files.md").read_text()
    words = {w for span in re.findall(r"`([^`]*)`", doc) for w in re.findall(r"\w+", span)}
    fields = {(name, key) for name, kind in vars(records).items()
              if isinstance(kind, type) and issubclass(kind, dict) and kind.__module__ == records.__name__
              for key in typing.get_type_hints(kind)}
    assert fields, "the records are typed dictionaries"
    assert sorted(f"{name}.{key}" for name, key in fields if key not in words) == [], \
        "fields docs/result-files.md does not name"

"""The developer notes' shape: each page of docs/dev opens, right under its title, with its rules
in bold ("**Rule: ...**" or "**Rules: ...**"), and no stretch of a page runs more than 60 lines
without a heading. The pages named below have not been brought to that shape yet; each leaves its
list once it is."""

import pathlib
import re

import pytest

DEV = pathlib.Path(__file__).resolve().parents[3] / "docs" / "dev"
MAX_STRETCH = 60

NO_RULES_YET = {"masking.md"}
LONG_STRETCHES_YET = set()

PAGES = sorted(p.name for p in DEV.glob("*.md"))


def opening(text):
    """The first line after the title that is not blank, or None."""
    lines = text.splitlines()
    if not lines or not lines[0].startswith("# "):
        return None
    return next((line for line in lines[1:] if line.strip()), None)


def stretches(text):
    """(first line number, length) of each run of lines without a heading; a '#' line inside a
    fenced block is no heading."""
    lines = text.splitlines()
    runs, start, fenced = [], 1, False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
        if line.startswith("#") and not fenced:
            runs.append((start, number - start))
            start = number + 1
    runs.append((start, len(lines) + 1 - start))
    return runs


@pytest.mark.parametrize("text, first", [
    ("# T\n\n**Rule: one.**\n", "**Rule: one.**"),
    ("# T\n**Rules: a. b.**\nmore\n", "**Rules: a. b.**"),
    ("no title\n**Rule: x**\n", None),
    ("# T\n\n\n", None),
])
def test_the_opening_is_the_first_line_after_the_title(text, first):
    assert opening(text) == first


@pytest.mark.parametrize("text, longest", [
    ("# T\n" + "x\n" * 60 + "## H\n" + "y\n" * 3, 60),
    ("# T\n" + "x\n" * 61, 61),
    ("# T\n```\n" + "# not a heading\n" * 70 + "```\n## H\n", 72),
    ("# T\n" + "    # an indented block\n" * 5, 5),
])
def test_a_stretch_runs_from_heading_to_heading(text, longest):
    assert max(n for _, n in stretches(text)) == longest


def test_the_lists_name_pages_that_exist():
    assert (NO_RULES_YET | LONG_STRETCHES_YET) <= set(PAGES)


@pytest.mark.parametrize("page", [p for p in PAGES if p not in NO_RULES_YET])
def test_a_page_opens_with_its_rules_in_bold(page):
    first = opening((DEV / page).read_text(encoding="utf-8"))
    assert first is not None and re.match(r"\*\*Rules?: ", first), (
        f"docs/dev/{page}: under the title, open with the page's rules in bold "
        f"('**Rule: ...**'), not {first!r}")


@pytest.mark.parametrize("page", [p for p in PAGES if p not in LONG_STRETCHES_YET])
def test_a_page_has_a_heading_at_least_every_60_lines(page):
    long = [(start, n) for start, n in stretches((DEV / page).read_text(encoding="utf-8"))
            if n > MAX_STRETCH]
    assert not long, (f"docs/dev/{page}: lines {', '.join(f'{s}-{s + n - 1}' for s, n in long)} "
                      f"run more than {MAX_STRETCH} lines without a heading; split them by topic")

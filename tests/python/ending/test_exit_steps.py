"""The library's exit steps: one table in the code, the same table on docs/dev/ending.md, and the
steps of the interpreter's exit running together at the point of tarvik's import among the
program's own exit hooks, whatever module of the library is imported later."""

import os
import re
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(120)

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "docs", "dev", "ending.md")


def page_rows():
    """(step, phase) of the page's step table, in its order."""
    rows = []
    with open(PAGE, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^\| `(\w+)` \| `(\w+)` \|", line)
            if m:
                rows.append((m.group(1), m.group(2)))
    return rows


def test_the_page_gives_the_codes_table_of_exit_steps():
    from tarvik import _testing
    code = [(name, phase) for name, phase, _ in _testing.exit_steps()]
    assert page_rows() == code


PROGRAM = r"""
import atexit, sys

def seen(who):
    tc = sys.modules.get("tarvik.system.taskcontroller")
    print(who, tc._links_closed(), flush=True)

atexit.register(seen, "registered before the import")
import tarvik
atexit.register(seen, "registered after the import")
import tarvik.system.taskcontroller  # its steps are set now, run at tarvik's point
from tarvik import _testing
print("set", sorted(n for n, _, is_set in _testing.exit_steps() if is_set), flush=True)
"""


def test_the_steps_run_at_the_point_of_tarviks_import_among_the_programs_hooks(tmp_path):
    p = subprocess.run([sys.executable, "-c", PROGRAM], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr[-2000:]
    lines = p.stdout.splitlines()
    assert lines[1:] == ["registered after the import False", "registered before the import True"], p.stdout
    set_now = lines[0]
    for step in ("exit_gate", "tarvik_finalized", "stop_links", "child_links", "final_stop"):
        assert f"'{step}'" in set_now, set_now

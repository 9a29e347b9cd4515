"""The README's code blocks, run as printed: its Python blocks in order as one program (as a reader
follows them), then its report commands, against the simulated drones it names, started as it
says (`run.py --http-port 12346` on 127.0.0.1, `run.py --drones 3` on 127.0.0.2 to 127.0.0.4, the
library's default ports). Every block is run or is one of the commands that build and test this
checkout, so a new block cannot drift unrun."""
import ast
import contextlib
import os
import re
import shlex
import subprocess
import sys

import pytest

from examples_support import ROOT, SimulatedDrones, taken_default_ports
from wait_support import wait_until

pytestmark = pytest.mark.timeout(420)   # a test may wait for another run's example test

README = ROOT / "README.md"
RUN_TIMEOUT = 180
# Commands of the README that set up, build or test this checkout: the test run is one of them.
NOT_RUN = ("bash scripts/run.sh", "bash scripts/test.sh", "python3 -m venv env && env/bin/pip install .")
SIMDRONE = "python3 tools/simdrone/run.py"
REPORT = "python3 -m tarvik.report"


def blocks():
    """The README's indented blocks, in order, without their indent."""
    out, cur = [], []
    for line in README.read_text().splitlines() + [""]:
        if line.startswith("    ") or (cur and not line.strip()):
            cur.append(line[4:])
            continue
        if cur:
            out.append("\n".join(cur).strip("\n") + "\n")
            cur = []
    return out


def is_python(block):
    try:
        ast.parse(block)
    except SyntaxError:
        return False
    return True


def command_lines(block):
    """Each command line of a shell block, its comment taken off."""
    return [" ".join(shlex.split(line, comments=True)) for line in block.splitlines() if line.strip()]


def sorted_blocks():
    program, reports, drones, others = [], [], [], []
    for block in blocks():
        if is_python(block):
            program.append(block)
            continue
        for line in command_lines(block):
            if line.startswith(REPORT):
                reports.append(line)
            elif line.startswith(SIMDRONE):
                drones.append(shlex.split(line)[2:])
            else:
                others.append(line)
    return program, reports, drones, others


def test_the_readme_is_a_guide_of_at_most_250_lines():
    assert len(README.read_text().splitlines()) <= 250


def test_every_block_is_run_or_builds_the_checkout():
    program, reports, drones, others = sorted_blocks()
    assert sorted(others) == sorted(NOT_RUN)
    assert len(program) >= 8 and reports and drones == [["--http-port", "12346"], ["--drones", "3"]]


def test_the_readme_runs_as_printed(default_ports, tmp_path):
    program, reports, drones, _ = sorted_blocks()
    wait_until(lambda: not taken_default_ports(), timeout=15,
               what="the default ports free (another program holds them)")
    with contextlib.ExitStack() as stack:   # every drone stopped, whatever fails
        started = []
        for k, args in enumerate(drones):
            folder = tmp_path / f"simdrone-{k}"
            folder.mkdir()
            started.append(SimulatedDrones(folder, args, count=int(args[1]) if args[0] == "--drones" else 1))
            stack.callback(started[-1].stop)
        for drone in started:
            drone.wait_listening()
        work = tmp_path / "reader"
        work.mkdir()
        (work / "readme.py").write_text("\n".join(program))
        env = dict(os.environ, TMPDIR=str(work))
        r = subprocess.run([sys.executable, "readme.py"], cwd=work, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=RUN_TIMEOUT)
        last = (r.stderr.strip().splitlines() or [""])[-1]   # its error, on the summary's one line
        assert r.returncode == 0, (f"the README's program ended with {r.returncode}: {last}\n"
                                   f"{r.stdout[-6000:]}\n{r.stderr[-6000:]}")
        out = r.stdout
        # What the blocks print: the fleet's heights as the comment says, a text of the simulated
        # drone, the video's frame.
        assert re.search(r"^\[120\.0, 140\.0, 160\.0\] \[", out, re.M), out
        assert re.search(r"^drone says \(6\): taking off", out, re.M), out
        assert re.search(r"^\d+ \(480, 640, 3\)", out, re.M), out
        for line in reports:
            argv = shlex.split(line)
            done = subprocess.run([sys.executable, *argv[1:]], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=RUN_TIMEOUT)
            assert done.returncode == 0, f"{line}:\n{done.stdout[-4000:]}\n{done.stderr[-4000:]}"
        assert (work / "flight.html").read_text().startswith("<!DOCTYPE html>")
        assert (work / "report.html").read_text().startswith("<!DOCTYPE html>")

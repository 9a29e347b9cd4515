"""The programs of examples/: each run as a user runs it, against the simulated drones of
`tools/simdrone/run.py --drones 3` (with no arguments, and some with addresses or options), its
exit status and the lines it prints checked; all of them type-checked with mypy --strict against
the installed stubs, and read for what an example must say and must not use.

A library thread's line may come between a printed text and its line end (print() writes them
apart), so a line is matched from its start, never to its end."""
import ast
import contextlib
import math
import os
import re
import sqlite3
import subprocess
import sys
from pathlib import Path

import pytest

from examples_support import ADDRESSES, EXAMPLES
from typing_support import TYPING, mypy_available, run_tool

pytestmark = pytest.mark.timeout(420)   # the first test may wait for another run's examples

RUN_TIMEOUT = 120
NUMBER = r"(-?\d+(?:\.\d+)?)"


def run_example(name, args, folder):
    """Runs examples/<name> in `folder` (its journals and temporary files land there)."""
    env = dict(os.environ, TMPDIR=str(folder))
    r = subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert r.returncode == 0, f"{name} {args} ended with {r.returncode}:\n{r.stdout[-6000:]}\n{r.stderr[-6000:]}"
    return r.stdout


def lines(out, pattern):
    """The matches of `pattern` at the starts of the output's lines, in order."""
    return [m for m in (re.match(pattern, line) for line in out.splitlines()) if m]


def numbers(match, first=1):
    """The match's groups from group `first` on, as numbers."""
    return [float(g) for g in match.groups()[first - 1:]]


# --- what each example must print ---------------------------------------------------------------


def first_flight(address, drone_id):
    def check(out, folder):
        assert lines(out, rf"connected to drone {drone_id} at {re.escape(address)}, battery \d+ %"), out
        steps = {m[1]: numbers(m, 2) for m in lines(out, rf"(\w+) +SUCCESS +at x={NUMBER} y={NUMBER} z={NUMBER} cm")}
        assert list(steps) == ["takeoff", "forward", "back", "turn", "land"], out
        assert steps["takeoff"][2] == 100 and steps["land"][2] == 0
        assert math.dist(steps["takeoff"][:2], steps["forward"][:2]) == 50
        assert steps["back"] == steps["turn"] == steps["takeoff"]     # back where it took off, turned there
        assert lines(out, "done")
    return check


def telemetry(out, folder):
    rows = [numbers(m) for m in lines(out, rf" *{NUMBER} s  position \( *{NUMBER}, *{NUMBER}, *{NUMBER}\) cm"
                                           rf"  heading +{NUMBER} deg  speed +{NUMBER} cm/s  battery (\d+) %  FLYING")]
    assert len(rows) >= 10, out                              # 3 s, ten times a second
    times = [r[0] for r in rows]
    assert times == sorted(times) and times[-1] <= 3.0      # printed to a tenth
    assert all(r[3] == 100 for r in rows)                   # at the take-off height throughout
    start = rows[0][1:3]
    away = [math.dist(start, r[1:3]) for r in rows]
    assert away == sorted(away) and 0 < away[-1] <= 200     # flying its leg, never past its end
    assert all(0 <= r[6] <= 100 for r in rows)
    assert lines(out, "landed")


def fleet_square(count):
    def check(out, folder):
        sides = lines(out, rf"side (\d) (\w+) +began at +{NUMBER} s, +{NUMBER} ms apart; corners (.*)")
        assert [(m[1], m[2]) for m in sides] == [("1", "FORWARD"), ("2", "RIGHT"), ("3", "BACK"), ("4", "LEFT")], out
        began = [float(m[3]) for m in sides]
        assert began == sorted(began)
        corners = [[tuple(map(float, c)) for c in re.findall(rf"\({NUMBER}, {NUMBER}\)", m[5])][:count] for m in sides]
        assert all(len(c) == count and len(set(c)) == 1 for c in corners), out   # every drone in step
        path = [(0.0, 0.0)] + [c[0] for c in corners]           # each took off where it stood, at (0, 0)
        assert [math.dist(a, b) for a, b in zip(path, path[1:])] == [50] * 4 and path[-1] == path[0]
        assert lines(out, f"{count} drones flew the square")
    return check


def async_patrol(out, folder):
    samples = [numbers(m) for m in lines(out, rf"telemetry: position \({NUMBER}, {NUMBER}, {NUMBER}\) cm, "
                                              rf"battery (\d+) %, (\d+) reports missed")]
    assert len(samples) >= 2 and max(s[2] for s in samples) >= 100, out
    ends = {m[1]: numbers(m, 2) for m in lines(out, rf"drone at ([\d.]+) is back at \({NUMBER}, {NUMBER}, {NUMBER}\) cm")}
    assert ends == {a: [0.0, 0.0, 100.0 + 20 * i] for i, a in enumerate(ADDRESSES)}, out
    assert lines(out, "patrol done")


def video_frames(out, folder):
    frames = lines(out, r"frame (\d+): (\d+)x(\d+), mean colour r=(\d+) g=(\d+) b=(\d+)")
    assert [int(m[1]) for m in frames] == list(range(1, 31)), out
    assert all(int(m[2]) > 0 and int(m[3]) > 0 for m in frames)
    assert lines(out, r"read 30 frames, \d+ passed over for newer ones")


def session_report(expected_folder):
    def check(out, folder):
        [kept] = lines(out, r"(\d+) telemetry samples kept in (.*)/flight\.db")
        [page] = lines(out, r"Flight report: (.*\.html)")
        path = Path(page[1])
        assert path.parent == Path(kept[2])
        if expected_folder is None:
            assert path.parent.parent == folder                 # a new folder under TMPDIR
        else:
            assert path.parent == folder / expected_folder
        html = path.read_text()
        assert html.startswith("<!DOCTYPE html>") and "Flight report" in html
        with contextlib.closing(sqlite3.connect(path.parent / "flight.db")) as db:
            commands = db.execute("SELECT command, result FROM commands ORDER BY id").fetchall()
            samples = db.execute("SELECT count(*) FROM telemetry").fetchone()[0]
        assert commands == [("takeoff", 255), ("move", 255), ("move", 255), ("rotate", 255), ("land", 255)]
        assert samples == int(kept[1]) and samples >= 10
    return check


CASES = [
    ("first_flight.py", [], first_flight("127.0.0.2", 1)),
    ("first_flight.py", ["127.0.0.4"], first_flight("127.0.0.4", 3)),
    ("telemetry.py", [], telemetry),
    ("fleet_square.py", [], fleet_square(3)),
    ("fleet_square.py", ["127.0.0.3", "127.0.0.4"], fleet_square(2)),
    ("async_patrol.py", [], async_patrol),
    ("video_frames.py", [], video_frames),        # needs the simulated drone's camera
    ("session_report.py", [], session_report(None)),
    ("session_report.py", ["127.0.0.3", "--folder", "flights"], session_report("flights")),
]


@pytest.mark.parametrize("name, args, check", CASES, ids=[f"{c[0]}-{'-'.join(c[1]) or 'defaults'}" for c in CASES])
def test_example_flies_the_simulated_drones(simulated_drones, tmp_path, name, args, check):
    out = run_example(name, args, tmp_path)
    check(out, tmp_path)


def example_files():
    return sorted(EXAMPLES.glob("*.py"))


def test_every_example_is_run_here():
    assert [p.name for p in example_files()] == sorted({c[0] for c in CASES})


@pytest.mark.parametrize("path", example_files(), ids=lambda p: p.name)
def test_an_example_is_short_says_how_to_run_it_and_uses_only_public_names(path):
    source = path.read_text()
    assert len(source.splitlines()) <= 75                   # about 60
    tree = ast.parse(source)
    doc = ast.get_docstring(tree)
    assert doc and "python3 tools/simdrone/run.py --drones 3" in doc and f"python3 examples/{path.name}" in doc
    assert re.search(rf"python3 examples/{path.name} 192\.168\.\d+\.\d+", doc), "how to point it at a real drone"
    private = [n.attr for n in ast.walk(tree) if isinstance(n, ast.Attribute) and n.attr.startswith("_")
               and not n.attr.startswith("__")]
    private += [a.name for n in ast.walk(tree) if isinstance(n, ast.ImportFrom) for a in n.names
                if a.name.startswith("_")]
    private += [n.module for n in ast.walk(tree) if isinstance(n, ast.ImportFrom)
                if any(part.startswith("_") for part in (n.module or "").split("."))]
    assert private == []
    r = subprocess.run([sys.executable, str(path), "--help"], capture_output=True, text=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0 and "ADDRESS" in r.stdout, r.stdout + r.stderr


@pytest.mark.timeout(900)
def test_examples_pass_strict_type_checks(tmp_path):
    mypy_available()
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), *map(str, example_files())])
    assert r.returncode == 0, r.stdout[-8000:] + r.stderr[-4000:]


def test_async_patrol_says_what_failed_when_the_drones_vanish(simulated_drones, tmp_path):
    """The drones gone mid-patrol (their simulator stopped): the example ends with the fleet's
    error, and the watcher's own is retrieved (no "Task exception was never retrieved")."""
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONUNBUFFERED="1")
    p = subprocess.Popen([sys.executable, str(EXAMPLES / "async_patrol.py")], cwd=tmp_path, env=env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert p.stdout is not None
        for line in p.stdout:             # flying: the watcher has had a report
            if line.startswith("telemetry:"):
                break
        simulated_drones.stop()
        out, err = p.communicate(timeout=RUN_TIMEOUT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode != 0 and "patrol done" not in out
    assert "Task exception was never retrieved" not in err, err
    assert "DroneConnectionError" in err or "NotReady" in err or "ExceptionGroup" in err, err

"""The flight report page (tarvik.report): from a SQLite store, a PostgreSQL store and a journals
folder; `python -m tarvik.report`; bad input as one line and exit status 2; what the page draws,
in a real browser for the simulated mission."""

import datetime as dt
import json
import os
import re
import sqlite3
import subprocess
import sys

import pytest

from browser_support import chromium  # noqa: F401 - fixture
from sessionstore import connect
from tarvik.core.models import FlightData, Orientation, Vector3
from tarvik.logging import PostgresLogger, SQLiteLogger

pytestmark = pytest.mark.timeout(120)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
T0 = dt.datetime(2024, 5, 6, 7, 8, 9)
ZERO = Vector3(x=0, y=0, z=0)


def fly(store, seconds=30.0, hz=20.0, gap=None, jump=None, commands=True, drone=7):
    """A session of `seconds` at `hz` that ends now: a square path climbing to 100 cm, battery
    falling; `gap` (start, length) leaves samples out, `jump` (at, percent) changes the battery at
    once. The commands (stamped by the store when written) come at its end."""
    sid = store.start_session(drone, notes="test")
    start = dt.datetime.now() - dt.timedelta(seconds=seconds)
    batch = []
    n = int(seconds * hz)
    for i in range(n):
        t = i / hz
        if gap and gap[0] <= t < gap[0] + gap[1]:
            continue
        battery = 90 - int(t / seconds * 20)
        if jump and t >= jump[0]:
            battery = jump[1]
        side = (t % 20) / 5
        x, y = [(side * 100, 0), (100, (side - 1) * 100), ((3 - side) * 100, 100), (0, (4 - side) * 100)][int(side) % 4]
        h = min(100.0, t * 20)
        batch.append(FlightData(timestamp=start + dt.timedelta(seconds=t), position=Vector3(x=x, y=y, z=h),
                                velocity=ZERO, acceleration=ZERO, orientation=Orientation(yaw=0, pitch=0, roll=0),
                                altitude_tof=h, altitude_baro=h / 100, battery_percent=battery))
    for at in range(0, len(batch), 5000):
        store.log_telemetry_batch(sid, batch[at:at + 5000])
    if commands:
        store.log_command(sid, "takeoff", {"height": 100}, 255, 1200.0)
        store.log_command(sid, "<script>alert('x')</script>", {"password": "hunter2", "note": "<b>&"}, 241, 80.0)
        store.log_command(sid, "wifi", {"ssid": "lab", "psk": "s3cret-psk", "url": "postgres://bob:pw123@db/app"},
                          255, 30.0)
        store.log_command(sid, "land", {}, -1, 5.0)
    return sid


def report(*args, cwd=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "tarvik.report", *map(str, args)], capture_output=True, text=True,
                          timeout=60, cwd=cwd, env=env)


@pytest.fixture
def store_file(tmp_path):
    path = tmp_path / "flights.db"
    store = SQLiteLogger(path)
    fly(store)
    store.close()
    return path


def polylines(page, svg_id):
    svg = re.search(rf'<svg id="{svg_id}".*?</svg>', page, re.S).group(0)
    area = re.search(r'<rect class="plot-area" x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)"', svg)
    x, y, w, h = map(float, area.groups())
    lines = [[tuple(map(float, p.split(","))) for p in pts.split()] for pts in re.findall(r'<polyline class="(?:track|series)" points="([^"]*)"', svg)]
    return (x, y, w, h), lines


# --- python -m tarvik.report and write_report ----------------------------------------------------


def test_command_writes_the_page_of_the_latest_session(tmp_path, store_file):
    out = tmp_path / "page.html"
    r = report(store_file, "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"Flight report: {out}" and r.stderr == ""
    page = out.read_text()
    assert page.startswith("<!DOCTYPE html>") and "<script" not in page.lower()
    # self-contained: nothing fetched, no outside reference
    assert not re.search(r'(src|href)=|url\(|@import', page)
    assert re.search(r'id="sample-count">600<', page)
    (x, y, w, h), lines = polylines(page, "path")
    assert lines and all(x <= px <= x + w and y <= py <= y + h for line in lines for px, py in line)
    assert 'id="start"' in page and 'id="end"' in page and "x (cm)" in page and "y (cm)" in page


def test_default_output_is_flight_html_in_the_working_folder(tmp_path, store_file):
    r = report(store_file, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "flight.html").exists() and r.stdout.strip().endswith(str(tmp_path / "flight.html"))


def test_python_function_picks_a_session_by_id(tmp_path):
    from tarvik.report import write_report

    store = SQLiteLogger(tmp_path / "f.db")
    first = fly(store, seconds=5, drone=1)
    fly(store, seconds=6, drone=2)
    out = write_report(tmp_path / "f.db", tmp_path / "one.html", session_id=first)
    assert out == tmp_path / "one.html"
    page = out.read_text()
    assert first in page and "drone 1" in page and 'id="sample-count">100<' in page


def test_texts_from_the_drone_or_the_user_are_escaped_and_secrets_masked(tmp_path, store_file):
    out = tmp_path / "p.html"
    assert report(store_file, "-o", out).returncode == 0
    page = out.read_text()
    assert "<script>" not in page and "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" in page
    for secret in ("hunter2", "s3cret-psk", "pw123"):
        assert secret not in page
    assert "&lt;b&gt;&amp;" in page


def test_command_table_marks_the_failed_ones_and_lists_every_command(tmp_path, store_file):
    out = tmp_path / "p.html"
    assert report(store_file, "-o", out).returncode == 0
    page = out.read_text()
    rows = re.findall(r"<tr( class=\"failed\")?><td>\d+</td><td>[^<]*</td><td class=\"name\">([^<]*)</td>"
                      r"<td class=\"params\">[^<]*</td><td class=\"result\">([^<]*)</td>", page)
    assert [(bool(f), name, result) for f, name, result in rows] == [
        (False, "takeoff", "SUCCESS"),
        (True, "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;", "✗ FAILED_241"),
        (False, "wifi", "SUCCESS"),
        (True, "land", "✗ TIMEOUT")]
    # one marker per command on the time axis, the failed ones marked
    assert len(re.findall(r'<g class="marker', page)) == 4 and len(re.findall(r'<g class="marker failed"', page)) == 2
    assert 'class="commanded"' in page  # the commanded heights (takeoff 100, land 0)


BAD = [
    ("empty store", lambda p: SQLiteLogger(p).close(), [], "the store holds no session"),
    ("empty session", lambda p: SQLiteLogger(p).start_session(1), [], "holds no telemetry and no commands"),
    ("unknown id", lambda p: fly(SQLiteLogger(p), seconds=1), ["--session", "no-such-id"],
     "no session with id 'no-such-id' in the store"),
    ("text file", lambda p: p.write_text("hello\n"), [], "not a session store (no SQLite database)"),
    ("other database", lambda p: sqlite3.connect(p).execute("CREATE TABLE t (a)").connection.commit(), [],
     "not a session store (no sessions, telemetry and commands tables)"),
    ("nothing there", lambda p: None, [], "no such store file or journals folder"),
]


@pytest.mark.parametrize("make, extra, line", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_input_is_one_line_and_exit_status_2(tmp_path, make, extra, line):
    path = tmp_path / "f.db"
    make(path)
    out = tmp_path / "p.html"
    r = report(path, *extra, "-o", out)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.count("\n") == 1 and line in r.stderr and "Traceback" not in r.stderr, r.stderr
    assert not out.exists() and not list(tmp_path.glob("*.part"))
    if make is not BAD[3][1]:
        pass


def test_bad_input_from_python_is_a_value_error_naming_it(tmp_path):
    from tarvik.report import ReportError, write_report

    SQLiteLogger(tmp_path / "f.db").close()
    with pytest.raises(ReportError, match="the store holds no session") as e:
        write_report(tmp_path / "f.db", tmp_path / "p.html")
    assert isinstance(e.value, ValueError)
    with pytest.raises(TypeError, match="session_id must be a str"):
        write_report(tmp_path / "f.db", tmp_path / "p.html", session_id=3)


def test_a_database_of_something_else_is_left_unchanged(tmp_path):
    path = tmp_path / "other.db"
    with sqlite3.connect(path) as c:
        c.execute("CREATE TABLE t (a)")
    assert report(path).returncode == 2
    with sqlite3.connect(path) as c:
        assert [r[0] for r in c.execute("SELECT name FROM sqlite_master")] == ["t"]


def test_usage_errors_are_argparse_lines_with_status_2():
    r = report()
    assert r.returncode == 2 and "usage: python -m tarvik.report" in r.stderr and "Traceback" not in r.stderr
    r = report("--help")
    assert r.returncode == 0 and "SOURCE" in r.stdout and "--session" in r.stdout


def test_an_output_that_cannot_be_written_is_one_line(tmp_path, store_file):
    r = report(store_file, "-o", tmp_path / "no" / "such" / "p.html")
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "No such file or directory" in r.stderr


def test_writers_of_one_page_on_two_threads_never_mix(tmp_path, store_file):
    import threading

    from tarvik.report import write_report

    out = tmp_path / "p.html"
    errors = []

    def write():
        try:
            for _ in range(10):
                write_report(store_file, out)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    threads = [threading.Thread(target=write) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    page = out.read_text()
    assert page.count("<!DOCTYPE html>") == 1 and page.endswith("</html>\n")
    assert [p.name for p in tmp_path.iterdir()] and not list(tmp_path.glob("*.part"))


# --- gaps and jumps: the page says so, the drawing holds --------------------------------------


def test_gaps_break_the_lines_and_a_battery_jump_is_noted(tmp_path):
    from tarvik.report import write_report

    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=30, gap=(10, 5), jump=(20, 30))
    page = write_report(tmp_path / "f.db", tmp_path / "p.html").read_text()
    assert re.search(r"Telemetry gap of 5\.\d s at 0:(09\.9|10\.0): the lines break there", page)
    assert re.search(r"Battery jumped from \d+ % to 30 % at 0:(19\.9|20\.0)", page)
    for svg in ("path", "height", "battery"):
        (x, y, w, h), lines = polylines(page, svg)
        assert len(lines) == 2, svg  # one line each side of the gap
        assert all(x <= px <= x + w + 1 and y <= py <= y + h for line in lines for px, py in line)


def test_an_hour_at_20_hz_is_drawn_decimated_with_figures_from_every_sample(tmp_path):
    from tarvik.report import write_report

    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=3600, commands=False)
    page = write_report(tmp_path / "f.db", tmp_path / "p.html").read_text()
    assert 'id="sample-count">72000<' in page and "time (min)" in page
    assert len(page) < 400_000
    (_, _, _, _), lines = polylines(page, "height")
    assert sum(map(len, lines)) <= 4 * 860 + 4


# --- PostgreSQL --------------------------------------------------------------------------------


def test_postgres_store_through_a_dsn_that_never_appears(tmp_path, pg_dsn):
    store = connect(PostgresLogger(pg_dsn))
    try:
        sid = fly(store, seconds=5)
    finally:
        store.close()
    out = tmp_path / "p.html"
    r = report(pg_dsn, "--session", sid, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert "PostgreSQL store" in page and 'id="sample-count">100<' in page and pg_dsn not in page
    assert "host=" not in page


def test_a_postgres_store_from_a_coroutine_asks_for_a_thread(tmp_path, pg_dsn):
    import asyncio

    from tarvik.report import ReportError, write_report

    async def main():
        with pytest.raises(ReportError, match="run write_report in a thread"):
            write_report(pg_dsn, tmp_path / "p.html")
    asyncio.run(main())


def test_a_postgres_failure_is_one_line_without_the_dsn(tmp_path, pg_dsn):
    bad = pg_dsn.replace("dbname=", "password=hunter2 dbname=nosuchdb_")
    r = report(bad, "-o", tmp_path / "p.html")
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "cannot read the PostgreSQL store" in r.stderr
    assert "hunter2" not in r.stderr and bad not in r.stderr


# --- journals folder ---------------------------------------------------------------------------


def flight_record(t, x, y, distance, battery):
    return json.dumps({"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "msg_type": "MAVLink_report_flight_data_message",
                       "msg_id": 206, "data": {"x": x, "y": y, "z": distance, "distance": distance, "battery_volumn": battery}})


def call_record(t, method, args, result, success=True, elapsed=0.5):
    rec = {"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "method": method, "success": success}
    if args is not None:
        rec["args"] = args
    if result is not None:
        rec["result"] = result
    rec["elapsed_sec"] = elapsed
    return json.dumps(rec)


def journals(folder, last_messages="", last_calls=""):
    folder.mkdir()
    lines = [flight_record(i / 20, i, i / 2, min(100, i), 80 - i // 100) for i in range(400)]
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(lines) + "\n" + last_messages)
    calls = [call_record(0.5, "takeoff", {"height": 100}, {"_enum": "CommandResult", "value": "SUCCESS"}),
             call_record(3, "get_position", None, {"x": 1}),
             call_record(5, "move", {"direction": "<FORWARD>"}, {"_enum": "CommandResult", "value": "FAILED_241"}),
             call_record(8, "land", None, {"_enum": "CommandResult", "value": "SUCCESS"})]
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n" + last_calls)
    return folder


def test_journals_folder_gives_flight_data_and_commands(tmp_path):
    folder = journals(tmp_path / "logs")
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="sample-count">400<' in page and "journals folder" in page
    names = re.findall(r'<td class="name">([^<]*)</td>', page)
    assert names == ["takeoff", "move", "land"]  # queries are not commands
    assert 'id="failed-count">1<' in page and "&lt;FORWARD&gt;" in page
    assert "notes" not in page.split("<h2>")[0] or "half-written" not in page


@pytest.mark.parametrize("which", ["messages", "calls"])
def test_a_half_written_last_line_is_left_out_and_named(tmp_path, which):
    half = '{"timestamp": "2024-05-06T07:08:30", "msg_ty'
    folder = journals(tmp_path / "logs", **{f"last_{which}": half})
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    name = "drone_2024-05-06.jsonl" if which == "messages" else "commands_2024-05-06.jsonl"
    assert f"The last line of {name} was half-written and was left out." in out.read_text()


JOURNAL_BAD = [
    ("empty folder", lambda f: f.mkdir(), "no journals (drone_*.jsonl, commands_*.jsonl)"),
    ("empty journals", lambda f: (f.mkdir(), (f / "drone_x.jsonl").write_text(""), (f / "commands_x.jsonl").write_text("")),
     "the journals hold no flight data and no command"),
    ("garbage", lambda f: (f.mkdir(), (f / "drone_x.jsonl").write_bytes(b"\xff\x00REPORT_FLIGHT_DATA{{\n" * 3)),
     "the journals hold no flight data and no command"),
]


@pytest.mark.parametrize("make, line", [b[1:] for b in JOURNAL_BAD], ids=[b[0] for b in JOURNAL_BAD])
def test_bad_journal_folders_are_one_line(tmp_path, make, line):
    folder = tmp_path / "logs"
    make(folder)
    r = report(folder, "-o", tmp_path / "p.html")
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and line in r.stderr, r.stderr


# --- the simulated mission in a real browser ------------------------------------------------------


@pytest.mark.timeout(180)
def test_mission_report_in_chromium(tmp_path, chromium):  # noqa: F811 - fixture
    r = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "mission.py"), "--workdir", str(tmp_path)],
                       capture_output=True, text=True, timeout=150)
    assert r.returncode == 0, r.stdout + r.stderr
    page = tmp_path / "logs" / "flight.html"
    assert f"Flight report: {page}" in r.stdout.splitlines()[-1]
    with sqlite3.connect(tmp_path / "flight.db") as c:
        commands = c.execute("SELECT command, result FROM commands ORDER BY id").fetchall()
        samples = c.execute("SELECT count(*) FROM telemetry").fetchone()[0]
    assert len(commands) >= 6 and samples > 50
    chromium.get(page.as_uri())
    assert chromium.title.startswith("Flight report")
    errors = [e for e in chromium.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []
    # every point of the path lies inside the drawing's box, as the browser lays it out
    inside = chromium.execute_script("""
        const svg = document.getElementById('path'), box = svg.querySelector('.plot-area').getBBox();
        const out = [];
        let n = 0;
        for (const line of svg.querySelectorAll('polyline.track'))
          for (const p of line.points) {
            n++;
            if (p.x < box.x || p.x > box.x + box.width || p.y < box.y || p.y > box.y + box.height) out.push([p.x, p.y]);
          }
        return [n, out];""")
    assert inside[0] > 2 and inside[1] == []
    rows = chromium.execute_script("""
        return Array.from(document.querySelectorAll('#commands tbody tr')).map(
          r => [r.querySelector('.name').textContent, r.querySelector('.result').textContent]);""")
    names = {255: "SUCCESS", 241: "FAILED_241", 242: "FAILED_242", 240: "BUSY", -1: "TIMEOUT", -2: "UNKNOWN"}
    assert [(n, res.replace("✗ ", "")) for n, res in rows] == [(c, names[v]) for c, v in commands]
    # the same run's journals give the same flight
    r = report(tmp_path / "logs", "-o", tmp_path / "journals.html")
    assert r.returncode == 0, r.stderr
    journal_page = (tmp_path / "journals.html").read_text()
    count = int(re.search(r'id="sample-count">(\d+)<', journal_page).group(1))
    assert count >= samples * 0.8
    called = re.findall(r'<td class="name">([^<]*)</td>', journal_page)
    assert {"connect", "takeoff", "move", "rotate", "land", "disconnect"} <= set(called)
    assert 'id="failed-count">0<' in journal_page

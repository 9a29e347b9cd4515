"""The flight report page (tarvik.report): from a SQLite store, a PostgreSQL store and a journals
folder; `python -m tarvik.report`; bad input as one line and exit status 2; what the page draws,
in a real browser for the simulated mission."""

import contextlib
import datetime as dt
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from browser_support import chromium  # noqa: F401 - fixture
from sessionstore import connect
from tarvik.core.models import FlightData, Orientation, Vector3
from tarvik.logging import PostgresLogger, SQLiteLogger

pytestmark = pytest.mark.timeout(120)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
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
        store.log_command(sid, "wifi", {"ssid": "lab", "psk": "s3cret-psk", "url": "postgres://bob:pw123@db/app",
                                        "via": "bob:v6Secret7@[::1]", "cache": "redis://:'qSecret8'@cache:6379/0"},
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


def written_on_a_thread(source, out, stack):
    """write_report(source, out) on a thread of `stack` bytes of stack; what it returned, as a
    list (empty when it raised or took over a minute)."""
    from tarvik.report import write_report

    done = []
    before = threading.stack_size(stack)
    try:
        t = threading.Thread(target=lambda: done.append(write_report(source, out)))
        t.start()
    finally:
        threading.stack_size(before)
    t.join(60)
    return done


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
    # the two sessions began together: one flight of two drones; `drone` draws one alone
    out = write_report(tmp_path / "f.db", tmp_path / "one.html", session_id=first, drone=1)
    assert out == tmp_path / "one.html"
    page = out.read_text()
    assert first in page and "drone 1" in page and 'id="sample-count">100<' in page
    page = write_report(tmp_path / "f.db", tmp_path / "both.html", session_id=first).read_text()
    assert 'id="drone-count">2<' in page and 'id="sample-count">220<' in page


def test_texts_from_the_drone_or_the_user_are_escaped_and_secrets_masked(tmp_path, store_file):
    out = tmp_path / "p.html"
    assert report(store_file, "-o", out).returncode == 0
    page = out.read_text()
    assert "<script>" not in page and "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" in page
    for secret in ("hunter2", "s3cret-psk", "pw123", "v6Secret7", "qSecret8"):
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


# --- markers, the table and times of a long or odd flight ------------------------------------------


def calls_folder(folder, records):
    folder.mkdir()
    with open(folder / "commands_2024-05-06.jsonl", "w") as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    return folder


def stamped(t, method, **rest):
    return {"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(timespec="microseconds"), "method": method, **rest}


@pytest.mark.parametrize("count", [2, 2000])  # one marker a command; one a pixel column
def test_a_secret_in_a_command_is_masked_in_the_markers_hover_text_too(tmp_path, count):
    from tarvik.report import write_report

    secret = {"exception": {"type": "ConnectionError", "message": "cannot reach postgresql://bob:TopSecret99@db/app"}}
    records = [stamped(i / 20, "set_speed", args={"speed": 50}, success=True) for i in range(count - 1)]
    records.insert(count // 2, stamped(count / 40, "password=TopSecret99", **secret))
    page = write_report(calls_folder(tmp_path / "logs", records), tmp_path / "p.html").read_text()
    titles = re.findall(r"<title>([^<]*)</title>", page)
    assert any("ConnectionError" in t for t in titles)
    assert "TopSecret99" not in page


def table_rows(page):
    return re.findall(r'<tr(?: class="(failed|left-out)")?><td(?: colspan="6")?>([^<]*)</td>', page)


# (commands, failed ones at these places, markers at most, rows listed, left-out rows)
MANY = [
    (4, [1], 4, 4, 0),
    (860, [5], 860, 860, 0),
    (1000, [5, 999], 860, 1000, 0),       # grouped markers, every row
    (1001, [600], 860, 501, 2),           # first and last 250 and the failed one
    (72000, [10, 30000, 30001, 71999], 860, 502, 2),
]


@pytest.mark.parametrize("count, failed, markers, rows, runs", MANY, ids=[str(m[0]) for m in MANY])
def test_many_commands_are_thinned_for_drawing_with_figures_from_every_one(tmp_path, count, failed, markers, rows,
                                                                           runs):
    from tarvik.report import write_report

    bad = set(failed)
    records = [stamped(i / 20, "set_speed" if i % 3 else "move", args={"speed": 50},
                       success=i not in bad, elapsed_sec=0.01) for i in range(count)]
    page = write_report(calls_folder(tmp_path / "logs", records), tmp_path / "p.html").read_text()
    assert f'id="command-count">{count}<' in page and f'id="failed-count">{len(bad)}<' in page
    drawn = re.findall(r'<g class="marker( failed)?"><title>([^<]*)</title>', page)
    assert len(drawn) <= markers and (count > 860 or len(drawn) == count)
    assert len(page) < 700_000
    found = table_rows(page)
    listed = [(cls, text) for cls, text in found if cls != "left-out"]
    left_out = [text for cls, text in found if cls == "left-out"]
    assert len(listed) == rows and len(left_out) == runs
    # every failed command is in the table, with its own number, and has a red marker
    assert {int(n) - 1 for cls, n in listed if cls == "failed"} == bad
    assert len([1 for f, _ in drawn if f]) >= 1
    assert sum(int(re.match(r"(\d+) command", t).group(1)) for t in left_out) == count - rows
    if runs:
        assert "set_speed × " in left_out[0] and "move × " in left_out[0]
        assert f"{count} commands: the table lists the first and last 250" in page
        grouped = [t for _, t in drawn if " commands from " in t]
        assert grouped and sum(int(t.split()[0]) for _, t in drawn if " commands from " in t) + \
            len(drawn) - len(grouped) == count
    else:
        assert "the table lists the first and last" not in page


# (seconds between the first and the last command, Duration and the last row's time)
CLOCK = [
    (1.04, "0:01.0"),
    (59.94, "0:59.9"),
    (59.97, "1:00.0"),
    (119.96, "2:00.0"),
    (61.24, "1:01.2"),
    (3599.94, "59:59.9"),
    (3599.97, "1:00:00"),
    (3661.6, "1:01:02"),
]


@pytest.mark.parametrize("seconds, text", CLOCK, ids=[c[1] for c in CLOCK])
def test_times_on_the_page_carry_their_rounding(tmp_path, seconds, text):
    from tarvik.report import write_report

    records = [stamped(0, "hover", success=True), stamped(seconds, "hover", success=True)]
    page = write_report(calls_folder(tmp_path / "logs", records), tmp_path / "p.html").read_text()
    assert re.search(r"<dt>Duration</dt><dd>([^<]*)<", page).group(1) == text
    assert re.findall(r"<tr><td>\d+</td><td>([^<]*)</td>", page) == ["0:00.0", text]


def test_a_duration_no_flight_has_reads_unknown(tmp_path):
    from tarvik.report import write_report

    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=5, commands=False)
    sid = store.list_sessions(limit=1)[0].session_id
    store.log_command(sid, "hover", {}, 255, 1e300)  # its marker would go back 1e297 s
    store.close()
    page = write_report(tmp_path / "f.db", tmp_path / "p.html").read_text()
    assert re.search(r"<dt>Duration</dt><dd>unknown<", page)
    assert "-" not in re.search(r"<dt>Duration</dt><dd>([^<]*)<", page).group(1)


# --- the page never replaces what it is made from --------------------------------------------------

def _store(tmp_path):
    path = tmp_path / "flights.db"
    store = SQLiteLogger(path)
    store.end_session(fly(store, seconds=2))
    store.close()
    return path, path


def _journals(tmp_path):
    folder = journals(tmp_path / "logs")
    return folder, folder / "commands_2024-05-06.jsonl"


# (case, source, the output from (tmp_path, source), refused)
OVERWRITE = [
    ("the store itself", _store, lambda t, s: s, True),
    ("the store by another road", _store, lambda t, s: t / "sub" / ".." / s.name, True),
    ("a hard link to the store", _store, lambda t, s: (os.link(s, t / "link.db"), t / "link.db")[1], True),
    ("a symbolic link to the store", _store, lambda t, s: (os.symlink(s, t / "sym.html"), t / "sym.html")[1], True),
    ("the store's -wal file", _store, lambda t, s: t / (s.name + "-wal"), True),
    ("the store's -journal file", _store, lambda t, s: t / (s.name + "-journal"), True),
    ("beside the store", _store, lambda t, s: t / "flight.html", False),
    ("a journal of the folder", _journals, lambda t, s: s / "commands_2024-05-06.jsonl", True),
    ("a new journal name in the folder", _journals, lambda t, s: s / "drone_new.jsonl", True),
    ("another file of the folder", _journals, lambda t, s: (s / "notes.txt").write_text("keep") and s / "notes.txt",
     True),
    ("the folder itself", _journals, lambda t, s: s, True),
    ("a page in the folder", _journals, lambda t, s: s / "flight.html", False),
    ("an earlier page in the folder", _journals, lambda t, s: (s / "flight.html").write_text("old") and
     s / "flight.html", False),
]


@pytest.mark.parametrize("make, output, refused", [o[1:] for o in OVERWRITE], ids=[o[0] for o in OVERWRITE])
def test_an_output_naming_the_source_is_refused_and_the_source_kept(tmp_path, make, output, refused):
    (tmp_path / "sub").mkdir()
    source, kept = make(tmp_path)
    out = output(tmp_path, source)
    files = [kept] + sorted(p for p in source.iterdir() if p.suffix != ".html") if source.is_dir() else [kept]
    before = {p: p.read_bytes() for p in files}
    r = report(source, "-o", out)
    after = {p: p.read_bytes() for p in before}
    assert after == before
    if refused:
        assert r.returncode == 2 and r.stderr.count("\n") == 1 and "Traceback" not in r.stderr, r.stderr
        assert "choose another output path" in r.stderr or "Is a directory" in r.stderr
        assert not list(tmp_path.rglob("*.part"))
    else:
        assert r.returncode == 0, r.stderr
        assert out.read_text().startswith("<!DOCTYPE html>")


def test_the_python_function_refuses_it_too(tmp_path):
    from tarvik.report import ReportError, write_report

    path, _ = _store(tmp_path)
    with pytest.raises(ReportError, match="is the source itself"):
        write_report(path, path)
    assert path.read_bytes().startswith(b"SQLite format 3\0")


# --- names that are not UTF-8, odd rows, the standard output -------------------------------------


def test_names_that_are_not_utf8_are_read_and_written(tmp_path):
    from tarvik.report import write_report

    base = os.fsencode(tmp_path)
    good, _ = _store(tmp_path)
    latin = os.path.join(base, b"caf\xe9.db")
    os.link(good, latin)
    for args, written in ([latin, b"-o", os.path.join(base, b"a.html")], os.path.join(base, b"a.html")), \
                         ([os.fsencode(good), b"-o", os.path.join(base, b"caf\xe9.html")], os.path.join(base, b"caf\xe9.html")):
        r = subprocess.run([sys.executable, "-m", "tarvik.report", *args], capture_output=True, timeout=60)
        assert r.returncode == 0 and r.stderr == b"", r.stderr
        assert r.stdout == b"Flight report: " + written + b"\n"
        assert open(written, "rb").read().startswith(b"<!DOCTYPE html>")
    # from Python: bytes, and str with the surrogates os.fsdecode gives
    assert write_report(latin, os.path.join(base, b"b.html")) == tmp_path / "b.html"
    assert write_report(os.fsdecode(latin), os.fsdecode(os.path.join(base, b"c\xff.html"))).exists()
    # a journals folder and a journal whose names are not UTF-8
    folder = journals(tmp_path / "logs")
    odd = os.path.join(base, b"l\xf6gs")
    os.rename(folder, odd)
    os.rename(os.path.join(odd, b"commands_2024-05-06.jsonl"), os.path.join(odd, b"commands_\xe9.jsonl"))
    page = write_report(odd, tmp_path / "j.html").read_text()
    assert re.findall(r'<td class="name">([^<]*)</td>', page) == ["takeoff", "move", "land"]
    # a message names such a path with \x escapes, on one line
    r = subprocess.run([sys.executable, "-m", "tarvik.report", os.path.join(base, b"no\xe9.db")], capture_output=True,
                       timeout=60)
    assert r.returncode == 2 and b"no\\xe9.db" in r.stderr and r.stderr.count(b"\n") == 1


# (case, SQL run on a store, exit status, a text of the page or the line)
ROWS = [
    ("result past 64 bits", "UPDATE commands SET result=99999999999999999999 WHERE command='takeoff'", 0,
     "code 100000000000000000000"),  # SQLite keeps it as the real 1e20
    ("result a text", "UPDATE commands SET result='abc'", 2, "CommandRecord.result"),
    ("start not a time", "UPDATE sessions SET start_time='garbage'", 2, "Invalid isoformat string"),
    ("params not JSON", "UPDATE commands SET params='{not json'", 2, "JSONDecodeError"),
    ("drone id past 63 bits", "UPDATE sessions SET drone_id=9223372036854775807", 0, "drone 9223372036854775807"),
]


@pytest.mark.parametrize("sql, status, text", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_rows_edited_by_hand_give_a_page_or_one_line(tmp_path, sql, status, text):
    path, _ = _store(tmp_path)
    c = sqlite3.connect(path)
    c.executescript(sql)
    c.close()
    before = path.read_bytes()
    out = tmp_path / "p.html"
    r = report(path, "-o", out)
    assert r.returncode == status and "Traceback" not in r.stderr and path.read_bytes() == before, r.stderr
    if status:
        assert r.stderr.count("\n") == 1 and text in r.stderr, r.stderr
    else:
        page = out.read_text()
        assert text in page
        if "code" in text:
            assert re.search(r'<tr class="failed"><td>\d+</td><td>[^<]*</td><td class="name">takeoff<', page)


def test_a_postgres_failure_from_python_is_one_line_with_no_password_anywhere(tmp_path):
    import socket
    import traceback

    from tarvik.report import ReportError, write_report

    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    dsn = f"postgresql://bob:S3cretPW@127.0.0.1:{port}/db"
    with pytest.raises(ReportError) as e:
        write_report(dsn, tmp_path / "p.html")
    text = str(e.value)
    assert text.startswith("cannot read the PostgreSQL store") and "\n" not in text
    assert "S3cretPW" not in "".join(traceback.format_exception(e.value))
    r = report(dsn, "-o", tmp_path / "p.html")
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "S3cretPW" not in r.stderr


def test_a_long_output_name_is_written(tmp_path):
    from tarvik.report import write_report

    path, _ = _store(tmp_path)
    out = tmp_path / ("r" * 250 + ".html")  # 255 bytes: the longest name
    assert write_report(path, out).read_text().startswith("<!DOCTYPE html>")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["flights.db", "sub", out.name]) or \
        not list(tmp_path.glob("*.part"))


def _full():
    return open("/dev/full", "wb")


def _closed_pipe():
    r, w = os.pipe()
    os.close(r)
    return os.fdopen(w, "wb")


@pytest.mark.parametrize("stdout", [_full, _closed_pipe], ids=["dev-full", "closed-pipe"])
def test_a_stdout_that_fails_after_the_page_is_written_ends_nothing(tmp_path, stdout):
    path, _ = _store(tmp_path)
    out = tmp_path / "p.html"
    with stdout() as f:
        r = subprocess.run([sys.executable, "-m", "tarvik.report", str(path), "-o", str(out)], stdout=f,
                           stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert out.read_text().startswith("<!DOCTYPE html>")
    assert r.stderr.count("\n") == 1 and "the page was written to" in r.stderr and "Traceback" not in r.stderr


# --- a thread ended while it reads a store -------------------------------------------------------

# The store's read ends the thread the way pthread_exit does (a forced unwind: CPython ends a daemon
# thread so at interpreter exit). `close` is a plain callable: no Python frame runs for it on the
# thread being unwound. The thread dies holding the GIL, so the test watches its task go.
UNWOUND_CHILD = r"""
import asyncio, ctypes, functools, os, sys, threading, time
import tarvik.logging as tl
from tarvik.report import write_report

kind, path = sys.argv[1], sys.argv[2]
class Reading:
    def list_sessions(self, *a, **k):
        os.write(1, f"ending {threading.get_native_id()}\n".encode())
        ctypes.PyDLL(None).pthread_exit(None)
    close = functools.partial(os.write, 1, b"closed during the unwind\n")
    async def connect(self):
        pass
if kind == "sqlite":
    store = tl.SQLiteLogger(path)
    store.log_command(store.start_session(1), "takeoff", {}, 255, 1.0)
    store.close()
    tl.SQLiteLogger = type("Store", (Reading, tl.SQLiteLogger), {})
    source = path
else:
    tl.PostgresLogger = type("Store", (Reading, tl.PostgresLogger), {})
    source = "postgresql://u@127.0.0.1:9/db"
def run():
    try:
        write_report(source, path + ".html")
        os.write(1, b"written\n")
    except Exception as e:
        os.write(1, f"error {e}\n".encode())
threading.Thread(target=run, daemon=True).start()
time.sleep(60)
"""


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_store_is_read_without_the_python_store(tmp_path, kind):
    """Both stores are read in C++ alone: no Python store object whose clean-up a forced unwind
    could reach (the replaced store class would end the thread). The PostgreSQL store here has no
    server: the read fails with one line, never through the replaced class."""
    p = subprocess.Popen([sys.executable, "-c", UNWOUND_CHILD, kind, str(tmp_path / "f.db")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = p.stdout.readline()
    finally:
        p.kill()
        err = p.stderr.read()
        p.wait()
    if kind == "sqlite":
        assert line == "written\n", line + err
    else:
        assert line.startswith("error cannot read the PostgreSQL store: OperationalError: ") and "refused" in line, \
            line + err


# --- outputs that are not regular files: written into, never replaced ------------------------------


def _page_of(text):
    return text.startswith("<!DOCTYPE html>") and text.rstrip().endswith("</html>")


def _made(folder):
    """The folder's names, less what a read-only SQLite reader of a WAL store leaves (its -shm
    index, an empty -wal)."""
    return sorted(p.name for p in folder.iterdir()
                  if not p.name.endswith("-shm") and not (p.name.endswith("-wal") and p.stat().st_size == 0))


def test_output_minus_is_standard_output(tmp_path, store_file):
    r = subprocess.run([sys.executable, "-m", "tarvik.report", str(store_file), "-o", "-"], capture_output=True,
                       timeout=60, cwd=tmp_path)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    assert _page_of(r.stdout.decode()) and not (tmp_path / "-").exists()


@pytest.mark.parametrize("target", ["/proc/self/fd/1", "/dev/null"])
def test_a_link_to_a_device_or_descriptor_is_written_through_and_kept(tmp_path, store_file, target):
    link = tmp_path / "out.html"
    link.symlink_to(target)
    r = subprocess.run([sys.executable, "-m", "tarvik.report", str(store_file), "-o", str(link)], capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and os.readlink(link) == target
    if target == "/dev/null":
        assert r.stdout.decode().strip() == f"Flight report: {link}"
        assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    else:  # the page reached what descriptor 1 names (the pipe), and no line after it
        out = r.stdout.decode()
        assert out.startswith("<!DOCTYPE html>") and out.endswith("</html>\n")
    assert _made(tmp_path) == ["flights.db", "out.html"]


def test_a_fifo_gets_the_page_and_stays_a_fifo(tmp_path, store_file):
    import threading

    from tarvik.report import write_report

    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)
    got = []

    def read():
        with open(fifo, "rb") as f:
            got.append(f.read())
    reader = threading.Thread(target=read)
    reader.start()
    write_report(store_file, fifo)  # waits for the reader, which comes
    reader.join(30)
    assert _page_of(got[0].decode())
    import stat
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


READY_CHILD = """
import sys
from tarvik.report import _main
print("ready", flush=True)
sys.exit(_main(sys.argv[1:]))
"""


def _cpu_seconds(pid):
    """The processor seconds process `pid` (every thread of it) has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def interrupted_report(store, *args, after=0.5, around=contextlib.nullcontext, cpu=None):
    """(status, stderr, seconds from Ctrl-C to the end) of the command, interrupted once it has
    read the store (a wait that only Ctrl-C ends, or one of 5 s). `after`: seconds, or a wait to
    run; `around`: a context the Ctrl-C and the end are waited for in; `cpu`: a list given the
    processor seconds the command used from the Ctrl-C to its end (what a busy machine does not
    stretch, as it does the clock's)."""
    p = subprocess.Popen([sys.executable, "-c", READY_CHILD, str(store), *map(str, args)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, process_group=0,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert p.stdout.readline() == "ready\n"  # Python's own Ctrl-C handler is in place
        after() if callable(after) else time.sleep(after)
        assert p.poll() is None  # waiting (or reading): what was asked
        with around():
            used = _cpu_seconds(p.pid)
            before = os.times()
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
            took = time.monotonic() - sent
            if cpu is not None:  # the child's whole time, counted once it was waited for
                after = os.times()
                cpu.append(after.children_user + after.children_system - before.children_user
                           - before.children_system - used)
            return p.returncode, err, took
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


def test_a_fifo_nobody_reads_waits_and_ctrl_c_ends_it(tmp_path, store_file):
    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)
    status, err, _ = interrupted_report(store_file, "-o", fifo)
    assert status == 130 and "Traceback" not in err and err.endswith("interrupted\n"), err
    import stat
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and not list(tmp_path.glob("*.part"))


def _store_with_a_long_page(tmp_path):
    """A store whose page is far larger than a pipe holds (1500 commands)."""
    path = tmp_path / "flights.db"
    store = SQLiteLogger(path)
    sid = fly(store, seconds=20)
    store.close()
    with sqlite3.connect(path) as c:  # in one transaction: a command a write takes long on a busy disk
        c.executemany("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                      "VALUES (?, ?, 'move', ?, 255, 1.0)",
                      ((sid, dt.datetime.now().isoformat(), json.dumps({"direction": "up", "distance": i}))
                       for i in range(1500)))
    c.close()
    return path


QUIET_CHILD = """
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from tarvik.report import _main
print("ready", file=sys.stderr, flush=True)
sys.exit(_main(sys.argv[1:]))
"""


@pytest.mark.parametrize("proc", [True, False], ids=["with-proc", "without-proc"])
def test_ctrl_c_ends_a_page_on_standard_output_nobody_reads(tmp_path, proc):
    """Without /proc (a private mount namespace: needs root) the pipe is written in pieces once
    poll finds room, on the program's own descriptor."""
    import shutil

    path = _store_with_a_long_page(tmp_path)
    command = [sys.executable, "-c", QUIET_CHILD, str(path), "-o", "-"]
    if not proc:
        probe = subprocess.run(["unshare", "-m", "umount", "-l", "/proc"], capture_output=True) \
            if shutil.which("unshare") else None
        if probe is None or probe.returncode:
            pytest.skip("a mount namespace without /proc needs unshare and the right to unmount")
        command = ["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$@"', "sh", *command]
    r, w = os.pipe()
    try:
        p = subprocess.Popen(command, stdout=w,
                             stderr=subprocess.PIPE, text=True, process_group=0)
        os.close(w)
        w = None
        try:
            assert p.stderr.readline() == "ready\n"
            time.sleep(1.0)  # the pipe is full: the writer waits for room
            assert p.poll() is None
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            err = p.communicate(timeout=10)[1]
            assert time.monotonic() - sent < 1.0
            # What went into the pipe cannot be taken back: the line says how much went.
            got = 0
            while chunk := os.read(r, 1 << 16):
                got += len(chunk)
            assert p.returncode == 130 and got > 0, (got, err)
            assert re.fullmatch(rf"tarvik\.report: interrupted with the page cut: {got} of its (\d+) bytes had "
                                r"gone to <stdout>\n", err), (got, err)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)


ALARM_CHILD = """
import os, signal, sys, threading, time
r, w = os.pipe()
os.dup2(w, 1)
signal.signal(signal.SIGALRM, lambda *a: None)
from tarvik.report import _main
ticks = []
def ticker():
    while True:
        ticks.append(time.monotonic())
        time.sleep(0.05)
def watch():
    time.sleep(1.5)
    since = time.monotonic()
    time.sleep(1.0)
    os.write(2, b"%d\\n" % sum(1 for t in ticks if t > since))
    os._exit(0)
threading.Thread(target=ticker, daemon=True).start()
threading.Thread(target=watch, daemon=True).start()
signal.setitimer(signal.ITIMER_REAL, 1.0)
_main([sys.argv[1], "-o", "-"])
"""


def test_a_signal_while_the_page_waits_for_room_freezes_no_other_thread(tmp_path):
    """The page goes to a pipe nobody reads, in the main thread; a handled SIGALRM comes while
    it waits for room: the other threads go on running."""
    path = _store_with_a_long_page(tmp_path)
    r = subprocess.run([sys.executable, "-c", ALARM_CHILD, str(path)], capture_output=True, text=True, timeout=30)
    assert int(r.stderr.strip().splitlines()[-1]) >= 10, r.stderr


# (the output path, the stream the shell opened for it)
SHELL_DESCRIPTORS = [
    ("/dev/stdout", ">>"),
    ("/proc/self/fd/1", ">>"),
    ("/dev/fd/1", ">"),
    ("/dev/stderr", "2>>"),
    ("link", ">>"),  # a link of its own to /proc/self/fd/1
]


@pytest.mark.parametrize("output, redirect", SHELL_DESCRIPTORS, ids=[f"{o[0]}{o[1]}" for o in SHELL_DESCRIPTORS])
def test_a_path_naming_a_descriptor_is_written_as_the_descriptor_never_replaced(tmp_path, store_file, output, redirect):
    log = tmp_path / "build.log"
    log.write_text("EARLIER LINE\n")
    if output == "link":
        output = tmp_path / "out.html"
        output.symlink_to("/proc/self/fd/1")
    inode = log.stat().st_ino
    script = f'{{ echo HEAD; "$1" -m tarvik.report "$2" -o "$3"; echo "rc=$?"; echo TAIL; }} {redirect} "$4"'
    r = subprocess.run(["sh", "-c", script, "sh", sys.executable, store_file, output, log], capture_output=True,
                       text=True, timeout=60)
    text = log.read_text()
    assert log.stat().st_ino == inode  # the shell's file, never replaced
    if redirect.startswith("2"):
        assert "rc=0" in r.stdout, r.stdout + r.stderr
        assert text.startswith("EARLIER LINE\n<!DOCTYPE html>") and text.endswith("</html>\n"), text[:200]
    else:
        head = "" if redirect == ">" else "EARLIER LINE\n"
        assert text.startswith(head + "HEAD\n<!DOCTYPE html>"), text[:200]
        # the page went to standard output itself: no path line after </html>
        assert text.endswith("</html>\nrc=0\nTAIL\n"), text[-200:]
        assert "Flight report:" not in r.stdout + r.stderr


def test_a_descriptor_path_the_process_lacks_is_one_line(tmp_path, store_file):
    r = report(store_file, "-o", "/proc/self/fd/97")
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "Bad file descriptor" in r.stderr, r.stderr


@pytest.mark.parametrize("output", ["-", "/dev/stdout"])
def test_standard_output_that_is_the_store_itself_is_refused(tmp_path, output):
    path, _ = _store(tmp_path)
    before = path.read_bytes()
    r = subprocess.run(["sh", "-c", '"$1" -m tarvik.report "$2" -o "$3" >> "$2"', "sh", sys.executable, path, output],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "source" in r.stderr, r.stderr
    assert path.read_bytes() == before


def test_a_descriptor_path_without_proc_is_still_the_descriptor(tmp_path, store_file):
    """No /proc mounted (a private mount namespace: needs root): /dev/stdout still names descriptor 1."""
    import shutil

    probe = subprocess.run(["unshare", "-m", "umount", "-l", "/proc"], capture_output=True) \
        if shutil.which("unshare") else None
    if probe is None or probe.returncode:
        pytest.skip("a mount namespace without /proc needs unshare and the right to unmount")
    log = tmp_path / "build.log"
    log.write_text("EARLIER LINE\n")
    script = 'umount -l /proc && { echo HEAD; "$1" -m tarvik.report "$2" -o /dev/stdout; echo "rc=$?"; echo TAIL; } >> "$3"'
    r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", sys.executable, store_file, log],
                       capture_output=True, text=True, timeout=60)
    text = log.read_text()
    assert r.returncode == 0 and text.startswith("EARLIER LINE\nHEAD\n<!DOCTYPE html>"), r.stderr + text[:200]
    assert text.endswith("</html>\nFlight report: /dev/stdout\nrc=0\nTAIL\n"), text[-200:]


def test_a_link_to_a_regular_file_replaces_the_file_and_keeps_the_link(tmp_path, store_file):
    (tmp_path / "real.html").write_text("old")
    link = tmp_path / "link.html"
    link.symlink_to("real.html")
    r = report(store_file, "-o", link)
    assert r.returncode == 0, r.stderr
    assert link.is_symlink() and _page_of((tmp_path / "real.html").read_text())


@pytest.mark.parametrize("kind, line", [
    ("dangling", "is a symbolic link to nothing"),
    ("socket", "is neither a file, a FIFO nor a character device"),
    ("folder", "Is a directory"),
])
def test_outputs_that_cannot_take_a_page_are_one_line_and_kept(tmp_path, store_file, kind, line):
    import socket
    import stat

    out = tmp_path / "out"
    if kind == "dangling":
        out.symlink_to(tmp_path / "nowhere" / "p.html")
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(out))
    else:
        out.mkdir()
    before = os.lstat(out)
    r = report(store_file, "-o", out)
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and line in r.stderr, r.stderr
    after = os.lstat(out)
    assert stat.S_IFMT(after.st_mode) == stat.S_IFMT(before.st_mode) and after.st_ino == before.st_ino
    assert not list(tmp_path.glob("*.part"))


# --- deep journal lines on small stacks ---------------------------------------------------------------


def _deep(kind, depth):
    """A call-journal line whose args nest `depth` deep (written as text: the host's encoder stops earlier)."""
    opened, closed = ("[", "]") if kind == "list" else ('{"a": ', "}")
    head = json.dumps({"timestamp": T0.isoformat(), "method": "takeoff", "success": True, "result": None})[:-1]
    return head + ', "args": {"height": 50, "x": ' + opened * depth + "1" + closed * depth + "}}"


@pytest.mark.parametrize("kind", ["list", "object"])
@pytest.mark.parametrize("depth, stack", [(200, 64 << 10), (500, 128 << 10), (998, 256 << 10)])
def test_a_deeply_nested_journal_line_on_a_small_thread_stack_is_skipped(tmp_path, kind, depth, stack):
    folder = journals(tmp_path / "logs")
    deep = _deep(kind, depth)
    with open(folder / "commands_2024-05-06.jsonl", "a") as f:
        f.write(deep + "\n")
    out = tmp_path / "p.html"
    assert written_on_a_thread(folder, out, stack) == [out]
    page = out.read_text()
    assert 'id="sample-count">400<' in page and re.findall(r'<td class="name">([^<]*)</td>', page)[:1] == ["takeoff"]


def test_a_deeply_nested_journal_line_on_a_small_main_stack_is_skipped(tmp_path):
    import resource

    folder = journals(tmp_path / "logs")
    deep = _deep("list", 998)
    with open(folder / "commands_2024-05-06.jsonl", "a") as f:
        f.write(deep + "\n")
    r = subprocess.run([sys.executable, "-m", "tarvik.report", str(folder), "-o", str(tmp_path / "p.html")],
                       capture_output=True, text=True, timeout=60,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (256 << 10, 256 << 10)))
    assert r.returncode == 0, r.stderr


# --- the store is read as it is: nothing of it changes --------------------------------------------


def _schema(path):
    with sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True) as c:
        return sorted(c.execute("SELECT type, name, sql FROM sqlite_master").fetchall()), \
            c.execute("PRAGMA journal_mode").fetchone()[0]


@pytest.mark.parametrize("mode", ["delete", "wal"])
def test_the_report_changes_nothing_of_the_store(tmp_path, mode):
    path, _ = _store(tmp_path)
    with sqlite3.connect(path) as c:
        c.execute(f"PRAGMA journal_mode={mode}")
        c.execute("DROP INDEX idx_telemetry_timestamp")
    c.close()
    files = sorted(p.name for p in tmp_path.iterdir())
    before = (_schema(path), path.read_bytes())
    assert before[0][1] == mode
    for p in tmp_path.glob("*.db-*"):  # what the read-only look above left
        p.unlink()
    r = report(path, "-o", tmp_path / "p.html")
    assert r.returncode == 0, r.stderr
    assert _made(tmp_path) == sorted(files + ["p.html"])
    assert (_schema(path), path.read_bytes()) == before


def _killed_writer(path, sql):
    """A writer that runs `sql` on the store and is killed before it ends (no clean-up of its own)."""
    subprocess.run([sys.executable, "-c", f"""
import os, signal, sqlite3
c = sqlite3.connect({str(path)!r}, isolation_level=None)
c.execute("PRAGMA cache_size=5")
c.execute("PRAGMA wal_autocheckpoint=0")
cols = ", ".join(r[1] for r in c.execute("PRAGMA table_info(telemetry)") if r[1] != "id")
{sql}
os.kill(os.getpid(), signal.SIGKILL)"""], timeout=60)


WAL_DOUBLED = 'c.execute("PRAGMA journal_mode=wal"); c.execute(f"INSERT INTO telemetry({cols}) SELECT {cols} FROM telemetry")'
HOT_JOURNAL = ('c.execute("PRAGMA journal_mode=delete"); c.execute("BEGIN")\n'
               'for _ in range(6): c.execute(f"INSERT INTO telemetry({cols}) SELECT {cols} FROM telemetry")\n'
               'c.execute("UPDATE telemetry SET altitude = -999")')


def _flown_store(path):
    store = SQLiteLogger(path)
    fly(store, seconds=20)
    store.close()
    return path


def test_a_store_whose_writer_was_killed_is_read_with_its_log_and_left_as_it_was(tmp_path):
    path = _flown_store(tmp_path / "flights.db")
    _killed_writer(path, WAL_DOUBLED)
    wal = tmp_path / "flights.db-wal"
    assert wal.stat().st_size > 0
    before = path.read_bytes(), wal.read_bytes()
    r = report(path, "-o", tmp_path / "p.html")
    assert r.returncode == 0, r.stderr
    assert 'id="sample-count">800<' in (tmp_path / "p.html").read_text()  # the rows only in the log too
    assert (path.read_bytes(), wal.read_bytes()) == before  # no checkpoint: neither file written


def test_an_unfinished_transaction_is_named_and_never_rolled_back_by_the_report(tmp_path):
    path = _flown_store(tmp_path / "flights.db")
    _killed_writer(path, HOT_JOURNAL)
    journal = tmp_path / "flights.db-journal"
    before = path.read_bytes(), journal.read_bytes()
    r = report(path, "-o", tmp_path / "p.html")
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert "unfinished transaction (its rollback journal)" in r.stderr and "malformed" not in r.stderr, r.stderr
    assert (path.read_bytes(), journal.read_bytes()) == before and not (tmp_path / "p.html").exists()


# (case, what the writer leaves, whether the -shm is kept, status, what the page or the line says)
READ_ONLY_LOGS = [
    ("wal-without-shm", WAL_DOUBLED, False, 2, "the store's write-ahead log cannot be read here"),
    ("wal-with-shm", WAL_DOUBLED, True, 0, 'id="sample-count">800<'),
    ("hot-journal", HOT_JOURNAL, False, 2, "unfinished transaction (its rollback journal)"),
]


@pytest.mark.parametrize("left, keep_shm, status, text", [c[1:] for c in READ_ONLY_LOGS],
                         ids=[c[0] for c in READ_ONLY_LOGS])
def test_rows_beside_a_store_on_a_read_only_medium_are_read_or_said_never_skipped(tmp_path, left, keep_shm, status,
                                                                                  text):
    """A read-only mount in a private mount namespace (needs root)."""
    import shutil

    medium, mount = tmp_path / "medium", tmp_path / "mnt"
    medium.mkdir()
    mount.mkdir()
    path = _flown_store(medium / "flights.db")
    _killed_writer(path, left)
    if not keep_shm and (medium / "flights.db-shm").exists():
        (medium / "flights.db-shm").unlink()
    probe = subprocess.run(["unshare", "-m", "mount", "--bind", "-o", "ro", str(medium), str(mount)],
                           capture_output=True) if shutil.which("unshare") else None
    if probe is None or probe.returncode:
        pytest.skip("a read-only mount needs unshare and the right to mount")
    out = tmp_path / "p.html"
    script = 'mount --bind -o ro "$1" "$2" && exec "$3" -m tarvik.report "$2/flights.db" -o "$4"'
    r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", medium, mount, sys.executable, out],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == status, r.stderr
    if status:
        assert r.stderr.count("\n") == 1 and text in r.stderr and "malformed" not in r.stderr, r.stderr
        assert not out.exists()
    else:
        assert text in out.read_text()


def test_a_store_on_a_read_only_medium_gives_a_page(tmp_path):
    """A store in WAL mode on a read-only mount (a private mount namespace: needs root)."""
    import shutil

    path, _ = _store(tmp_path)
    medium, mount = tmp_path / "medium", tmp_path / "mnt"
    medium.mkdir()
    mount.mkdir()
    shutil.copy(path, medium)
    out = tmp_path / "p.html"
    probe = subprocess.run(["unshare", "-m", "mount", "--bind", "-o", "ro", str(medium), str(mount)],
                           capture_output=True) if shutil.which("unshare") else None
    if probe is None or probe.returncode:
        pytest.skip("a read-only mount needs unshare and the right to mount")
    script = 'mount --bind -o ro "$1" "$2" && exec "$3" -m tarvik.report "$2/flights.db" -o "$4"'
    r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", medium, mount, sys.executable, out],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert 'id="sample-count">40<' in out.read_text()
    assert os.listdir(medium) == ["flights.db"]


def _locked(path, how):
    """A connection holding the store's lock: a writer's (BEGIN IMMEDIATE, a plain reader still
    reads) or an exclusive one (nobody reads)."""
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("PRAGMA journal_mode=delete")
    c.execute(f"BEGIN {how}")
    c.execute("UPDATE sessions SET notes = 'held'")
    return c


def test_a_store_a_writer_holds_is_read(tmp_path):
    path, _ = _store(tmp_path)
    c = _locked(path, "IMMEDIATE")
    try:
        r = report(path, "-o", tmp_path / "p.html")
        assert r.returncode == 0, r.stderr
    finally:
        c.rollback()
        c.close()


def test_a_store_locked_exclusively_waits_then_says_busy(tmp_path):
    path, _ = _store(tmp_path)
    c = _locked(path, "EXCLUSIVE")
    try:
        started = time.monotonic()
        r = report(path, "-o", tmp_path / "p.html")
        waited = time.monotonic() - started
    finally:
        c.rollback()
        c.close()
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "the store is busy" in r.stderr, r.stderr
    assert "not a session store" not in r.stderr and 4.5 < waited < 30


def test_ctrl_c_in_a_store_wait_ends_at_once_with_130(tmp_path):
    path, _ = _store(tmp_path)
    c = _locked(path, "EXCLUSIVE")
    try:
        status, err, ended = interrupted_report(path, "-o", tmp_path / "p.html")
    finally:
        c.rollback()
        c.close()
    assert status == 130 and "Traceback" not in err and ended < 1.5, (status, err)
    assert not (tmp_path / "p.html").exists()


# (case, SQL on a store, exit status, a text of the line)
VERSIONS = [
    ("no altitude", "ALTER TABLE telemetry DROP COLUMN altitude", 2, "telemetry.altitude"),
    ("no command name nor battery", "ALTER TABLE commands DROP COLUMN command; ALTER TABLE telemetry DROP COLUMN battery",
     2, "telemetry.battery, commands.command"),
    ("no end, params, result, duration", "ALTER TABLE sessions DROP COLUMN end_time; "
     "ALTER TABLE commands DROP COLUMN params; ALTER TABLE commands DROP COLUMN result; "
     "ALTER TABLE commands DROP COLUMN duration_ms; DROP INDEX idx_sessions_drone; ALTER TABLE sessions DROP COLUMN drone_id",
     0, None),
    ("an extra column", "ALTER TABLE telemetry ADD COLUMN wind REAL", 0, None),
]


@pytest.mark.parametrize("sql, status, text", [v[1:] for v in VERSIONS], ids=[v[0] for v in VERSIONS])
def test_a_store_of_another_version_gives_a_page_or_names_what_is_missing(tmp_path, sql, status, text):
    path, _ = _store(tmp_path)
    with sqlite3.connect(path) as c:
        c.executescript(sql)
    c.close()
    r = report(path, "-o", tmp_path / "p.html")
    assert r.returncode == status, r.stderr
    if status:
        assert r.stderr.count("\n") == 1 and text in r.stderr and "another version" in r.stderr, r.stderr
    else:
        assert 'id="sample-count">40<' in (tmp_path / "p.html").read_text()


@pytest.mark.parametrize("argv", [
    ["host=db", "password=S3cretPW", "dbname=f"],
    ["host=db password=S3cretPW", "dbname=f"],
    ["x.db", "extra", "postgresql://bob:S3cretPW@db/app"],
    ["--session", "a", "b", "password = S3cretPW"],
])
def test_a_usage_error_masks_the_password_it_quotes(argv):
    r = report(*argv)
    assert r.returncode == 2 and "usage: python -m tarvik.report" in r.stderr and "unrecognized arguments" in r.stderr
    assert "S3cretPW" not in r.stderr + r.stdout and "Traceback" not in r.stderr


@pytest.mark.parametrize("seconds, unit", [(60, "s"), (599, "s"), (1000, "min"), (3 * 3600 + 7, "min")])
def test_every_time_label_names_the_time_it_stands_at(tmp_path, seconds, unit):
    from tarvik.report import write_report

    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=seconds, hz=2, commands=False)
    store.close()
    page = write_report(tmp_path / "f.db", tmp_path / "p.html").read_text()
    svg = re.search(r'<svg id="height".*?</svg>', page, re.S).group(0)
    assert f"time ({unit})" in svg
    left, _, width, _ = map(float, re.search(r'<rect class="plot-area" x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" '
                                             r'height="([\d.]+)"', svg).groups())
    ticks = [(float(x), float(t)) for x, t in
             re.findall(r'<text class="tick" x="([\d.]+)" y="[\d.]+" text-anchor="middle">([\d.]+)</text>', svg)]
    assert len(ticks) >= 3
    span = seconds - 0.5  # first to last sample
    per = 60 if unit == "min" else 1
    for x, label in ticks:
        at = (x - left) / width * span  # the time this label stands at
        assert abs(at - label * per) <= span / width * 1.5, (x, label, at)


@pytest.mark.parametrize("source", ["journals", "store"])
def test_stick_frames_are_one_manual_control_band_with_their_count(tmp_path, source):
    from tarvik.report import write_report

    frames = [call_record(10 + i / 20, "send_manual_control", {"forward": 0.5, "right": 0, "up": 0, "rotate": 0},
                          True, elapsed=0.001) for i in range(224)]
    if source == "journals":
        folder = journals(tmp_path / "logs")
        with open(folder / "commands_2024-05-06.jsonl", "a") as f:
            f.write("\n".join(frames) + "\n")
    else:
        folder = tmp_path / "f.db"
        store = SQLiteLogger(folder)
        sid = fly(store, seconds=30, hz=10)
        for _ in range(224):
            store.log_command(sid, "send_manual_control", {"forward": 0.5}, 255, 1.0)
        store.close()
    page = write_report(folder, tmp_path / "p.html").read_text()
    names = re.findall(r'<td class="name">([^<]*)</td>', page)
    assert "send_manual_control" not in names and names
    assert re.search(r'id="command-count">(\d+)<', page).group(1) == str(len(names))
    assert 'id="manual-count">224 frame(s)<' in page
    bands = re.findall(r'<g class="manual"><title>manual control: (\d+) frame\(s\)', page)
    assert bands == ["224"]
    assert "manual control</span>" in page


def _two_runs(folder):
    """Two runs of one day in one pair of journals: 400 samples and 3 commands, then, 20 minutes
    later, 100 samples and 1 command."""
    journals(folder)
    later = 1200
    with open(folder / "drone_2024-05-06.jsonl", "a") as f:
        f.write("\n".join(flight_record(later + i / 20, 5, 5, 30, 60) for i in range(100)) + "\n")
    with open(folder / "commands_2024-05-06.jsonl", "a") as f:
        f.write(call_record(later + 1, "takeoff", {"height": 30}, {"_enum": "CommandResult", "value": "SUCCESS"}) + "\n")
    return folder


@pytest.mark.parametrize("session, samples, names, run", [
    (None, 100, ["takeoff"], "run 2 of 2"),
    ("2", 100, ["takeoff"], "run 2 of 2"),
    ("1", 400, ["takeoff", "move", "land"], "run 1 of 2"),
])
def test_a_folder_of_two_runs_gives_one_run_and_says_which(tmp_path, session, samples, names, run):
    folder = _two_runs(tmp_path / "logs")
    out = tmp_path / "p.html"
    r = report(folder, "-o", out, *(["--session", session] if session else []))
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert f'id="sample-count">{samples}<' in page
    assert re.findall(r'<td class="name">([^<]*)</td>', page) == names
    assert f'<span id="session">{run}</span>' in page and "The journals hold 2 runs" in page


@pytest.mark.parametrize("session", ["3", "0", "x", "-1"])
def test_an_unknown_run_is_one_line_naming_the_runs(tmp_path, session):
    r = report(_two_runs(tmp_path / "logs"), "-o", tmp_path / "p.html", "--session", session)
    assert r.returncode == 2 and r.stderr.count("\n") == 1 and "holds 2 run(s), --session 1 to 2" in r.stderr


def test_a_folder_of_one_run_says_nothing_of_runs(tmp_path):
    folder = journals(tmp_path / "logs")
    page = (tmp_path / "p.html")
    assert report(folder, "-o", page).returncode == 0
    assert "runs" not in page.read_text() and report(folder, "-o", page, "--session", "1").returncode == 0


def test_runs_of_calls_alone_are_parted_by_a_connect(tmp_path):
    records = [stamped(0, "connect", success=True), stamped(5, "takeoff", success=True),
               stamped(400, "land", success=True),  # a long pause within the run
               stamped(1000, "connect", success=True), stamped(1003, "takeoff", success=True)]
    folder = calls_folder(tmp_path / "logs", records)
    r = report(folder, "-o", tmp_path / "p.html", "--session", "1")
    assert r.returncode == 0, r.stderr
    page = (tmp_path / "p.html").read_text()
    assert re.findall(r'<td class="name">([^<]*)</td>', page) == ["connect", "takeoff", "land"]
    assert '<span id="session">run 1 of 2</span>' in page


def test_manual_control_and_minute_labels_in_chromium(tmp_path, chromium):  # noqa: F811 - fixture
    folder = tmp_path / "logs"
    folder.mkdir()
    span = 999.5
    (folder / "drone_2024-05-06.jsonl").write_text(
        "\n".join(flight_record(i / 2, i % 100, i % 50, 80, 90 - i // 100) for i in range(2000)) + "\n")
    calls = [call_record(1, "takeoff", {"height": 80}, {"_enum": "CommandResult", "value": "SUCCESS"})]
    calls += [call_record(100 + i / 20, "send_manual_control", {"forward": 0.3}, True, elapsed=0.001) for i in range(224)]
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    out = tmp_path / "p.html"
    assert report(folder, "-o", out).returncode == 0
    chromium.get(out.as_uri())
    drawn = chromium.execute_script("""
        const svg = document.getElementById('height'), box = svg.querySelector('.plot-area').getBBox();
        const bands = Array.from(svg.querySelectorAll('g.manual')).map(g => {
          const r = g.querySelector('rect').getBBox();
          return [g.querySelector('title').textContent, r.x, r.width, r.x >= box.x && r.x + r.width <= box.x + box.width
                  && r.y >= box.y && r.y + r.height <= box.y + box.height];
        });
        const ticks = Array.from(svg.querySelectorAll('text.tick')).filter(t => t.getAttribute('text-anchor') === 'middle')
          .map(t => { const b = t.getBBox(); return [b.x + b.width / 2, parseFloat(t.textContent)]; });
        return [box.x, box.width, bands, ticks,
                Array.from(document.querySelectorAll('#commands tbody .name')).map(n => n.textContent),
                document.getElementById('manual-count').textContent];""")
    left, width, bands, ticks, names, count = drawn
    assert names == ["takeoff"] and count == "224 frame(s)"
    assert len(bands) == 1 and bands[0][0].startswith("manual control: 224 frame(s) from 1:40.0") and bands[0][3]
    assert abs((bands[0][1] - left) / width * span - 100) < 3  # the band starts where the frames do
    assert len(ticks) >= 3
    for x, minutes in ticks:  # each label stands where its minute is
        assert abs((x - left) / width * span - minutes * 60) < 3, (x, minutes)


@pytest.mark.parametrize("depth", [300, 5000, 100_000])
def test_deeply_nested_stored_parameters_on_a_small_stack_give_a_page(tmp_path, depth):
    path, _ = _store(tmp_path)
    with sqlite3.connect(path) as c:
        c.execute("UPDATE commands SET params = ? WHERE command = 'takeoff'", ("[" * depth + "]" * depth,))
    c.close()
    out = tmp_path / "p.html"
    assert written_on_a_thread(path, out, 128 << 10) == [out]
    page = out.read_text()
    assert 'id="sample-count">40<' in page
    row = re.search(r'<td class="name">takeoff</td><td class="params">([^<]*)<', page).group(1)
    assert row == "&quot;&lt;parameters that cannot be shown&gt;&quot;" or re.fullmatch(r"\[+&quot;...&quot;\]+", row), row


def test_deeply_nested_stored_parameters_on_the_main_thread_give_a_page(tmp_path):
    path, _ = _store(tmp_path)
    with sqlite3.connect(path) as c:
        c.execute("UPDATE commands SET params = ? WHERE command = 'takeoff'", ("[" * 100_000 + "]" * 100_000,))
    c.close()
    r = report(path, "-o", tmp_path / "p.html")
    assert r.returncode == 0, r.stderr
    assert "&lt;parameters that cannot be shown&gt;" in (tmp_path / "p.html").read_text()


def test_many_stretches_of_stick_frames_stay_one_band_a_pixel_column(tmp_path):
    from tarvik.report import write_report

    frames = [call_record(i * 3.0, "send_manual_control", {"forward": 0.1}, True, elapsed=0.001) for i in range(20_000)]
    folder = calls_folder(tmp_path / "logs", [])
    with open(folder / "commands_2024-05-06.jsonl", "w") as f:
        f.write("\n".join(frames) + "\n")
    page = write_report(folder, tmp_path / "p.html").read_text()
    counts = [int(n) for n in re.findall(r'<g class="manual"><title>manual control: (\d+) frame', page)]
    assert sum(counts) == 20_000 and len(counts) <= 900 and len(page) < 400_000


def test_a_postgres_store_is_read_as_it_is(tmp_path, postgres_server, pg_dsn):
    store = connect(PostgresLogger(pg_dsn))
    try:
        sid = fly(store, seconds=2)
    finally:
        store.close()
    schema = re.search(r"search_path=(\w+)", pg_dsn).group(1)
    postgres_server.psql(f"DROP INDEX {schema}.idx_telemetry_timestamp")

    def indexes():
        return sorted(r[0] for r in postgres_server.psql(f"SELECT indexname FROM pg_indexes WHERE schemaname = '{schema}'"))
    before = indexes()
    r = report(pg_dsn, "--session", sid, "-o", tmp_path / "p.html")
    assert r.returncode == 0, r.stderr
    assert indexes() == before and "idx_telemetry_timestamp" not in before and len(before) >= 3


def test_ctrl_c_while_a_large_store_is_read_ends_at_once_without_a_page(tmp_path):
    path, _ = _store(tmp_path)
    with sqlite3.connect(path) as c:
        sid = c.execute("SELECT session_id FROM sessions").fetchone()[0]
        c.executemany("INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, "
                      "roll, altitude, battery, barrier) VALUES (?, ?, 1, 2, 3, 0, 0, 0, 0, 0, 0, 3, 50, 0)",
                      ((sid, (T0 + dt.timedelta(seconds=i / 20)).isoformat(timespec="microseconds")) for i in range(600_000)))
    c.close()
    out = tmp_path / "p.html"
    status, err, ended = interrupted_report(path, "-o", out, after=0.1)  # the read takes longer
    assert status == 130 and "Traceback" not in err and ended < 1.0, (status, err, ended)
    assert not out.exists() and not list(tmp_path.glob("*.part"))

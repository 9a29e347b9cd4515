"""The flight report true to the flight: each drone's samples in the order written (a clock set
back mid-flight is noted and left out of the distance), a store's run as its sessions that overlap
in time (a drone that connected again drawn whole, a later lone flight its own run), and the
command's end (a late Ctrl-C, asyncio's cancel)."""

import datetime as dt
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from sessionstore import connect
from tarvik.core.models import FlightData, Orientation, Vector3
from tarvik.logging import PostgresLogger, SQLiteLogger
from test_flight_report import T0, report

pytestmark = pytest.mark.timeout(120)

ZERO = Vector3(x=0, y=0, z=0)
PATH_CM = 599  # 600 samples 1 cm apart along x


def _stamps(samples, hz=20.0, back=None):
    """Seconds after T0 of each sample at `hz`; `back` (index, seconds): the clock is set back by
    that much before that sample (every later stamp too)."""
    return [i / hz - (back[1] if back and i >= back[0] else 0) for i in range(samples)]


def _data(stamps, x0=0.0):
    return [FlightData(timestamp=T0 + dt.timedelta(seconds=t), position=Vector3(x=x0 + i, y=0, z=50), velocity=ZERO,
                       acceleration=ZERO, orientation=Orientation(yaw=0, pitch=0, roll=0), altitude_tof=50,
                       altitude_baro=0.5, battery_percent=90) for i, t in enumerate(stamps)]


class Stores:
    """Stores of one kind, written by the library; session times set as a test needs them."""

    def __init__(self, kind, tmp_path, request):
        self.kind = kind
        if kind == "sqlite":
            self.source = tmp_path / "f.db"
            self.store = SQLiteLogger(self.source)
        else:
            self.server = request.getfixturevalue("postgres_server")
            self.source = request.getfixturevalue("pg_dsn")
            self.schema = re.search(r"search_path=(\w+)", self.source).group(1)
            self.store = connect(PostgresLogger(self.source))

    def session(self, drone, stamps, x0=0.0, address=None, ended=True):
        """A session of `drone`: its samples at `stamps` (seconds after T0), begun at its first stamp
        and ended at its last (or never ended)."""
        sid = self.store.start_session(drone, notes="test", drone_address=address)
        self.store.log_telemetry_batch(sid, _data(stamps, x0))
        if ended:
            self.store.end_session(sid)
        start = T0 + dt.timedelta(seconds=stamps[0])
        end = T0 + dt.timedelta(seconds=max(stamps)) if ended else None
        if self.kind == "sqlite":
            with sqlite3.connect(self.source) as c:
                c.execute("UPDATE sessions SET start_time = ?, end_time = ? WHERE session_id = ?",
                          (start.isoformat(), end and end.isoformat(), sid))
            c.close()
        else:
            end_text = f"'{end.astimezone().isoformat()}'" if end else "NULL"
            self.server.psql(f"UPDATE {self.schema}.sessions SET start_time = '{start.astimezone().isoformat()}', "
                             f"end_time = {end_text} WHERE session_id = '{sid}'")
        return sid

    def close(self):
        self.store.close()


@pytest.fixture(params=["sqlite", "postgres"])
def stores(request, tmp_path):
    s = Stores(request.param, tmp_path, request)
    yield s
    s.close()


def _distance(page, who=""):
    return float(re.search(rf"<dt>Distance flown{re.escape(who)}</dt><dd>([\d.]+) cm<", page).group(1))


def _notes(page):
    return re.findall(r"<li>([^<]*)</li>", page)


# --- the order written, a clock set back ---------------------------------------------------------


def _journals_of(folder, stamps, connects=()):
    """A journals folder: telemetry at `stamps`, a call journal of a connect at each of `connects`."""
    folder.mkdir()
    if connects:
        (folder / "commands_2024-05-06.jsonl").write_text("".join(json.dumps(
            {"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "method": "connect", "success": True}) + "\n"
            for t in connects))
    lines = [json.dumps({"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "msg_id": 206,
                         "msg_type": "MAVLink_report_flight_data_message", "drone_id": 7, "drone_address": "127.0.0.2",
                         "data": {"x": i, "y": 0, "z": 50, "distance": 50, "battery_volumn": 90}})
             for i, t in enumerate(stamps)]
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(lines) + "\n")
    return folder


@pytest.mark.parametrize("back", [2, 30])
@pytest.mark.parametrize("source", ["sqlite", "postgres", "journals"])
def test_a_clock_set_back_mid_flight_is_noted_and_left_out_of_the_distance(tmp_path, request, source, back):
    stamps = _stamps(PATH_CM + 1, back=(300, back))
    if source == "journals":
        path = _journals_of(tmp_path / "logs", stamps)
    else:
        s = Stores(source, tmp_path, request)
        s.session(7, stamps)
        s.close()
        path = s.source
    out = tmp_path / "p.html"
    r = report(path, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="sample-count">600<' in page
    assert abs(_distance(page) - PATH_CM) <= PATH_CM / 10, _distance(page)
    went_back = [n for n in _notes(page) if "time went back" in n]
    assert len(went_back) == 1 and re.match(r"Telemetry time went back (1\.9|2\.0|29\.9|30\.0) s at ", went_back[0]), went_back
    # the track is drawn in the order flown: its lines break at the step, each going one way
    svg = re.search(r'<svg id="path".*?</svg>', page, re.S).group(0)
    lines = [[float(p.split(",")[0]) for p in pts.split()] for pts in re.findall(r'<polyline class="track" points="([^"]*)"', svg)]
    assert len(lines) == 2 and all(line == sorted(line) for line in lines), lines


# A journals folder's run split hears the order written: (clock step at sample 300 in s, positive
# back, connect calls' stamps, runs, samples on the last run's page, a note expected there).
JOURNAL_STEPS = [
    (120, (), 1, 600, "time went back 120.0 s"),
    (120, (-1,), 1, 600, "time went back 120.0 s"),
    (-120, (-1,), 1, 600, "Telemetry gap of 120.0 s"),  # set forward within one connection
    (-120, (-1, 134), 2, 300, "The journals hold 2 runs"),  # a silence ended by a connect: a new run
    (-20, (-1, 34), 1, 600, "Telemetry gap of 20.0 s"),  # a connect 20 s after a silence: the same run
    (-120, (), 2, 300, "The journals hold 2 runs"),  # no connect journalled: a silence parts
]


@pytest.mark.parametrize("step, connects, runs, samples, note", JOURNAL_STEPS)
def test_a_journal_run_is_split_by_a_new_connection_not_by_a_clock_step(tmp_path, step, connects, runs, samples, note):
    folder = _journals_of(tmp_path / "logs", _stamps(PATH_CM + 1, back=(300, step)), connects)
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert f'id="sample-count">{samples}<' in page and any(note in n for n in _notes(page)), _notes(page)
    assert (f"of {runs}</span>" in page) == (runs > 1)
    assert abs(_distance(page) - (samples - 1)) <= samples / 10, _distance(page)


def _one_stamp_at(index, t):
    stamps = _stamps(PATH_CM + 1)
    stamps[index] = t
    return stamps


# The notes' texts of steps back: (stamps, the step-back note's head). Every note's place is a time
# into the flight, never hours off by a stamp set far back.
STEP_TEXTS = [
    (_stamps(PATH_CM + 1, back=(300, 0.07)), "Telemetry time went back 20 ms at 0:15.0 "),
    (_stamps(PATH_CM + 1, back=(300, 0.0502)), "Telemetry time went back less than 1 ms at 0:15.0 "),
    (_stamps(PATH_CM + 1, back=(300, 0.15)), "Telemetry time went back 0.1 s at 0:15.0 "),
    (_one_stamp_at(50, -2e9), "Telemetry time went back 2e+09 s at 0:02.5 "),  # one stamp of 1960
]


@pytest.mark.parametrize("stamps, head", STEP_TEXTS)
def test_a_step_back_is_said_in_a_unit_it_shows_in_and_placed_in_the_flight(tmp_path, stamps, head):
    s = Stores("sqlite", tmp_path, None)
    s.session(7, stamps)
    s.close()
    out = tmp_path / "p.html"
    r = report(s.source, "-o", out)
    assert r.returncode == 0, r.stderr
    notes = _notes(out.read_text())
    assert [n for n in notes if "went back" in n][0].startswith(head), notes
    places = re.findall(r" at (\d+(?::\d\d)+)", " ".join(notes))
    assert places and all(len(p.split(":")) == 2 for p in places), notes


def test_a_fleet_drone_whose_clock_steps_back_keeps_its_own_order(tmp_path):
    # two drones' samples interleaved in one store; drone 2's clock is set back mid-flight
    s = Stores("sqlite", tmp_path, None)
    s.session(1, _stamps(PATH_CM + 1), address="127.0.0.2")
    s.session(2, _stamps(PATH_CM + 1, back=(200, 5)), x0=1000, address="127.0.0.3")
    s.close()
    out = tmp_path / "p.html"
    assert report(s.source, "-o", out).returncode == 0
    page = out.read_text()
    assert 'id="drone-count">2<' in page
    distances = [float(d) for d in re.findall(r"<dt>Distance flown <span[^>]*></span>[^<]*</dt><dd>([\d.]+) cm<", page)]
    assert len(distances) == 2 and all(abs(d - PATH_CM) <= PATH_CM / 10 for d in distances), distances
    went_back = [n for n in _notes(page) if "time went back" in n]
    assert len(went_back) == 1 and went_back[0].startswith("drone 2 (127.0.0.3): Telemetry time went back "), went_back
    assert went_back[0].endswith("(the clock was set back): the lines break there, and that step is left out of the "
                                 "distance."), went_back


# --- a store's runs ----------------------------------------------------------------------------


def test_a_drone_that_connected_again_mid_flight_is_drawn_whole(stores, tmp_path):
    # 40 samples, the link lost for 0.5 s, 310 more in a new session of the same drone
    first = stores.session(7, _stamps(40), address="127.0.0.2")
    second = stores.session(7, [2.5 + t for t in _stamps(310)], x0=40, address="127.0.0.2")
    stores.close()
    for session in (None, first, second):
        args = ("--session", session) if session else ()
        r = report(stores.source, *args, "-o", tmp_path / "p.html")
        assert r.returncode == 0, r.stderr
        page = (tmp_path / "p.html").read_text()
        assert 'id="sample-count">350<' in page and "drone-count" not in page, session
        assert f"2 sessions of this flight (the drone connected again) drawn as one: {first}, {second}." in _notes(page)
        assert abs(_distance(page) - 349) <= 35


def test_a_fleet_drone_that_connected_again_is_one_drone_drawn_whole(stores, tmp_path):
    stores.session(1, _stamps(350), address="127.0.0.2")
    stores.session(2, _stamps(40), x0=500, address="127.0.0.3", ended=False)  # the link lost, never ended
    stores.session(2, [3 + t for t in _stamps(310)], x0=540, address="127.0.0.3")
    stores.close()
    out = tmp_path / "p.html"
    r = report(stores.source, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="drone-count">2<' in page and 'id="sample-count">700<' in page
    assert any(n.startswith("drone 2 (127.0.0.3): 2 sessions of this flight") for n in _notes(page)), _notes(page)
    for drone, merged in (("2", True), ("1", False)):  # one alone: the note of its own sessions only
        r = report(stores.source, "--drone", drone, "-o", out)
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert 'id="sample-count">350<' in page
        assert [n.startswith("2 sessions of this flight") for n in _notes(page) if "sessions of" in n] == [True] * merged


# Sessions at one address (each drone's default on its own Wi-Fi): (drone id, start s) of each, the
# drones drawn, the "sessions of this flight" note expected of a drone drawn from both.
SAME_ADDRESS = [
    ([(1, 0), (2, 0)], 2, None),  # two drones flying at once
    ([(1, 0), (2, 12)], 2, None),  # the second drone taking off as the first lands
    ([(1, 0), (1, 12)], 1, "(the drone connected again)"),
    ([(1, 0), (1, 5)], 1, "open at once"),  # the same drone's sessions overlapping: no reconnect
]


@pytest.mark.parametrize("sessions, drones, merged", SAME_ADDRESS)
def test_sessions_are_one_drone_only_when_they_name_it_alike(stores, tmp_path, sessions, drones, merged):
    for k, (drone, start) in enumerate(sessions):
        stores.session(drone, [start + t for t in _stamps(200)], x0=1000 * k, address="192.168.100.1")
    stores.close()
    out = tmp_path / "p.html"
    r = report(stores.source, "-o", out)
    assert r.returncode == 0, r.stderr
    page, notes = out.read_text(), _notes(out.read_text())
    assert 'id="sample-count">400<' in page
    assert ('id="drone-count">2<' in page) == (drones == 2), notes
    drawn_as_one = [n for n in notes if "sessions of this flight" in n]
    assert len(drawn_as_one) == (1 if merged else 0) and all(merged in n for n in drawn_as_one), notes
    # each session's samples in their own order: no step back between two sessions
    assert not any("time went back" in n for n in notes), notes
    if drones == 2:
        assert all(abs(_distance(page, who) - 199) <= 20 for who in re.findall(r"<dt>Distance flown( <span[^>]*></span>[^<]*)</dt>", page))


def test_a_drone_flying_alone_after_a_fleet_landed_is_its_own_run(stores, tmp_path):
    fleet = [stores.session(d, _stamps(200), x0=100 * d, address=f"127.0.0.{d + 1}") for d in (1, 2)]
    alone = stores.session(3, [10 + 50 + t for t in _stamps(200)], address="127.0.0.4")  # 50 s after they landed
    stores.close()
    out = tmp_path / "p.html"
    for args, drones, samples, sid in (((), 1, 200, alone), (("--session", alone), 1, 200, alone),
                                       (("--session", fleet[1]), 2, 400, fleet[1])):
        r = report(stores.source, *args, "-o", out)
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert f'id="sample-count">{samples}<' in page and f'id="session">{sid}<' in page, args
        assert ("drone-count" in page) == (drones > 1) and ("drone 3" in page) == (drones == 1), args


def test_runs_of_many_overlapping_sessions_are_found_in_linear_time(tmp_path):
    # every session of its own drone, all in one run: quadratic when each is looked for among the
    # drones already in it; measured in the report's CPU time, as the journals' drones are
    seconds = {}
    for count in (8_000, 32_000):
        path = tmp_path / f"f{count}.db"
        SQLiteLogger(path).close()
        with sqlite3.connect(path) as c:
            c.executemany("INSERT INTO sessions (session_id, drone_id, start_time, end_time, drone_address) "
                          "VALUES (?, ?, ?, ?, ?)",
                          ((f"s{k}", k, (T0 + dt.timedelta(seconds=k / 1000)).isoformat(),
                            (T0 + dt.timedelta(seconds=60)).isoformat(), f"10.{k // 65536}.{k // 256 % 256}.{k % 256}")
                           for k in range(count)))
            c.executemany("INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, "
                          "pitch, roll, altitude, battery, barrier) VALUES (?, ?, 1, 2, 3, 0, 0, 0, 0, 0, 0, 3, 50, 0)",
                          [("s0", (T0 + dt.timedelta(seconds=1)).isoformat())])
        c.close()
        out = tmp_path / f"p{count}.html"
        before = os.times()
        r = report(path, "-o", out)
        after = os.times()
        seconds[count] = after.children_user + after.children_system - before.children_user - before.children_system
        assert r.returncode == 0, r.stderr
        assert f'id="drone-count">{count}<' in out.read_text()
        out.unlink()
    assert seconds[32_000] < 5.5 * seconds[8_000], seconds  # 7x when quadratic


# --- the command's end -------------------------------------------------------------------------


LATE_CTRL_C = """
import os, signal, sys
from tarvik.report import _main
sys.argv = ["tarvik.report", *sys.argv[1:]]
status = _main()
os.kill(os.getpid(), signal.SIGINT)  # a Ctrl-C as the command ends, after its work
for _ in range(100):
    pass
sys.exit(status)
"""


@pytest.mark.parametrize("outcome, status, last_line", [
    ("page", 0, "tarvik.report: the page was written to {out}\n"),  # the page landed: it stays, never "interrupted"
    ("error", 130, "tarvik.report: interrupted\n"),
])
def test_a_late_ctrl_c_ends_as_its_outcome_says(tmp_path, outcome, status, last_line):
    path = _journals_of(tmp_path / "logs", _stamps(40))
    source = path if outcome == "page" else tmp_path / "nothing"
    out = tmp_path / "p.html"
    r = subprocess.run([sys.executable, "-c", LATE_CTRL_C, str(source), "-o", str(out)], capture_output=True, text=True,
                       timeout=60, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert r.returncode == status and "Traceback" not in r.stderr, (r.returncode, r.stderr)
    assert r.stderr.endswith(last_line.format(out=out)), r.stderr
    assert out.exists() == (outcome == "page")


def test_a_ctrl_c_while_the_path_line_waits_on_a_full_pipe_keeps_the_page(tmp_path):
    import fcntl

    path = _journals_of(tmp_path / "logs", _stamps(40))
    out = tmp_path / "p.html"
    r, w = os.pipe()  # a pipe nobody reads, filled up
    try:
        fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
        try:
            while True:
                os.write(w, b"x" * 65536)
        except BlockingIOError:
            pass
        fcntl.fcntl(w, fcntl.F_SETFL, 0)
        p = subprocess.Popen([sys.executable, "-m", "tarvik.report", str(path), "-o", str(out)], stdout=w,
                             stderr=subprocess.PIPE, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        os.close(w)
        w = -1
        try:
            deadline = time.monotonic() + 30
            while not (out.exists() and out.read_text().rstrip().endswith("</html>")) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.5)  # the command now waits on the pipe with its path line
            assert p.poll() is None
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    finally:
        os.close(r)
        if w >= 0:
            os.close(w)
    assert p.returncode == 0 and err.decode().endswith(f"tarvik.report: the page was written to {out}\n"), (p.returncode, err)
    assert out.read_text().rstrip().endswith("</html>")


ASYNC_REPORT = """
import asyncio, sys
from tarvik.report import write_report

async def main():
    print("ready", flush=True)
    write_report(sys.argv[1], sys.argv[2])

try:
    asyncio.run(main())
except KeyboardInterrupt:
    print("interrupted", flush=True)
except BaseException as e:
    print(type(e).__name__, flush=True)
else:
    print("written", flush=True)
"""


def test_a_report_cancelled_under_asyncio_run_writes_no_page(tmp_path):
    # Ctrl-C under asyncio.run cancels the running task (no KeyboardInterrupt): the report waiting
    # for a FIFO's reader ends cancelled, and the FIFO never gets a page
    path = _journals_of(tmp_path / "logs", _stamps(40))
    fifo = tmp_path / "page.fifo"
    os.mkfifo(fifo)
    p = subprocess.Popen([sys.executable, "-c", ASYNC_REPORT, str(path), str(fifo)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, process_group=0,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(0.5)  # the page made, the FIFO's reader waited for
        assert p.poll() is None
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        assert out == "interrupted\n" and "Traceback" not in err, (out, err)
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            assert os.read(fd, 100) == b""  # no writer, nothing written
        finally:
            os.close(fd)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()

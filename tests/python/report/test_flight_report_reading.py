"""The flight report's reading and writing edges: JSON objects of very many keys (linear, Ctrl-C
inside one line), one long text (Ctrl-C within it), journals naming very many drones (linear),
numbers past the range of a real, texts capped on the page, a page sent to standard output by its
path, a terminal that is not there, one snapshot of a session."""

import contextlib
import datetime as dt
import itertools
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

import pgcluster
from sessionstore import connect
from tarvik.logging import PostgresLogger, SQLiteLogger
from test_flight_report import READY_CHILD, T0, call_record, flight_record, fly, interrupted_report, report

pytestmark = pytest.mark.timeout(120)


def _big_object(keys):
    """A JSON object text of `keys` keys ("k0": 0, ...), made quickly."""
    return "{" + ",".join(f'"k{i}":{i}' for i in range(keys)) + "}"


def _folder_with_line(folder, kind, keys):
    folder.mkdir()
    big = _big_object(keys)
    stamp = T0.isoformat()
    if kind == "call args":
        line = f'{{"timestamp": "{stamp}", "method": "takeoff", "args": {big}, "success": true, "elapsed_sec": 0.5}}'
        (folder / "commands_2024-05-06.jsonl").write_text(line + "\n" + call_record(1, "land", None, None) + "\n")
    else:
        data = big[:-1] + ', "x": 5, "y": 6, "z": 7, "distance": 7, "battery_volumn": 80}'
        line = (f'{{"timestamp": "{stamp}", "msg_type": "MAVLink_report_flight_data_message", "msg_id": 206, '
                f'"data": {data}}}')
        (folder / "drone_2024-05-06.jsonl").write_text(line + "\n" + flight_record(1, 1, 1, 10, 79) + "\n")
    return folder


def _store_with_params(path, params_text):
    store = SQLiteLogger(path)
    sid = fly(store, seconds=2, commands=False)
    store.close()
    with sqlite3.connect(path) as c:
        c.execute("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                  "VALUES (?, ?, 'takeoff', ?, 255, 1.0)", (sid, dt.datetime.now().isoformat(), params_text))
    c.close()
    return path


@pytest.mark.parametrize("kind", ["call args", "message data", "store params"])
def test_an_object_of_many_keys_is_read_in_linear_time(tmp_path, kind):
    # 200,000 keys: seconds when each key is looked for among the earlier ones, a blink when hashed
    if kind == "store params":
        source = _store_with_params(tmp_path / "f.db", _big_object(200_000))
    else:
        source = _folder_with_line(tmp_path / "logs", kind, 200_000)
    out = tmp_path / "p.html"
    started = time.monotonic()
    r = report(source, "-o", out)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - started < 20
    page = out.read_text()
    if kind == "message data":
        assert 'id="sample-count">2<' in page
    else:
        cell = re.search(r'<td class="name">takeoff</td><td class="params">([^<]*)</td>', page).group(1)
        assert cell.startswith("{&quot;k0&quot;: 0") and cell.endswith("...") and len(cell) < 200 * 6


@pytest.mark.parametrize("kind", ["call args", "store params"])
def test_ctrl_c_ends_the_reading_of_one_huge_line_or_row(tmp_path, kind):
    if kind == "store params":
        source = _store_with_params(tmp_path / "f.db", _big_object(3_000_000))
    else:
        source = _folder_with_line(tmp_path / "logs", kind, 3_000_000)
    cpu = []
    status, err, _ = interrupted_report(source, "-o", tmp_path / "p.html", after=0.3, cpu=cpu)
    assert status == 130 and err.endswith("interrupted\n") and "Traceback" not in err, err
    # Within the line or row: the whole read takes some 4 s of the processor, the end well under 1.
    assert cpu[0] < 1.0, cpu
    assert not (tmp_path / "p.html").exists()


HUGE = 10 ** 400  # past the largest real (about 1.8e308)


@pytest.mark.parametrize("where", ["sample", "call args", "call elapsed", "store params"])
def test_an_integer_past_the_range_of_a_real_is_left_out_and_counted(tmp_path, where):
    if where == "store params":
        source = _store_with_params(tmp_path / "f.db", json.dumps({"height": HUGE}))
    else:
        source = tmp_path / "logs"
        source.mkdir()
        samples = [flight_record(i / 10, i, i, 10, 80) for i in range(20)]
        calls = [call_record(0.5, "takeoff", {"height": 100}, None), call_record(1.5, "land", None, None)]
        if where == "sample":
            samples.append(flight_record(2.5, 1, 1, 10, 80).replace('"x": 1,', f'"x": {HUGE},'))
        elif where == "call args":
            calls.append(call_record(1.0, "takeoff", {"height": HUGE}, None))
        else:
            calls.append(call_record(1.0, "move", {"d": 1}, None).replace('"elapsed_sec": 0.5', f'"elapsed_sec": {HUGE}'))
        (source / "drone_2024-05-06.jsonl").write_text("\n".join(samples) + "\n")
        (source / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    out = tmp_path / "p.html"
    r = report(source, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    if where == "sample":
        assert 'id="sample-count">20<' in page and "1 journal line(s) that could not be read were left out" in page
    else:
        assert "1 value(s) that could not be read (a number past the range of a real) were left out" in page
        assert str(HUGE)[:50] in page or where == "call elapsed"  # the parameters still show their digits


def test_long_texts_are_capped_in_the_table_and_the_hover_texts(tmp_path):
    folder = tmp_path / "logs"
    folder.mkdir()
    name = "fly_" + "é" * 100_000
    calls = [call_record(0.5, name, {"note": "x" * 1_000_000}, "y" * 100_000),
             call_record(1.0, "land", None, None)]
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    out = tmp_path / "p.html"
    assert report(folder, "-o", out).returncode == 0
    page = out.read_text()
    assert len(page) < 100_000
    row = re.search(r'<td class="name">(fly_[^<]*)</td><td class="params">([^<]*)</td><td class="result">([^<]*)</td>',
                    page)
    cells = [row.group(1), row.group(2).replace("&quot;", '"'), row.group(3)]
    assert all(len(c) == 200 and c.endswith("...") for c in cells), [len(c) for c in cells]
    titles = re.findall(r"<title>(fly_[^<]*)</title>", page)
    assert titles and all(len(t) <= 2 * 200 + 40 for t in titles)


@pytest.mark.parametrize("output", ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"])
def test_a_page_sent_to_standard_output_by_its_path_is_the_page_alone(tmp_path, output):
    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=2)
    store.close()
    r = report(tmp_path / "f.db", "-o", output)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("<!DOCTYPE html>") and r.stdout.endswith("</html>\n"), r.stdout[-200:]
    assert "Flight report:" not in r.stdout.split("</html>")[-1] and r.stderr == ""


def test_a_terminal_output_without_a_controlling_terminal_fails_at_once(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    fly(store, seconds=2)
    store.close()
    started = time.monotonic()
    # a session of its own: no controlling terminal, as under cron or in CI
    r = subprocess.run([sys.executable, "-m", "tarvik.report", str(tmp_path / "f.db"), "-o", "/dev/tty"],
                       capture_output=True, text=True, timeout=30, start_new_session=True, stdin=subprocess.DEVNULL)
    assert r.returncode == 2 and r.stderr.count("\n") == 1, r.stderr
    assert "/dev/tty" in r.stderr and "No such device or address" in r.stderr and "controlling terminal" in r.stderr
    assert time.monotonic() - started < 15


def pages_while(write, stop, source, tmp_path, pages):
    """Writes `pages` pages of `source` while `write` runs on a thread (until `stop`): every page
    counts as many samples as commands (the writer adds them in pairs)."""
    from tarvik.report import write_report
    writer = threading.Thread(target=write)
    writer.start()
    try:
        for k in range(pages):
            page = write_report(source, tmp_path / f"p{k}.html").read_text()
            samples = int(re.search(r'id="sample-count">(\d+)<', page).group(1))
            commands = int(re.search(r'id="command-count">(\d+)<', page).group(1))
            assert samples == commands, (k, samples, commands)
    finally:
        stop.set()
        writer.join()


def test_a_session_is_read_as_one_snapshot_while_a_mission_writes(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(3)
    store.close()
    stop = threading.Event()
    base = dt.datetime.now()
    with sqlite3.connect(path) as c:  # a long telemetry read: many samples, each with its command
        rows = [(sid, (base + dt.timedelta(milliseconds=i)).isoformat()) for i in range(60_000)]
        c.executemany("INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, "
                      "pitch, roll, altitude, battery) VALUES (?, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 80)", rows)
        c.executemany("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                      "VALUES (?, ?, 'move', '{}', 255, 0)", rows)
    c.close()

    def write():
        # each transaction adds one sample and its command: any snapshot holds as many of each
        w = sqlite3.connect(path, timeout=30)
        i = 60_000
        while not stop.is_set():
            t = (base + dt.timedelta(milliseconds=i)).isoformat()
            with w:
                w.execute("INSERT INTO telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, "
                          "yaw, pitch, roll, altitude, battery) VALUES (?, ?, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 80)",
                          (sid, t))
                w.execute("INSERT INTO commands (session_id, timestamp, command, params, result, duration_ms) "
                          "VALUES (?, ?, 'move', '{}', 255, 0)", (sid, t))
            i += 1
        w.close()
    pages_while(write, stop, path, tmp_path, 4)


# --- a PostgreSQL store, read in C++ ------------------------------------------------------------------

pg_server = pgcluster.module_server()   # a cluster of this module's own: one test freezes it


@pytest.fixture
def pg_store(pg_server):
    """A DSN of a fresh schema holding a session store's tables, with a read time-out of 2 s."""
    dsn = pgcluster.schema_dsn(pg_server, f"r{next(_schemas)}") + " connect_timeout=2"
    connect(PostgresLogger(dsn)).close()
    return dsn


_schemas = itertools.count(1)


def test_a_postgres_store_gives_the_same_page_as_its_rows(tmp_path, pg_store):
    store = connect(PostgresLogger(pg_store))
    try:
        ids = [fly(store, seconds=3, drone=d, commands=(d == 1)) for d in (1, 2)]
        store.log_command(ids[1], "takeoff", {"height": HUGE}, 255, 10.0)
    finally:
        store.close()
    out = tmp_path / "p.html"
    r = report(pg_store, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert "PostgreSQL store" in page and 'id="drone-count">2<' in page and 'id="sample-count">120<' in page
    assert 'id="command-count">5<' in page and 'id="failed-count">2<' in page
    assert "1 value(s) that could not be read" in page and "host=" not in page
    r = report(pg_store, "--session", ids[0], "--drone", "1", "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="sample-count">60<' in page and "drone 1" in page and ids[0] in page


def test_a_postgres_session_is_read_as_one_snapshot_while_a_mission_writes(tmp_path, pg_server, pg_store):
    schema = re.search(r"search_path=(\w+)", pg_store).group(1)
    store = connect(PostgresLogger(pg_store))
    sid = store.start_session(3)
    store.close()
    pair = ("INSERT INTO {s}.telemetry (session_id, timestamp, pos_x, pos_y, pos_z, vel_x, vel_y, vel_z, yaw, pitch, "
            "roll, altitude, battery) SELECT '{sid}', {t}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 50, 80 FROM {g}; "
            "INSERT INTO {s}.commands (session_id, timestamp, command, params, result, duration_ms) "
            "SELECT '{sid}', {t}, 'move', '{{}}', 255, 0 FROM {g};")
    pg_server.psql(pair.format(s=schema, sid=sid, t="now() + make_interval(secs => i / 1000.0)",
                               g="generate_series(1, 60000) AS i"))
    stop = threading.Event()

    def write():
        # each transaction adds one sample and its command: any snapshot holds as many of each
        k = 60001
        while not stop.is_set():
            pg_server.psql("BEGIN; " + pair.format(s=schema, sid=sid, t=f"now() + interval '{k} ms'",
                                                   g="(VALUES (1)) AS v") + " COMMIT;")
            k += 1
    pages_while(write, stop, pg_store, tmp_path, 3)


@contextlib.contextmanager
def _telemetry_locked(pg_server, pg_store):
    """A store of one flight whose telemetry table another transaction holds: the report's read
    waits there, mid-read."""
    schema = re.search(r"search_path=(\w+)", pg_store).group(1)
    store = connect(PostgresLogger(pg_store))
    try:
        fly(store, seconds=2)
    finally:
        store.close()
    holder = subprocess.Popen(["psql", "-X", "-q", "-d", pg_server.dsn(), "-U", pgcluster.SUPERUSER],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    held = (f"FROM pg_locks WHERE relation = '{schema}.telemetry'::regclass AND mode = 'AccessExclusiveLock' "
            "AND granted")
    try:
        holder.stdin.write(f"BEGIN; LOCK TABLE {schema}.telemetry IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);\n")
        holder.stdin.flush()
        pgcluster.wait_until(lambda: pg_server.psql(f"SELECT count(*) {held}") == [["1"]], what="the lock held")
        yield
    finally:
        holder.kill()
        holder.wait()
        # its backend sleeps on, holding the lock, until it is ended
        pg_server.psql(f"SELECT pg_terminate_backend(pid) {held}")
        pgcluster.wait_until(lambda: pg_server.psql(f"SELECT count(*) {held}") == [["0"]], what="the lock let go")


def _waiting_mid_read(pg_server):
    pgcluster.wait_until(lambda: pg_server.psql(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'DECLARE%'") == [["1"]],
        what="the report waiting mid-read")


def _report_in_thread(pg_store, out):
    """A thread writing the report and the list it puts (outcome, seconds) in."""
    from tarvik.report import ReportError, write_report
    outcome = []

    def run():
        started = time.monotonic()
        try:
            write_report(pg_store, out)
            outcome.append(("written", time.monotonic() - started))
        except ReportError as e:
            outcome.append((str(e), time.monotonic() - started))
    reader = threading.Thread(target=run)
    reader.start()
    return reader, outcome


def test_a_frozen_postgres_server_mid_read_ends_the_report_at_its_read_time_out(tmp_path, pg_server, pg_store):
    with _telemetry_locked(pg_server, pg_store):
        reader, outcome = _report_in_thread(pg_store, tmp_path / "p.html")
        _waiting_mid_read(pg_server)
        waiting = time.monotonic()
        with pg_server.paused():   # and now the whole server freezes
            reader.join(15)
            assert not reader.is_alive()
        ended = time.monotonic() - waiting
    (text, seconds), = outcome
    assert text.startswith("cannot read the PostgreSQL store: the server did not answer within 2 s"), text
    # at the time-out (2 s from the waiting statement's start), not once the server lets go
    assert ended < 3.0 and not (tmp_path / "p.html").exists()


def test_a_table_another_session_locks_is_named_as_the_wait(tmp_path, pg_server, pg_store):
    with _telemetry_locked(pg_server, pg_store):
        reader, outcome = _report_in_thread(pg_store, tmp_path / "p.html")
        reader.join(15)
        assert not reader.is_alive()
    (text, seconds), = outcome
    assert text.startswith("cannot read the PostgreSQL store: another session holds a lock on its tables, "
                           "not granted within 2 s"), text
    assert seconds < 3.0 and not (tmp_path / "p.html").exists()
    r = report(pg_store, "-o", tmp_path / "p.html")  # the lock gone, the same store reads
    assert r.returncode == 0, r.stderr


def test_ctrl_c_with_a_frozen_postgres_server_ends_the_report_at_once(tmp_path, pg_server, pg_store):
    with _telemetry_locked(pg_server, pg_store):
        status, err, seconds = interrupted_report(pg_store, "-o", tmp_path / "p.html",
                                                  after=lambda: _waiting_mid_read(pg_server), around=pg_server.paused)
    assert status == 130 and err.endswith("interrupted\n") and "Traceback" not in err, err
    assert seconds < 1.0 and not (tmp_path / "p.html").exists()


def _folder_of_many_drones(folder, drones, older_calls=False):
    """Journals whose every flight-data line names a new drone (by id and address); with
    `older_calls`, a call naming no drone (the older layout) at each line's time."""
    folder.mkdir()
    with open(folder / "drone_2024-05-06.jsonl", "w") as f:
        for i in range(drones):
            rec = json.loads(flight_record(i / 1000, i % 100, i % 77, 10, 80))
            rec["drone_id"] = i + 1
            rec["drone_address"] = f"10.{i >> 16}.{(i >> 8) & 255}.{i & 255}"
            f.write(json.dumps(rec) + "\n")
    if older_calls:
        with open(folder / "commands_2024-05-06.jsonl", "w") as f:
            f.writelines(call_record(i / 1000, "move", None, None) + "\n" for i in range(drones))
    return folder


@pytest.mark.parametrize("older_calls", [False, True], ids=["telemetry", "and-calls-naming-no-drone"])
def test_time_is_linear_in_the_number_of_drones_a_journal_names(tmp_path, older_calls):
    # every line a new drone: quadratic when each is looked for among the earlier ones, or each
    # call naming no drone among the drones flying; measured in the report's CPU time, which other
    # work on the machine does not stretch as it does the clock's
    seconds = {}
    for drones in (20_000, 80_000):
        folder = _folder_of_many_drones(tmp_path / f"logs{drones}", drones, older_calls)
        out = tmp_path / f"p{drones}.html"
        before = os.times()
        r = report(folder, "-o", out)
        after = os.times()
        seconds[drones] = after.children_user + after.children_system - before.children_user - before.children_system
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert f'id="drone-count">{drones}<' in page
        # each call is the drone flying at its time
        assert ('</span>drone 1 (10.0.0.0)</td><td class="name">move<' in page) == older_calls
        out.unlink()
    assert seconds[80_000] < 6 * seconds[20_000], seconds


def _folder_with_long_text(folder, chars):
    """A call journal of one takeoff whose parameter is one text of `chars` characters."""
    folder.mkdir()
    head = call_record(0.5, "takeoff", {"note": ""}, None).split('"note": ""')
    with open(folder / "commands_2024-05-06.jsonl", "w") as f:
        f.write(head[0] + '"note": "')
        piece = "x" * (1 << 20)
        for _ in range(chars >> 20):
            f.write(piece)
        f.write('"' + head[1] + "\n" + call_record(1.0, "land", None, None) + "\n")
    return folder


def test_ctrl_c_ends_the_reading_of_one_long_text(tmp_path):
    # one 200 MB text on one line: Ctrl-C at points through its reading ends the report at once (a
    # reading that asks only between values, or a masker's pass over the whole text, takes seconds)
    folder = _folder_with_long_text(tmp_path / "logs", 200 << 20)
    out = tmp_path / "p.html"
    started = time.monotonic()
    r = report(folder, "-o", out)
    whole = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    cell = re.search(r'<td class="name">takeoff</td><td class="params">([^<]*)</td>', out.read_text()).group(1)
    assert cell.startswith("{&quot;note&quot;: &quot;xxx") and cell.endswith("...")
    out.unlink()
    ended = []
    for share in (0.15, 0.3, 0.45, 0.6, 0.75, 0.9):
        p = subprocess.Popen([sys.executable, "-c", READY_CHILD, str(folder), "-o", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            assert p.stdout.readline() == "ready\n"
            time.sleep(share * whole)
            if p.poll() is not None:  # read already: nothing left to interrupt
                p.communicate(timeout=30)
                out.unlink(missing_ok=True)
                continue
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=30)
            ended.append((p.returncode, time.monotonic() - sent, err[-200:], out.exists()))
            out.unlink(missing_ok=True)  # a page that landed is no page of the next run
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    # told "interrupted", no page; a Ctrl-C that came once the page landed (late in the last share)
    # leaves it, and the command is not "interrupted" (the child's own end may still be the signal's)
    assert any(status == 130 for status, *_ in ended), (whole, ended)
    assert all(seconds < 0.5 and (not page if status == 130 else status in (0, -signal.SIGINT) and page)
               for status, seconds, _, page in ended), (whole, ended)


def test_a_text_past_a_mebibyte_is_masked_on_its_head(tmp_path):
    # only the head of a huge text is masked and shown: a secret in it is masked still
    folder = tmp_path / "logs"
    folder.mkdir()
    long = "y" * (3 << 20)
    calls = [call_record(0.5, "takeoff", {"note": "postgres://bob:hunter2@db " + long}, "token=abc123xyz " + long),
             call_record(1.0, "land", None, None)]
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert "hunter2" not in page and "abc123xyz" not in page and len(page) < 100_000
    row = re.search(r'<td class="name">takeoff</td><td class="params">([^<]*)</td><td class="result">([^<]*)</td>', page)
    # (the value under "token" runs to its line's end: the whole result is masked)
    assert "postgres://bob:***@db yyy" in row.group(1) and row.group(2) == "token=***"
    assert row.group(1).endswith("...") and len(row.group(1).replace("&quot;", "\"")) == 200

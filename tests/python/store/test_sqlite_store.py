"""What only the SQLite store does: its file, its text forms, SQLite's rules, threads."""

import datetime as dt
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from sessionstore import at, snapshot
from tarvik.logging import SQLiteLogger
from tarvik.logging.errors import DatabaseError, OperationalError

pytestmark = pytest.mark.timeout(60)


def raw(path, sql, params=()):
    with sqlite3.connect(path) as c:
        return c.execute(sql, params).fetchall()


def test_default_file_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = SQLiteLogger()
    assert str(store.db_path) == "flight_logs.db" and not store.db_path.is_absolute()
    sid = store.start_session(3)
    assert (tmp_path / "flight_logs.db").exists()
    # a second store on the same file keeps every row
    assert SQLiteLogger().get_session(sid).drone_id == 3


def test_database_is_set_up_in_wal_mode_with_the_schema(tmp_path):
    path = tmp_path / "f.db"
    SQLiteLogger(path)
    assert raw(path, "PRAGMA journal_mode") == [("wal",)]
    names = {r[0] for r in raw(path, "SELECT name FROM sqlite_master")}
    assert {"sessions", "telemetry", "commands", "idx_telemetry_session", "idx_telemetry_timestamp",
            "idx_commands_session", "idx_sessions_drone", "idx_sessions_start"} <= names
    assert SQLiteLogger.SCHEMA.startswith("-- Flight sessions table\nCREATE TABLE IF NOT EXISTS sessions (")


def test_schema_script_runs_again_without_change(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    before = raw(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name")
    store._init_db()
    SQLiteLogger(path)
    assert raw(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name") == before
    assert store.get_session(sid) is not None


def test_existing_table_of_another_shape_is_kept_and_its_index_fails(tmp_path):
    path = tmp_path / "f.db"
    raw(path, "CREATE TABLE telemetry (id INTEGER, other TEXT)")
    with pytest.raises(OperationalError, match="no such column: session_id"):
        SQLiteLogger(path)
    assert [r[1] for r in raw(path, "PRAGMA table_info(telemetry)")] == ["id", "other"]


def test_missing_folder_is_not_created(tmp_path):
    with pytest.raises(OperationalError, match="unable to open database file"):
        SQLiteLogger(tmp_path / "no" / "such" / "f.db")
    assert not (tmp_path / "no").exists()


def test_times_are_iso_text_without_offset(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    store.end_session(sid)
    store.log_telemetry(sid, snapshot(dt.datetime(2024, 1, 2, 3, 4, 5)))
    store.log_telemetry(sid, snapshot(dt.datetime(2024, 1, 2, 3, 4, 5, 60)))
    store.log_command(sid, "takeoff", {}, 0, 1.0)
    [(start, end, notes)] = raw(path, "SELECT start_time, end_time, notes FROM sessions")
    for text in (start, end):
        assert dt.datetime.fromisoformat(text).tzinfo is None and "T" in text
    assert notes is None
    assert [r[0] for r in raw(path, "SELECT timestamp FROM telemetry ORDER BY id")] == [
        "2024-01-02T03:04:05", "2024-01-02T03:04:05.000060"]
    [(cmd_time, params)] = raw(path, "SELECT timestamp, params FROM commands")
    assert dt.datetime.fromisoformat(cmd_time).tzinfo is None
    assert params == "{}"


def test_params_text_is_the_default_json_form(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    store.log_command(sid, "wifi", {"ssid": "drône", "n": [1, 2.5, None, True], "x": {}}, 0, 1.0)
    assert raw(path, "SELECT params FROM commands") == [
        ('{"ssid": "dr\\u00f4ne", "n": [1, 2.5, null, true], "x": {}}',)]


@pytest.mark.parametrize("stored", [None, ""])
def test_null_or_empty_params_column_reads_as_empty(tmp_path, stored):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    store.log_command(sid, "land", {"a": 1}, 0, 1.0)
    raw(path, "UPDATE commands SET params = ?", (stored,))
    assert store.get_commands(sid)[0].params == {}


def test_times_with_an_offset_round_trip_and_compare_as_text(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    sid = store.start_session(1)
    plus2 = dt.timezone(dt.timedelta(hours=2))
    aware = dt.datetime(2024, 1, 1, 12, 0, tzinfo=plus2)  # 10:00 UTC
    store.log_telemetry(sid, snapshot(aware))
    [rec] = store.get_telemetry(sid)
    assert rec.timestamp == aware and rec.timestamp.utcoffset() == dt.timedelta(hours=2)
    # 11:00 naive sorts before "12:00+02:00" as text, though it is later than 10:00 UTC
    assert len(store.get_telemetry(sid, start=dt.datetime(2024, 1, 1, 11, 0))) == 1


def test_negative_limit_returns_every_row(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    sid = store.start_session(1)
    for _ in range(3):
        store.start_session(1)
    store.log_telemetry_batch(sid, [snapshot(at(i)) for i in range(3)])
    assert len(store.list_sessions(limit=-1)) == 4
    assert len(store.get_telemetry(sid, limit=-1)) == 3


def test_foreign_keys_are_not_enforced(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    store.log_telemetry("no-session", snapshot(at(0)))
    store.log_command("no-session", "takeoff", {}, 0, 1.0)
    assert len(store.get_telemetry("no-session")) == 1
    assert store.get_commands("no-session")[0].command == "takeoff"


def test_a_bad_stored_time_fails_the_read_with_the_parse_error(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    raw(path, "UPDATE sessions SET start_time = 'yesterday'")
    with pytest.raises(ValueError, match="yesterday"):
        store.get_session(sid)
    with pytest.raises(ValueError):
        store.list_sessions()


def test_empty_end_time_reads_as_none(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    raw(path, "UPDATE sessions SET end_time = ''")
    assert store.get_session(sid).end_time is None


def test_start_after_must_be_a_datetime(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    with pytest.raises(TypeError, match="start_after"):
        store.list_sessions(start_after="2024-01-01")


def test_a_value_sqlite_cannot_take_is_refused(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    with pytest.raises(DatabaseError, match="parameter 1"):
        store.get_session(["x"])
    with pytest.raises(DatabaseError, match="datatype mismatch"):
        store.list_sessions(limit=2.5)


def test_scoped_use_closes_and_passes_errors_on(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    with store as s:
        assert s is store
        sid = s.start_session(1)
    with pytest.raises(KeyError):
        with store:
            raise KeyError("inside")
    assert store.get_session(sid) is not None  # still usable after close


def test_get_conn_gives_a_new_connection(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    sid = store.start_session(5)
    a, b = store._get_conn(), store._get_conn()
    assert a is not b
    with a:
        assert a.execute("SELECT drone_id FROM sessions WHERE session_id = ?", (sid,)) == [(5,)]
    a.close()
    with pytest.raises(DatabaseError):
        a.execute("SELECT 1")
    b.close()


def test_two_threads_writing_at_once_both_complete(tmp_path):
    store = SQLiteLogger(tmp_path / "f.db")
    sid = store.start_session(1)
    errors = []
    barrier = threading.Barrier(4)

    def writer(k):
        try:
            barrier.wait()
            for i in range(25):
                store.log_telemetry_batch(sid, [snapshot(at(k * 100 + i), x=float(k))] * 20)
                store.log_command(sid, f"cmd{k}", {"i": i}, 0, 1.0)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(store.get_telemetry(sid, limit=-1)) == 4 * 25 * 20
    assert len(store.get_commands(sid)) == 100


def test_a_writer_waits_for_another_connections_lock(tmp_path):
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    sid = store.start_session(1)
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    timer = threading.Timer(0.3, holder.execute, ("COMMIT",))
    timer.start()
    try:
        store.log_telemetry(sid, snapshot(at(0)))  # waits for the lock instead of failing
    finally:
        timer.join()
        holder.close()
    assert len(store.get_telemetry(sid)) == 1


def test_path_like_path(tmp_path):
    store = SQLiteLogger(tmp_path / "b.db")
    assert store.db_path == tmp_path / "b.db"
    assert store.get_session(store.start_session(1)) is not None


OLD_SESSIONS = ("CREATE TABLE sessions (session_id TEXT PRIMARY KEY, drone_id INTEGER NOT NULL, "
                "start_time TEXT NOT NULL, end_time TEXT, notes TEXT)")


def test_a_session_keeps_its_drones_address_and_an_older_store_gets_the_column(tmp_path):
    path = tmp_path / "old.db"
    raw(path, OLD_SESSIONS)
    raw(path, "INSERT INTO sessions VALUES ('old', 1, '2026-01-02T03:04:05', NULL, NULL)")
    old = sqlite3.connect(path)   # a reader of the old table, as it is
    store = SQLiteLogger(path)
    assert [r[1] for r in raw(path, "PRAGMA table_info(sessions)")][-1] == "drone_address"
    assert store.get_session("old").drone_address is None            # written before: none
    a = store.start_session(1, drone_address="127.0.0.2")
    b = store.start_session(1, drone_address="127.0.0.3")
    assert {s.session_id: s.drone_address for s in store.list_sessions(drone_id=1)} == {
        a: "127.0.0.2", b: "127.0.0.3", "old": None}
    assert SQLiteLogger(path).get_session(a).drone_address == "127.0.0.2"   # opened again: no second column
    with pytest.raises(TypeError, match="drone_address"):
        store.start_session(1, drone_address=1270002)
    old.close()



OPENER = """
import os, sys, time
from tarvik.logging import SQLiteLogger
path, go = sys.argv[1], sys.argv[2]
print("ready", flush=True)
deadline = time.monotonic() + 20
while not os.path.exists(go) and time.monotonic() < deadline:
    time.sleep(0.001)
store = SQLiteLogger(path)
sid = store.start_session(7, drone_address="127.0.0.9")
print(store.get_session(sid).drone_address)
"""


def open_at_once(path, go, programs):
    """`programs` programs open the older store at `path` at the same moment; their exit codes,
    their outputs (the address of the session each wrote) and their error outputs."""
    kids = [subprocess.Popen([sys.executable, "-c", OPENER, str(path), str(go)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(programs)]
    try:
        assert [k.stdout.readline() for k in kids] == ["ready\n"] * programs   # all wait for one moment
        go.touch()
        outs = [k.communicate(timeout=40) for k in kids]
    finally:
        for k in kids:
            if k.poll() is None:
                k.kill()
                k.communicate()
    return [(k.returncode, out.strip()) for k, (out, _) in zip(kids, outs)], [err for _, err in outs]


@pytest.mark.parametrize("programs, rounds", [(2, 4), (4, 2)])
def test_an_older_store_opened_by_several_programs_at_once_works_for_every_one(tmp_path, programs, rounds):
    for r in range(rounds):   # each round a fresh older store
        path, go = tmp_path / f"old{r}.db", tmp_path / f"go{r}"
        raw(path, OLD_SESSIONS)
        results, errors = open_at_once(path, go, programs)
        assert results == [(0, "127.0.0.9")] * programs, errors
        assert [c[1] for c in raw(path, "PRAGMA table_info(sessions)")].count("drone_address") == 1
        assert len(SQLiteLogger(path).list_sessions(drone_id=7)) == programs


def test_an_older_store_opened_by_two_threads_at_once_works_for_both(tmp_path):
    for attempt in range(10):   # each round a fresh older store, opened at the same moment
        path = tmp_path / f"old{attempt}.db"
        raw(path, OLD_SESSIONS)
        start, failures = threading.Barrier(2), []

        def open_it():
            start.wait()
            try:
                SQLiteLogger(path).start_session(1, drone_address="127.0.0.2")
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                failures.append(repr(e))

        threads = [threading.Thread(target=open_it) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert failures == [] and len(SQLiteLogger(path).list_sessions()) == 2

"""One table of cases run against both session stores: SQLite on a temporary file and
PostgreSQL on the test run's own server, through the blocking operations of FlightLogger."""

import datetime as dt
import re
import sqlite3
import time

import pytest

from sessionstore import at, connect, same_instant, snapshot
from tarvik.logging import CommandRecord, FlightLogger, FlightSession, PostgresLogger, SQLiteLogger, TelemetryRecord
from tarvik.logging.errors import IntegrityError

pytestmark = pytest.mark.timeout(60)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Backend:
    """A store under test and raw access to its database, past the store."""

    def __init__(self, kind, store, raw):
        self.kind = kind
        self.store = store
        self.raw = raw

    def __repr__(self):
        return self.kind


def sqlite_backend(tmp_path):
    path = tmp_path / "flights.db"

    def raw(sql):
        with sqlite3.connect(path) as c:
            return c.execute(sql).fetchall()

    return Backend("sqlite", SQLiteLogger(path), raw)


def postgres_backend(request):
    dsn = request.getfixturevalue("pg_dsn")
    server = request.getfixturevalue("postgres_server")
    schema = dsn.rsplit("search_path=", 1)[1]
    store = connect(PostgresLogger(dsn))
    request.addfinalizer(store.close)
    return Backend("postgres", store, lambda sql: server.psql(f"SET search_path TO {schema}; {sql}"))


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    if request.param == "sqlite":
        return sqlite_backend(tmp_path)
    return postgres_backend(request)


@pytest.fixture
def store(backend):
    return backend.store


def test_both_stores_are_flight_loggers(store):
    assert isinstance(store, FlightLogger)


# --- sessions ------------------------------------------------------------------------------

def test_start_session_returns_a_new_uuid4_each_time(store):
    ids = [store.start_session(7) for _ in range(5)]
    assert len(set(ids)) == 5
    assert all(len(i) == 36 and UUID4.match(i) for i in ids)


def test_started_session_reads_back_open(store):
    before = dt.datetime.now()
    sid = store.start_session(7, "first flight")
    after = dt.datetime.now()
    s = store.get_session(sid)
    assert isinstance(s, FlightSession)
    assert (s.session_id, s.drone_id, s.notes, s.end_time) == (sid, 7, "first flight", None)
    start = s.start_time.replace(tzinfo=None) if s.start_time.tzinfo is None else s.start_time
    if start.tzinfo is None:
        assert before <= start <= after
    else:
        assert before.astimezone() <= start <= after.astimezone()


def test_session_without_notes_has_none(store):
    s = store.get_session(store.start_session(1))
    assert s.notes is None and s.end_time is None


def test_end_session_sets_the_end_and_a_second_end_moves_it(store):
    sid = store.start_session(1)
    store.end_session(sid)
    first = store.get_session(sid).end_time
    assert first is not None and first >= store.get_session(sid).start_time
    time.sleep(0.002)
    store.end_session(sid)
    assert store.get_session(sid).end_time > first


def test_unknown_session_id(store):
    sid = store.start_session(1)
    assert store.get_session("no-such-session") is None
    assert store.end_session("no-such-session") is None
    assert store.get_session(sid).end_time is None
    assert store.get_telemetry("no-such-session") == []
    assert store.get_commands("no-such-session") == []


def test_missing_drone_id_is_refused_by_the_database(backend):
    with pytest.raises(IntegrityError):
        backend.store.start_session(None)
    assert backend.store.list_sessions() == []


def started(store, drones):
    ids = []
    for d in drones:
        ids.append(store.start_session(d))
        time.sleep(0.002)  # distinct start times
    return ids


def test_list_sessions_newest_first_with_filters(store):
    ids = started(store, [0, 1, 0, 2, 0])
    assert [s.session_id for s in store.list_sessions()] == ids[::-1]
    # drone 0 is a filter, not "no filter"
    assert [s.session_id for s in store.list_sessions(drone_id=0)] == [ids[4], ids[2], ids[0]]
    assert store.list_sessions(drone_id=9) == []
    # start_after is exclusive
    third = store.get_session(ids[2]).start_time
    assert [s.session_id for s in store.list_sessions(start_after=third)] == [ids[4], ids[3]]
    assert [s.session_id for s in store.list_sessions(drone_id=0, start_after=third)] == [ids[4]]
    assert [s.session_id for s in store.list_sessions(limit=2)] == [ids[4], ids[3]]
    assert store.list_sessions(limit=0) == []


def test_list_sessions_returns_at_most_100_by_default(store):
    for _ in range(103):
        store.start_session(4)
    assert len(store.list_sessions()) == 100
    assert len(store.list_sessions(limit=1000)) == 103


# --- telemetry -----------------------------------------------------------------------------

def test_telemetry_reads_back_with_its_own_time_and_the_row_id(store):
    sid = store.start_session(1)
    snap = snapshot(at(0), barrier=0)
    store.log_telemetry(sid, snap)
    [rec] = store.get_telemetry(sid)
    assert isinstance(rec, TelemetryRecord)
    assert isinstance(rec.id, int) and rec.id >= 1
    assert rec.session_id == sid
    assert same_instant(rec.timestamp, snap.timestamp)
    assert (rec.pos_x, rec.pos_y, rec.pos_z) == (1.0, -2.5, 30.25)
    assert (rec.vel_x, rec.vel_y, rec.vel_z) == (0.5, 1.5, -4.0)
    assert (rec.yaw, rec.pitch, rec.roll) == (90.5, -1.25, 2.0)
    assert rec.altitude == 12.5  # the time-of-flight altitude, not the barometer's
    assert (rec.battery, rec.barrier) == (80, 0)


def test_snapshot_made_earlier_keeps_its_time(store):
    sid = store.start_session(1)
    snap = snapshot()  # stamped now, by the snapshot itself
    time.sleep(0.02)
    store.log_telemetry(sid, snap)
    assert same_instant(store.get_telemetry(sid)[0].timestamp, snap.timestamp)


def test_telemetry_oldest_first_and_limited(store):
    sid = store.start_session(1)
    for i in (3, 1, 2, 0):
        store.log_telemetry(sid, snapshot(at(i), x=float(i)))
    assert [r.pos_x for r in store.get_telemetry(sid)] == [0.0, 1.0, 2.0, 3.0]
    assert [r.pos_x for r in store.get_telemetry(sid, limit=2)] == [0.0, 1.0]
    assert store.get_telemetry(sid, limit=0) == []
    other = store.start_session(2)
    store.log_telemetry(other, snapshot(at(9), x=9.0))
    assert [r.pos_x for r in store.get_telemetry(other)] == [9.0]


@pytest.mark.parametrize(
    "start, end, limit, expected",
    [
        (1, None, 10000, [1, 2, 3]),
        (None, 2, 10000, [0, 1, 2]),
        (1, 2, 10000, [1, 2]),  # both bounds inclusive
        (1, 3, 1, [1]),  # the limit takes the earliest inside the window
        (2, 1, 10000, []),  # start after end
        (1.5, 1.7, 10000, []),  # a window without samples
    ],
)
def test_telemetry_time_window(store, start, end, limit, expected):
    sid = store.start_session(1)
    for i in range(4):
        store.log_telemetry(sid, snapshot(at(i), x=float(i)))
    got = store.get_telemetry(sid, start=None if start is None else at(start), end=None if end is None else at(end),
                              limit=limit)
    assert [r.pos_x for r in got] == [float(i) for i in expected]


def test_telemetry_read_is_bounded_to_10000_by_default(store):
    sid = store.start_session(1)
    store.log_telemetry_batch(sid, [snapshot(at(i * 0.001)) for i in range(10001)])
    assert len(store.get_telemetry(sid)) == 10000
    assert len(store.get_telemetry(sid, limit=20000)) == 10001


def test_batch_keeps_list_order_and_each_time(store):
    sid = store.start_session(1)
    snaps = [snapshot(at(i), x=float(i), battery=50 + i) for i in range(5)]
    store.log_telemetry_batch(sid, snaps)
    got = store.get_telemetry(sid)
    assert [r.pos_x for r in got] == [0.0, 1.0, 2.0, 3.0, 4.0]
    assert [r.battery for r in got] == [50, 51, 52, 53, 54]
    assert [r.id for r in got] == sorted(r.id for r in got)
    assert all(same_instant(r.timestamp, s.timestamp) for r, s in zip(got, snaps))


def test_empty_batch_writes_nothing(store):
    sid = store.start_session(1)
    assert store.log_telemetry_batch(sid, []) is None
    assert store.get_telemetry(sid) == []


class NotASnapshot:
    timestamp = at(0)


def test_batch_with_a_broken_snapshot_writes_nothing(store):
    sid = store.start_session(1)
    with pytest.raises(AttributeError):
        store.log_telemetry_batch(sid, [snapshot(at(0)), NotASnapshot()])
    assert store.get_telemetry(sid) == []


def test_batch_refused_midway_by_the_database_writes_nothing(store):
    sid = store.start_session(1)
    bad = snapshot(at(1))
    bad.battery_percent = None  # assignments are not validated; the column is NOT NULL
    with pytest.raises(IntegrityError):
        store.log_telemetry_batch(sid, [snapshot(at(0)), snapshot(at(0.5)), bad, snapshot(at(2))])
    assert store.get_telemetry(sid) == []


# --- commands ------------------------------------------------------------------------------

PARAMS = {"height": 120, "speed": 1.5, "name": "vöst", "flags": [True, False, None], "nested": {"a": {"b": []}}}


def test_command_reads_back(store):
    sid = store.start_session(1)
    before = dt.datetime.now()
    store.log_command(sid, "takeoff", PARAMS, 255, 812.5)
    [rec] = store.get_commands(sid)
    assert isinstance(rec, CommandRecord)
    assert (rec.session_id, rec.command, rec.params, rec.result, rec.duration_ms) == (sid, "takeoff", PARAMS, 255, 812.5)
    assert isinstance(rec.id, int)
    stamp = rec.timestamp if rec.timestamp.tzinfo is None else rec.timestamp.astimezone().replace(tzinfo=None)
    assert before <= stamp <= dt.datetime.now()


def test_empty_params_read_back_empty(store):
    sid = store.start_session(1)
    store.log_command(sid, "land", {}, 0, 1.0)
    assert store.get_commands(sid)[0].params == {}


@pytest.mark.parametrize("bad", [None, [1, 2], "height=3", 5])
def test_params_that_are_not_a_dict_are_refused_before_writing(store, bad):
    sid = store.start_session(1)
    with pytest.raises(ValueError, match="params"):
        store.log_command(sid, "takeoff", bad, 0, 1.0)
    assert store.get_commands(sid) == []


def test_stored_json_null_reads_back_as_empty_params(backend):
    store = backend.store
    sid = store.start_session(1)
    store.log_command(sid, "takeoff", {"h": 1}, 0, 1.0)
    backend.raw(f"UPDATE commands SET params = 'null' WHERE session_id = '{sid}'")
    assert store.get_commands(sid)[0].params == {}


def test_commands_oldest_first_and_only_the_session(store):
    sid, other = store.start_session(1), store.start_session(2)
    for name in ("takeoff", "move", "land"):
        store.log_command(sid, name, {}, 0, 1.0)
        store.log_command(other, "x" + name, {}, 0, 1.0)
        time.sleep(0.002)
    assert [c.command for c in store.get_commands(sid)] == ["takeoff", "move", "land"]
    assert store.get_commands(store.start_session(3)) == []


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("take", ["takeoff", "TAKEOFF", "single_fly_takeoff"]),  # any case
        ("TAKE", ["takeoff", "TAKEOFF", "single_fly_takeoff"]),
        ("t_ke", ["takeoff", "TAKEOFF", "single_fly_takeoff"]),  # "_" is one character
        ("fly%off", ["single_fly_takeoff"]),  # "%" is a run of characters
        ("", ["takeoff", "TAKEOFF", "single_fly_takeoff", "land"]),  # the empty filter still applies
        ("hover", []),
    ],
)
def test_command_filter(store, pattern, expected):
    sid = store.start_session(1)
    for name in ("takeoff", "TAKEOFF", "single_fly_takeoff", "land"):
        store.log_command(sid, name, {}, 0, 1.0)
        time.sleep(0.002)
    assert [c.command for c in store.get_commands(sid, command_filter=pattern)] == expected


# --- closing -------------------------------------------------------------------------------

def test_after_close(backend):
    store = backend.store
    sid = store.start_session(1)
    store.close()
    if backend.kind == "sqlite":  # holds nothing: every operation still works
        assert store.get_session(sid).session_id == sid
        store.close()
    else:
        for call in (lambda: store.get_session(sid), lambda: store.start_session(1),
                     lambda: store.log_telemetry_batch(sid, []), lambda: store.get_commands(sid)):
            with pytest.raises(RuntimeError, match=r"^Not connected\. Call connect\(\) first\.$"):
                call()
        store.close()  # a second close does nothing


# --- one rule for both stores --------------------------------------------------------------

@pytest.mark.parametrize("drone_id, stored", [(5, 5), (True, 1), (7.0, 7), ("12", 12), (" -3 ", -3)])
def test_drone_id_is_taken_as_the_integer_column_takes_it(store, drone_id, stored):
    sid = store.start_session(drone_id)
    assert store.get_session(sid).drone_id == stored
    assert [s.drone_id for s in store.list_sessions()] == [stored]


@pytest.mark.parametrize("drone_id, problem", [
    ("abc", 'invalid input syntax for type integer: "abc"'),
    (1.5, 'invalid input syntax for type integer: "1.5"'),
    (float("nan"), 'invalid input syntax for type integer: "NaN"'),
    ("", 'invalid input syntax for type integer: ""'),
    (2**31, 'value "2147483648" is out of range for type integer'),
    ("-2147483649", 'value "-2147483649" is out of range for type integer'),
    (b"1", "invalid input syntax for type integer"),
])
def test_a_drone_id_the_integer_column_cannot_take_is_refused_before_writing(store, drone_id, problem):
    from tarvik.logging.errors import DataError

    with pytest.raises(DataError, match=re.escape(problem)):
        store.start_session(drone_id)
    assert store.list_sessions() == []  # nothing stored, and the list still reads


NAN = float("nan")


@pytest.mark.parametrize("where, call, problem", [
    ("position", lambda s, sid: s.log_telemetry(sid, snapshot(at(0), x=NAN)), "position.x is NaN"),
    ("yaw", lambda s, sid: s.log_telemetry(sid, snapshot(at(0), yaw=NAN)), "orientation.yaw is NaN"),
    ("altitude", lambda s, sid: s.log_telemetry(sid, snapshot(at(0), altitude_tof=NAN)), "altitude_tof is NaN"),
    ("batch", lambda s, sid: s.log_telemetry_batch(sid, [snapshot(at(0)), snapshot(at(1), x=NAN)]),
     "position.x is NaN"),
    ("params", lambda s, sid: s.log_command(sid, "move", {"x": NAN}, 0, 1.0), "params hold NaN or Infinity"),
    ("nested params", lambda s, sid: s.log_command(sid, "move", {"p": [1, {"v": float("inf")}]}, 0, 1.0),
     "params hold NaN or Infinity"),
    ("duration", lambda s, sid: s.log_command(sid, "move", {}, 0, NAN), "duration_ms is NaN"),
])
def test_nan_is_refused_before_writing_by_both_stores(store, where, call, problem):
    from tarvik.logging.errors import DataError

    sid = store.start_session(1)
    with pytest.raises(DataError, match=re.escape(problem)):
        call(store, sid)
    assert store.get_telemetry(sid) == [] and store.get_commands(sid) == []


@pytest.mark.parametrize("params", [
    {"k\ud800": 1},                # a lone high surrogate in a key
    {"k": "\udc00x"},              # a lone low surrogate in a value
    {"k": ["\ud800\ud800\udc00"]},  # a high one followed by a pair
])
def test_a_lone_surrogate_in_params_is_refused_before_writing_by_both_stores(store, params):
    from tarvik.logging.errors import DataError

    sid = store.start_session(1)
    with pytest.raises(DataError, match="lone surrogate"):
        store.log_command(sid, "move", params, 0, 1.0)
    assert store.get_commands(sid) == []


def bytes_in(snap, outer, inner=None):
    """A snapshot whose field `outer`(.`inner`) holds the four bytes of float4 1.0."""
    import types

    raw = b"\x3f\x80\x00\x00"
    fields = {k: getattr(snap, k) for k in ("timestamp", "position", "velocity", "orientation", "altitude_tof",
                                             "battery_percent", "barrier")}
    if inner is None:
        fields[outer] = raw
    else:
        part = fields[outer]
        fields[outer] = types.SimpleNamespace(**{k: getattr(part, k) for k in ("x", "y", "z", "yaw", "pitch", "roll")
                                                 if hasattr(part, k)})
        setattr(fields[outer], inner, raw)
    return types.SimpleNamespace(**fields)


@pytest.mark.parametrize("call, problem", [
    (lambda s, sid: s.log_telemetry(sid, bytes_in(snapshot(at(0)), "position", "x")), "position.x is a bytes value"),
    (lambda s, sid: s.log_telemetry(sid, bytes_in(snapshot(at(0)), "orientation", "roll")),
     "orientation.roll is a bytes value"),
    (lambda s, sid: s.log_telemetry(sid, bytes_in(snapshot(at(0)), "altitude_tof")), "altitude_tof is a bytes value"),
    (lambda s, sid: s.log_telemetry(sid, bytes_in(snapshot(at(0)), "battery_percent")),
     "battery_percent is a bytes value"),
    (lambda s, sid: s.log_telemetry_batch(sid, [snapshot(at(0)), bytes_in(snapshot(at(1)), "barrier")]),
     "barrier is a bytes value"),
    (lambda s, sid: s.log_telemetry_batch(sid, [bytes_in(snapshot(at(0)), "velocity", "z")] * 3),
     "velocity.z is a bytes value"),
    (lambda s, sid: s.log_command(sid, "move", {}, b"\x00\x00\x00\x01", 1.0), "result is a bytes value"),
    (lambda s, sid: s.log_command(sid, "move", {}, 0, b"\x3f"), "duration_ms is a bytes value"),
], ids=["position", "roll", "altitude", "battery", "batch", "whole batch", "result", "duration one byte"])
def test_bytes_for_a_number_are_refused_before_writing_by_both_stores(store, call, problem):
    from tarvik.logging.errors import DataError

    sid = store.start_session(1)
    with pytest.raises(DataError, match=re.escape(problem)):
        call(store, sid)
    assert store.get_telemetry(sid) == [] and store.get_commands(sid) == []


def test_a_surrogate_pair_in_params_is_one_character(store):
    sid = store.start_session(1)
    store.log_command(sid, "say", {"\ud83d\ude00": "\\ud800 is text"}, 0, 1.0)
    assert store.get_commands(sid)[0].params == {"\U0001F600": "\\ud800 is text"}


def test_infinite_measurements_and_nan_text_in_params_are_kept(store):
    sid = store.start_session(1)
    store.log_telemetry(sid, snapshot(at(0), x=float("inf")))
    store.log_command(sid, "say", {"text": "NaN and Infinity"}, 0, 1.0)
    assert store.get_telemetry(sid)[0].pos_x == float("inf")
    assert store.get_commands(sid)[0].params == {"text": "NaN and Infinity"}


def test_naive_local_times_keep_their_fold(backend, monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")  # 2024-10-27: 02:00-03:00 runs twice
    time.tzset()
    try:
        store = backend.store
        sid = store.start_session(1)
        first = dt.datetime(2024, 10, 27, 2, 10)
        second = first.replace(fold=1)
        assert second.timestamp() - first.timestamp() == 3600
        store.log_telemetry_batch(sid, [snapshot(first), snapshot(second)])
        got = [r.timestamp for r in store.get_telemetry(sid)]
        if backend.kind == "postgres":
            assert [t.timestamp() for t in got] == [first.timestamp(), second.timestamp()]
            assert [t.utcoffset() for t in got] == [dt.timedelta(hours=2), dt.timedelta(hours=1)]
            # the window is read with the fold too: only the second pass
            assert len(store.get_telemetry(sid, start=second, end=second)) == 1
        else:
            assert got == [first, second]  # naive text: the wall-clock time as written
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()

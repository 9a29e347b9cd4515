"""The message journal (FileLoggerMiddleware): records of message objects and reply states, the
C++ path of the link's analysis thread, and the daily file layer shared with the call journal."""
import datetime
import os
import stat
import threading

import pytest

import tarvik.logging as tl
import tarvik.orvo.mavlink as mv
from tarvik import _testing
from tarvik.logging import CommandLogger, FileLoggerMiddleware
from tarvik.system.state import State, SysState

pytestmark = pytest.mark.timeout(60)

LOCAL_POSITION = ('{"timestamp":"2025-03-04T09:30:12.504211","msg_type":"MAVLink_local_position_message","msg_id":72,'
                  '"data":{"yaw":45.0,"vel_x":3,"vel_y":-2,"vel_z":0,"x":120,"y":-35,"z":80}}\n')


def local_position():
    return mv.MAVLink_local_position_message(4500, 3, -2, 0, 120, -35, 80)


def frame_of(msg):
    return bytes(msg.pack(mv.MAVLink(None)))


def unknown_frame():
    from tarvik.system.mavcrc import x25crc
    f = bytearray([0xFE, 0x02, 0x00, 0x01, 0x02, 0xAD, 0x27, 0x5C])
    crc = x25crc(bytes(f[1:]))
    crc.accumulate(bytes([0]))
    return bytes(f + bytes([crc.crc & 0xFF, crc.crc >> 8]))


def decoded(frame):
    return mv.MAVLink(None).decode(bytearray(frame))


class Fields:
    """A message-like object with a field list."""
    fieldnames = ["yaw", "x", "missing"]

    def __init__(self, **kw):
        self.__dict__.update(kw)

    def get_msg_id(self):
        return 99


class Plain:
    """An object without a field list: its public attributes are journalled."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def one_record(journal, journal_day, journal_lines, *args):
    journal.log_message(*args)
    return journal_lines(journal_day_path(journal_day))[-1]


def journal_day_path(journal_day):
    import pathlib
    return pathlib.Path("logs") / f"drone_{journal_day.iso_date}.jsonl"


# ---- records ----------------------------------------------------------------------------------

def test_local_position_record_is_exact(journal_day, capfd):
    journal_day.set(datetime.datetime(2025, 3, 4, 9, 30, 12, 504211))
    j = FileLoggerMiddleware()
    j.log_message(local_position())
    assert (journal_day_path(journal_day)).read_bytes() == LOCAL_POSITION.encode()
    journal_day.set(datetime.datetime(2025, 3, 4, 9, 30, 12))
    j.log_message(local_position())
    lines = journal_day_path(journal_day).read_text().splitlines()
    assert lines[1].startswith('{"timestamp":"2025-03-04T09:30:12","msg_type"')
    assert capfd.readouterr().out == "[FileLogger] Logging to logs/drone_2025-03-04.jsonl\n"


@pytest.mark.parametrize("msg, key, value", [
    (mv.MAVLink_plane_status_message(1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 10, 11, b"x"), "pitch", 0.05),
    (mv.MAVLink_position_control_setpoint_message(1.0, 2.0, 3.0, 9000.0, 1, 2), "yaw", 90.0),
    (Fields(yaw=None, x=1), "yaw", None),
    (Fields(yaw=4500, x=1), "missing", None),
    (Fields(yaw=True, x=1), "yaw", 0.01),
    (Plain(roll=-1234, other=5), "roll", -12.34),
])
def test_centidegree_scaling_goes_by_name(journal_day, journal_lines, msg, key, value):
    rec = one_record(FileLoggerMiddleware(), journal_day, journal_lines, msg)
    assert rec["data"][key] == value
    if value is not None:
        assert isinstance(rec["data"][key], float)


def test_text_under_a_centidegree_name(journal_day, journal_lines, capfd):
    j = FileLoggerMiddleware()
    j.log_message(Fields(yaw="north", x=1))
    assert capfd.readouterr().err == "[FileLogger] Error logging message: unsupported operand type(s) for /: 'str' and 'float'\n"
    assert not journal_day_path(journal_day).exists()
    rec = one_record(j, journal_day, journal_lines, Plain(yaw="north", x=1))
    assert rec["data"] == {"x": 1}
    assert rec["msg_id"] is None and rec["msg_type"] == "Plain"


def test_objects_without_field_lists(journal_day, journal_lines):
    j = FileLoggerMiddleware()
    rec = one_record(j, journal_day, journal_lines, None)
    assert rec == {"timestamp": "2025-03-07T09:30:12.504211", "msg_type": "NoneType", "msg_id": None, "data": {}}
    rec = one_record(j, journal_day, journal_lines, decoded(unknown_frame()))
    assert rec["msg_type"] == "MAVLink_unknown" and rec["msg_id"] == -2
    assert rec["data"] == {"data": str(bytearray(unknown_frame()))}
    assert rec["data"]["data"].startswith('bytearray(b"\\xfe\\x02\\x00\\x01\\x02\\xad\\\'')


@pytest.mark.parametrize("value, expected", [
    (b"abc\x00\x00", "abc"), (b"a\x00b", "a\x00b"), (b"\xff\x00", "ff00"), (b"", ""),
    ((1, (2, 3)), [1, [2, 3]]), ({1: b"x"}, {1: "x"}), (bytearray(b"x"), "bytearray(b'x')"),
    (SysState.P_Ack_GetFormation, "SysState.P_Ack_GetFormation"), ({1, 2}, "{1, 2}"), (2.5, 2.5),
    (float("nan"), "nan"),
])
def test_serialize_value(value, expected):
    got = FileLoggerMiddleware()._serialize_value(value)
    if expected == "nan":
        assert got != got
    else:
        assert got == expected and type(got) is type(expected)


def test_reply_states(journal_day, journal_lines):
    j = FileLoggerMiddleware()
    s = State(SysState.P_Ack_GetFormation, {"result": 255})
    rec = one_record(j, journal_day, journal_lines, local_position(), s)
    assert rec["state"] == {"type": "P_Ack_GetFormation", "data": {"result": 255}, "time": s.get_time()}
    assert list(rec) == ["timestamp", "msg_type", "msg_id", "data", "state"]
    s = State(SysState.P_Ack_GetFormation)
    assert j._serialize_state(s) == {"type": "P_Ack_GetFormation", "time": s.get_time()}
    assert j._serialize_state(object()) == {}
    rec = one_record(j, journal_day, journal_lines, local_position(), False)
    assert rec["state"] == {}

    class Kind:
        def __str__(self):
            return "custom kind"

    class Odd:
        def get_state(self):
            return Kind()

    assert j._serialize_state(Odd()) == {"type": "custom kind"}


def test_failures_while_building_a_record_drop_it_with_one_line(journal_day, capfd):
    j = FileLoggerMiddleware()

    class Broken:
        def get_msg_id(self):
            raise RuntimeError("no id")

    class NoItems:
        def get_data(self):
            return 5

    j.log_message(Broken())
    j.log_message(local_position(), NoItems())
    err = capfd.readouterr().err.splitlines()
    assert err == ["[FileLogger] Error logging message: no id",
                   "[FileLogger] Error logging message: 'int' object has no attribute 'items'"]
    assert not journal_day_path(journal_day).exists()


def test_interrupts_pass_through(journal_day):
    class Interrupting:
        def get_msg_id(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        FileLoggerMiddleware().log_message(Interrupting())


def test_wifi_passphrase_and_secret_keys_are_masked(journal_day, journal_lines):
    ssid = list(b"home") + [0] * 16
    psk = list(b"hunter22") + [0] * 12
    msg = mv.MAVLink_wifi_sets_message(1, 2, 3, 4, ssid, psk)
    j = FileLoggerMiddleware()
    rec = one_record(j, journal_day, journal_lines, decoded(frame_of(msg)), State(SysState.P_Ack_GetFormation,
                                                                              {"password": "x", "token": 7}))
    assert rec["data"]["psk"] == "***" and rec["data"]["ssid"] == ssid
    assert rec["state"]["data"] == {"password": "***", "token": 7}
    assert "hunter" not in journal_day_path(journal_day).read_text()


def test_a_derived_class_replaces_steps_through_the_object(journal_day, journal_lines):
    seen = []

    class Mine(FileLoggerMiddleware):
        CENTIDEGREE_FIELDS = {"x"}

        def _serialize_value(self, value):
            seen.append(value)
            return super()._serialize_value(value)

    j = Mine()
    rec = one_record(j, journal_day, journal_lines, local_position())
    assert rec["data"]["yaw"] == 4500 and rec["data"]["x"] == 1.2
    assert 4500 in seen
    assert not _testing.has_cpp_journal(j) and _testing.has_cpp_journal(FileLoggerMiddleware())
    assert j._serialize_value([1, (2,)]) == [1, [2]] and [1, (2,)] in seen and (2,) in seen


# ---- the C++ path ------------------------------------------------------------------------------

def sample_frames():
    ssid = list(b"net") + [0] * 17
    psk = list(b"secret!") + [0] * 13
    return [
        frame_of(local_position()),
        frame_of(mv.MAVLink_plane_status_message(1, 2, 3, 4, 5, 6, 7, 8, 9, -5, 10, 11, b"ext")),
        frame_of(mv.MAVLink_position_control_setpoint_message(0.1, -2.5, 3.0, 12345.6, 1, 2)),
        frame_of(mv.MAVLink_wifi_sets_message(1, 2, 3, 4, ssid, psk)),
        frame_of(mv.MAVLink_statustext_message(7, 6, "n\u00e9 \"q\"\tx".encode())),
        unknown_frame(),
    ]


def test_cpp_path_writes_what_the_python_path_writes(journal_day, tmp_path):
    frames = sample_frames()
    py_j = FileLoggerMiddleware(tmp_path / "py")
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    for f in frames:
        py_j.log_message(decoded(f))
    _testing.journal_frames_cpp(cpp_j, frames)
    name = f"drone_{journal_day.iso_date}.jsonl"
    py_text = (tmp_path / "py" / name).read_text()
    assert (tmp_path / "cpp" / name).read_text() == py_text
    assert len(py_text.splitlines()) == len(frames)
    assert '"psk":"***"' in py_text and "secret!" not in py_text
    assert '"text":"n\\u00e9 \\"q\\"\\tx"' in py_text


def test_cpp_and_python_writers_share_one_file_without_interleaving(journal_day):
    j = FileLoggerMiddleware()
    frames = sample_frames() * 50

    def python_side():
        for f in frames:
            j.log_message(decoded(f))

    threads = [threading.Thread(target=python_side) for _ in range(2)]
    for t in threads:
        t.start()
    _testing.journal_frames_cpp(j, frames)
    for t in threads:
        t.join()
    lines = journal_day_path(journal_day).read_text().splitlines()
    assert len(lines) == 3 * len(frames)
    singles = FileLoggerMiddleware("single")
    _testing.journal_frames_cpp(singles, sample_frames())
    allowed = set(open(f"single/drone_{journal_day.iso_date}.jsonl").read().splitlines())
    assert set(lines) == allowed


# ---- the file layer, for both journals ----------------------------------------------------------

JOURNALS = {
    "messages": (lambda d: FileLoggerMiddleware(d), lambda j: j.log_message(None), "drone_", "[FileLogger] "),
    "calls": (lambda d: CommandLogger(d), lambda j: j.log_call("m"), "commands_", "[CommandLogger] "),
}


@pytest.fixture(params=list(JOURNALS))
def journal_kind(request):
    return JOURNALS[request.param]


def test_first_record_makes_the_directory_and_an_owner_only_file(journal_day, journal_kind, capfd):
    make, write, stem, tag = journal_kind
    j = make("logs")
    assert not os.path.exists("logs") and j._current_date is None and j._file_handle is None
    assert str(j.log_dir) == "logs" and type(j.log_dir).__name__.endswith("Path")
    write(j)
    write(j)
    path = f"logs/{stem}2025-03-07.jsonl"
    assert capfd.readouterr().out == f"{tag}Logging to {path}\n"
    text = open(path, "rb").read()
    assert text.count(b"\n") == 2 and text.endswith(b"}\n") and b"\r" not in text
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert j._current_date == datetime.date(2025, 3, 7)
    assert j._file_handle.name == path and not j._file_handle.closed


def test_existing_file_is_continued(journal_day, journal_kind):
    make, write, stem, _ = journal_kind
    os.mkdir("logs")
    with open(f"logs/{stem}2025-03-07.jsonl", "w") as f:
        f.write("old\n")
    write(make("logs"))
    lines = open(f"logs/{stem}2025-03-07.jsonl").read().splitlines()
    assert lines[0] == "old" and len(lines) == 2


def test_date_change_moves_to_the_new_days_file(journal_day, journal_kind, capfd):
    make, write, stem, tag = journal_kind
    j = make("logs")
    write(j)
    journal_day.set(datetime.datetime(2025, 3, 8, 0, 0, 0, 1))
    write(j)
    assert len(open(f"logs/{stem}2025-03-07.jsonl").read().splitlines()) == 1
    assert len(open(f"logs/{stem}2025-03-08.jsonl").read().splitlines()) == 1
    assert capfd.readouterr().out.splitlines()[-1] == f"{tag}Logging to logs/{stem}2025-03-08.jsonl"
    assert j._current_date == datetime.date(2025, 3, 8)


def test_directory_that_is_a_plain_file(journal_day, journal_kind, capfd):
    make, write, stem, tag = journal_kind
    open("logs", "w").close()
    j = make("logs")
    write(j)
    write(j)
    out, err = capfd.readouterr()
    assert out == ""
    assert err == f"{tag}Cannot create log directory: [Errno 17] File exists: 'logs'\n" * 2
    os.remove("logs")
    write(j)
    assert capfd.readouterr().out == f"{tag}Logging to logs/{stem}2025-03-07.jsonl\n"
    assert len(open(f"logs/{stem}2025-03-07.jsonl").read().splitlines()) == 1


def test_file_that_cannot_be_opened(journal_day, journal_kind, capfd):
    make, write, stem, tag = journal_kind
    blocker = f"logs/{stem}2025-03-07.jsonl"
    os.makedirs(blocker)
    j = make("logs")
    write(j)
    write(j)
    assert capfd.readouterr().err == f"{tag}Cannot open log file: [Errno 21] Is a directory: '{blocker}'\n" * 2
    os.rmdir(blocker)
    write(j)
    assert len(open(blocker).read().splitlines()) == 1


def test_close_and_reopen(journal_day, journal_kind, capfd):
    make, write, stem, tag = journal_kind
    j = make("logs")
    j.close()
    j.close()
    assert capfd.readouterr() == ("", "")
    write(j)
    handle = j._file_handle
    j.close()
    assert handle.closed and j._file_handle is None and j._current_date is None
    write(j)
    assert capfd.readouterr().out == f"{tag}Logging to logs/{stem}2025-03-07.jsonl\n" * 2
    assert len(open(f"logs/{stem}2025-03-07.jsonl").read().splitlines()) == 2


def test_rotate_file_opens_the_given_days_file(journal_day, journal_kind):
    make, write, stem, _ = journal_kind
    j = make("logs")
    j._rotate_file(datetime.date(2024, 12, 31))
    assert j._current_date == datetime.date(2024, 12, 31)
    assert os.path.exists(f"logs/{stem}2024-12-31.jsonl")
    write(j)  # today differs: the record goes to today's file
    assert j._current_date == datetime.date(2025, 3, 7)


def test_records_that_the_json_text_cannot_hold(journal_day, capfd):
    j = FileLoggerMiddleware()
    j._write_record({"a": {2: "x", 2.5: "y", None: "z", True: "t"}})
    j._write_record({"bad": {(1, 2): "pair"}})
    j._write_record({"bad": {1, 2}})
    j._write_record({"b": float("nan"), "c": [1.0, 1e16], "t": "\u00e9\n\""})
    out, err = capfd.readouterr()
    assert err.splitlines() == ["[FileLogger] Write error: keys must be str, int, float, bool or None, not tuple",
                                "[FileLogger] Write error: Object of type set is not JSON serializable"]
    assert journal_day_path(journal_day).read_text().splitlines() == [
        '{"a":{"2":"x","2.5":"y","null":"z","true":"t"}}',
        '{"b":NaN,"c":[1.0,1e+16],"t":"\\u00e9\\n\\""}',
    ]


def test_log_dir_forms(journal_day):
    j = FileLoggerMiddleware("a//b/./")
    assert str(j.log_dir) == "a/b"
    j._rotate_file(datetime.date(2025, 1, 1))
    assert os.path.exists("a/b/drone_2025-01-01.jsonl")
    with pytest.raises(ValueError):
        FileLoggerMiddleware("bad\0dir")
    with pytest.raises(TypeError):
        FileLoggerMiddleware(5)


def test_package_exports():
    assert tl.__all__[-3:] == ["FileLoggerMiddleware", "CommandLogger", "create_logging_wrapper"]
    assert tl.FileLoggerMiddleware is FileLoggerMiddleware
    assert FileLoggerMiddleware.CENTIDEGREE_FIELDS == {"roll", "pitch", "yaw"}


def test_importing_the_package_stays_light():
    # The package loads the data models (the session store's interface speaks of FlightData);
    # beyond what they need, it imports nothing of the host's.
    import subprocess
    import sys
    code = ("import sys, tarvik, tarvik.core.models; before = set(sys.modules); import tarvik.logging; "
            "print(sorted(m for m in set(sys.modules) - before if not m.startswith(('tarvik', 'importlib'))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# ---- the call journal's walk: secrets and markers ---------------------------------------------

SECRET = "hunter2"


class Account:
    def __init__(self, user, password):
        self.user, self.password = user, password

    def __repr__(self):
        return f"Account(user={self.user!r}, password={self.password!r})"


def _cycle():
    loop = [1]
    loop.append(loop)
    return loop


def _deep(n):
    v = {"x": 1}
    for _ in range(n):
        v = [v]
    return v


def _innermost(v):
    while isinstance(v, list) and len(v) == 1:
        v = v[0]
    return v


@pytest.mark.parametrize("value, check", [
    (Account("bob", SECRET), lambda v: v == {"_type": "Account", "user": "bob", "password": "***"}),
    (f"postgres://bob:{SECRET}@db/app", lambda v: v == "postgres://bob:***@db/app"),
    (f"password={SECRET}", lambda v: v == "password=***"),
    ({"cfg": {"api_key": SECRET}}, lambda v: v == {"cfg": {"api_key": "***"}}),
    (_cycle(), lambda v: v == [1, "<cycle>"]),
    (_deep(3000), lambda v: _innermost(v) == "<nested too deeply>"),
    (10 ** 5000, lambda v: v == f"<int of {(10 ** 5000).bit_length()} bits>"),
], ids=["object", "url", "setting", "nested key", "cycle", "deep", "huge int"])
def test_message_fields_go_through_the_call_journals_walk(journal_day, journal_lines, capfd, value, check):
    rec = one_record(FileLoggerMiddleware(), journal_day, journal_lines, Plain(field=value, n=1))
    assert rec["data"]["n"] == 1 and check(rec["data"]["field"])
    rec = one_record(FileLoggerMiddleware(), journal_day, journal_lines, local_position(),
                     State(SysState.P_Ack_GetFormation, {"v": value}))
    assert check(rec["state"]["data"]["v"])
    text = journal_day_path(journal_day).read_text()
    assert SECRET not in text and "Account(" not in text
    assert "Error logging message" not in capfd.readouterr().err


def journalled_on_both_paths(journal_day, tmp_path, frame):
    """The record of one frame journalled through log_message and through the C++ journal: the same text."""
    py_j = FileLoggerMiddleware(tmp_path / "py")
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    py_j.log_message(decoded(frame))
    _testing.journal_frames_cpp(cpp_j, [frame])
    name = f"drone_{journal_day.iso_date}.jsonl"
    py_text = (tmp_path / "py" / name).read_text()
    assert (tmp_path / "cpp" / name).read_text() == py_text
    return py_text


@pytest.mark.parametrize("frame", [
    frame_of(mv.MAVLink_statustext_message(4, 6, f"psk=abc9 postgres://a:{SECRET}@h".encode())),
    frame_of(mv.MAVLink_console_message(f"wifi password: {SECRET}".encode())),
], ids=["statustext", "console"])
def test_drone_texts_are_masked_on_both_paths(journal_day, tmp_path, frame):
    py_text = journalled_on_both_paths(journal_day, tmp_path, frame)
    assert SECRET not in py_text and "abc9" not in py_text and "***" in py_text


def test_sequence_tokens_stay_on_both_paths(journal_day, tmp_path):
    py_text = journalled_on_both_paths(journal_day, tmp_path, frame_of(mv.MAVLink_plane_ack_message(77, 1, 2, 3, 4)))
    assert '"token":77' in py_text

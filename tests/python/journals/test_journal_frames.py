"""Both roads of the message journal give the same masked record for every frame: log_message (the
Python road) and the C++ journal of the link's analysis thread, for frames of ids the dialect
lacks and for every message that carries text; the link of a connected Velkiron journals what the
simulated drone sends over UDP and TCP the same way."""
import json
import pathlib

import pytest

import tarvik.orvo.mavlink as mv
from tarvik import _testing
from tarvik.logging import FileLoggerMiddleware

from facade_support import connected_to, fresh, workdir  # noqa: F401  (fixtures)
from taskcontroller_support import protocol_values, wait_until  # noqa: F401
from telemetry_support import unknown_frame

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, flight_data_hz=20.0)]

PASSWORD = "hunter2X"
TEXTS = [
    f"wifi password={PASSWORD}; api_key: Zq7kWpX4mR",
    f"postgres://bob:{PASSWORD}@db/app",
    f"Authorization: Bearer {PASSWORD}",
]
SHORT_TEXTS = [f"psk={PASSWORD}", f"b:{PASSWORD}@db"]  # for fields of 16 bytes
UNKNOWN_IDS = [0, 150, 151, 254]


def unknown_frames():
    return [unknown_frame(i, t.encode(), seq=k) for k, (i, t) in enumerate((i, t) for i in UNKNOWN_IDS for t in TEXTS)]


def nested_frames():
    """A frame inside another's payload: a drone text carried whole by a frame of an unknown id."""
    inner = bytes(mv.MAVLink_statustext_message(1, 6, TEXTS[0].encode()).pack(mv.MAVLink(None)))
    return [unknown_frame(i, inner, seq=99) for i in UNKNOWN_IDS]


def text_messages():
    """A frame of every message of the dialect that carries text, each text field holding each
    secret text that fits it."""
    frames = []
    for msg_id, cls in sorted(mv.mavlink_map.items()):
        sizes = dict(zip(cls.ordered_fieldnames, cls.array_lengths))
        kinds = dict(zip(cls.fieldnames, cls.fieldtypes))
        carriers = [n for n in cls.fieldnames if kinds[n] == "char"]
        for field in carriers:
            size = sizes[field]
            for text in [t for t in TEXTS + SHORT_TEXTS if len(t) <= size]:
                raw = text.encode()
                args = []
                for n in cls.fieldnames:
                    if n == field:
                        args.append(raw)
                    elif kinds[n] == "char":
                        args.append(b"")
                    elif sizes[n]:
                        args.append([0] * sizes[n])
                    else:
                        args.append(0)
                frames.append(bytes(cls(*args).pack(mv.MAVLink(None))))
    return frames


def records(folder):
    [f] = pathlib.Path(folder).glob("drone_*.jsonl")
    return [json.loads(line) for line in f.read_text().splitlines()]


def without_time(rec):
    """A record without its time, and without the drone a link's record names (the Python road has none)."""
    return {k: v for k, v in rec.items() if k not in ("timestamp", "drone_id", "drone_address")}


def python_road(folder, frames):
    j = FileLoggerMiddleware(folder)
    for f in frames:
        j.log_message(mv.MAVLink(None).decode(bytearray(f)))
    j.close()
    return records(folder)


def assert_masked(text):
    assert PASSWORD not in text and "Zq7kWpX4mR" not in text and "***" in text


@pytest.mark.parametrize("frames", [unknown_frames(), nested_frames(), text_messages()],
                         ids=["unknown ids", "a frame inside an unknown one", "text messages"])
def test_both_roads_write_the_same_masked_record(journal_day, tmp_path, frames):
    py = python_road(tmp_path / "py", frames)
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    _testing.journal_frames_cpp(cpp_j, frames)
    cpp = records(tmp_path / "cpp")
    assert len(py) == len(cpp) == len(frames) >= 4
    for p, c in zip(py, cpp):
        assert p == c
    for rec in py:
        assert_masked(json.dumps(rec))


@pytest.mark.parametrize("via, unknown_last", [("udp", False), ("tcp", False), ("both", True)])
def test_the_links_journal_masks_frames_the_drone_sends(sim_drone, fresh, tmp_path, via, unknown_last):
    # Unknown frames last on both roads: the last one (id 254, a second start byte) is written too.
    frames = text_messages() + unknown_frames() if unknown_last else unknown_frames() + text_messages()
    python = [without_time(r) for r in python_road(tmp_path / "py", frames)]
    assert sum(r["msg_type"] == "MAVLink_unknown" for r in python) == len(unknown_frames())
    folder = tmp_path / "link"
    v = connected_to(sim_drone, enable_file_logging=True, file_log_dir=str(folder))
    try:
        sim_drone.wait_connected()
        for f in frames:
            sim_drone.send(f, via=via)

        def missing():
            files = list(folder.glob("drone_*.jsonl"))
            lines = files[0].read_text().split("\n")[:-1] if files else []  # whole lines only
            linked = [without_time(json.loads(line)) for line in lines]
            copies = 2 if via == "both" else 1  # a record per road
            return [rec for rec in python if linked.count(rec) < copies]
        assert wait_until(lambda: not missing(), timeout=20), missing()
    finally:
        v.disconnect()
    text = next(folder.glob("drone_*.jsonl")).read_text()
    assert PASSWORD not in text and "Zq7kWpX4mR" not in text


WIDE_AND_LINES = {
    "utf-16-le": f"wifi password={PASSWORD}".encode("utf-16-le"),
    "utf-16 with a mark": f"wifi password={PASSWORD}".encode("utf-16"),
    "utf-16-be": f"wifi password={PASSWORD}".encode("utf-16-be"),
    "utf-16 cut one byte short": f"wifi password={PASSWORD}".encode("utf-16-le")[:-1],
    "utf-32-le": f"wifi password={PASSWORD}".encode("utf-32-le"),
    "utf-32 with a mark": f"wifi password={PASSWORD}".encode("utf-32"),
    "yaml value on the next line": f"password:\n  {PASSWORD}\n".encode(),
    "a line break before the setting": f"x\npassword: {PASSWORD}\n".encode(),
    "utf-16 yaml": f"password:\n  {PASSWORD}\n".encode("utf-16-le"),
}


def traces(secret):
    """The forms a secret takes inside a bytearray's text: plain, wide (escaped NULs), hexadecimal."""
    return [secret, secret[:4], "\\x00".join(secret[:4]), "\\x00\\x00\\x00".join(secret[:4]),
            secret.encode("utf-16-le").hex()]


@pytest.mark.parametrize("body", WIDE_AND_LINES.values(), ids=WIDE_AND_LINES.keys())
def test_an_unknown_frames_wide_text_and_line_breaks_are_masked_on_both_roads(journal_day, tmp_path, body):
    frames = [unknown_frame(i, body, seq=3) for i in UNKNOWN_IDS]
    py = python_road(tmp_path / "py", frames)
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    _testing.journal_frames_cpp(cpp_j, frames)
    cpp = records(tmp_path / "cpp")
    assert py == cpp and len(py) == len(frames)
    for rec in py:
        data = rec["data"]["data"]
        assert data.startswith(("bytearray(b'\\xfe", 'bytearray(b"\\xfe')) and "*" in data, data
        assert not any(t in data for t in traces(PASSWORD)), data


@pytest.mark.parametrize("body", [b"plain telemetry 42", "Grüße, Drohne".encode("utf-16-le"), bytes(range(256))[:200],
                                  b"line one\nline two\r\n", b"", b"\x00" * 40,
                                  # a number under a name about the secret ends the payload: the
                                  # checksum's bytes never join it
                                  b"token_count: 3", b"password_len=8", b"secret_size: 12"])
def test_an_unknown_frame_without_a_secret_is_written_as_its_bytes(journal_day, tmp_path, body):
    frames = [unknown_frame(150, body, seq=4)]
    py = python_road(tmp_path / "py", frames)
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    _testing.journal_frames_cpp(cpp_j, frames)
    cpp = records(tmp_path / "cpp")
    assert py == cpp
    assert py[0]["data"]["data"] == repr(bytearray(frames[0]))


@pytest.mark.parametrize("text, printed", [
    (f"password:\n  {PASSWORD}", "password:\\n  ***"),
    (f"token:\r\n  {PASSWORD}", "token:\\r\\n  ***"),
    (f"api_key:\t\n\t{PASSWORD}", "api_key:\\t\\n\\t***"),
    (f"api_key:\v{PASSWORD}", "api_key:\\x0b***"),
    (f"token:\x1c  {PASSWORD}", "token:\\x1c  ***"),
    (f"secret:\u2028{PASSWORD}", "secret:\\u2028***"),
    ("up\u2029\u202eleft", "up\\u2029\\u202eleft"),
    (f"bob:Zq lh:{PASSWORD}@db", "bob:***@db"),
    (f"bob:Zq, lh x:{PASSWORD}@10.0.0.2", "bob:***@10.0.0.2"),
    (f"bob:hu(nt){PASSWORD}@[::1]:5432", "bob:***@[::1]:5432"),
    (f"password=hun {PASSWORD}", "password=***"),
    (f"bob:'hun {PASSWORD}'@db", "bob:***@db"),
    (f"Cookie: sid={PASSWORD}\r\nHost: h", "Cookie: ***\\r\\nHost: h"),
    ("PreArm:Compass,Gyro@1", "PreArm:Compass,Gyro@1"),
    ("link:up peer@127.0.0.1", "link:***@127.0.0.1"),
    (f"token={PASSWORD} expired", "token=***"),
])
def test_a_drone_text_the_link_prints_is_masked_before_it_is_escaped(sim_drone, fresh, capfd, text, printed):
    # Printed by the link's analysis thread (the line writer), masked as it came.
    v = connected_to(sim_drone, enable_file_logging=False)
    try:
        sim_drone.wait_connected()
        sim_drone.send(bytes(mv.MAVLink_statustext_message(1, 3, text.encode()).pack(mv.MAVLink(None))), via="tcp")
        seen = []

        def printed_line():
            seen.append(capfd.readouterr().err)
            return "[STATUSTEXT] Severity 3:" in "".join(seen)
        assert wait_until(printed_line, timeout=10)
    finally:
        v.disconnect()
    out = "".join(seen) + capfd.readouterr().err
    assert f"[STATUSTEXT] Severity 3: {printed}\n" in out and PASSWORD not in out

"""The masker's plain rules on every road: a value under a secret name wherever the name stands
(a dict key at any level of a validation error's place, a model's field in its repr); a user
information in a run without blanks masked from its ':' to the run's last '@' whatever the password
holds (a sweep of random passwords with quotes, brackets and commas over the exception texts, both
journals, the printed drone text and the report page); an error text masked as it is (libpq's
escaped quote); and what users need kept (a missing value, counts and ids under secret names)."""
import datetime as dt
import json
import pathlib
import random
import traceback
from typing import Dict, Optional

import pytest

import tarvik.orvo.mavlink as mv
from tarvik import _testing
from tarvik.core.models import SDKModel
from tarvik.logging import CommandLogger, FileLoggerMiddleware

pytestmark = pytest.mark.timeout(300)


def records(path, pattern="*.jsonl"):
    [f] = pathlib.Path(path).glob(pattern)
    return [json.loads(line) for line in f.read_text().splitlines()]


# ---- validation errors: any part of the place --------------------------------------------------

class Req(SDKModel):
    headers: Dict[str, str] = {}
    nested: Dict[str, Dict[str, str]] = {}
    note: Optional[str] = None


@pytest.mark.parametrize("key", ["Authorization", "Cookie", "db_password", "api_key", "password", "X-Api-Key"])
@pytest.mark.parametrize("field", ["headers", "nested"])
def test_a_validation_error_masks_a_value_under_a_secret_key_at_any_level(key, field):
    value = {key: b"Bearer Qz9tok"} if field == "headers" else {key: {"inner": b"Bearer Qz9tok"}}
    with pytest.raises(ValueError) as e:
        Req(**{field: value})
    texts = [str(e.value), repr(e.value.errors()), repr(e.value.issues),
             "".join(traceback.format_exception(e.value))]
    for t in texts:
        assert "Qz9tok" not in t, t
    assert f"Req.{field}.{key}" in texts[0] and "got bytes ***" in texts[0], texts[0]


def test_a_validation_error_under_a_plain_key_shows_its_value():
    with pytest.raises(ValueError) as e:
        Req(headers={"Accept": b"text/html"})
    assert "got bytes b'text/html'" in str(e.value)


# ---- a model's repr --------------------------------------------------------------------------------

class Creds(SDKModel):
    user: str = ""
    password: Optional[str] = None
    api_key_id: int = 0
    note: str = ""


def test_a_models_repr_and_str_mask_through_the_name_rule():
    c = Creds(user="bob", password="Qz9p", api_key_id=42, note="wifi password=Qz9n")
    for t in (repr(c), str(c), repr([c]), repr({"c": c})):
        assert "Qz9" not in t and "user='bob'" in t and "api_key_id=42" in t, t
    assert "password='***'" in repr(c)
    assert repr(Creds(user="bob")) == "Creds(user='bob', password=None, api_key_id=0, note='')"


def test_a_models_masked_repr_is_whole_and_raises_a_values_error():
    from typing import Any, List

    class Bad:
        def __repr__(self):
            raise RuntimeError("no repr")

    class Many(SDKModel):
        items: List[str] = []
        any: Any = None
    items = [f"x{i}" for i in range(1000)] + ["password=Qz9x"]
    assert repr(Many(items=items)) == "Many(items=" + repr(items[:-1] + ["password=***"]) + ", any=None)"
    with pytest.raises(RuntimeError, match="no repr"):
        repr(Many(any=Bad()))
    loop = []
    loop.append(loop)
    assert repr(Many(any=loop)) == "Many(items=[], any=[[...]])"


def test_a_nested_model_under_a_secret_name_is_masked_in_the_repr():
    class Outer(SDKModel):
        db_password: Optional[Creds] = None
        plain: Optional[Creds] = None
    o = Outer(db_password=Creds(user="Qz9u"), plain=Creds(user="bob", password="Qz9p"))
    assert "Qz9" not in repr(o) and "db_password=***" in repr(o) and "user='bob'" in repr(o), repr(o)


def test_the_librarys_session_record_masks_its_notes_and_address():
    from tarvik.logging import FlightSession
    s = FlightSession(session_id="s", drone_id=1, start_time=dt.datetime(2024, 5, 6),
                      notes="wifi password=Qz9n", drone_address="bob:Qz9a@10.0.0.2")
    for t in (repr(s), str(s)):
        assert "Qz9" not in t and "10.0.0.2" in t and "session_id='s'" in t, t


# ---- what users need -------------------------------------------------------------------------------

@pytest.mark.parametrize("text", ["password: None", "password=null", "api_key: false", "api_key_id=42",
                                  "tokens_used=1200", "token_ttl: 3600", "{'password': None}"])
def test_missing_values_and_counts_under_secret_names_are_kept(tmp_path, text):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("use", args={"value": text})
    assert records(tmp_path)[0]["args"]["value"] == text


@pytest.mark.parametrize("text, shown", [
    # A missing value and its separator kept, and what follows it.
    ("password=None, user=bob", "password=None, user=bob"),
    ("Config(user='bob', password=None)", "Config(user='bob', password=None)"),
    ("password=None,user=bob", "password=None,user=bob"),
    ("api_key=null, x=1", "api_key=null, x=1"),
    ("password: None, user: bob", "password: None, user: bob"),
    ("token=None,", "token=None,"),
    ("password=False; user=bob", "password=False; user=bob"),
    # A masked value's separator that belongs to the structure around it.
    ("password=hunter2, user=bob", "password=***, user=bob"),
    ("Config(user='bob', password=hunter2)", "Config(user='bob', password=***)"),
    ("['password=hunter2', 'x']", "['password=***', 'x']"),
    # A missing word that begins a longer value is no missing value.
    ("password=None,Qz9", "password=***"),
    ("password=None)Qz9", "password=***"),
    # A quote, a bracket or a comma inside an unquoted value is the password's.
    ("password=^']Qz9;(9", "password=***"),
    ("password=\"a\"Qz9", "password=***"),
    ("password=[x]Qz9 user=bob", "password=*** user=bob"),
    ("Authorization: Bearer 7f4;,%6-'ds,3hQz9", "Authorization: Bearer ***"),
])
def test_separators_around_a_value_under_a_secret_name(tmp_path, text, shown):
    from tarvik.core.exceptions import InvalidParameter
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("use", args={"value": text})
    assert records(tmp_path)[0]["args"]["value"] == shown
    assert str(InvalidParameter("x", text)) == f"Invalid x={shown!r}"


def test_a_none_under_a_secret_name_is_kept_in_an_error_and_a_repr():
    class Need(SDKModel):
        password: str = ""
    with pytest.raises(ValueError) as e:
        Need(password=None)
    assert "got NoneType None" in str(e.value), str(e.value)
    with pytest.raises(ValueError) as e:
        Need(password=5)
    assert "got int ***" in str(e.value), str(e.value)
    assert "password=None" in repr(Creds())


# ---- the escaped quote ---------------------------------------------------------------------------

def test_the_call_journals_exception_record_masks_the_text_as_it_is(tmp_path):
    text = "connection failed: host=db user=bob password='it\\'sQz9pw' dbname=app"
    c = CommandLogger(log_dir=str(tmp_path))

    def fails(value):
        raise ValueError(value)
    with pytest.raises(ValueError):
        c.log(fails)(text)
    [r] = records(tmp_path)
    assert "Qz9pw" not in json.dumps(r), r
    assert r["exception"]["message"] == "connection failed: host=db user=bob password='***' dbname=app"


# ---- the sweep -------------------------------------------------------------------------------------

ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGH0123456789'\"()[]{},;<>@:._-!#$%&*+=?/~^|"


def sweep(n=2000, seed=107):
    """n passwords, each holding a quote and a bracket or a comma, and the marker Qz9."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        body = [rng.choice(ALPHABET) for _ in range(rng.randint(2, 12))]
        body.insert(rng.randint(0, len(body)), rng.choice("'\""))
        body.insert(rng.randint(0, len(body)), rng.choice("()[]{},;<>"))
        body.insert(rng.randint(0, len(body)), "Qz9")
        out.append("".join(body))
    return out


PASSWORDS = sweep()
SHAPES = ["connecting to bob:{}@db.example.com", "bob:{}@10.0.0.2:5432 failed", "url='bob:{}@db'",
          "(bob:{}@[::1]:5432)",
          # An unquoted value under a secret name: masked to the end of its run without blanks.
          "login failed password={}", "login failed password={} user=bob", "password: {}",
          "Authorization: Bearer {}", "f(api_key={}, x=1)"]


def texts_of(shape):
    return [shape.format(p) for p in PASSWORDS]


@pytest.mark.parametrize("shape", SHAPES)
def test_the_sweep_leaves_no_password_in_exception_texts(shape):
    from tarvik.core.exceptions import DroneConnectionError, InvalidParameter
    for text in texts_of(shape):
        for t in (str(InvalidParameter("x", text)), str(DroneConnectionError(ip=text)),
                  str(InvalidParameter("x", (text,)))):
            assert "Qz9" not in t, (text, t)


@pytest.mark.parametrize("shape", SHAPES)
def test_the_sweep_leaves_no_password_in_the_call_journal(tmp_path, shape):
    c = CommandLogger(log_dir=str(tmp_path))

    def fails(value):
        raise ValueError(value)
    for text in texts_of(shape):
        c.log_call("use", args={"value": text}, result=text)
        with pytest.raises(ValueError):
            c.log(fails)(text)
    page = "".join(f.read_text() for f in pathlib.Path(tmp_path).glob("*.jsonl"))
    assert page.count("\n") == 2 * len(PASSWORDS)
    assert "Qz9" not in page


@pytest.mark.parametrize("shape", SHAPES)
def test_the_sweep_leaves_no_password_in_the_message_journal_or_the_printed_line(journal_day, tmp_path, capsys,
                                                                                  shape):
    import tarvik.orvo.stateprocessor as sp

    class Plain:
        def __init__(self, text):
            self.text = text
    texts = texts_of(shape)
    j = FileLoggerMiddleware(tmp_path / "objects")
    frames = []
    for text in texts:
        j.log_message(Plain(text))
        raw = text.encode()
        if len(raw) <= 50:
            frames.append(bytes(mv.MAVLink_statustext_message(1, 6, raw).pack(mv.MAVLink(None))))
            msg = mv.MAVLink(None).decode(bytearray(mv.MAVLink_statustext_message(6, 3, raw).pack(mv.MAVLink(None))))
            sp.StateProcessorFactory.get_state_processor(msg).get_state()
    py_j = FileLoggerMiddleware(tmp_path / "py")
    for f in frames:
        py_j.log_message(mv.MAVLink(None).decode(bytearray(f)))
    _testing.journal_frames_cpp(FileLoggerMiddleware(str(tmp_path / "cpp")), frames)
    printed = capsys.readouterr().out
    assert frames and printed.count("[STATUSTEXT]") == len(frames)
    for folder in ("objects", "py", "cpp"):
        written = "".join(f.read_text() for f in (tmp_path / folder).glob("*.jsonl"))
        assert "Qz9" not in written, folder
    assert "Qz9" not in printed


def test_the_sweep_leaves_no_password_on_the_report_page(tmp_path):
    from tarvik.report import write_report
    t0 = dt.datetime(2024, 5, 6, 7, 8, 9)
    folder = tmp_path / "logs"
    folder.mkdir()
    with open(folder / "commands_2024-05-06.jsonl", "w") as f:
        for k, text in enumerate(t for shape in SHAPES for t in texts_of(shape)):
            stamp = (t0 + dt.timedelta(seconds=k / 20)).isoformat(timespec="microseconds")
            f.write(json.dumps({"timestamp": stamp, "method": "connect", "args": {"address": text},
                                "exception": {"type": "ConnectionError", "message": text}}) + "\n")
    page = write_report(folder, tmp_path / "p.html").read_text()
    assert "ConnectionError" in page
    assert "Qz9" not in page

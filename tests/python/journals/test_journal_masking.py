"""Masking as the journals and the error texts meet it: wide text (UTF-16 and UTF-32, with and
without a byte order mark, above U+00FF, with a lone surrogate, cut one byte short) is masked on
both journals; a connection error's text hides credentials held in the address. (Its time growing
with the text, not its square: bench/call_journal_values_bench.py.)"""
import json
import pathlib

import pytest

from tarvik.core.exceptions import DroneConnectionError
from tarvik.logging import CommandLogger, FileLoggerMiddleware

pytestmark = pytest.mark.timeout(120)

PASSWORD = "hunter2X"


def records(folder):
    [f] = pathlib.Path(folder).glob("*.jsonl")
    return [json.loads(line) for line in f.read_text().splitlines()]


# ---- wide text -----------------------------------------------------------------------------------

WIDE = [
    pytest.param(f"password={PASSWORD} next".encode("utf-16-le")[:-1], id="utf-16 cut short"),
    pytest.param(f"password={PASSWORD} next".encode("utf-16-be")[:-1], id="utf-16-be cut short"),
    pytest.param(f"password={PASSWORD}".encode("utf-32-le"), id="utf-32-le"),
    pytest.param(f"password={PASSWORD}".encode("utf-32-be"), id="utf-32-be"),
    pytest.param(f"password={PASSWORD}".encode("utf-32"), id="utf-32 with mark"),
    pytest.param(f"\u20ac password={PASSWORD} \u4e2d".encode("utf-16-le"), id="utf-16 above U+00FF"),
    pytest.param(f"\u20ac password={PASSWORD}".encode("utf-16-be"), id="utf-16-be above U+00FF"),
    pytest.param(f"\u20ac pw \ud800 password={PASSWORD}".encode("utf-16-le", "surrogatepass"), id="lone surrogate"),
    pytest.param(f"password={PASSWORD} \ud800".encode("utf-16", "surrogatepass"), id="lone surrogate with mark"),
    pytest.param(b"\x01" + f"password={PASSWORD}".encode("utf-16-le"), id="utf-16 after one binary byte"),
    pytest.param(b"\x01\x02\x03" + f"password={PASSWORD} ".encode("utf-16-be"), id="utf-16-be after three binary bytes"),
    pytest.param(f"password={PASSWORD}".encode("utf-16-le") + b"x" * 200, id="utf-16 then more ascii"),
    pytest.param(b"head " * 30 + f"token: {PASSWORD}".encode("utf-16-le") + b"\x00tail" * 30, id="utf-16 inside ascii"),
]


def encodings_of(secret):
    """The secret as text and as the hexadecimal of each wide encoding (the journal's forms)."""
    forms = [secret]
    for codec in ("utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be"):
        forms.append(secret.encode(codec).hex())
        forms.append(secret.encode(codec).decode("latin-1"))
    return forms


def assert_hidden(text):
    for form in encodings_of(PASSWORD):
        assert form not in text
        assert json.dumps(form)[1:-1] not in text


@pytest.mark.parametrize("raw", WIDE)
def test_wide_text_is_masked_on_every_journal(journal_day, tmp_path, raw):
    calls = CommandLogger(log_dir=str(tmp_path / "calls"))
    calls.log_call("use", args={"value": raw}, result=raw)
    assert_hidden(next((tmp_path / "calls").glob("*.jsonl")).read_text())

    class Plain:
        def __init__(self, **kw):
            self.__dict__.update(kw)
    messages = FileLoggerMiddleware(tmp_path / "objects")
    messages.log_message(Plain(field=raw))
    assert_hidden(next((tmp_path / "objects").glob("*.jsonl")).read_text())


# ---- a connection error's text -------------------------------------------------------------------

@pytest.mark.parametrize("ip, kept", [
    (f"bob:{PASSWORD}@127.0.0.1", "Failed to connect to drone at bob:***@127.0.0.1"),
    (f"127.0.0.1?token={PASSWORD}", "Failed to connect to drone at 127.0.0.1?token=***"),
    (f"bob:{PASSWORD}@[::1]", "Failed to connect to drone at bob:***@[::1]"),
    (f"//bob:{PASSWORD}@[fe80::1%eth0]:5432", "Failed to connect to drone at //bob:***@[fe80::1%eth0]:5432"),
    (f"bob:'{PASSWORD}'@db:5432", "Failed to connect to drone at bob:***@db:5432"),
    (f"bob:hu(nt)er{PASSWORD}@[::1]:5432", "Failed to connect to drone at bob:***@[::1]:5432"),
    (f"bob:hun ter{PASSWORD}@db", "Failed to connect to drone at bob:***@db"),
    (f"//bob:a;b,{PASSWORD}@db:5432/app", "Failed to connect to drone at //bob:***@db:5432/app"),
    (f"bob:<x>{{y}}[{PASSWORD}]@10.0.0.1", "Failed to connect to drone at bob:***@10.0.0.1"),
    (f"postgres://bob:a b;{PASSWORD}@db/app", "Failed to connect to drone at postgres://bob:***@db/app"),
    (f"127.0.0.1?password=hun ter{PASSWORD}", "Failed to connect to drone at 127.0.0.1?password=***"),
    (f"127.0.0.1 password=hun ter{PASSWORD}", "Failed to connect to drone at 127.0.0.1 password=***"),
    (f"127.0.0.1 api_key:\v{PASSWORD}", "Failed to connect to drone at 127.0.0.1 api_key:\v***"),
    (f"bob:'hun ter{PASSWORD}'@db", "Failed to connect to drone at bob:***@db"),
    ("link:up peer@127.0.0.1", "Failed to connect to drone at link:***@127.0.0.1"),
    ("127.0.0.1", "Failed to connect to drone at 127.0.0.1"),
    (None, "Failed to connect to drone"),
])
def test_connection_error_text_is_masked(ip, kept):
    e = DroneConnectionError(ip=ip)
    assert str(e) == kept and e.args == (kept,) and PASSWORD not in repr(e)

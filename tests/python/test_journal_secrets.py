"""The call journal never writes a secret: values under secret names at every depth, passwords
of connection strings wherever they stand, cycles and deep nesting as markers (never the text
form of a whole object), and a value that cannot be written as a marker, never losing the record.
Each value goes through every road into the journal: log_call, log(), the logging proxy (named
and unnamed positional arguments) and the facade's own journal."""
import collections
import dataclasses
import json
import logging
import pathlib
import sys

import pytest

import velkiron
from facade_support import drone, fake_server, workdir  # noqa: F401  (fixtures)
from tarvik.logging import CommandLogger, create_logging_wrapper

SECRET = "hunter2"


@dataclasses.dataclass
class Account:
    user: str
    password: str
    log: object


@dataclasses.dataclass(slots=True)
class SlotAccount:
    user: str
    passwd: str


class Slotted:
    __slots__ = ("user", "api_secret")

    def __init__(self):
        self.user, self.api_secret = "bob", SECRET


class Dumps:
    """A model whose model_dump() nests the secret (no attribute dictionary)."""
    __slots__ = ("data",)

    def __init__(self, data):
        self.data = data

    def model_dump(self):
        return self.data


Creds = collections.namedtuple("Creds", "user password")


def cyclic():
    a = Account("bob", SECRET, None)
    a.log = [a, {"me": a}]
    return a


def deep():
    v = {"password": SECRET, "dsn_text": f"postgres://bob:{SECRET}@db/app"}
    for _ in range(300):
        v = [v]
    return v


VALUES = {
    "dataclass with a logger": lambda: Account("bob", SECRET, logging.getLogger("app")),
    "model_dump nested dict": lambda: Dumps({"db": {"password": SECRET}}),
    "model_dump list of dicts": lambda: Dumps({"keys": [{"api_secret": SECRET}]}),
    "list of dicts": lambda: [{"api_secret": SECRET}],
    "url": lambda: f"postgres://bob:{SECRET}@db.local:5432/app",
    "key/value string": lambda: f"host=db user=bob password={SECRET} dbname=app",
    "quoted key/value": lambda: f"host=db password='{SECRET}'",
    "url bytes": lambda: f"mysql://bob:{SECRET}@db/x".encode(),
    "url in a set": lambda: {f"amqp://bob:{SECRET}@mq"},
    "cycle": cyclic,
    "deep nesting": deep,
    "named tuple": lambda: Creds("bob", SECRET),
    "slots": Slotted,
    "slots dataclass": lambda: SlotAccount("bob", SECRET),
}


class App:
    def use(self, value):
        return value


class Unnamed:
    """A callable whose parameter names cannot be read."""
    __signature__ = "not a signature"
    __name__ = "use"

    def __call__(self, *args, **kwargs):
        return args[0]


class UnnamedApp:
    def __init__(self):
        self.use = Unnamed()


def through_log_call(c, v):
    c.log_call("use", args={"value": v}, result=v)


def through_log(c, v):
    def use(value):
        return value
    c.log(use)(v)


def through_proxy(c, v):
    create_logging_wrapper(App(), c).use(v)


def through_proxy_unnamed(c, v):
    create_logging_wrapper(UnnamedApp(), c).use(v)


ROADS = [through_log_call, through_log, through_proxy, through_proxy_unnamed]


def journal_text(path):
    [f] = pathlib.Path(path).glob("*.jsonl")
    text = f.read_text()
    return text, [json.loads(line) for line in text.splitlines()]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("name", list(VALUES))
def test_no_secret_reaches_the_journal(tmp_path, capfd, road, name):
    c = CommandLogger(log_dir=str(tmp_path))
    road(c, VALUES[name]())
    text, records = journal_text(tmp_path)
    assert [r["method"] for r in records] == ["use"]
    assert SECRET not in text
    assert "Account(" not in text and "Creds(" not in text  # never the text form of a whole object
    out = capfd.readouterr()
    assert SECRET not in out.out and SECRET not in out.err


@pytest.mark.parametrize("name", list(VALUES))
def test_no_secret_reaches_the_facade_journal(drone, capfd, name):  # noqa: F811
    with pytest.raises(velkiron.NotReady):  # no link: nothing is sent, the call is journalled
        drone.set_led(VALUES[name]())
    text, records = journal_text("logs")
    assert [r["method"] for r in records] == ["set_led"]
    assert "led_or_r" in records[0]["args"] and records[0]["exception"]["type"] == "NotReady"
    assert SECRET not in text and SECRET not in capfd.readouterr().err


def test_markers_in_place_of_cycles_and_deep_nesting(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    through_log_call(c, cyclic())
    through_log_call(c, deep())
    _, [cyc, dp] = journal_text(tmp_path)
    assert cyc["args"]["value"] == {"_type": "Account", "user": "bob", "password": "***",
                                    "log": ["<cycle>", {"me": "<cycle>"}]}
    v = dp["args"]["value"]
    while isinstance(v, list):
        v = v[0]
    assert v == "<nested too deeply>"


def test_masked_values_keep_their_shape(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    through_proxy(c, Creds("bob", SECRET))
    through_proxy(c, f"see postgres://bob:{SECRET}@db/app or password={SECRET}")
    through_proxy(c, Dumps({"db": {"password": SECRET, "port": (5432,)}}))
    _, records = journal_text(tmp_path)
    assert [r["args"]["value"] for r in records] == [
        ["bob", "***"],
        "see postgres://bob:***@db/app or password=***",
        {"_type": "Dumps", "db": {"password": "***", "port": [5432]}},
    ]


def test_unnamed_positional_arguments_are_all_kept(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    create_logging_wrapper(UnnamedApp(), c).use("first", f"https://u:{SECRET}@h/", k=1)
    _, [r] = journal_text(tmp_path)
    assert r["args"] == {"_args": ["first", "https://u:***@h/"], "_kwargs": {"k": 1}}


def test_exception_messages_are_masked(tmp_path):
    class Db:
        def open(self, conninfo):
            raise ConnectionError(f"cannot reach {conninfo}")

    c = CommandLogger(log_dir=str(tmp_path))
    with pytest.raises(ConnectionError):
        create_logging_wrapper(Db(), c).open(f"postgresql://bob:{SECRET}@db/app")
    text, [r] = journal_text(tmp_path)
    assert SECRET not in text
    assert r["exception"] == {"type": "ConnectionError", "message": "cannot reach postgresql://bob:***@db/app"}


@pytest.mark.skipif(not hasattr(sys, "get_int_max_str_digits"), reason="no digit limit")
def test_an_int_beyond_the_digit_limit_is_a_marker_and_the_record_stays(tmp_path, capfd):
    big = 10 ** (sys.get_int_max_str_digits() + 10)
    c = CommandLogger(log_dir=str(tmp_path))
    through_log_call(c, {"n": big, "ok": 1})
    through_proxy(c, [big])
    _, records = journal_text(tmp_path)
    assert len(records) == 2
    assert records[0]["args"]["value"] == {"n": f"<int of {big.bit_length()} bits>", "ok": 1}
    assert records[1]["result"] == [f"<int of {big.bit_length()} bits>"]
    assert "int too large to write" in capfd.readouterr().err


def test_encoder_positional_secret_is_masked(tmp_path):
    from tarvik.orvo import mavlink

    mav = mavlink.MAVLink(None)
    c = CommandLogger(log_dir=str(tmp_path))
    create_logging_wrapper(mav, c).wifi_sets_encode(1, 2, 3, 4, b"home", b"passphrase9")
    text, [r] = journal_text(tmp_path)
    assert "passphrase9" not in text
    assert r["args"]["token"] == 1 and r["args"]["psk"] == "***"

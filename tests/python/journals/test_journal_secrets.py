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
import urllib.parse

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


class Key:
    """A dictionary key whose text form holds the secret."""

    def __str__(self):
        return f"Key(user='bob', password='{SECRET}')"


class Headers:
    """Attributes under the further secret names."""

    def __init__(self):
        self.Authorization = f"Bearer {SECRET}"
        self.private_key = SECRET
        self.apiKey = SECRET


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
    # URL passwords that hold what ends a host: the authority runs to the last '@'.
    "url password with '/'": lambda: f"postgresql://bob:Ab3/{SECRET}+9@db:5432/app",
    "url password with '#?<> '": lambda: f"see postgresql://bob:a#b?c d<{SECRET}>@db/app now",
    "key colon value": lambda: f"wifi password: {SECRET}",
    "no scheme": lambda: f"bob:{SECRET}@db:5432",
    "urlsplit result": lambda: urllib.parse.urlsplit(f"postgres://bob:{SECRET}@db/app"),
    "urlparse result": lambda: urllib.parse.urlparse(f"postgres://bob:{SECRET}@db/app?x=1"),
    "odbc": lambda: f"Driver={{PG}};Server=db;UID=bob;PWD={SECRET};Database=app",
    "more secret names as keys": lambda: {"passphrase": SECRET, "PWD": SECRET, "access_token": SECRET,
                                          "api_key": SECRET, "ApiKey": SECRET, "Authorization": f"Bearer {SECRET}",
                                          "private_key": SECRET, "token": SECRET},
    "more secret names as attributes": Headers,
    "more secret names in text": lambda: f"X-Api-Key={SECRET} Authorization: Bearer {SECRET} pwd={SECRET}",
    "model_dump bytes key": lambda: Dumps({b"password": SECRET}),
    "model_dump tuple key": lambda: Dumps({("password", 1): SECRET}),
    "model_dump object key": lambda: Dumps({Key(): 1}),
    "dict object key": lambda: {Key(): 1},
    # A value under a secret name whatever holds the pair.
    "bytes keys": lambda: {b"user": b"bob", b"password": SECRET.encode()},
    "defaultdict": lambda: collections.defaultdict(list, password=SECRET),
    "OrderedDict": lambda: collections.OrderedDict(password=SECRET),
    "OrderedDict items": lambda: collections.OrderedDict(password=SECRET).items(),
    "items view": lambda: {"api_key": SECRET}.items(),
    "parse_qsl result": lambda: urllib.parse.parse_qsl(f"user=bob&password={SECRET}"),
    "header list": lambda: [("Accept", "*/*"), ("Authorization", f"Bearer {SECRET}")],
    "pair lists": lambda: [["token", SECRET], [b"api_key", SECRET.encode()]],
    "pairs as text": lambda: str(urllib.parse.parse_qsl(f"user=bob&password={SECRET}")),
    # Without a scheme, blanks and a quote or bracket in the password.
    "no scheme, blank and quote": lambda: f"bob:Zq 0'{SECRET}@db",
    "no scheme, quote and blank": lambda: f'bob:Zqr" {SECRET}9@localhost',
    "no scheme, blank and bracket": lambda: f"bob:Zq %pR6)X'{SECRET}@localhost",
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


@pytest.mark.parametrize("make", ["v = frozenset()\nfor _ in range(200_000): v = frozenset([v])",
                                  "import collections\nv = None\nfor _ in range(200_000): v = collections.deque([v])"],
                         ids=["frozenset", "deque"])
def test_a_deep_set_or_deque_is_cut_at_a_raised_limit(make):
    # Every container kind is walked within the depth bound (never its text, which nests once
    # per level past the stack at a recursion limit of 10^5), its items masked as a list's.
    import subprocess
    import textwrap
    code = "import sys, tempfile, json, pathlib\nsys.setrecursionlimit(100_000)\n" + make + textwrap.dedent("""
        from tarvik.logging import CommandLogger
        with tempfile.TemporaryDirectory() as d:
            CommandLogger(log_dir=d).log_call("use", args={"value": v, "flat": frozenset(["password=hunter2"])}, result=None)
            text = "".join(p.read_text() for p in pathlib.Path(d).rglob("*") if p.is_file())
        print("<nested too deeply>" in text, "hunter2" in text)
        print("alive", flush=True)
        import os
        os._exit(0)  # CPython's own teardown of a deque this deep recurses without a bound
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.splitlines()[-2:] == ["True False", "alive"], r.stdout


# Pairs as the error texts read them: (value, what both show of it).
PAIR_READINGS = [
    (("password", "user"), "('password', '***')"),
    (["password", "user"], "['password', 'user']"),
    ([["password", "user"]], "[['password', '***']]"),
    ([("secret_id", 5)], "[('secret_id', 5)]"),        # a number under a name that identifies: kept
    ({"secret_id": 5}, "{'secret_id': 5}"),
    ([("secret_id", "Qx7a")], "[('secret_id', '***')]"),  # a text under it: masked
    ({"secret_id": "Qx7a"}, "{'secret_id': '***'}"),
    ([("Authorization", "Basic")], "[('Authorization', '***')]"),
    ({"Authorization": "Basic"}, "{'Authorization': '***'}"),
    (("token_count", 3), "('token_count', 3)"),
]


@pytest.mark.parametrize("value, shown", PAIR_READINGS, ids=[repr(v) for v, _ in PAIR_READINGS])
def test_pairs_and_dicts_read_alike_in_error_texts_and_the_journal(tmp_path, value, shown):
    from tarvik.core.exceptions import InvalidParameter
    assert str(InvalidParameter("x", value)) == f"Invalid x={shown}"
    c = CommandLogger(log_dir=str(tmp_path))
    through_log_call(c, value)
    _, [r] = journal_text(tmp_path)
    journal = r["args"]["value"]
    as_json = json.loads(json.dumps(value if not isinstance(value, tuple) else list(value)))
    masked = shown.count("***")
    assert json.dumps(journal).count("***") == masked
    if not masked:
        assert journal == as_json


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


class FailingDb:
    def open(self, conninfo):
        raise ConnectionError(f"cannot reach {conninfo}")


@pytest.mark.parametrize("conninfo, masked", [
    (f"postgresql://bob:{SECRET}@db/app", "postgresql://bob:***@db/app"),
    (f"postgresql://bob:Ab3/{SECRET}@db:5432/app", "postgresql://bob:***@db:5432/app"),
], ids=["plain", "slash in the password"])
def test_exception_messages_are_masked(tmp_path, conninfo, masked):
    c = CommandLogger(log_dir=str(tmp_path))
    with pytest.raises(ConnectionError):
        create_logging_wrapper(FailingDb(), c).open(conninfo)
    text, [r] = journal_text(tmp_path)
    assert SECRET not in text
    assert r["args"]["conninfo"] == masked
    assert r["exception"] == {"type": "ConnectionError", "message": f"cannot reach {masked}"}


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


def test_one_rule_for_dictionary_and_model_dump_keys(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    entries = {b"password": SECRET, ("password", 1): SECRET, Key(): 1, 7: "x"}
    through_log_call(c, entries)
    through_log_call(c, Dumps(entries))
    _, [plain, dumped] = journal_text(tmp_path)
    expected = {"b'password'": "***", "('password', ***)": "***", "Key(user='bob', password='***')": "***", "7": "x"}
    assert plain["args"]["value"] == expected
    assert dumped["args"]["value"] == {"_type": "Dumps", **expected}


def test_argument_names_that_are_no_text_follow_the_key_rule(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("use", args={b"password": SECRET, ("pwd",): SECRET, 7: "x"})
    text, [r] = journal_text(tmp_path)
    assert r["args"] == {"b'password'": "***", "('pwd',)": "***", "7": "x"} and SECRET not in text


def test_an_integer_sequence_token_is_kept(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    # A number under a name that only identifies the secret ("token_id") is kept; a text under it is not.
    through_log_call(c, {"token": 7, "Token": True, "token_id": 8, "auth": {"token": "abc", "token_id": "abc"}})
    _, [r] = journal_text(tmp_path)
    assert r["args"]["value"] == {"token": 7, "Token": True, "token_id": 8, "auth": {"token": "***", "token_id": "***"}}


@pytest.mark.parametrize("name, shown", [
    (f"open postgres://bob:{SECRET}@db/app", "open postgres://bob:***@db/app"),
    (f"password={SECRET}", "password=***"),
    (f"bob:{SECRET}@db", "bob:***@db"),
])
def test_log_call_masks_the_method_name(tmp_path, name, shown):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call(name)
    text, [r] = journal_text(tmp_path)
    assert r["method"] == shown and SECRET not in text


@pytest.mark.parametrize("success", [object(), 1, None, "yes", [True]])
def test_log_call_refuses_a_success_that_is_no_bool(tmp_path, success):
    c = CommandLogger(log_dir=str(tmp_path))
    with pytest.raises(TypeError, match="success must be a bool"):
        c.log_call("x", success=success)
    assert not list(tmp_path.glob("*.jsonl"))


# ---- bounded walks -------------------------------------------------------------------------------

class Node:
    def __init__(self, nxt):
        self.left = self.right = nxt
        self.tag = "n"


def chain(n):
    v = None
    for _ in range(n):
        v = Node(v)
    return v


@pytest.mark.timeout(30)
@pytest.mark.parametrize("road", ROADS, ids=lambda r: r.__name__)
def test_a_shared_object_graph_is_walked_within_a_budget(tmp_path, capfd, road):
    # 21 levels, each pointing twice to the next: 2**21 paths. The record stops at the walk's budget.
    c = CommandLogger(log_dir=str(tmp_path))
    road(c, chain(21))
    [f] = tmp_path.glob("*.jsonl")
    assert f.stat().st_size < 4_000_000
    text, [r] = journal_text(tmp_path)
    assert "<more than the journal keeps>" in text
    assert "larger than the journal keeps" in capfd.readouterr().err


def test_a_long_list_stops_at_one_marker(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    through_log_call(c, list(range(100_000)))
    _, [r] = journal_text(tmp_path)
    v = r["args"]["value"]
    assert v[:3] == [0, 1, 2] and v[-1] == "<more than the journal keeps>" and len(v) < 100_000


@pytest.mark.parametrize("value, message", [
    ("password:\n  s3cr=t", "Invalid x=('password:\\n  ***',)"),
    ("password:\v  s3cr=t", "Invalid x=('password:\\x0b  ***',)"),
    ([("password", "s3cr=t")], "Invalid x=([('password', '***')],)"),
    ("bob:Qx7(cd:e@db", "Invalid x=('bob:***@db',)"),
], ids=["next-line", "vertical-tab", "pairs", "cut-password"])
def test_an_exception_text_in_the_journal_keeps_its_escapes_and_masks_the_value(tmp_path, value, message):
    from tarvik.core.exceptions import InvalidParameter
    c = CommandLogger(log_dir=str(tmp_path))

    def use(value):
        raise InvalidParameter("x", (value,))
    with pytest.raises(InvalidParameter):
        c.log(use)(value)
    text, [record] = journal_text(tmp_path)
    assert record["exception"]["message"] == message
    assert "s3cr" not in text and "Qx7" not in text

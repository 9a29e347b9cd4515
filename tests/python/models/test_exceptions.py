import pytest

import tarvik.core.exceptions as exc

SPECIALISED = ["DroneConnectionError", "CommandTimeout", "CommandRejected", "NotReady", "LowBattery",
               "TelemetryUnavailable", "InvalidParameter", "OperationInProgress"]


def test_module_binds_exactly_the_nine_classes_in_order():
    assert [n for n in vars(exc) if not n.startswith("_")] == ["DroneError"] + SPECIALISED
    assert not hasattr(exc, "__all__")


def test_tree_is_two_levels():
    assert issubclass(exc.DroneError, Exception) and exc.DroneError.__bases__ == (Exception,)
    for name in SPECIALISED:
        cls = getattr(exc, name)
        assert cls.__bases__ == (exc.DroneError,)
        assert cls.__module__ == "tarvik.core.exceptions"
    plain = exc.DroneError("a", 2)
    assert plain.args == ("a", 2)
    assert not any(isinstance(plain, getattr(exc, n)) for n in SPECIALISED)


CASES = [
    (lambda: exc.NotReady(), "Drone not ready for operation", {}),
    (lambda: exc.NotReady(42), "42", {}),
    (lambda: exc.DroneConnectionError(), "Failed to connect to drone", {"ip": None}),
    (lambda: exc.DroneConnectionError(ip=""), "Failed to connect to drone", {"ip": ""}),
    (lambda: exc.DroneConnectionError(ip="X"), "Failed to connect to drone at X", {"ip": "X"}),
    (lambda: exc.DroneConnectionError("Boom", "10.1.1.1"), "Boom at 10.1.1.1", {"ip": "10.1.1.1"}),
    # An address holding credentials: masked in the text and in the attribute alike.
    (lambda: exc.DroneConnectionError(ip="bob:Qx7pw@10.0.0.2"), "Failed to connect to drone at bob:***@10.0.0.2",
     {"ip": "bob:***@10.0.0.2"}),
    (lambda: exc.CommandTimeout("takeoff", 5.0), "Command 'takeoff' timed out after 5.0s", {"command": "takeoff", "timeout": 5.0}),
    (lambda: exc.CommandTimeout("takeoff", 5), "Command 'takeoff' timed out after 5s", {"command": "takeoff", "timeout": 5}),
    (lambda: exc.CommandTimeout("t", 1e-05), "Command 't' timed out after 1e-05s", {"timeout": 1e-05}),
    (lambda: exc.CommandRejected("land", 240), "Command 'land' rejected with code 240", {"command": "land", "result_code": 240}),
    (lambda: exc.CommandRejected("land", 240, "BUSY"), "Command 'land' rejected with code 240: BUSY", {"command": "land", "result_code": 240}),
    (lambda: exc.LowBattery(9), "Battery at 9% (threshold: 10%)", {"battery_percent": 9, "threshold": 10}),
    (lambda: exc.LowBattery(9, threshold=20), "Battery at 9% (threshold: 20%)", {"battery_percent": 9, "threshold": 20}),
    (lambda: exc.TelemetryUnavailable(), "telemetry data not available", {"data_type": "telemetry"}),
    (lambda: exc.TelemetryUnavailable("position"), "position data not available", {"data_type": "position"}),
    (lambda: exc.InvalidParameter("speed", 500), "Invalid speed=500", {"param_name": "speed", "value": 500}),
    (lambda: exc.InvalidParameter("speed", 500, "0-100"), "Invalid speed=500 (valid: 0-100)", {"param_name": "speed", "value": 500}),
    (lambda: exc.InvalidParameter("mode", None), "Invalid mode=None", {"param_name": "mode", "value": None}),
    # A text reads as a text; a number as it prints.
    (lambda: exc.InvalidParameter("search_radius", "1", "r"), "Invalid search_radius='1' (valid: r)",
     {"param_name": "search_radius", "value": "1"}),
    (lambda: exc.InvalidParameter("x", b"\x00"), "Invalid x=b'\\x00'", {"value": b"\x00"}),
    (lambda: exc.OperationInProgress(), "Cannot start new command: operation in progress", {"operation": "operation"}),
]


@pytest.mark.parametrize("make, text, attrs", CASES)
def test_messages_and_attributes(make, text, attrs):
    err = make()
    assert isinstance(err, exc.DroneError) and isinstance(err, Exception)
    assert len(err.args) == 1 and str(err) == str(err.args[0]) == text
    for k, v in attrs.items():
        assert getattr(err, k) == v and type(getattr(err, k)) is type(v)


def test_not_ready_passes_its_argument_unconverted():
    assert exc.NotReady(42).args == (42,)


def test_attributes_hold_the_argument_objects():
    value = object()
    assert exc.InvalidParameter("p", value).value is value
    assert not hasattr(exc.CommandTimeout("x", 1), "timeout_seconds")
    assert not hasattr(exc.CommandRejected("x", 1, "m"), "message")


@pytest.mark.parametrize(
    "make",
    [lambda: exc.CommandTimeout("x"), lambda: exc.CommandTimeout(), lambda: exc.LowBattery(),
     lambda: exc.NotReady("a", "b"), lambda: exc.TelemetryUnavailable(bogus=1), lambda: exc.InvalidParameter("p")],
)
def test_argument_errors(make):
    with pytest.raises(TypeError):
        make()


class _OwnError(exc.DroneError):
    def __init__(self, text):
        super().__init__(text)


@pytest.mark.parametrize("make, shown", [
    (lambda: exc.DroneError("password=hunter2X"), "password=***"),
    (lambda: exc.DroneError("connecting to bob:pa\"hunter2X,@db.example.com"), "connecting to bob:***@db.example.com"),
    (lambda: exc.DroneError("a", "token: hunter2X", 2), "('a', 'token: ***', 2)"),
    (lambda: _OwnError("api_key=hunter2X"), "api_key=***"),
], ids=["setting", "userinfo", "several", "subclass"])
def test_the_base_error_masks_its_texts_as_its_subclasses_do(make, shown):
    import pickle
    import traceback
    err = make()
    again = pickle.loads(pickle.dumps(err)) if type(err) is exc.DroneError else err
    roads = [str(err), repr(err), str(err.args), str(again), "".join(traceback.format_exception(err))]
    assert str(err) == shown and all("hunter2X" not in road for road in roads), roads


_PW = "hunter" + "2X"


@pytest.mark.parametrize("make", [
    lambda: exc.CommandTimeout(f"password={_PW}"),
    lambda: exc.NotReady("a", f"postgres://bob:{_PW}@db/app"),
    lambda: exc.TelemetryUnavailable(bogus=f"token: {_PW}"),
    lambda: exc.DroneError(note=f"api_key={_PW}"),
    lambda: exc.InvalidParameter("p", value=[f"password={_PW}"], bogus=1),
], ids=["missing", "one-too-many", "unknown-keyword", "base-keyword", "list"])
def test_a_wrongly_called_error_class_masks_the_arguments_its_type_error_repeats(make):
    import traceback
    with pytest.raises(TypeError) as e:
        make()
    roads = [str(e.value), repr(e.value), "".join(traceback.format_exception(e.value))]
    assert "Invoked with" in str(e.value) and "***" in str(e.value), roads
    # (The traceback's source lines show the test's own code, which names the password only as _PW.)
    assert all(_PW not in road for road in roads), roads
    assert e.value.__traceback__ is not None


def test_raise_and_catch_by_base():
    with pytest.raises(exc.DroneError) as info:
        raise exc.LowBattery(5, 10)
    assert info.value.battery_percent == 5


def test_a_translated_error_text_is_masked():
    from tarvik import _testing
    with pytest.raises(ValueError) as e:
        _testing.value_int("postgres://bob:hunter2X@db/app")
    assert "hunter2X" not in str(e.value) and "postgres://bob:***@db/app" in str(e.value)


@pytest.mark.parametrize("value, shown", [
    ("postgres://bob:hunter2X@db/app", "got str 'postgres://bob:***@db/app'"),
    ("password:\n  hunter2X", "got str 'password:\\n  ***'"),
    (b"token=hunter2X", "got bytes b'token=***'"),
])
def test_a_validation_error_shows_a_value_masked(value, shown):
    from tarvik.core.models import Vector3
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    assert shown in str(e.value) and "hunter2X" not in str(e.value)



@pytest.mark.parametrize("value", ["postgres://bob:hunter2X@db.example.com:5432/app", "bob:hunter2X@db.example.com"])
def test_a_value_a_rule_refuses_is_masked_on_every_road(value):
    # A rule of the library's own (an address's form), not a type check: its "got" masked too.
    import traceback
    from tarvik.config import NetworkConfig
    with pytest.raises(ValueError) as e:
        NetworkConfig(drone_ip=value)
    roads = [str(e.value), str(e.value.errors()), "".join(traceback.format_exception(e.value))]
    assert all("hunter2X" not in road and "bob:***@db.example.com" in road for road in roads), roads


_BELOW = "password:\n  hunter2X"


class _ReprBelow:
    def __repr__(self):
        return _BELOW


@pytest.mark.parametrize("value, shown", [
    (bytearray(_BELOW.encode()), "got bytearray bytearray(b'password:\\n  ***')"),
    ([_BELOW], "got list ['password:\\n  ***']"),
    ((_BELOW,), "got tuple ('password:\\n  ***',)"),
    ({"k": _BELOW}, "got dict {'k': 'password:\\n  ***'}"),
    ([{"k": (b"token:\t hunter2X",)}], "got list [{'k': (b'token:\\t ***',)}]"),
    (_ReprBelow(), "password:\n  ***"),
], ids=["bytearray", "list", "tuple", "dict", "nested", "own-repr"])
def test_a_validation_error_masks_the_texts_inside_a_value_before_its_repr(value, shown):
    # The repr escapes a line break: the texts inside are masked as they came, before it.
    from tarvik.core.models import Vector3
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    assert shown in str(e.value) and "hunter2X" not in str(e.value)


def test_a_validation_error_runs_no_code_of_a_dict_key():
    from tarvik.core.models import Vector3
    calls = []

    class Key:
        def __hash__(self):
            calls.append("hash")
            return 1

        def __repr__(self):
            return "Key()"

    value = {Key(): _BELOW}
    calls.clear()
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    assert "hunter2X" not in str(e.value) and calls == []


@pytest.mark.parametrize("text", ["password:\r\n  hunter2X", "token:\t hunter2X", "api_key:\n  hunter2X"])
@pytest.mark.parametrize("road", ["value_int", "bytes", "velocity"])
def test_an_error_text_masks_a_value_as_it_came_before_its_repr(text, road):
    from tarvik import _testing
    import tarvik.orvo.commandprocessor as cp
    from tarvik.system.command import Command, SysCommand
    with pytest.raises(Exception) as e:
        if road == "value_int":
            _testing.value_int(text)
        elif road == "bytes":
            _testing.value_int(text.encode())
        else:
            cp.CommandProcessorFactory.get_command_processor(
                Command(SysCommand.S_Fly_Set_Velocity, {"plane_id": 1, "token": 7, "level": text})).get_buf()
    assert "hunter2X" not in str(e.value)
    assert road == "velocity" or "***" in str(e.value)


def _pairs():
    import collections
    import types
    from urllib.parse import parse_qsl
    s = "hunter2X"
    return {
        "dict": {"user": "bob", "password": s},
        "bytes keys": {b"user": b"bob", b"password": s.encode()},
        "int and text keys": {1: "x", "api_key": s},
        "nested": {"cfg": {"db": {"password": s}}},
        "defaultdict": collections.defaultdict(list, password=s),
        "OrderedDict": collections.OrderedDict(password=s),
        "OrderedDict items": collections.OrderedDict(password=s).items(),
        "items view": {"token": s}.items(),
        "parse_qsl": parse_qsl(f"user=bob&password={s}"),
        "header list": [("Authorization", f"Bearer {s}")],
        "pair lists": [["password", s]],
        "bytes pairs": [(b"password", s.encode())],
        "namespace": types.SimpleNamespace(password=s),
        "as text": str(parse_qsl(f"user=bob&password={s}")),
    }


@pytest.mark.parametrize("name", list(_pairs()))
def test_a_value_under_a_secret_name_is_masked_whatever_holds_the_pair(name):
    from tarvik.core.models import Vector3
    value = _pairs()[name]
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    texts = [str(e.value), repr(e.value.errors()), str(exc.InvalidParameter("x", value)),
             str(exc.InvalidParameter("x", (value,)))]
    for t in texts:
        assert "hunter2X" not in t and "***" in t, t


@pytest.mark.parametrize("value, shown", [
    ({"token_count": 3}, "{'token_count': 3}"),
    ({"password_len": 8}, "{'password_len': 8}"),
    ([("token", 7)], "[('token', 7)]"),
    (["password", "user"], "['password', 'user']"),
    ({"api_key": 4711, "x": 1}, "{'api_key': ***, 'x': 1}"),
])
def test_pairs_that_hold_no_secret_are_kept_whole(value, shown):
    from tarvik.core.models import Vector3
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    assert shown in str(e.value) and shown in str(exc.InvalidParameter("x", value))


@pytest.mark.parametrize("value, shown", [
    (("password:\n  s3=cr",), "Invalid x=('password:\\n  ***',)"),
    (("password:\n  hunter2X",), "Invalid x=('password:\\n  ***',)"),
    ({"k": "api_key:\n  hunter2X"}, "Invalid x={'k': 'api_key:\\n  ***'}"),
    ("bob:Qx7(cd:e@db", "Invalid x='bob:***@db'"),
    ("bob::Qx7(cd@db", "Invalid x='bob:***@db'"),
], ids=["next-line-equals", "next-line", "dict", "cut-password", "colon-first"])
def test_an_invalid_parameter_masks_the_last_shapes_and_keeps_the_reprs_marks(value, shown):
    assert str(exc.InvalidParameter("x", value)) == shown


def _secret_fields():
    from typing import Dict, List, Optional
    from tarvik.core.models import SDKModel

    class Settings(SDKModel):
        password: str = ""
        api_key: str = ""
        token: str = ""
        db_password: Optional[str] = None
        wifi_password: str = ""
        pin_token: int = 0
        api_keys: List[str] = []
        secrets: Dict[str, str] = {}
        password_max: int = 64
        token_count: str = ""
    return Settings


SECRET_VALUES = [123456789012, 4711.25, b"Qx7hunter", ["Qx7hunter"], ("Qx7hunter",), {"a": "Qx7hunter"},
                 True]


@pytest.mark.parametrize("field", ["password", "api_key", "token", "db_password", "wifi_password", "pin_token",
                                   "api_keys", "secrets"])
@pytest.mark.parametrize("value", SECRET_VALUES, ids=lambda v: type(v).__name__)
def test_a_wrong_value_of_a_secret_named_field_is_masked_on_every_road(field, value):
    import traceback
    Settings = _secret_fields()
    if field == "pin_token" and isinstance(value, (bool, int)) and not isinstance(value, float):
        value = "Qx7hunter"   # an int is this field's type: give it a text
    try:
        Settings(**{field: value})
    except ValueError as e:
        texts = [str(e), repr(e.errors()), repr(e.issues), "".join(traceback.format_exception(e))]
    else:
        pytest.skip("a value the field takes")
    for t in texts:
        for shown in ("123456789012", "4711", "Qx7hunter"):
            assert shown not in t, t
    assert f"Settings.{field}" in texts[0] and "***" in texts[0], texts[0]


@pytest.mark.parametrize("field, value, shown", [
    ("password_max", "abc", "got str ***"),          # a name about the secret over a word: masked
    ("password_max", 12.5, "got float 12.5"),       # over a number: a measure, kept
    ("token_count", 42, "got int 42"),
])
def test_a_name_about_the_secret_keeps_what_it_tells(field, value, shown):
    with pytest.raises(ValueError) as e:
        _secret_fields()(**{field: value})
    assert shown in str(e.value), str(e.value)


def _hidden_pairs():
    import collections
    import enum
    from urllib.parse import parse_qsl

    class Key(str, enum.Enum):
        PASSWORD = "password"

    class Mapping(dict):
        pass

    Names = collections.namedtuple("Names", "a b")
    s = "Qx7hunter"
    return {
        "values view": {"password": s, "user": "bob"}.values(),
        "tuple key": {("password",): s},
        "tuple of names": {("db", "api_key"): s},
        "trailing blank": {"Password ": s},
        "blanks and a number": {" token\t": 123456789012},
        "items of a tuple key": {("password",): s}.items(),
        "items of a blank key": {"Password ": s.encode()}.items(),
        "list of pairs, blank key": [("Password ", s)],
        "list pair, blank key": [["Password ", s]],
        "parse_qsl, blank key": parse_qsl(f"user=bob&password ={s}"),
        "list of items, tuple key": list({("password",): s}.items()),
        "defaultdict values": collections.defaultdict(list, password=s).values(),
        "OrderedDict values": collections.OrderedDict(password=s).values(),
        "dict subclass values": Mapping(password=s).values(),
        "OrderedDict items, blank key": collections.OrderedDict({"password ": s}).items(),
        "line break in the key": {"password\n": s},
        "str Enum key": {Key.PASSWORD: s},
        "named tuple key": {Names("db", "password"): s},
        "frozenset key": {frozenset({"password"}): s},
    }


@pytest.mark.parametrize("name", list(_hidden_pairs()))
def test_pairs_whose_name_the_text_does_not_show_are_masked(name):
    from tarvik.core.models import Vector3
    value = _hidden_pairs()[name]
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    # The same rule for pairs on both roads, the value alone and inside a list or a tuple.
    for t in (str(e.value), repr(e.value.errors()), str(exc.InvalidParameter("x", value)),
              str(exc.InvalidParameter("x", [value])), str(exc.InvalidParameter("x", (value, 1)))):
        assert "Qx7hunter" not in t and "123456789012" not in t and "***" in t, t


@pytest.mark.parametrize("value, kept", [
    ({"token": "x", "user": "bob"}.values(), "dict_values(['***', 'bob'])"),
    ({"token_count": 3, "n": 1}.values(), "dict_values([3, 1])"),
    ({("user",): "bob"}, "{('user',): 'bob'}"),
    ({"a": 1, "b": 2}.items(), "dict_items([('a', 1), ('b', 2)])"),
    ([("user ", "bob"), ("n", 1)], "[('user ', 'bob'), ('n', 1)]"),
    (__import__("collections").OrderedDict(user="bob").values(), "odict_values(['bob'])"),
    ([(("user",), "bob")], "[(('user',), 'bob')]"),
])
def test_pair_forms_are_shown_as_their_pairs_read(value, kept):
    from tarvik.core.models import Vector3
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    assert kept in str(e.value) and kept in str(exc.InvalidParameter("x", value))


@pytest.mark.parametrize("before", range(20, 64))
@pytest.mark.parametrize("form", ["dict", "pairs"])
def test_a_cut_description_never_cuts_inside_a_masked_entry(before, form):
    from tarvik.core.models import Vector3
    value = {"a" * before: 1, "password": "Qx7hunter"} if form == "dict" else [("a" * before, 1), ("password", "Qx7hunter")]
    with pytest.raises(ValueError) as e:
        Vector3(x=value, y=0, z=0)
    text = str(e.value)
    shown = text.split(" got ", 1)[1]
    assert "Qx7hunter" not in text
    # the secret's entry is shown whole ("'password': '***'") or not at all
    if "password" in shown:
        assert ("'password': '***'" if form == "dict" else "('password', '***')") in shown, shown
    assert not shown.endswith("*...") and "'***..." not in shown, shown


# Pickling: every exception class the library exports comes back as it was (multiprocessing hands
# a worker's error back so), found from the modules the library serves.
def _library_errors():
    import importlib
    import tarvik
    import velkiron
    found = {}
    for mod in [importlib.import_module(n) for n in tarvik._served_modules()] + [velkiron]:
        for v in vars(mod).values():
            if isinstance(v, type) and issubclass(v, BaseException) and v.__module__.split(".")[0] in ("tarvik", "velkiron"):
                found[f"{v.__module__}.{v.__qualname__}"] = v
    return found


class _OwnInvalid(exc.InvalidParameter):
    """A program's subclass whose __init__ takes other arguments than its text."""

    def __init__(self, distance):
        super().__init__("distance", distance, "0-500")


def _validation_error(cls):
    from tarvik.config import NetworkConfig
    with pytest.raises(cls) as e:
        NetworkConfig(drone_ip="127.0.0.2:8888")
    return e.value


# Classes whose __init__ wants arguments of its own; every other is made from a text.
_MADE = {
    "DroneConnectionError": lambda c: c("Boom", ip="10.1.1.1"),
    "CommandTimeout": lambda c: c("takeoff", 3.0),
    "CommandRejected": lambda c: c("takeoff", 2, "no"),
    "LowBattery": lambda c: c(5, threshold=20),
    "TelemetryUnavailable": lambda c: c("flight"),
    "InvalidParameter": lambda c: c("h", [5, {"k": b"v"}], "1-2"),
    "OperationInProgress": lambda c: c("takeoff"),
    "ValidationError": _validation_error,
}

_ERRORS = _library_errors()


def test_the_library_errors_are_found_from_its_modules():
    names = {c.__name__ for c in _ERRORS.values()}
    assert {"DroneError", "InvalidParameter", "ValidationError", "OperationalError", "NotAwaitable"} <= names, names


@pytest.mark.parametrize("protocol", range(__import__("pickle").HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("cls", [*_ERRORS.values(), _OwnInvalid], ids=[*_ERRORS, "own subclass"])
def test_every_library_error_comes_back_from_pickling_as_it_was(cls, protocol):
    import pickle
    make = _MADE.get(cls.__name__) or (lambda c: c(12) if c is _OwnInvalid else c("something failed"))
    err = make(cls)
    err.add_note("a note")
    again = pickle.loads(pickle.dumps(err, protocol))
    assert type(again) is cls
    assert (str(again), again.args, vars(again)) == (str(err), err.args, vars(err))


@pytest.mark.parametrize("cls", [c for c in _ERRORS.values() if c.__name__ not in _MADE],
                         ids=[n for n, c in _ERRORS.items() if c.__name__ not in _MADE])
def test_every_library_error_made_from_a_text_pickles_it_masked(cls):
    import pickle
    err = cls(f"password={_PW}")
    err.detail = f"token: {_PW}"
    data = pickle.dumps(err)
    again = pickle.loads(data)
    assert _PW.encode() not in data and type(again) is cls
    assert str(again) == "password=***" and again.detail == "token: ***"


def test_a_pickled_error_carries_its_texts_masked():
    import pickle
    for err in (exc.CommandTimeout(f"password={_PW}", 1), exc.InvalidParameter("p", f"token: {_PW}"),
                exc.DroneError({"password": _PW}), exc.TelemetryUnavailable(f"api_key={_PW}")):
        data = pickle.dumps(err)
        again = pickle.loads(data)
        assert _PW.encode() not in data and _PW not in str(again) and "***" in str(again)
        assert str(again) == str(err) and all(_PW not in repr(v) for v in vars(again).values())


POOL = r"""
import multiprocessing, sys
import tarvik.core.exceptions as exc

def work(distance):
    raise exc.InvalidParameter("distance", distance, "0-500")

if __name__ == "__main__":
    pool = multiprocessing.get_context(sys.argv[1]).Pool(1)
    try:
        pool.apply_async(work, (10**6,)).get(timeout=30)
    except multiprocessing.TimeoutError:
        print("no answer", flush=True)
    except exc.InvalidParameter as e:
        print(type(e).__name__, e.param_name, e.value, e, flush=True)
    finally:
        pool.terminate()
        pool.join()
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_pool_worker_that_raises_invalid_parameter_hands_it_back(method, tmp_path):
    import subprocess
    import sys
    script = tmp_path / "pool_job.py"
    script.write_text(POOL)
    p = subprocess.run([sys.executable, str(script), method], capture_output=True, text=True, timeout=90)
    assert p.returncode == 0, p.stderr[-3000:]
    assert p.stdout == "InvalidParameter distance 1000000 Invalid distance=1000000 (valid: 0-500)\n", p.stderr[-3000:]


class _BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr")


class _DeepRepr:
    def __repr__(self):
        return repr(self)


@pytest.mark.parametrize("make, shown", [
    (lambda: exc.InvalidParameter(password=_PW), "kwargs: password='***'"),
    (lambda: exc.DroneError(api_key=_PW.encode()), "kwargs: api_key=***"),
    (lambda: exc.LowBattery(1, token=[_PW]), "token=[***]"),
    (lambda: exc.CommandTimeout("c", 1, f"password={_PW}", _BadRepr()), "'password=***', <unprintable>"),
    (lambda: exc.NotReady(f"password={_PW}", x=_DeepRepr()), "x=<unprintable>"),
], ids=["keyword", "bytes keyword", "list keyword", "repr raises", "repr recurses"])
def test_a_wrong_call_masks_keyword_pairs_and_an_unprintable_argument(make, shown):
    with pytest.raises(TypeError) as e:
        make()
    assert "Invoked with" in str(e.value) and shown in str(e.value) and _PW not in str(e.value), str(e.value)


@pytest.mark.parametrize("value, shown", [
    (f"password={_PW}".encode(), "b'password=***'"),
    (bytearray(f"token: {_PW}".encode()), "bytearray(b'token: ***')"),
    ({"password": _PW}, "{'password': '***'}"),
    ([f"password={_PW}"], "['password=***']"),
    (("password", _PW), "('password', '***')"),
], ids=["bytes", "bytearray", "dict", "list", "pair"])
def test_the_base_error_masks_texts_inside_other_values(value, shown):
    import traceback
    err = exc.DroneError(value)
    assert str(err) == shown
    assert all(_PW not in t for t in (repr(err), str(exc.DroneError(value, 2)), "".join(traceback.format_exception(err))))


def test_the_base_error_keeps_values_that_hold_no_secret():
    value, data, bad = {"user": "bob"}, b"\x00\xff", [_BadRepr()]
    err = exc.DroneError(value, data, bad)
    assert err.args[0] is value and err.args[1] is data and err.args[2] is bad

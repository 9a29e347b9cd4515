"""Deep data on every recursive road of the model layer (validation, construction, default copy,
deep copy, dump, hash, equality, repr, plain values) is a Python error, never a crash: each road
runs in a child interpreter, which must end normally after the error. Data of moderate depth
works."""
import copy
import subprocess
import sys
import textwrap
from typing import Any, Optional

import pytest

from tarvik._model import ValidationError
from tarvik.core.models import SDKModel

PRELUDE = """
import copy, pickle, sys
from datetime import datetime
from typing import Any, Optional
from tarvik._model import ValidationError
from tarvik.core.models import SDKModel
from tarvik.logging.models import CommandRecord

class Node(SDKModel):
    child: Optional["Node"] = None

class Frozen(SDKModel):
    model_config = {"frozen": True}
    child: Optional["Frozen"] = None

class Holder(SDKModel):
    data: Any = None

class Kids(SDKModel):
    kids: list["Kids"] = []

def nested_list(n):
    v = []
    for _ in range(n):
        v = [v]
    return v

def nested_dict(n):
    d = {}
    for _ in range(n):
        d = {"child": d}
    return d

def chain(cls, n):
    c = cls()
    for _ in range(n):
        c = cls(child=c)
    return c

def record(params):
    return CommandRecord(session_id="s", timestamp=datetime(2024, 1, 1), command="c", params=params,
                         result=0, duration_ms=1.0)
"""

# (name, the statement that meets the deep data)
ROADS = [
    ("validate a deep dict", "Node.model_validate(nested_dict(10_000))"),
    ("validate a dict that holds itself", "d = {}; d['child'] = d; Node.model_validate(d)"),
    ("construct from a deep dict", "Node(child=nested_dict(10_000))"),
    ("validate deep model lists", "k = []\nfor _ in range(10_000): k = [{'kids': k}]\nKids(kids=k)"),
    ("deepcopy of a deep list", "copy.deepcopy(Holder(data=nested_list(100_000)))"),
    ("model_copy(deep=True) of a deep list", "Holder(data=nested_list(100_000)).model_copy(deep=True)"),
    ("deepcopy of a command record's params", "copy.deepcopy(record({'p': nested_list(100_000)}))"),
    ("a subclass default that is a deep list",
     "class D(SDKModel):\n    data: list = nested_list(100_000)\nD()"),
    ("model_dump of a long chain", "chain(Node, 100_000).model_dump()"),
    ("model_dump of a deep list in an Any field", "Holder(data=nested_list(100_000)).model_dump()"),
    ("hash of a long frozen chain", "hash(chain(Frozen, 100_000))"),
    ("equality of two long chains", "chain(Node, 100_000) == chain(Node, 100_000)"),
    ("repr of a long chain", "repr(chain(Node, 100_000))"),
    ("pickle of a long chain", "pickle.dumps(chain(Node, 100_000))"),
    ("deepcopy of a long chain", "copy.deepcopy(chain(Node, 100_000))"),
]


@pytest.mark.parametrize("name, statement", ROADS, ids=[r[0] for r in ROADS])
def test_deep_data_is_a_python_error(name, statement):
    code = PRELUDE + textwrap.dedent("""
        try:
        {body}
        except (RecursionError, ValidationError) as e:
            print("raised", type(e).__name__)
        else:
            print("no error")
        print("alive")
        """).format(body=textwrap.indent(statement, "    "))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert len(lines) == 2 and lines[0].startswith("raised ") and lines[1] == "alive", r.stdout


class Tree(SDKModel):
    child: Optional["Tree"] = None
    items: list["Tree"] = []
    data: Any = None


def deep_tree(n):
    d = {"data": [[1]]}
    for i in range(n):
        d = {"child": d, "items": [{"data": i}], "data": {"level": [i]}}
    return d


def test_a_tree_of_moderate_depth_takes_every_road():
    data = deep_tree(200)
    t = Tree.model_validate(data)
    dumped = t.model_dump()
    assert dumped["child"]["child"]["items"][0]["data"] == 197
    for same in (Tree.model_validate(dumped), copy.deepcopy(t), t.model_copy(deep=True)):
        assert same is not t and same.model_dump() == dumped
    assert repr(t).startswith("Tree(child=Tree(")
    level, n = t, 0
    while level.child is not None:
        level, n = level.child, n + 1
    assert n == 200 and level.data == [[1]]


def test_the_limit_follows_the_interpreters():
    # A deep dict refused at the default limit validates once the limit is raised.
    code = PRELUDE + textwrap.dedent("""
        d = nested_dict(1500)
        try:
            Node.model_validate(d)
        except RecursionError:
            print("refused")
        sys.setrecursionlimit(5000)
        n = Node.model_validate(d)
        print("validated", n.child is not None)
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["refused", "validated", "True"]


# The guard measures the C stack left as well as counting levels: a raised recursion limit or a
# thread with a small stack still ends every road with RecursionError, never a crash.
STACK_PRELUDE = PRELUDE + """
class Kid(SDKModel):
    kids: list["Kid"] = []

class Ping(SDKModel):
    pong: Optional["Pong"] = None

class Pong(SDKModel):
    ping: Optional[Ping] = None

def in_lists(n):
    # Models each inside a list inside the next model: the host's own list roads between them.
    v = Holder()
    for _ in range(n):
        v = Holder(data=[v])
    return v

def poses(n):
    from tarvik.control.models import FlightState
    r = FlightState(0, 0, 0, 0)
    for _ in range(n):
        r = FlightState(r, 0, 0, 0)
    return r

def kids_dict(n):
    k = []
    for _ in range(n):
        k = [{"kids": k}]
    return {"kids": k}

def ping_dict(n):
    d = {}
    for _ in range(n // 2):
        d = {"pong": {"ping": d}}
    return d

def run(statement, n):
    try:
        exec(statement, dict(globals(), n=n))
    except RecursionError as e:
        return "RecursionError: " + str(e)
    return "ok"
"""

# (name, statement over depth n; its data is built before the guard is reached)
STACK_ROADS = [
    ("validation", "Node.model_validate(nested_dict(n))"),
    ("construction", "Node(child=nested_dict(n))"),
    ("a list of models", "Kid.model_validate(kids_dict(n))"),
    ("two classes naming each other", "Ping.model_validate(ping_dict(n))"),
    ("equality", "chain(Node, n) == chain(Node, n)"),
    ("repr", "repr(chain(Node, n))"),
    ("pickle", "pickle.dumps(chain(Node, n))"),
    ("model_dump", "chain(Node, n).model_dump()"),
    ("deepcopy", "copy.deepcopy(chain(Node, n))"),
    ("model_copy(deep=True)", "chain(Node, n).model_copy(deep=True)"),
    ("a default copied per instance",
     "class D(SDKModel):\n    data: list = nested_list(n)\nD()"),
    ("hash", "hash(chain(Frozen, n))"),
    ("deepcopy of a command record's params", "copy.deepcopy(record({'p': nested_list(n)}))"),
    ("equality through lists", "in_lists(n) == in_lists(n)"),
    ("repr through lists", "repr(in_lists(n))"),
    ("pickle through lists", "pickle.dumps(in_lists(n))"),
    ("model_dump through lists", "in_lists(n).model_dump()"),
    ("model_dump of a deep list", "Holder(data=nested_list(n)).model_dump()"),
    ("a plain record's repr", "repr(poses(n))"),
    ("a plain record's equality", "poses(n) == poses(n)"),
]

# (recursion limit, depth of the data)
LIMITS = [(10_000, 9_000), (10_000, 50_000), (100_000, 9_000), (100_000, 50_000)]


def run_child(code):
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stdout[-1000:], r.stderr[-2000:])
    return r.stdout.splitlines()


@pytest.mark.parametrize("name, statement", STACK_ROADS, ids=[r[0] for r in STACK_ROADS])
def test_a_raised_recursion_limit_never_runs_off_the_stack(name, statement):
    code = STACK_PRELUDE + textwrap.dedent("""
        for limit, depth in {limits!r}:
            sys.setrecursionlimit(limit)
            print(limit, depth, run({statement!r}, depth), flush=True)
        print("alive")
        """).format(limits=LIMITS, statement=statement)
    lines = run_child(code)
    assert lines[-1] == "alive" and len(lines) == len(LIMITS) + 1, lines
    for line in lines[:-1]:
        outcome = line.split(" ", 2)[2]
        assert outcome == "ok" or outcome.startswith("RecursionError: maximum recursion depth exceeded"), line


@pytest.mark.parametrize("statement, where", [
    ("Node.model_validate(nested_dict(n))", "in model validation"),
    ("Kid.model_validate(kids_dict(n))", "in model validation"),
    ("chain(Node, n).model_dump()", "in model_dump"),
    ("copy.deepcopy(chain(Node, n))", "in a model's deep copy"),
    ("hash(chain(Frozen, n))", "in a model's hash"),
    ("repr(poses(n))", "in a record's repr"),
    ("poses(n) == poses(n)", "in a record's comparison"),
])
def test_the_stack_s_end_names_the_road(statement, where):
    # 50,000 levels under a limit of 100,000: only the stack can stop them.
    code = STACK_PRELUDE + textwrap.dedent("""
        sys.setrecursionlimit(100_000)
        print(run({statement!r}, 50_000))
        """).format(statement=statement)
    assert run_child(code) == ["RecursionError: maximum recursion depth exceeded " + where]


def roads_on_a_thread(stack_size, depth):
    """What each of STACK_ROADS gives at `depth` on a thread of `stack_size` bytes (the default
    recursion limit); the child goes on once the thread ended."""
    code = STACK_PRELUDE + textwrap.dedent("""
        import threading
        threading.stack_size({stack_size})
        statements = {statements!r}
        out = []
        def body():
            for s in statements:
                out.append(run(s, {depth}))
        t = threading.Thread(target=body)
        t.start()
        t.join()
        for line in out:
            print(line)
        print("alive")
        """).format(stack_size=stack_size, depth=depth, statements=[s for _, s in STACK_ROADS])
    lines = run_child(code)
    assert lines[-1] == "alive" and len(lines) == len(STACK_ROADS) + 1, lines
    return lines[:-1]


def test_a_thread_with_a_small_stack_at_the_default_limit():
    for line in roads_on_a_thread(512 * 1024, 990):
        assert line == "ok" or line.startswith("RecursionError: maximum recursion depth exceeded"), line


def test_the_guard_leaves_moderate_data_alone_on_a_small_stack():
    # 50-deep data takes every road on a 256 KiB thread.
    assert roads_on_a_thread(256 * 1024, 50) == ["ok"] * len(STACK_ROADS)


def test_the_stack_s_bounds_hold_in_a_forked_child_and_a_spawned_one(tmp_path):
    # The bounds read on a thread before fork() are the child's too; a spawned child reads its own.
    code = STACK_PRELUDE + textwrap.dedent("""
        import multiprocessing, os, threading

        def deep():
            sys.setrecursionlimit(100_000)
            return run("Node.model_validate(nested_dict(n))", 50_000)

        def report(q):
            q.put(deep())

        if __name__ == "__main__":
            threading.stack_size(512 * 1024)
            out = []
            def body():
                out.append(deep())
                r, w = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.write(w, deep().encode())
                    os._exit(0)
                os.close(w)
                out.append(os.read(r, 1000).decode())
                os.waitpid(pid, 0)
            t = threading.Thread(target=body)
            t.start()
            t.join()
            threading.stack_size(0)
            ctx = multiprocessing.get_context("spawn")
            q = ctx.Queue()
            p = ctx.Process(target=report, args=(q,))
            p.start()
            out.append(q.get(timeout=60))
            p.join()
            for line in out:
                print(line)
        """)
    path = tmp_path / "forked_depth.py"
    path.write_text(code)
    r = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.splitlines() == ["RecursionError: maximum recursion depth exceeded in model validation"] * 3


# The main thread's stack in the settings that hide its true end: a limit the program raised
# itself (to 512 MiB or none) with address randomisation off, where the mapping below the stack
# and the kernel's guard gap above it end the stack first, and a process without /proc, where
# the bounds cannot be read from the maps. Every road ends with RecursionError or succeeds.
def _setarch_works():
    try:
        return subprocess.run(["setarch", "-R", "true"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def _unshare_works():
    try:
        r = subprocess.run(["unshare", "-Urm", "sh", "-c", "mount -t tmpfs none /proc && test ! -e /proc/self/maps"],
                           capture_output=True, timeout=30)
    except OSError:
        return False
    return r.returncode == 0


SETTINGS = {
    "as started": [],
    "randomisation off": ["setarch", "-R"],
    "no /proc": ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs none /proc && exec "$0" "$@"'],
    "no /proc, randomisation off":
        ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs none /proc && exec setarch -R "$0" "$@"'],
}

SETTING_ROADS = [
    ("validation", "Node.model_validate(nested_dict(n))"),
    ("repr", "repr(chain(Node, n))"),
    ("model_dump", "chain(Node, n).model_dump()"),
]


@pytest.fixture(scope="module")
def settings_available():
    return {"setarch": _setarch_works(), "unshare": _unshare_works()}


@pytest.mark.parametrize("stack_limit", ["as started", 512 << 20, "none"])
@pytest.mark.parametrize("setting", list(SETTINGS))
def test_the_main_stack_s_end_in_every_setting(setting, stack_limit, settings_available):
    if "randomisation" in setting and not settings_available["setarch"]:
        pytest.skip("setarch -R is refused here")
    if "/proc" in setting and not settings_available["unshare"]:
        pytest.skip("no mount namespace of our own here")
    code = STACK_PRELUDE + textwrap.dedent("""
        import os, resource, threading
        print("maps", os.path.exists("/proc/self/maps"), flush=True)
        stack_limit = {stack_limit!r}
        if stack_limit != "as started":
            v = resource.RLIM_INFINITY if stack_limit == "none" else stack_limit
            resource.setrlimit(resource.RLIMIT_STACK, (v, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        # Moderate data takes every road.
        sys.setrecursionlimit(10_000)
        for name, statement in {roads!r}:
            print("moderate", name, run(statement, 2_000), flush=True)
        for limit in (10_000, 100_000, 1_000_000):
            sys.setrecursionlimit(limit)
            for depth in (9_000, 50_000, 120_000):
                for name, statement in {roads!r}:
                    print(limit, depth, name, run(statement, depth), flush=True)
        # A thread's own stack is bounded as before.
        threading.stack_size(256 * 1024)
        out = []
        t = threading.Thread(target=lambda: out.append(run("Node.model_validate(nested_dict(n))", 50_000)))
        t.start()
        t.join()
        print("thread", out[0])
        """).format(stack_limit=stack_limit, roads=SETTING_ROADS)
    r = subprocess.run(SETTINGS[setting] + [sys.executable, "-c", code], capture_output=True, text=True,
                       timeout=300)
    lines = r.stdout.splitlines()
    # A signal's end (a crash on the stack's end) is a negative return code.
    assert r.returncode == 0, (r.returncode, lines[-3:], r.stderr[-2000:])
    assert lines[0] == "maps " + str("/proc" not in setting), lines[0]
    assert lines[1:4] == ["moderate " + name + " ok" for name, _ in SETTING_ROADS], lines[1:4]
    assert len(lines) == 4 + 3 * 3 * len(SETTING_ROADS) + 1, lines
    for line in lines[4:-1]:
        outcome = line.split(" ", 3)[3]
        assert outcome == "ok" or outcome.startswith("RecursionError: maximum recursion depth exceeded"), line
    assert lines[-1] == "thread RecursionError: maximum recursion depth exceeded in model validation"


def test_a_stack_limit_changed_after_the_first_walk_is_followed():
    # The bounds are read at the first walk; a limit raised later lets deeper data through, a
    # limit lowered later (below what the stack holds so far) stops it before the stack's new
    # end, with /proc and without.
    code = STACK_PRELUDE + textwrap.dedent("""
        import resource
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        def set_limit(v):
            resource.setrlimit(resource.RLIMIT_STACK, (v, hard))
        big = 512 << 20
        if hard != resource.RLIM_INFINITY and hard < big:
            print("small hard limit")
            raise SystemExit(0)
        set_limit(8 << 20)
        sys.setrecursionlimit(100_000)
        statement = "Node.model_validate(nested_dict(n))"
        print(run(statement, 2_000))
        print(run(statement, 50_000))
        set_limit(big)
        print(run(statement, 50_000))
        print(run(statement, 90_000))
        """)
    fresh = STACK_PRELUDE + textwrap.dedent("""
        import resource
        sys.setrecursionlimit(100_000)
        print(run("Node.model_validate(nested_dict(n))", 100))
        resource.setrlimit(resource.RLIMIT_STACK, (2 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        for depth in (1_000, 5_000, 50_000):
            print(run("Node.model_validate(nested_dict(n))", depth))
        """)
    settings = [[]]
    if _unshare_works():
        settings.append(SETTINGS["no /proc"])
    error = "RecursionError: maximum recursion depth exceeded in model validation"
    for setting in settings:
        r = subprocess.run(setting + [sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, (setting, r.returncode, r.stdout, r.stderr[-2000:])
        if r.stdout.strip() == "small hard limit":
            pytest.skip("the hard stack limit is below 512 MiB here")
        # Without /proc the stack is taken to reach 64 MiB at most.
        assert r.stdout.splitlines() == ["ok", error, "ok", error if setting else "ok"], (setting, r.stdout)
        r = subprocess.run(setting + [sys.executable, "-c", fresh], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, (setting, r.returncode, r.stdout, r.stderr[-2000:])
        assert r.stdout.splitlines() == ["ok", "ok", error, error], (setting, r.stdout)


@pytest.mark.parametrize("make", ["nested_list(200_000)", "nested_dict(200_000)",
                                  "v = None\nfor _ in range(200_000): v = (v,)",
                                  "import collections\nv = None\nfor _ in range(200_000): v = collections.OrderedDict(k=v)",
                                  "import types\nv = None\nfor _ in range(200_000): v = types.SimpleNamespace(k=v)",
                                  "import dataclasses\n@dataclasses.dataclass\nclass D:\n    k: object\n"
                                  "v = None\nfor _ in range(200_000): v = D(v)",
                                  "import dataclasses\n@dataclasses.dataclass(slots=True)\nclass S:\n    k: object\n"
                                  "v = None\nfor _ in range(200_000): v = S(v)",
                                  "v = frozenset()\nfor _ in range(200_000): v = frozenset([v])"],
                         ids=["list", "dict", "tuple", "OrderedDict", "namespace", "dataclass", "slots-dataclass",
                              "frozenset"])
def test_a_deep_bad_value_for_a_scalar_field_is_described_cut_at_a_raised_limit(make):
    # The message describes the value within the depth guard, never through a repr that recurses
    # once per level past the stack (at a recursion limit of a million).
    statement = make if "\n" in make else "v = " + make
    code = PRELUDE + "sys.setrecursionlimit(10**6)\n" + statement + textwrap.dedent("""
        from tarvik.core.exceptions import InvalidParameter
        from tarvik.core.models import Vector3
        try:
            Vector3(x=v, y=0, z=0)
        except ValidationError as e:
            print("raised", "..." in str(e) and "..." in repr(e.errors()))
        print(str(InvalidParameter("x", v))[:16])
        print("alive")
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    lines = r.stdout.splitlines()
    assert lines[0] == "raised True" and lines[1].startswith("Invalid x=") and "..." in lines[1], r.stdout
    assert lines[2:] == ["alive"], r.stdout

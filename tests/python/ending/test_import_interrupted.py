"""A Ctrl-C or a signal handler's sys.exit landing inside the extensions' import: the program sees
the KeyboardInterrupt or SystemExit itself (its exit status kept), as a pure-Python module's
import would give it, never an ImportError wrapping it; an ordinary error inside the import stays
an ImportError. The interruption is made at a fixed point: a finder raising at the first import the
module's initialization asks for, or a later one."""

import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(60)

CHILD = r"""
import sys
module, raised, at = sys.argv[1], sys.argv[2], int(sys.argv[3])
if module == "velkiron":
    import tarvik
class Interrupting:
    seen = 0
    def find_spec(self, name, path=None, target=None):
        if name == module or Interrupting.seen:
            Interrupting.seen += 1
        if Interrupting.seen > at:
            sys.meta_path.remove(self)
            raise {"KeyboardInterrupt": KeyboardInterrupt(), "SystemExit": SystemExit(3),
                   "RuntimeError": RuntimeError("broken")}[raised]
        return None
sys.meta_path.insert(0, Interrupting())
def import_again():  # a second try, as a REPL's or notebook's next cell would make
    try:
        __import__(module)
        print("imported again")
    except ImportError as e:
        print("refused:", "start Python again" in str(e))
try:
    __import__(module)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
    import_again()
except ImportError as e:
    print("ImportError", type(e.__cause__).__name__)
else:
    print("imported" if Interrupting.seen > at else "never interrupted")
"""

CASES = [  # (what the import meets, what the program sees, its exit status)
    ("KeyboardInterrupt", "KeyboardInterrupt", 0),  # then a second import: imported or refused, saying so
    ("SystemExit", "", 3),
]


# The imports each module's initialization asks for (tarvik's own asks for two: its submodules come
# later, from its finder; velkiron's bring them in).
POINTS = [("tarvik", 1), ("tarvik", 2), ("velkiron", 1), ("velkiron", 8), ("velkiron", 30)]


@pytest.mark.parametrize("module, at", POINTS, ids=[f"{m}-{a}" for m, a in POINTS])
@pytest.mark.parametrize("raised, shown, status", CASES, ids=[c[0] for c in CASES])
def test_an_interrupt_inside_the_import_reaches_the_program_as_itself(module, at, raised, shown, status, tmp_path):
    p = subprocess.run([sys.executable, "-c", CHILD, module, raised, str(at)], cwd=tmp_path, capture_output=True,
                       text=True, timeout=30)
    lines = p.stdout.split("\n")
    assert (lines[0], p.returncode) == (shown, status), p.stderr[-2000:]
    if raised == "KeyboardInterrupt":
        assert lines[1] in ("imported again", "refused: True"), p.stdout + p.stderr[-2000:]


# An ordinary error where the import cannot go on (velkiron's import of tarvik's modules).
def test_an_ordinary_error_inside_the_import_stays_an_import_error(tmp_path):
    p = subprocess.run([sys.executable, "-c", CHILD, "velkiron", "RuntimeError", "1"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=30)
    shown, status = "ImportError RuntimeError", 0
    assert (p.stdout.strip(), p.returncode) == (shown, status), p.stderr[-2000:]


SUBMODULE = r"""
import sys
import tarvik
calls = 0
def interrupt(frame, event, arg):  # at the Nth call into ast (the signatures a module's import reads)
    global calls
    if event == "call" and frame.f_code.co_filename.endswith("ast.py"):
        calls += 1
        if calls == int(sys.argv[2]):
            sys.setprofile(None)
            raise KeyboardInterrupt
sys.setprofile(interrupt)
try:
    __import__(sys.argv[1])
    print("never interrupted" if calls < int(sys.argv[2]) else "imported")
except KeyboardInterrupt:
    sys.setprofile(None)
    print("KeyboardInterrupt")
    try:
        __import__(sys.argv[1])
        print("imported again")
    except ImportError as e:
        print("refused:", "start Python again" in str(e))
"""


# Inside a submodule's import, where the signatures its classes show are read.
@pytest.mark.parametrize("module", ["tarvik.config", "tarvik.control"])
@pytest.mark.parametrize("at", [1, 5])
def test_an_interrupt_inside_a_submodules_import_reaches_the_program(module, at, tmp_path):
    p = subprocess.run([sys.executable, "-c", SUBMODULE, module, str(at)], cwd=tmp_path, capture_output=True,
                       text=True, timeout=30)
    lines = p.stdout.split("\n")
    assert lines[0] == "KeyboardInterrupt" and lines[1] in ("imported again", "refused: True"), \
        p.stdout + p.stderr[-2000:]

"""Importing the extensions in a sub-interpreter (as mod_wsgi and some embedding hosts run Python
code): the import ends at once with ImportError saying that the library runs only in the main
interpreter, also after the main interpreter imported it. Each case runs in a child interpreter,
which a hang would otherwise stall."""

import json
import os
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.timeout(60)

LIMIT_S = 10.0

CHILD = """
import json, sys
import _xxsubinterpreters as interpreters
module, main_first = sys.argv[1], sys.argv[2] == "1"
if main_first:
    __import__(module)
sub = interpreters.create()
try:
    interpreters.run_string(sub, f"import {module}")
    print(json.dumps({"imported": True}))
except interpreters.RunFailedError as e:
    print(json.dumps({"imported": False, "error": str(e)}))
interpreters.destroy(sub)
"""

CASES = [("tarvik", False), ("velkiron", False), ("tarvik", True), ("velkiron", True), ("tarvik.system.taskcontroller", True)]


@pytest.mark.parametrize("module, main_first", CASES,
                         ids=[f"{m}{'-after-the-main-interpreter' if f else ''}" for m, f in CASES])
def test_an_import_in_a_sub_interpreter_is_refused_at_once(module, main_first, tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, module, "1" if main_first else "0"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"importing {module} in a sub-interpreter did not end within {LIMIT_S} s")
    assert proc.returncode == 0, err
    seen = json.loads(out.strip().splitlines()[-1])
    top = module.split(".")[0]
    assert seen["imported"] is False, out + err
    # The error's type as 3.11 names it across interpreters: "<class 'ImportError'>: ..."
    assert "ImportError" in seen["error"], seen
    assert seen["error"].endswith(f"{top} runs only in the main interpreter; it cannot be imported in a "
                                  f"sub-interpreter"), seen

"""Each test's library-thread lines land in its own captured output (standard error): at every test's end the
tests wait for the lines queued so far (conftest's library_lines_out), bounded, failing the test
when the line thread no longer moves. Each case runs a small test session of its own."""
import os
import subprocess
import sys

import pytest

from child_python import HERE

pytestmark = pytest.mark.timeout(60)

# Test a's line is said on a library thread as a's call ends; with `hold`, the writer's target is a
# full pipe until test c reads it. Without the wait at a's end (where a's output is captured
# again), test b's descriptor capture could get it.
SESSION = r'''
import os
import tarvik
from tarvik import _testing
from line_support import full_pipe

held = {{}}

def test_a():
    print("a begins")
    if {hold}:
        r, w = full_pipe(4096)
        held.update(r=r, w=w)
        tarvik.set_lines(w)
    _testing.diag_line("a's library line", on_thread=True)

def test_b(capfd):
    print("b's own")
    assert capfd.readouterr().out == "b's own\n"

def test_c_lets_go():
    from line_support import library_lines_written
    print("c begins")
    if held:
        got = b""
        while b"a's library line" not in got:
            got += os.read(held["r"], 65536)
        tarvik.set_lines()
    assert library_lines_written()   # in c's call: between a test's phases pytest captures nothing
'''


def passed_output(out):
    """The captured output of the tests that passed, in the tests' order."""
    return out.split("= PASSES =", 1)[1].split("= short test summary info =", 1)[0]


def run_session(tmp_path, hold, bound):
    (tmp_path / "test_session.py").write_text(SESSION.format(hold=hold))
    env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get("PYTHONPATH", ""),
               TARVIK_TEST_LINES_BOUND=str(bound))
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider",
                           "-p", "no:randomly", "-p", "no:xdist", "-rA", "test_session.py"],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=50)


def test_a_tests_library_line_lands_in_its_own_output_not_the_next_tests(tmp_path):
    r = run_session(tmp_path, hold=False, bound=5)
    assert r.returncode == 0, r.stdout[-3000:]
    assert "3 passed" in r.stdout, r.stdout[-3000:]
    out = passed_output(r.stdout)
    assert out.index("a begins\n") < out.index("a's library line\n") < out.index("c begins\n"), out


def test_a_line_thread_that_no_longer_moves_fails_each_test_at_its_end_until_it_moves(tmp_path):
    r = run_session(tmp_path, hold=True, bound=0.5)
    assert r.returncode == 1, r.stdout[-3000:]
    failed = "the library's line thread has not written the lines queued by the test's end 0.5 s later"
    errors = r.stdout.split("= ERRORS =", 1)[1].split("= PASSES =", 1)[0]
    assert [part.split("\n", 1)[0].strip(" _") for part in errors.split("\n_")[1:]] == [
        "ERROR at teardown of test_a", "ERROR at teardown of test_b"], r.stdout[-3000:]
    assert errors.count(failed) == 2 and "3 passed, 2 errors" in r.stdout, r.stdout[-3000:]
    # Let go of in test c, the line lands in the target c reads.
    assert "a's library line" not in r.stdout, r.stdout[-3000:]

"""The test command started with SIGINT ignored, as a background job of a non-interactive shell
runs (an ignored signal stays ignored in every program started from there): the tests that
interrupt an interpreter, this one or a child, still pass."""
import os
import subprocess
import sys

import pytest

# The tests' folder: the paths below start there.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Tests that interrupt a child interpreter (SIGINT) or this one (SIGINT, _thread.interrupt_main).
INTERRUPTING = [
    ("ending/test_interrupt.py", "sigint_ends"),
    ("tasks/test_task_interrupt.py", "ctrl_c"),
    ("controlserver/test_controlserver_interrupt.py", "ctrl_c"),
    ("tasks/test_taskcontroller.py", "ctrl_c"),
    ("control/test_flight_controller.py", "ctrl_c"),
    ("link/test_network.py", "ctrl_c"),
    ("link/test_networkcontroller.py", "ctrl_c"),
    ("facade/test_facade_sim.py", "ctrl_c"),
]

# Starts the rest of its command line with SIGINT ignored.
IGNORING = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
            "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


@pytest.mark.timeout(300)
def test_interrupting_tests_pass_when_the_run_ignores_sigint():
    selection = " or ".join(sorted({words for _, words in INTERRUPTING}))
    command = [sys.executable, "-c", IGNORING, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", selection,
               *[name for name, _ in INTERRUPTING]]
    p = subprocess.run(command, cwd=TESTS, capture_output=True, text=True, timeout=280)
    assert p.returncode == 0, p.stdout[-4000:] + p.stderr[-2000:]
    assert " passed" in p.stdout and "deselected" in p.stdout

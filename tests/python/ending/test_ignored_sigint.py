"""The test command started with SIGINT ignored, as a background job of a non-interactive shell
runs (an ignored signal stays ignored in every program started from there): the tests that
interrupt an interpreter, this one or a child, still pass."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Tests that interrupt a child interpreter (SIGINT) or this one (SIGINT, _thread.interrupt_main).
INTERRUPTING = [
    ("test_interrupt.py", "sigint_ends"),
    ("test_task_interrupt.py", "ctrl_c"),
    ("test_controlserver_interrupt.py", "ctrl_c"),
    ("test_taskcontroller.py", "ctrl_c"),
    ("test_flight_controller.py", "ctrl_c"),
    ("test_network.py", "ctrl_c"),
    ("test_networkcontroller.py", "ctrl_c"),
    ("test_facade_sim.py", "ctrl_c"),
]

# Starts the rest of its command line with SIGINT ignored.
IGNORING = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
            "os.execv(sys.executable, [sys.executable, *sys.argv[1:]])")


@pytest.mark.timeout(300)
def test_interrupting_tests_pass_when_the_run_ignores_sigint():
    selection = " or ".join(sorted({words for _, words in INTERRUPTING}))
    command = [sys.executable, "-c", IGNORING, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", selection,
               *[name for name, _ in INTERRUPTING]]
    p = subprocess.run(command, cwd=HERE, capture_output=True, text=True, timeout=280)
    assert p.returncode == 0, p.stdout[-4000:] + p.stderr[-2000:]
    assert " passed" in p.stdout and "deselected" in p.stdout

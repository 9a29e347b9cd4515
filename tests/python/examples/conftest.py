"""Fixtures of the examples' tests. The simulated drones use fixed ports, so the tests that fly
them never run two at once: `default_ports` is a session-scoped fixture of ours (the root
conftest.py puts every test using it in one worker) and holds an exclusive lock on
DEFAULT_PORTS_LOCK while that worker lives (another test run on this machine, or another worker
that made its own, waits for it)."""
import fcntl
import os

import pytest

from examples_support import DEFAULT_PORTS_LOCK, LOCK_WAIT, SimulatedDrones, open_lock_file, taken_default_ports
from wait_support import wait_until


@pytest.fixture(scope="session")
def default_ports():
    fd = open_lock_file()

    def lock():
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        return True
    try:
        wait_until(lock, timeout=LOCK_WAIT, interval=0.2, what=f"the lock on the default ports ({DEFAULT_PORTS_LOCK})")
        yield
    finally:
        os.close(fd)


@pytest.fixture
def simulated_drones(default_ports, tmp_path):
    """Fresh simulated drones for one test (each on the ground at the start), stopped after it."""
    wait_until(lambda: not taken_default_ports(), timeout=15,
               what="the default ports free (another program holds them)")
    folder = tmp_path / "simdrone"
    folder.mkdir()
    drones = SimulatedDrones(folder)
    try:
        drones.wait_listening()
        yield drones
    finally:
        drones.stop()

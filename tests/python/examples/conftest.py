"""Fixtures of the examples' tests. The simulated drones use fixed ports, so the tests that fly
them never run two at once: `default_ports` holds an exclusive lock on DEFAULT_PORTS_LOCK for one
test (another test run on this machine waits at most that test's length), and the session-scoped
`default_ports_worker` puts every test using it in one worker (see the root conftest.py)."""
import fcntl
import os

import pytest

from examples_support import DEFAULT_PORTS_LOCK, LOCK_WAIT, SimulatedDrones, open_lock_file, taken_default_ports
from wait_support import wait_until


@pytest.fixture(scope="session")
def default_ports_worker():
    """Groups the tests flying on the default ports in one worker; holds nothing."""


@pytest.fixture
def default_ports(default_ports_worker):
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

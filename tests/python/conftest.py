import os
import sys

# Tests import the staged build when PYTHONPATH points at one, the installed package otherwise.
# They never reach the drone's real address: anything that could open a socket is given
# 127.0.0.1 explicitly.
os.environ.setdefault("TARVIK_TEST", "1")

# The simulated drone lives in tools/ (test infrastructure, not shipped).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from simdrone.fixtures import make_sim_drone, register, sim_drone  # noqa: E402,F401


def pytest_configure(config):
    register(config)

import os
import sys

# Tests import the staged build when PYTHONPATH points at one, the installed package otherwise.
# They never reach the drone's real address: anything that could open a socket is given
# 127.0.0.1 explicitly.
os.environ.setdefault("TARVIK_TEST", "1")

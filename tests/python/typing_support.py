"""What the typing tests share: the repository's folders, and a tool (mypy, stubtest) run with the
installed package's stubs on its path."""
import os
import pathlib
import subprocess
import sys

import pytest

import tarvik

ROOT = pathlib.Path(__file__).resolve().parents[2]
TYPING = ROOT / "tests" / "typing"
STUBS_ROOT = pathlib.Path(tarvik.__file__).parent.parent


def run_tool(args, timeout=600):
    env = dict(os.environ)
    env["PYTHONPATH"] = str(STUBS_ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=timeout)


def mypy_available():
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is not installed (scripts/setup.sh installs it)")

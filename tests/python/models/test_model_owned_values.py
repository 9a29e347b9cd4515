"""Validation owns what it reads: values taken from a caller's dict are held before any Python
code runs (a path's __fspath__, a number's __index__, another thread), so a dict changed meanwhile
gives the old values or a Python error, never freed memory. The crashes these guard against
happen in child interpreters, three runs each."""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import gc, sys, threading
from pathlib import Path
from typing import Any, Optional
from tarvik.config import MediaConfig
from tarvik.core.models import SDKModel

def fresh(i):
    # A value only the dict holds.
    return "".join(["v"] * (40 + i % 7))
"""

CLEARING = PRELUDE + textwrap.dedent("""
    class Clears:
        def __init__(self, d):
            self.d = d
        def __fspath__(self):
            self.d.clear()
            # Reuse the freed memory.
            junk = [bytearray(64) for _ in range(2000)]
            return "/tmp/x"

    class Inner(SDKModel):
        where: Path
        name: str
        tags: list[str] = []

    class Outer(SDKModel):
        where: Path
        name: str
        tags: list[str] = []
        extra: Any = None
        inner: Optional[Inner] = None

    for road in ("validate", "nested", "init"):
        for _ in range(50):
            d = {"where": None, "name": fresh(1), "tags": [fresh(2), fresh(3)], "extra": {fresh(4): [fresh(5)]}}
            d["where"] = Clears(d)
            if road == "validate":
                m = Outer.model_validate(d)
            elif road == "nested":
                m = Outer.model_validate({"where": "/a", "name": "n", "inner": d}).inner
            else:
                m = Inner(**d)
            assert m.name == "v" * 41 and m.tags == ["v" * 42, "v" * 43], m
            gc.collect()
        print(road, "ok", flush=True)
    """)

SHARED = PRELUDE + textwrap.dedent("""
    sys.setswitchinterval(1e-6)
    shared = {"base_dir": "/tmp/media", "photo_dir": "/tmp/p" + fresh(0), "video_dir": "/tmp/v" + fresh(0)}
    stop = threading.Event()

    def replace():
        i = 0
        while not stop.is_set():
            i += 1
            shared["photo_dir"] = "/tmp/p" + fresh(i)
            shared["video_dir"] = "/tmp/v" + fresh(i)

    t = threading.Thread(target=replace)
    t.start()
    try:
        # Two seconds of validations (thousands) against the writer.
        import time
        end = time.monotonic() + 2
        while time.monotonic() < end:
            m = MediaConfig.model_validate(shared)
            assert str(m.photo_dir).startswith("/tmp/pv") and str(m.video_dir).startswith("/tmp/vv"), m
    finally:
        stop.set()
        t.join()
    print("ok")
    """)


def run(code):
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (r.returncode, r.stdout[-1000:], r.stderr[-2000:])
    return r.stdout.splitlines()


@pytest.mark.parametrize("attempt", range(3))
def test_a_path_s_fspath_that_clears_the_dict(attempt):
    assert run(CLEARING) == ["validate ok", "nested ok", "init ok"]


@pytest.mark.parametrize("attempt", range(3))
def test_another_thread_replacing_values_of_a_shared_dict(attempt):
    assert run(SHARED) == ["ok"]


PLAIN = PRELUDE + textwrap.dedent("""
    import tarvik.system.system as system

    class Clears:
        # An integer whose conversion empties the dict that holds it.
        def __init__(self, d):
            self.d = d
        def __index__(self):
            self.d.clear()
            junk = [bytearray(64) for _ in range(500)]
            return 1

    refused = 0
    for _ in range(200):
        d = {}
        d[Clears(d)] = Clears(d)
        try:
            system.device = d
        except (TypeError, ValueError):
            refused += 1
        gc.collect()
    print("refused", refused)
    """)


@pytest.mark.parametrize("attempt", range(3))
def test_a_plain_value_s_conversion_that_clears_its_dict(attempt):
    # The plain values of a module setting: the dict's items are read from a snapshot.
    lines = run(PLAIN)
    assert len(lines) == 1 and lines[0].startswith("refused "), lines

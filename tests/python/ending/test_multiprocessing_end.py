"""A multiprocessing job that ends with a flight under way: the child leaves through os._exit after
multiprocessing's finalizers ('fork', 'forkserver'), or through the interpreter's end ('spawn');
the library's ending runs in each, and the drone's last stick frame is neutral."""
import json
import os
import select
import subprocess
import sys
import threading
import time

import pytest

from child_python import BUFFERED, BUFFERED_WITH_HELPERS, HERE

pytestmark = pytest.mark.timeout(120)

PROGRAM = r"""
import json, multiprocessing, sys, threading, time

def job(network):
    from child_python import connected_facade
    v = connected_facade(network)
    threading.Thread(target=lambda: v.manual_fly(30, forward=0.5), daemon=True).start()
    time.sleep(0.4)

if __name__ == "__main__":
    ctx = multiprocessing.get_context(sys.argv[1])
    p = ctx.Process(target=job, args=(json.loads(sys.argv[2]),))
    p.start()
    p.join(30)
    print("exitcode", p.exitcode, flush=True)
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_job_that_ends_in_flight_leaves_the_drone_still(method, sim_drone, tmp_path):
    script = tmp_path / "jobs.py"
    script.write_text(PROGRAM)
    p = subprocess.run([sys.executable, str(script), method, json.dumps(sim_drone.network_overrides())],
                       cwd=HERE, capture_output=True, text=True, timeout=60,
                       env=BUFFERED_WITH_HELPERS)
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    frames = [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in sim_drone.received("MANUAL_CONTROL")]
    assert any(f != (0, 0, 0, 0) for f in frames), "the job sent no moving frame"
    assert frames[-1] == (0, 0, 0, 0), frames[-5:]


ARMED = r"""
import json, multiprocessing, sys
from multiprocessing import util

def armed_around_connect(network):
    from child_python import connected_facade
    v = connected_facade(network)
    # The library's ending (exit priority 100), armed by the link or by an earlier line of the
    # library's threads, once.
    armed = sum(1 for f in list(util._finalizer_registry.values()) if f._key[0] == 100)
    v.disconnect()
    return armed

def job(network, q):
    q.put(armed_around_connect(network))

if __name__ == "__main__":
    network = json.loads(sys.argv[1])
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()
    p = ctx.Process(target=job, args=(network, q))
    p.start()
    in_child = q.get(timeout=30)
    p.join(30)
    print(json.dumps({"main": armed_around_connect(network), "child": in_child}))
"""


def test_the_ending_is_armed_in_a_child_only(sim_drone, tmp_path):
    """In the main process the atexit hook and the final stop end the links, after the program's
    own clean-up hooks: no finalizer of multiprocessing's is added there."""
    script = tmp_path / "armed.py"
    script.write_text(ARMED)
    p = subprocess.run([sys.executable, str(script), json.dumps(sim_drone.network_overrides())], cwd=HERE,
                       capture_output=True, text=True, timeout=60, env=BUFFERED_WITH_HELPERS)
    assert p.returncode == 0, p.stderr[-3000:]
    assert json.loads(p.stdout.splitlines()[-1]) == {"main": 0, "child": 1}


QUEUED_LINES = r"""
import multiprocessing, os, sys, time
from multiprocessing import util
from tarvik import _testing

def job(note, width):
    for i in range(5):
        _testing.diag_line(f"child {i} " + "x" * width, on_thread=True)  # queued: stderr is full
    if note >= 0:  # runs before the library's ending (a higher priority): the reader comes back then
        util.Finalize(None, lambda: os.write(note, b"!"), exitpriority=200)

if __name__ == "__main__":
    ctx = multiprocessing.get_context("fork")
    p = ctx.Process(target=job, args=(int(sys.argv[1]), int(sys.argv[2])))
    t0 = time.monotonic()
    p.start()
    p.join(30)
    os.write(1, b"exitcode %d took %.2f\n" % (p.exitcode, time.monotonic() - t0))
"""


def run_queued_lines(tmp_path, r, w, width, comes_back):
    """Runs a fork child that queues five lines for a full stderr (`w`) and ends. The reader of
    `r` is this process: when `comes_back`, it starts reading 0.2 s after the child's job has
    ended (the library's ending keeps the child alive then) and reads to the end of the stream,
    so every byte the pipe took is counted, whenever the child exits; otherwise it reads only
    what waits once the program has ended. All that was read, and the child's run time."""
    script = tmp_path / "queued.py"
    script.write_text(QUEUED_LINES)
    note_r, note_w = os.pipe()
    got = []

    def reader():
        if os.read(note_r, 1):  # the child's job has ended (nothing: it never said so)
            time.sleep(0.2)
        while chunk := os.read(r, 1 << 16):
            got.append(chunk)

    t = threading.Thread(target=reader, daemon=True) if comes_back else None
    try:
        if t:
            t.start()
        p = subprocess.run([sys.executable, str(script), str(note_w if comes_back else -1), str(width)], cwd=HERE,
                           stderr=w, stdout=subprocess.PIPE, pass_fds=(note_w,), timeout=60, env=BUFFERED)
    finally:
        os.close(w)
        os.close(note_w)
    if t:
        t.join(10)  # the end of the stream: every writer has closed it
        assert not t.is_alive()
    os.close(note_r)
    status = p.stdout.decode(errors="replace").strip().splitlines()
    assert status and status[-1].startswith("exitcode 0"), p.stdout[-3000:]
    while select.select([r], [], [], 0)[0]:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        got.append(chunk)
    os.close(r)
    return b"".join(got), float(status[-1].split()[-1])


def test_a_fork_childs_queued_lines_are_written_when_the_reader_comes_back_at_its_end(tmp_path):
    """The child made no link: its ending is armed at its start all the same."""
    from line_support import full_pipe
    r, w = full_pipe()
    got, took = run_queued_lines(tmp_path, r, w, 10, comes_back=True)
    lines = [line for line in got.lstrip(b".").split(b"\n") if line]
    assert lines == [b"child %d " % i + b"x" * 10 for i in range(5)], lines[-7:]
    assert took < 5, took


def test_a_fork_childs_ending_that_gives_up_says_how_many_lines_it_dropped(tmp_path):
    """A reader that never comes back: the lines are lost with the child, and one line (which
    the stream still takes) counts them."""
    from line_support import small_pipe
    r, w = small_pipe()  # a few hundred bytes free: room for the count, not for a line of 1000
    rest, took = run_queued_lines(tmp_path, r, w, 1000, comes_back=False)
    assert rest.lstrip(b".") == b"5 library lines dropped: standard error did not take them\n", rest[-300:]
    assert took < 5, took


RETURNS_AT_ONCE = r"""
import atexit, multiprocessing, sys

def job(i):
    from tarvik import _testing
    _testing.diag_line(f"child line {i}", on_thread=True)  # queued; the job returns at once

def start():
    ctx = multiprocessing.get_context(sys.argv[1])
    children = [ctx.Process(target=job, args=(i,)) for i in range(8)]
    for c in children:
        c.start()
    for c in children:
        c.join(30)
    print("exitcodes", sorted({c.exitcode for c in children}), flush=True)

if __name__ == "__main__":
    if sys.argv[2] == "a later exit hook":
        atexit.register(start)     # before the library's import: runs after the library's hooks
    from tarvik import _testing
    if sys.argv[2] == "the program":
        start()
"""


@pytest.mark.parametrize("method, started_in", [("fork", "the program"), ("forkserver", "the program"),
                                                ("fork", "a later exit hook")])
def test_a_childs_line_queued_as_its_job_returns_reaches_the_output(method, started_in, tmp_path):
    """The ending is armed before the job runs (a fork child's bootstrap, a forkserver child's
    import). A child forked after the library's exit hook ends by its own ending, not its
    parent's. The children's lines are on standard error."""
    script = tmp_path / "at_once.py"
    script.write_text(RETURNS_AT_ONCE)
    p = subprocess.run([sys.executable, str(script), method, started_in], cwd=HERE, capture_output=True,
                       text=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0 and "exitcodes [0]" in p.stdout, p.stderr[-3000:]
    lines = p.stderr.splitlines()
    assert sorted(line for line in lines if line.startswith("child line")) == [f"child line {i}" for i in range(8)], lines
    assert not [line for line in lines if "dropped" in line], lines

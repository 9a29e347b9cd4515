"""A program ended by a signal while its drone flies (kill, a service manager, a closed terminal,
multiprocessing's terminate): the drone's last stick frame is neutral (the guardian's, or the exit
hook's when the program's own handler ends it), and the program still ends by that signal; a
program's own handling of the signal stays its own, whatever it does with its handlers."""
import json
import os
import signal
import subprocess
import sys

import pytest

from child_python import BUFFERED_WITH_HELPERS
from program_end_support import (PROGRAM_START, assert_nothing_left_running, frames, moving, program_pid, reaped,
                                 report, stop)

pytestmark = pytest.mark.timeout(120)

PRELUDE = PROGRAM_START + r"""
def put_back(how):
    # SIGTERM's handler changed for a while and put back as Python reports it (the default): by
    # signal.signal ("restore") or by an asyncio loop's add and remove ("asyncio").
    if how == "restore":
        old = signal.signal(signal.SIGTERM, lambda *a: None)
        signal.signal(signal.SIGTERM, old)
    elif how == "asyncio":
        import asyncio
        loop = asyncio.new_event_loop()
        loop.add_signal_handler(signal.SIGTERM, lambda: None)
        loop.remove_signal_handler(signal.SIGTERM)
        loop.close()
"""

PLAIN = PRELUDE + r"""
own = sys.argv[2]
own_handling("own-handler" if own == "before" else own)
v = drone(json.loads(sys.argv[1]))
if own == "none":
    print("READY", flush=True)
    v.manual_fly(30, forward=0.5)  # on the main thread, inside the library
else:
    threading.Thread(target=lambda: v.manual_fly(30, forward=0.5), daemon=True).start()
    time.sleep(0.3)
    if own == "after":
        own_handling("own-handler")
    put_back(own)  # "restore", "asyncio": a handler for a while, put back
    print("READY " + json.dumps(state()), flush=True)
    while True:
        time.sleep(0.05)
"""


def start(tmp_path, text, *args):
    """The program, run under the reaper: `kill` signals the program itself, `status` is its
    exit status once it and what it left have ended."""
    script = tmp_path / "program.py"
    script.write_text(text)
    command, path = reaped(tmp_path, "program", [sys.executable, str(script), *args])
    p = subprocess.Popen(command, cwd=tmp_path, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=BUFFERED_WITH_HELPERS)
    p.report = path
    return p


def kill(p, sig):
    os.kill(program_pid(p.report), sig)


def status(p):
    assert p.returncode == 0, "the reaper failed"
    rc, left = report(p.report)
    assert_nothing_left_running(left)
    return rc


def ready_line(p):
    for line in p.stdout:
        if line.startswith("READY"):
            return line[len("READY"):].strip()
    stop(p, p.report)
    raise AssertionError(p.stderr.read()[-3000:])


def flying(sim_drone, p, count=3):
    sim_drone.wait_received("MANUAL_CONTROL", count, timeout=15, where=moving)
    assert p.poll() is None


def end_by_signal(sim_drone, tmp_path, text, how=None, sig=signal.SIGTERM, count=3):
    """Runs the program, waits for its READY line and `count` moving frames at the drone, then
    sends `sig`: the text of its READY line, its exit status, error output and the stick frames
    the drone got."""
    args = [json.dumps(sim_drone.network_overrides())] + ([how] if how is not None else [])
    p = start(tmp_path, text, *args)
    try:
        line = ready_line(p)
        flying(sim_drone, p, count=count)
        kill(p, sig)
        _, err = p.communicate(timeout=30)
    finally:
        stop(p, p.report)
    return line, status(p), err[-3000:], frames(sim_drone)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT])
def test_a_program_ended_by_a_signal_leaves_the_drone_still(sig, sim_drone, tmp_path):
    _, rc, err, got = end_by_signal(sim_drone, tmp_path, PLAIN, "none", sig=sig)
    assert rc == -sig, err
    assert got[-1] == (0, 0, 0, 0), got[-5:]


def guarded(st):
    st = json.loads(st)
    return st["pid"] > 0 and st["held"] == 1 and st["moving"] == 1


@pytest.mark.parametrize("when", ["before", "after"])
def test_a_programs_own_handler_keeps_its_behaviour(when, sim_drone, tmp_path):
    """Installed before the link or after the flight began: the handler's exit runs, and the
    library's exit hook leaves the drone still."""
    st, rc, err, got = end_by_signal(sim_drone, tmp_path, PLAIN, when)
    assert rc == 7, err
    assert guarded(st), st
    assert got[-1] == (0, 0, 0, 0), got[-5:]


@pytest.mark.parametrize("how", ["restore", "asyncio"])
def test_a_handler_put_back_at_the_default_ends_the_program_by_the_signal(how, sim_drone, tmp_path):
    """A program that saves and restores its handler (or asyncio's add/remove) puts the signal
    back at the default: the signal ends it, and the drone is left still."""
    st, rc, err, got = end_by_signal(sim_drone, tmp_path, PLAIN, how)
    assert guarded(st), st
    assert rc == -signal.SIGTERM, err
    assert got[-1] == (0, 0, 0, 0), got[-5:]


ONE_FRAME = PRELUDE + r"""
v = drone(json.loads(sys.argv[1]))
v.send_manual_control(forward=0.5)  # one frame: the drone goes on with it
put_back(sys.argv[2])
print("READY " + json.dumps(state()), flush=True)
while True:
    time.sleep(0.05)
"""


@pytest.mark.parametrize("how", ["restore", "asyncio"])
def test_a_default_put_back_after_the_last_moving_frame_ends_with_the_drone_still(how, sim_drone, tmp_path):
    """No moving frame follows the default put back: the drone still goes on with the one it got
    until the program's end, then is left still."""
    st, rc, err, got = end_by_signal(sim_drone, tmp_path, ONE_FRAME, how, count=1)
    assert guarded(st), st
    assert rc == -signal.SIGTERM, err
    assert got[-1] == (0, 0, 0, 0), got[-5:]


STORM = PRELUDE + r"""
v = drone(json.loads(sys.argv[1]))
def storm(i):
    while True:
        v.send_manual_control(forward=0.5, right=0.1 * (i % 3))
for i in range(8):
    threading.Thread(target=storm, args=(i,), daemon=True).start()
time.sleep(0.5)
print("READY", flush=True)
while True:
    time.sleep(0.05)
"""


# Alone: the neutral frames are spread over some 200 ms, time enough for a drone to drain the
# buffer the flood filled; the simulated drone drains it on a thread of the test's process, which
# a busy worker beside it can hold back for longer.
@pytest.mark.alone
@pytest.mark.parametrize("round_", range(3))
def test_a_signal_during_a_flood_of_stick_frames_leaves_the_drone_still(round_, sim_drone, tmp_path):
    """Eight threads send stick frames as fast as they can, so the drone's receive buffer
    overflows: the handler's neutral frames still come last."""
    _, rc, err, got = end_by_signal(sim_drone, tmp_path, STORM, count=100)
    assert rc == -signal.SIGTERM, err
    assert got[-1] == (0, 0, 0, 0), got[-5:]


def test_an_ignored_signal_stays_ignored(sim_drone, tmp_path):
    p = start(tmp_path, PLAIN, json.dumps(sim_drone.network_overrides()), "ignore-hup")
    try:
        st = json.loads(ready_line(p))
        flying(sim_drone, p)
        kill(p, signal.SIGHUP)
        seen = sim_drone.count("MANUAL_CONTROL")
        sim_drone.wait_for(lambda: sim_drone.count("MANUAL_CONTROL") > seen + 3, timeout=10)
        assert p.poll() is None
        kill(p, signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    finally:
        stop(p, p.report)
    assert guarded(json.dumps(st)), st
    assert status(p) == -signal.SIGTERM, err[-3000:]
    got = frames(sim_drone)
    assert got[-1] == (0, 0, 0, 0), got[-5:]


TWO = PRELUDE + r"""
a, b = (drone(json.loads(n)) for n in sys.argv[1:3])
for v in (a, b):
    threading.Thread(target=lambda v=v: v.manual_fly(30, forward=0.5), daemon=True).start()
time.sleep(0.3)
print("READY " + json.dumps(state()), flush=True)
while True:
    time.sleep(0.05)
"""


def test_every_drone_of_the_program_is_left_still(make_sim_drone, tmp_path):
    drones = [make_sim_drone(), make_sim_drone()]
    p = start(tmp_path, TWO, *(json.dumps(d.network_overrides()) for d in drones))
    try:
        st = json.loads(ready_line(p))
        for d in drones:
            flying(d, p)
        kill(p, signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    finally:
        stop(p, p.report)
    assert status(p) == -signal.SIGTERM, err[-3000:]
    assert st["held"] == 2 and st["moving"] == 2, st
    for d in drones:
        got = frames(d)
        assert got[-1] == (0, 0, 0, 0), got[-5:]


FORKED = PRELUDE + r"""
import os
v = drone(json.loads(sys.argv[1]))
threading.Thread(target=lambda: v.manual_fly(30, forward=0.5), daemon=True).start()
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    os.kill(os.getpid(), signal.SIGTERM)  # the parent's drone is the parent's: nothing is sent for it
    os._exit(9)
_, status = os.waitpid(pid, 0)
print("READY " + json.dumps(os.waitstatus_to_exitcode(status)), flush=True)
while True:
    time.sleep(0.05)
"""


def test_a_forked_child_ended_by_a_signal_leaves_the_parents_drone_alone(sim_drone, tmp_path):
    p = start(tmp_path, FORKED, json.dumps(sim_drone.network_overrides()))
    try:
        child = json.loads(ready_line(p))
        seen = sim_drone.count("MANUAL_CONTROL")
        sim_drone.wait_for(lambda: sim_drone.count("MANUAL_CONTROL") > seen + 3, timeout=10)
        before = frames(sim_drone)
        kill(p, signal.SIGTERM)
        _, err = p.communicate(timeout=30)
    finally:
        stop(p, p.report)
    assert child == -signal.SIGTERM
    assert (0, 0, 0, 0) not in before, before  # the parent flew on, untouched by its child's end
    assert status(p) == -signal.SIGTERM, err[-3000:]
    got = frames(sim_drone)
    assert got[-1] == (0, 0, 0, 0), got[-5:]


LINKS = r"""
import json, sys
import velkiron
from tarvik import _testing
from tarvik.config import DroneConfig, NetworkConfig
_testing.set_task_time_scale(0.4)   # disconnect's pause (and connect's bound) shorter: the same steps
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                      enable_file_logging=False, enable_command_logging=False)
seen = []
pids = set()
for _ in range(30):
    v.connect("127.0.0.1")
    v._server.send_manual_control(300, 0, 0, 0)
    seen.append(_testing.guardian_state()["held"])
    pids.add(_testing.guardian_state()["pid"])
    v.disconnect()
    seen.append(_testing.guardian_state()["held"])
print("SEEN " + json.dumps(seen))
import os, time
def sockets(pid):  # the sockets the guardian holds: its channel, and the links' it was handed
    fds = os.listdir(f"/proc/{pid}/fd")
    return sum(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in fds if os.path.exists(f"/proc/{pid}/fd/{fd}"))
pid, = pids
end = time.monotonic() + 5
while sockets(pid) > 1 and time.monotonic() < end:
    time.sleep(0.01)
print("GUARDIAN " + json.dumps({"guardians": len(pids), "sockets": sockets(pid)}))
"""


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0)   # connect finds the drone at once
def test_a_link_takes_one_slot_while_it_lives(sim_drone, tmp_path):
    p = start(tmp_path, LINKS, json.dumps(sim_drone.network_overrides()))
    out, err = p.communicate(timeout=60)
    assert status(p) == 0, err[-3000:]
    seen = [json.loads(line[5:]) for line in out.splitlines() if line.startswith("SEEN ")]
    assert seen == [[1, 0] * 30], out[-2000:]
    # One guardian for the process; each link's socket let go when the link stopped.
    guardian = [json.loads(line[9:]) for line in out.splitlines() if line.startswith("GUARDIAN ")]
    assert guardian == [{"guardians": 1, "sockets": 1}], out[-2000:]


JOBS = PRELUDE + r"""
import multiprocessing

def job(network):
    v = drone(network)
    v.manual_fly(30, forward=0.5)
    return "ended"

if __name__ == "__main__":
    ctx = multiprocessing.get_context(sys.argv[1])
    how, network = sys.argv[2], json.loads(sys.argv[3])
    print("READY", flush=True)
    if how == "process":
        p = ctx.Process(target=job, args=(network,))
        p.start()
        sys.stdin.readline()  # the test saw the drone fly
        p.terminate()
        p.join(30)
        workers = [p]
    elif how == "pool":
        pool = ctx.Pool(1)
        pool.apply_async(job, (network,))
        workers = list(pool._pool)
        sys.stdin.readline()
        pool.terminate()
    else:
        with ctx.Pool(1) as pool:
            pool.apply_async(job, (network,))
            workers = list(pool._pool)
            sys.stdin.readline()
    for w in workers:
        w.join(30)
    print("CODES " + json.dumps([w.exitcode for w in workers]), flush=True)
"""


@pytest.mark.parametrize("how", ["process", "pool", "with-pool"])
@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_terminated_job_leaves_the_drone_still(method, how, sim_drone, tmp_path):
    p = start(tmp_path, JOBS, method, how, json.dumps(sim_drone.network_overrides()))
    try:
        ready_line(p)
        flying(sim_drone, p)
        out, err = p.communicate("go\n", timeout=60)
    finally:
        stop(p, p.report)
    assert status(p) == 0, err[-3000:]
    codes = [json.loads(line[len("CODES "):]) for line in out.splitlines() if line.startswith("CODES ")]
    assert codes == [[-signal.SIGTERM]], (out[-2000:], err[-3000:])
    got = frames(sim_drone)
    assert got[-1] == (0, 0, 0, 0), got[-5:]

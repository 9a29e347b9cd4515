"""Whatever ends a program while its drones move (SIGKILL, os._exit, a signal at its default, a
crash in native code, a signal that ends it as usual), the guardian process leaves every moving
drone still: the last stick frame at the drone is neutral, sent from the link's own socket. The
program's exit status and signal dispositions are its own, and the guardian is gone within about
a second of the program's end, nothing left behind.

Every program runs under a small reaper (a child subreaper): the guardian, left by the program's
end, is adopted and reaped there, and the reaper reports when."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from child_python import BUFFERED, HERE
from program_end_support import assert_nothing_left_running, reaped, report, stop

pytestmark = pytest.mark.timeout(120)

# The test command may run with some signals ignored (nohup, a background job): the programs
# put them at their default first, as a program started from a shell would have them.
PRELUDE = r"""
import json, os, resource, signal, sys, threading, time
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGINT):
    signal.signal(s, signal.SIG_DFL)

def drone(network):
    import velkiron
    from tarvik.config import DroneConfig, NetworkConfig
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**network)), enable_file_logging=False,
                          enable_command_logging=False)
    v.connect("127.0.0.1")
    return v

def state():
    from tarvik import _testing
    return _testing.guardian_state()

def fly(v):
    threading.Thread(target=lambda: v.manual_fly(60, forward=0.5), daemon=True).start()

def ready():
    end = time.monotonic() + 10
    while not state()["moving"] and time.monotonic() < end:
        time.sleep(0.01)
    sys.stdout.write("READY " + json.dumps(dict(state(), program=os.getpid())) + "\n")
    sys.stdout.flush()
"""

# Flies every drone named on the command line; on a line from stdin it ends as that line says.
ENDINGS = PRELUDE + r"""
import ctypes, faulthandler
how = sys.argv[1]
if how == "own-handler":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
if how == "ignore-hup":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
drones = [drone(json.loads(n)) for n in sys.argv[2:]]
for v in drones:
    fly(v)
ready()
line = sys.stdin.readline().strip()
if line == "exit":
    os._exit(0)
elif line == "pipe":  # a command line program printing into a pipe its reader closed
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    while True:
        print("x" * 100, flush=True)
        time.sleep(0.01)
elif line == "alarm":
    signal.setitimer(signal.ITIMER_REAL, 0.01)
elif line == "segv":  # a crash in native code, nothing of Python's in the way
    faulthandler.disable()
    ctypes.string_at(0)
while True:
    time.sleep(0.05)
"""


def moving(r):
    return (r.msg.x, r.msg.y, r.msg.z, r.msg.r) != (0, 0, 0, 0)


def frames(drone):
    drone.settle()
    return [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in drone.received("MANUAL_CONTROL")]


class Program:
    """A program under the reaper: started, flying, ended, reported."""

    def __init__(self, tmp_path, name, text, *args):
        script = tmp_path / f"{name}.py"
        script.write_text(text)
        command, self.report_path = reaped(tmp_path, name, [sys.executable, str(script), *args])
        self.proc = subprocess.Popen(
            command,
            cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(BUFFERED, PYTHONPATH=HERE + ":" + BUFFERED.get("PYTHONPATH", "")))
        self.state = None

    def ready(self):
        for line in self.proc.stdout:
            if line.startswith("READY"):
                self.state = json.loads(line[len("READY"):])
                return self.state
        stop(self.proc, self.report_path)
        raise AssertionError(self.proc.stderr.read()[-3000:])

    @property
    def pid(self):
        return self.state["program"]

    def signal(self, sig):
        os.kill(self.pid, sig)

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout=30):
        """The program's exit status, its error output and what the reaper found left."""
        try:
            _, err = self.proc.communicate(timeout=timeout)
        finally:
            stop(self.proc, self.report_path)
        assert self.proc.returncode == 0, err[-3000:]
        rc, left = report(self.report_path)
        return rc, err[-3000:], left


def flying(drone, program, count=3):
    drone.wait_received("MANUAL_CONTROL", count, timeout=15, where=moving)
    assert program.proc.poll() is None


def assert_guardian_gone(program, left):
    """The guardian (and nothing else) was left, and was gone within about a second."""
    assert program.state["pid"] > 0, program.state
    assert [e["pid"] for e in left] == [program.state["pid"]], left
    assert_nothing_left_running(left)


# (ending, how the test ends it, the exit status it gives)
ENDS = [
    ("SIGKILL", signal.SIGKILL, -signal.SIGKILL),
    ("exit", "exit", 0),
    ("SIGINT", signal.SIGINT, -signal.SIGINT),
    ("pipe", "pipe", -signal.SIGPIPE),
    ("SIGUSR1", signal.SIGUSR1, -signal.SIGUSR1),
    ("alarm", "alarm", -signal.SIGALRM),
    ("segv", "segv", -signal.SIGSEGV),
    ("SIGTERM", signal.SIGTERM, -signal.SIGTERM),
    ("SIGHUP", signal.SIGHUP, -signal.SIGHUP),
    ("SIGQUIT", signal.SIGQUIT, -signal.SIGQUIT),
]


def test_every_ending_leaves_the_drone_still(make_sim_drone, tmp_path):
    """Each ending in its own program against its own drone, all at once: the last stick frame
    is neutral, sent from the link's own address, and the exit status is the ending's."""
    runs = []
    for name, how, _ in ENDS:
        d = make_sim_drone()
        runs.append((d, Program(tmp_path, name, ENDINGS, "plain", json.dumps(d.network_overrides()))))
    for (d, p), (name, how, _) in zip(runs, ENDS):
        p.ready()
        flying(d, p)
    for (d, p), (name, how, _) in zip(runs, ENDS):
        if isinstance(how, str):
            if how == "pipe":
                p.proc.stdout.close()
            p.say(how)
        else:
            p.signal(how)
    for (d, p), (name, how, status) in zip(runs, ENDS):
        rc, err, left = p.finish()
        assert rc == status, (name, err)
        got = frames(d)
        assert got[-1] == (0, 0, 0, 0), (name, got[-5:])
        moving_from = {r.peer for r in d.received("MANUAL_CONTROL") if moving(r)}
        last = d.received("MANUAL_CONTROL")[-1]
        assert moving_from == {last.peer}, (name, moving_from, last.peer)
        assert_guardian_gone(p, left)


def test_eight_drones_killed_at_once_are_all_left_still(make_sim_drone, tmp_path):
    drones = [make_sim_drone() for _ in range(8)]
    p = Program(tmp_path, "eight", ENDINGS, "plain", *(json.dumps(d.network_overrides()) for d in drones))
    st = p.ready()
    assert st["moving"] == 8, st
    for d in drones:
        flying(d, p)
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    for d in drones:
        got = frames(d)
        assert got[-1] == (0, 0, 0, 0), got[-5:]
    assert_guardian_gone(p, left)


@pytest.mark.parametrize("how, sig, status", [
    ("own-handler", signal.SIGTERM, 7),   # the program's handler runs; its exit hook stills the drone
    ("ignore-hup", signal.SIGHUP, None),  # ignored: the program flies on
])
def test_a_programs_own_signal_handling_stays_its_own(how, sig, status, sim_drone, tmp_path):
    p = Program(tmp_path, how, ENDINGS, how, json.dumps(sim_drone.network_overrides()))
    p.ready()
    flying(sim_drone, p)
    p.signal(sig)
    if status is None:
        seen = sim_drone.count("MANUAL_CONTROL")
        sim_drone.wait_for(lambda: sim_drone.count("MANUAL_CONTROL") > seen + 3, timeout=10)
        assert p.proc.poll() is None
        assert frames(sim_drone)[-1] != (0, 0, 0, 0)
        p.signal(signal.SIGKILL)
        status = -signal.SIGKILL
    rc, err, left = p.finish()
    assert rc == status, err
    got = frames(sim_drone)
    assert got[-1] == (0, 0, 0, 0), got[-5:]
    assert_guardian_gone(p, left)


STILL_OR_GONE = PRELUDE + r"""
a, b = (drone(json.loads(n)) for n in sys.argv[2:4])
a.send_manual_control(forward=0.5)
b.send_manual_control(forward=0.5)
if sys.argv[1] == "disconnect":
    b.disconnect()        # a drone the program let go is not the guardian's
else:
    b.send_manual_control()  # its last frame neutral: nothing is sent for it
a.send_manual_control(forward=0.5)
ready()
sys.stdin.readline()
"""


@pytest.mark.parametrize("how", ["disconnect", "neutral"])
def test_a_drone_let_go_or_left_still_gets_nothing_from_the_guardian(how, make_sim_drone, tmp_path):
    a, b = make_sim_drone(), make_sim_drone()
    p = Program(tmp_path, how, STILL_OR_GONE, how, json.dumps(a.network_overrides()), json.dumps(b.network_overrides()))
    st = p.ready()
    assert st["moving"] == 1, st
    b.settle()
    before = frames(b)
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    assert frames(a)[-1] == (0, 0, 0, 0)
    assert frames(b) == before, (before[-3:], frames(b)[-3:])
    assert_guardian_gone(p, left)


def test_twenty_killed_programs_leave_nothing_running(make_sim_drone, tmp_path):
    """Four programs at a time, five rounds: each guardian stills its drone and is gone within a
    second of its program's end."""
    for round_ in range(5):
        drones = [make_sim_drone() for _ in range(4)]
        runs = [(d, Program(tmp_path, f"cycle{round_}-{i}", ENDINGS, "plain", json.dumps(d.network_overrides())))
                for i, d in enumerate(drones)]
        for d, p in runs:
            p.ready()
            flying(d, p)
        for _, p in runs:
            p.signal(signal.SIGKILL)
        for d, p in runs:
            rc, err, left = p.finish()
            assert rc == -signal.SIGKILL, err
            got = frames(d)
            assert got[-1] == (0, 0, 0, 0), (round_, got[-5:])
            assert_guardian_gone(p, left)


NO_GUARDIAN = PRELUDE + r"""
a, b = (drone(json.loads(n)) for n in sys.argv[1:3])
for _ in range(3):
    a.send_manual_control(forward=0.5)
    b.send_manual_control(forward=0.5)
sys.stdout.write("STATE " + json.dumps(state()) + "\n")
"""


def test_without_the_helper_program_the_program_flies_and_says_so_once(make_sim_drone, tmp_path):
    """No guardian can start: the moving frames go as before, one line says so, and a normal
    end still leaves the drones still (the exit hook)."""
    import shutil
    import tarvik
    import velkiron

    shutil.copytree(os.path.dirname(tarvik.__file__), tmp_path / "pkg" / "tarvik",
                    ignore=shutil.ignore_patterns("tarvik-display-probe", "__pycache__"))
    shutil.copy(velkiron.__file__, tmp_path / "pkg")
    drones = [make_sim_drone(), make_sim_drone()]
    script = tmp_path / "program.py"
    script.write_text(NO_GUARDIAN)
    out = subprocess.run([sys.executable, str(script), *(json.dumps(d.network_overrides()) for d in drones)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=dict(BUFFERED, PYTHONPATH=str(tmp_path / "pkg") + ":" + HERE))
    assert out.returncode == 0, out.stderr[-3000:]
    said = [line for line in (out.stdout + out.stderr).splitlines() if "guardian" in line]
    assert len(said) == 1 and "No guardian for the drones" in said[0], said
    st = json.loads(next(line[6:] for line in out.stdout.splitlines() if line.startswith("STATE ")))
    assert st == {"pid": 0, "failed": True, "held": 0, "moving": 0}, st
    for d in drones:
        got = frames(d)
        assert (500, 0, 0, 0) in got[:-1] and got[-1] == (0, 0, 0, 0), got[-5:]

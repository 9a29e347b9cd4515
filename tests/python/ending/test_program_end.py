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

from child_python import BUFFERED, BUFFERED_WITH_HELPERS, HERE
from program_end_support import PROGRAM_START, assert_nothing_left_running, frames, moving, reaped, report, stop

pytestmark = pytest.mark.timeout(120)

PRELUDE = PROGRAM_START + r"""
def fly(v):
    threading.Thread(target=lambda: v.manual_fly(60, forward=0.5), daemon=True).start()

def ready(moving=1):
    end = time.monotonic() + 10
    while state()["moving"] < moving and time.monotonic() < end:
        time.sleep(0.01)
    sys.stdout.write("READY " + json.dumps(dict(state(), program=os.getpid())) + "\n")
    sys.stdout.flush()
"""

# Flies every drone named on the command line; on a line from stdin it ends as that line says.
ENDINGS = PRELUDE + r"""
import ctypes, faulthandler
how = sys.argv[1]
own_handling(how)
drones = [drone(json.loads(n)) for n in sys.argv[2:]]
for v in drones:
    fly(v)
ready(len(drones))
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


@pytest.fixture(autouse=True)
def programs_stopped():
    """Every program a test started is ended at the test's end, with its reaper and what it left,
    whether the test passed, failed or timed out (a program stuck midway included)."""
    yield
    while Program.started:
        Program.started.pop().stop()


class Program:
    """A program under the reaper: started, flying, ended, reported."""

    started = []  # the test's programs, for programs_stopped

    def __init__(self, tmp_path, name, text, *args):
        script = tmp_path / f"{name}.py"
        script.write_text(text)
        command, self.report_path = reaped(tmp_path, name, [sys.executable, str(script), *args])
        self.proc = subprocess.Popen(
            command,
            cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=BUFFERED_WITH_HELPERS)
        Program.started.append(self)
        self.state = None
        self.read = []  # the lines of its output read so far

    def ready(self):
        for line in self.proc.stdout:
            self.read.append(line)
            if line.startswith("READY"):
                self.state = json.loads(line[len("READY"):])
                return self.state
        stop(self.proc, self.report_path)
        raise AssertionError(self.proc.stderr.read()[-3000:])

    def line(self, word):
        """The value of the program's next line that starts with `word`."""
        for line in self.proc.stdout:
            self.read.append(line)
            if line.startswith(word + " "):
                return json.loads(line[len(word) + 1:])
        stop(self.proc, self.report_path)
        raise AssertionError(self.proc.stderr.read()[-3000:])

    @property
    def pid(self):
        return self.state["program"]

    def stop(self):
        stop(self.proc, self.report_path)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass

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
elif sys.argv[1] == "land":
    b.land()              # told to land: no sticks after
else:
    b.send_manual_control()  # its last frame neutral: nothing is sent for it
a.send_manual_control(forward=0.5)
ready()
sys.stdin.readline()
"""


@pytest.mark.parametrize("how", ["disconnect", "neutral", "land"])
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


# (the package's guardian program: "missing", "fails" at its start as a loader missing a library
# does, or "headless": only the window helper missing; the line said, None for none)
GUARDIAN_PROGRAMS = [
    ("missing", "No guardian for the drones: no helper program tarvik-guardian beside the library"),
    ("fails", "No guardian for the drones: its program ended at its start with status 127"),
    ("headless", None),
]


@pytest.mark.parametrize("how, said_line", GUARDIAN_PROGRAMS)
def test_without_a_guardian_program_that_runs_the_program_flies_and_says_so_once(how, said_line, make_sim_drone,
                                                                                  tmp_path):
    """No guardian can start: the moving frames go as before, one line says so (no further try),
    and a normal end still leaves the drones still (the exit hook). The guardian needs nothing of
    the window helper."""
    import shutil
    import tarvik
    import velkiron

    left_out = "tarvik-display-probe" if how == "headless" else "tarvik-guardian"
    shutil.copytree(os.path.dirname(tarvik.__file__), tmp_path / "pkg" / "tarvik",
                    ignore=shutil.ignore_patterns(left_out, "__pycache__"))
    if how == "fails":
        fake = tmp_path / "pkg" / "tarvik" / "tarvik-guardian"
        fake.write_text("#!/bin/sh\nexit 127\n")
        fake.chmod(0o755)
    shutil.copy(velkiron.__file__, tmp_path / "pkg")
    drones = [make_sim_drone(), make_sim_drone()]
    script = tmp_path / "program.py"
    script.write_text(NO_GUARDIAN)
    out = subprocess.run([sys.executable, str(script), *(json.dumps(d.network_overrides()) for d in drones)],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=dict(BUFFERED, PYTHONPATH=str(tmp_path / "pkg") + ":" + HERE))
    assert out.returncode == 0, out.stderr[-3000:]
    said = [line for line in (out.stdout + out.stderr).splitlines() if "guardian" in line]
    st = json.loads(next(line[6:] for line in out.stdout.splitlines() if line.startswith("STATE ")))
    if said_line is None:
        assert said == [] and st["pid"] > 0 and not st["failed"] and st["held"] == 2, (said, st)
    else:
        assert len(said) == 1 and said[0].startswith(said_line), said
        assert st == {"pid": 0, "failed": True, "held": 0, "moving": 0, "uncovered": 0}, st
    for d in drones:
        got = frames(d)
        assert (500, 0, 0, 0) in got[:-1] and got[-1] == (0, 0, 0, 0), got[-5:]


# A process's descriptors that are the guardian's: a UNIX packet socket (its channel) or its
# table (a memfd, mapped or open).
OWN_DESCRIPTORS = r"""
def guardian_things():
    import socket
    found = []
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if "tarvik-guardian" in link:
            found.append(link)
        elif link.startswith("socket:"):
            s = socket.socket(fileno=fd)
            try:
                if s.family == socket.AF_UNIX and s.type == socket.SOCK_SEQPACKET:
                    found.append(f"channel {fd}")
            finally:
                s.detach()
    with open("/proc/self/maps") as f:
        found += [line.split()[-2] for line in f if "tarvik-guardian" in line]
    return found
"""

FORK_AND_EXEC = PRELUDE + OWN_DESCRIPTORS + r"""
import subprocess
a = drone(json.loads(sys.argv[1]))
fly(a)
ready()
mine = state()
assert guardian_things(), "the program's own"
child = subprocess.run([sys.executable, "-c", "import json, os\n" + OWN_DESCRIPTORS + "print(json.dumps(guardian_things()))"],
                       close_fds=False, capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=""))
sys.stdout.write("EXEC " + child.stdout.strip() + "\n")
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    os.write(w, ("FORKED " + json.dumps({"things": guardian_things(), "state": state()}) + "\n").encode())
    b = drone(json.loads(sys.argv[2]))
    fly(b)
    end = time.monotonic() + 10
    while not state()["moving"] and time.monotonic() < end:
        time.sleep(0.01)
    os.write(w, ("CHILD " + json.dumps(dict(state(), program=os.getpid())) + "\n").encode())
    while True:
        time.sleep(0.05)
os.close(w)
with os.fdopen(r) as lines:
    for line in lines:
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.startswith("CHILD "):
            break
    _, status = os.waitpid(pid, 0)
sys.stdout.write("CHILD-ENDED " + json.dumps([os.waitstatus_to_exitcode(status), state() == mine]) + "\n")
sys.stdout.flush()
while True:
    time.sleep(0.05)
""".replace("OWN_DESCRIPTORS +", repr(OWN_DESCRIPTORS) + " +")


def test_a_forked_child_gets_its_own_guardian_and_nothing_of_the_parents(make_sim_drone, tmp_path):
    """The parent's guardian descriptors reach neither a program it runs (even with close_fds
    off) nor a forked child; the child's first moving frame starts its own guardian, which
    stills the child's drone at the child's end and leaves the parent's flying."""
    a, b = make_sim_drone(), make_sim_drone()
    p = Program(tmp_path, "fork", FORK_AND_EXEC, json.dumps(a.network_overrides()), json.dumps(b.network_overrides()))
    parent = p.ready()
    assert p.line("EXEC") == []
    assert p.line("FORKED") == {"things": [], "state": {"pid": 0, "failed": False, "held": 0, "moving": 0, "uncovered": 0}}
    child = p.line("CHILD")
    assert child["pid"] > 0 and child["pid"] != parent["pid"] and child["moving"] == 1, (parent, child)
    flying(b, p)
    os.kill(child["program"], signal.SIGKILL)
    ended = p.line("CHILD-ENDED")
    assert ended == [-signal.SIGKILL, True], ended
    b.wait_received("MANUAL_CONTROL", where=lambda r: not moving(r), timeout=5)
    seen = a.count("MANUAL_CONTROL")
    a.wait_for(lambda: a.count("MANUAL_CONTROL") > seen + 3, timeout=10)
    assert frames(a)[-1] != (0, 0, 0, 0)  # the parent flies on: the child's guardian is the child's
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    assert frames(a)[-1] == (0, 0, 0, 0)
    assert frames(b)[-1] == (0, 0, 0, 0)
    # The parent's guardian, and the child's (adopted at the child's end), each gone in time.
    assert sorted(e["pid"] for e in left) == sorted([parent["pid"], child["pid"]]), left
    assert_nothing_left_running(left)


def gone(pid, timeout=10):
    """Waits until the process `pid` has ended (a zombie of the reaper's, or reaped)."""
    end = time.monotonic() + timeout
    while True:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return
        except FileNotFoundError:
            return
        assert time.monotonic() < end, f"{pid} still runs"
        time.sleep(0.0005)


GUARDIAN_GONE = PRELUDE + r"""
a = drone(json.loads(sys.argv[1]))
a.send_manual_control(forward=0.5)
ready()
guardian = state()["pid"]
sys.stdin.readline()  # the test has killed the guardian
b = drone(json.loads(sys.argv[2]))
sent = [b.send_manual_control(forward=0.5), a.send_manual_control(forward=0.5), b.send_manual_control(forward=0.5)]
with open(f"/proc/{guardian}/stat") as f:
    parent = int(f.read().rsplit(")", 1)[1].split()[1])
from line_support import library_lines_written
library_lines_written(5)  # the library's lines out
sys.stdout.flush()
sys.stdout.write("AFTER " + json.dumps({"sent": sent, "state": state(), "its parent": parent != os.getpid()}) + "\n")
sys.stdout.flush()
sys.stdin.readline()
"""


def test_a_guardian_that_ended_is_said_once_and_a_new_one_takes_over(make_sim_drone, tmp_path):
    """The guardian killed while a link flies: a new one takes its place at once, said once, and
    holds every moving link (the one flying before and a new one) and stills both at the
    program's SIGKILL. Neither guardian is the program's child."""
    a, b = make_sim_drone(), make_sim_drone()
    p = Program(tmp_path, "gone", GUARDIAN_GONE, json.dumps(a.network_overrides()), json.dumps(b.network_overrides()))
    st = p.ready()
    os.kill(st["pid"], signal.SIGKILL)
    gone(st["pid"])
    p.say("go")
    after = p.line("AFTER")
    assert after["sent"] == [True, True, True] and after["its parent"], after
    fresh = after["state"]
    assert fresh["pid"] not in (0, st["pid"]) and fresh == {"pid": fresh["pid"], "failed": False, "held": 2,
                                                            "moving": 2, "uncovered": 0}, after
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    said = [line for line in err.splitlines() if "guardian" in line]   # the library's line, on stderr
    assert said == ["The guardian of the drones has ended: a new one has taken its place"], said
    assert sorted(e["pid"] for e in left) == sorted([st["pid"], fresh["pid"]]), left
    assert_nothing_left_running(left)
    for d in (a, b):
        got = frames(d)
        assert got[-1] == (0, 0, 0, 0) and (500, 0, 0, 0) in got, got[-5:]


# One moving frame, then nothing: the program idles while its drone moves.
IDLE = PRELUDE + r"""
a = drone(json.loads(sys.argv[1]))
assert a.send_manual_control(forward=0.5)
ready()
while True:
    time.sleep(0.05)
"""


def heir(reaper, old, timeout=10):
    """The guardian that took the place of `old`: a process the reaper adopted (its first process,
    the program's child, has exited), running the guardian's program."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for task in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{task}/stat") as f:
                    stat = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{task}/cmdline", "rb") as f:
                    command = f.read()
            except (OSError, ValueError):
                continue
            if int(task) != old and int(stat[1]) == reaper and stat[0] != "Z" and b"tarvik-guardian" in command:
                return int(task)
        time.sleep(0.001)
    raise AssertionError("no guardian took the place of the one that ended")


@pytest.mark.parametrize("after", [0, 0.005, 0.02])
def test_a_guardian_killed_while_the_program_idles_is_replaced_before_the_program_is_killed(after, sim_drone,
                                                                                           tmp_path):
    """The guardian killed while the program sends nothing after a single moving frame: a new one
    starts without waiting for a frame, holding the link's socket from its start, so the
    program's SIGKILL 0 to 20 ms after it came still leaves the drone still."""
    p = Program(tmp_path, "idle", IDLE, json.dumps(sim_drone.network_overrides()))
    st = p.ready()
    assert st["moving"] == 1, st
    os.kill(st["pid"], signal.SIGKILL)
    fresh = heir(p.proc.pid, st["pid"])
    time.sleep(after)
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    got = frames(sim_drone)
    assert got[0] == (500, 0, 0, 0) and got[-1] == (0, 0, 0, 0), got
    assert {st["pid"], fresh} <= {e["pid"] for e in left}, left
    assert_nothing_left_running(left)


EXEC = PRELUDE + r"""
a = drone(json.loads(sys.argv[1]))
fly(a)
ready()
sys.stdin.readline()
os.execv("/bin/sleep", ["sleep", "30"])  # the program's image goes, its process lives on
"""


def test_a_program_that_execs_while_its_drone_moves_leaves_it_still(sim_drone, tmp_path):
    """exec replaces the program (no exit hook runs): the guardian sees its channel end while the
    process lives on and stills the drone at once; the program that runs then has no child."""
    p = Program(tmp_path, "exec", EXEC, json.dumps(sim_drone.network_overrides()))
    st = p.ready()
    flying(sim_drone, p)
    p.say("exec")
    sim_drone.wait_received("MANUAL_CONTROL", where=lambda r: not moving(r), timeout=5)
    end = time.monotonic() + 5
    while os.path.exists(f"/proc/{st['pid']}") and open(f"/proc/{st['pid']}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
        assert time.monotonic() < end, "the guardian outlived the program's image"
        time.sleep(0.01)
    time.sleep(0.3)  # a moving frame sent late would show now
    got = frames(sim_drone)
    assert got[-1] == (0, 0, 0, 0), got[-5:]
    with open(f"/proc/{p.pid}/cmdline") as f:
        assert f.read().startswith("sleep"), "exec'd"
    with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
        assert f.read().split() == []
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    assert [e["pid"] for e in left] == [st["pid"]], left


# A program that reaps its children the usual ways while a drone moves: the guardian is never
# among them, and the program's own children's statuses are the program's.
CHILDREN = PRELUDE + r"""
import subprocess
how = sys.argv[1]
reaped = []
if how == "sigchld-ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
elif how == "reaper-thread":  # reaps every child as it ends, from before the first moving frame
    def reap():
        while True:
            try:
                pid, status = os.waitpid(-1, 0)
            except ChildProcessError:
                time.sleep(0.005)
                continue
            reaped.append((pid, os.waitstatus_to_exitcode(status)))
    threading.Thread(target=reap, daemon=True).start()
a = drone(json.loads(sys.argv[2]))
fly(a)
ready()
result = {}
if how == "reaper-thread":
    own = os.posix_spawn("/bin/sh", ["sh", "-c", "exit 5"], os.environ)
    end = time.monotonic() + 10
    while own not in dict(reaped) and time.monotonic() < end:
        time.sleep(0.01)
    result["own status"] = dict(reaped).get(own)
else:
    try:
        result["no child"] = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        result["no child"] = "ChildProcessError"
    child = subprocess.Popen(["true"])  # held: a dropped Popen may reap its child itself
    count = 0
    while True:  # every child waited for, the usual loop
        try:
            os.wait()
            count += 1
        except ChildProcessError:
            break
    result["waited"] = count
sys.stdout.write("RESULT " + json.dumps(dict(result, state=state())) + "\n")
sys.stdout.flush()
sys.stdin.readline()
"""


@pytest.mark.parametrize("how, expected", [
    ("plain", {"no child": "ChildProcessError", "waited": 1}),
    ("sigchld-ignored", {"no child": "ChildProcessError", "waited": 0}),  # the kernel reaps them all
    ("reaper-thread", {"own status": 5}),
])
def test_a_program_reaping_its_children_never_meets_the_guardian(how, expected, sim_drone, tmp_path):
    p = Program(tmp_path, how, CHILDREN, how, json.dumps(sim_drone.network_overrides()))
    st = p.ready()
    assert st["pid"] > 0 and st["moving"] == 1, st
    flying(sim_drone, p)
    result = p.line("RESULT")
    assert {k: v for k, v in result.items() if k != "state"} == expected, result
    assert result["state"]["pid"] == st["pid"] and not result["state"]["failed"], result
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    assert frames(sim_drone)[-1] == (0, 0, 0, 0)
    assert_guardian_gone(p, left)


STOPPED = PRELUDE + OWN_DESCRIPTORS + r"""
import socket
a, b, c = (drone(json.loads(n)) for n in sys.argv[1:4])
fly(a)
b.send_manual_control(forward=0.5)
ready(2)
sys.stdin.readline()  # the test has stopped the guardian
# Its channel filled (messages it drops unread once it runs again): nothing more goes in now.
channel = socket.socket(fileno=int(next(t for t in guardian_things() if t.startswith("channel")).split()[1]))
filled = 0
try:
    while True:
        channel.send(b"x", socket.MSG_DONTWAIT)
        filled += 1
except BlockingIOError:
    pass
channel.detach()
b.disconnect()
t = time.monotonic()
sent = c.send_manual_control(forward=0.5)
took = {"first moving frame": time.monotonic() - t}
sys.stdout.write("STOPPED " + json.dumps({"filled": filled > 0, "sent": sent, "took": took, "state": state()}) + "\n")
sys.stdout.flush()
sys.stdin.readline()  # the guardian runs again
end = time.monotonic() + 10
while state()["held"] < 2 and time.monotonic() < end:
    c.send_manual_control(forward=0.5)
    time.sleep(0.01)
sys.stdout.write("RESUMED " + json.dumps(state()) + "\n")
sys.stdout.flush()
while True:
    c.send_manual_control(forward=0.5)
    time.sleep(0.05)
""".replace("OWN_DESCRIPTORS +", repr(OWN_DESCRIPTORS) + " +")


def test_a_stopped_guardian_holds_up_no_frame_and_is_not_taken_for_ended(make_sim_drone, tmp_path):
    """The guardian stopped (SIGSTOP) with its channel full: a disconnect and a new link's first
    moving frame go at once, nothing is said and the guardian stays the one; once it runs again
    the new link is handed over, and the program's SIGKILL stills both moving drones."""
    a, b, c = make_sim_drone(), make_sim_drone(), make_sim_drone()
    p = Program(tmp_path, "stopped", STOPPED, *(json.dumps(d.network_overrides()) for d in (a, b, c)))
    st = p.ready()
    assert st["moving"] == 2, st
    os.kill(st["pid"], signal.SIGSTOP)
    try:
        p.say("go")
        stopped = p.line("STOPPED")
    finally:
        os.kill(st["pid"], signal.SIGCONT)
    assert stopped["filled"] and stopped["sent"], stopped
    assert stopped["took"]["first moving frame"] < 0.5, stopped
    assert stopped["state"] == {"pid": st["pid"], "failed": False, "held": 1, "moving": 1, "uncovered": 0}, stopped
    p.say("go")
    assert p.line("RESUMED") == {"pid": st["pid"], "failed": False, "held": 2, "moving": 2, "uncovered": 0}
    before = frames(b)
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    assert [line for line in ("".join(p.read) + err).splitlines() if "guardian" in line] == []
    assert frames(a)[-1] == (0, 0, 0, 0) and frames(c)[-1] == (0, 0, 0, 0)
    assert frames(b) == before
    assert_guardian_gone(p, left)


# A program that adopts orphans itself (a child subreaper, or PID 1 of its PID namespace) would
# get the guardian as its own child: none starts. It flies, reaps every child it has (the usual
# loop, bounded by an alarm: a guardian among them would keep it waiting) and ends normally.
OWN_REAPER = PRELUDE + r"""
import ctypes
if sys.argv[1] == "subreaper":
    assert ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
else:
    assert os.getpid() == 1
a = drone(json.loads(sys.argv[2]))
for _ in range(3):
    a.send_manual_control(forward=0.5)
if os.fork() == 0:
    os._exit(0)
def hung(*_):
    sys.stdout.write("HUNG " + json.dumps(state()) + "\n")
    sys.stdout.flush()
    os._exit(3)
signal.signal(signal.SIGALRM, hung)  # a handler: the kernel drops a default one at PID 1
signal.alarm(3)
waited = 0
while True:
    try:
        os.wait()
        waited += 1
    except ChildProcessError:
        break
signal.alarm(0)
sys.stdout.write("RESULT " + json.dumps({"waited": waited, "state": state()}) + "\n")
sys.stdout.flush()
a.send_manual_control(forward=0.5)  # moving at the end: the exit hook leaves it still
"""


def pid_namespace_command():
    """The command prefix that runs a program as PID 1 of a new PID namespace, or None here."""
    import shutil
    if not shutil.which("unshare"):
        return None
    for extra in ([], ["--user", "--map-root-user"]):
        command = ["unshare", *extra, "--pid", "--fork", "--kill-child"]
        if subprocess.run([*command, "true"], capture_output=True, timeout=30).returncode == 0:
            return command
    return None


@pytest.mark.parametrize("how, said", [
    ("subreaper", "No guardian for the drones: this process is a child subreaper"),
    ("pid1", "No guardian for the drones: this process is PID 1 of its PID namespace"),
])
def test_a_program_that_adopts_orphans_gets_no_guardian_and_reaps_all_its_children(how, said, sim_drone, tmp_path):
    prefix = []
    if how == "pid1":
        prefix = pid_namespace_command()
        if prefix is None:
            pytest.skip("no PID namespace can be made here")
    script = tmp_path / "program.py"
    script.write_text(OWN_REAPER)
    out = subprocess.run([*prefix, sys.executable, str(script), how, json.dumps(sim_drone.network_overrides())],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=BUFFERED_WITH_HELPERS)
    lines = out.stdout.splitlines()
    assert out.returncode == 0, (lines, out.stderr[-3000:])
    result = json.loads(next(line[7:] for line in lines if line.startswith("RESULT ")))
    assert result == {"waited": 1, "state": {"pid": 0, "failed": True, "held": 0, "moving": 0, "uncovered": 0}}, result
    guardian_lines = [line for line in (out.stdout + out.stderr).splitlines() if "guardian" in line]
    assert len(guardian_lines) == 1 and guardian_lines[0].startswith(said), guardian_lines
    assert guardian_lines[0].endswith("a drone is left still only when the program ends normally, not when it is "
                                      "killed"), guardian_lines
    got = frames(sim_drone)
    assert (500, 0, 0, 0) in got and got[-1] == (0, 0, 0, 0), got[-5:]


# A forked child of a subreaper flies and is killed: the child is no subreaper, so it has a
# guardian, which the parent adopts and reaps with the child; it stills the child's drone.
SUBREAPERS_CHILD = PRELUDE + r"""
import ctypes
assert ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) == 0  # PR_SET_CHILD_SUBREAPER
r, w = os.pipe()
child = os.fork()
if child == 0:
    a = drone(json.loads(sys.argv[1]))
    for _ in range(3):
        a.send_manual_control(forward=0.5)
    os.write(w, json.dumps(state()).encode())
    os.kill(os.getpid(), signal.SIGKILL)
os.close(w)
with os.fdopen(r) as f:
    child_state = json.loads(f.read())
signal.alarm(5)
reaped = []
while True:
    try:
        reaped.append(os.wait()[0])
    except ChildProcessError:
        break
sys.stdout.write("RESULT " + json.dumps({"reaped": reaped, "child": child, "state": child_state}) + "\n")
"""


def test_a_forked_child_of_a_subreaper_gets_a_guardian_that_its_parent_reaps(sim_drone, tmp_path):
    script = tmp_path / "program.py"
    script.write_text(SUBREAPERS_CHILD)
    out = subprocess.run([sys.executable, str(script), json.dumps(sim_drone.network_overrides())],
                         cwd=tmp_path, capture_output=True, text=True, timeout=60,
                         env=BUFFERED_WITH_HELPERS)
    assert out.returncode == 0, out.stderr[-3000:]
    result = json.loads(next(line[7:] for line in out.stdout.splitlines() if line.startswith("RESULT ")))
    state = result["state"]
    assert state["pid"] > 0 and not state["failed"] and state["moving"] == 1, result
    assert result["reaped"] == [result["child"], state["pid"]], result
    assert [line for line in (out.stdout + out.stderr).splitlines() if "guardian" in line] == []
    got = frames(sim_drone)
    assert (500, 0, 0, 0) in got and got[-1] == (0, 0, 0, 0), got[-5:]


# The guardian's descriptor limit: the program starts it under a low soft limit (raised again
# after); the test then lowers the guardian's own limit so that it has room for one more socket
# only: its soft limit alone ("soft": it raises it again when a socket does not fit), or its hard
# one too ("hard": the two sockets that never fit are said, each once).
DESCRIPTORS = PRELUDE + r"""
import resource
drones = [drone(json.loads(n)) for n in sys.argv[1:]]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
# Room for what the guardian's start opens (its table, the watcher's wake, the channel, the pidfd)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 12, hard))
fly(drones[0])
ready()
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
sys.stdin.readline()  # the test has lowered the guardian's limit
for v in drones[1:]:
    fly(v)
want = sys.stdin.readline().strip()
end = time.monotonic() + 10
while str(state()["uncovered"]) != want and time.monotonic() < end:
    time.sleep(0.01)
sys.stdout.write("FLYING " + json.dumps(state()) + "\n")
sys.stdout.flush()
while True:
    time.sleep(0.05)
"""


def sockets(pid):
    """How many of the process's descriptors are sockets."""
    return sum(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:") for fd in os.listdir(f"/proc/{pid}/fd"))


def wait_sockets(pid, count):
    end = time.monotonic() + 10
    while sockets(pid) != count:
        assert time.monotonic() < end, sockets(pid)
        time.sleep(0.005)


def lowest_free_descriptor(pid):
    taken = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")}
    return next(fd for fd in range(len(taken) + 1) if fd not in taken)


def soft_and_hard(pid):
    with open(f"/proc/{pid}/limits") as f:
        words = next(line for line in f if line.startswith("Max open files")).split()
    return int(words[3]), int(words[4])


@pytest.mark.parametrize("how", ["soft", "hard"])
def test_a_guardian_short_of_descriptors_raises_its_limit_or_says_which_drone_it_lacks(how, make_sim_drone, tmp_path):
    drones = [make_sim_drone() for _ in range(4)]
    p = Program(tmp_path, how, DESCRIPTORS, *(json.dumps(d.network_overrides()) for d in drones))
    st = p.ready()
    guardian = st["pid"]
    soft, hard = soft_and_hard(guardian)
    assert soft == hard, (soft, hard)  # raised at its start
    wait_sockets(guardian, 2)  # its channel and the first link's socket
    room = lowest_free_descriptor(guardian) + 1  # one more socket fits
    import resource
    resource.prlimit(guardian, resource.RLIMIT_NOFILE, (room, room if how == "hard" else hard))
    p.say("go")
    p.say("2" if how == "hard" else "0")
    flying_state = p.line("FLYING")
    if how == "soft":
        wait_sockets(guardian, 5)
        assert flying_state["uncovered"] == 0, flying_state
    else:
        assert flying_state == {"pid": guardian, "failed": False, "held": 2, "moving": 2, "uncovered": 2}, flying_state
    for d in drones:
        flying(d, p)
    errs = []
    if how == "hard":
        # the two lines are said on the library's line thread, to stderr: read them before the
        # kill, which would take whatever is still queued with the process
        while sum("guardian" in line for line in errs) < 2:
            line = p.proc.stderr.readline()
            assert line, errs
            errs.append(line)
    p.signal(signal.SIGKILL)
    rc, err, left = p.finish()
    assert rc == -signal.SIGKILL, err
    said = [line for line in ("".join(errs) + err).splitlines() if "guardian" in line]
    lasts = [frames(d)[-1] for d in drones]
    if how == "soft":
        assert said == [] and lasts == [(0, 0, 0, 0)] * 4, (said, lasts)
    else:
        # Of the three flown after, the first handed over fits: the other two are said, each
        # once, and only they are left moving.
        uncovered = sorted(int(line.split("drone at 127.0.0.1:")[1].split()[0]) for line in said)
        left_moving = sorted(d.udp_command_port for d, last in zip(drones, lasts) if last != (0, 0, 0, 0))
        assert lasts[0] == (0, 0, 0, 0) and len(said) == 2 and uncovered == left_moving, (said, lasts)
        assert all(line.endswith("no descriptor left to it): that drone is left still only when the program ends "
                                 "normally, not when it is killed") for line in said), said
    assert_guardian_gone(p, left)

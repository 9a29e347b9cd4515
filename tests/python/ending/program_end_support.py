"""Programs a test ends while their drones move, run under a small reaper (a child subreaper):
what the program leaves behind (its drones' guardian) is adopted and reaped there, and the
reaper reports when, so a test sees the guardian's whole work done and nothing left running."""
import json
import os
import subprocess
import sys
import time

# Runs a program (its arguments after the report's path) as a child subreaper, waits for it,
# then reaps what it left (bounded: what still runs after 3 s is killed and reported). The
# report: the program's pid and exit status, and each adopted process's pid, how long after the
# program's end it was reaped, and whether it had to be killed.
REAPER = r"""
import ctypes, json, os, subprocess, sys, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
report, command = sys.argv[1], sys.argv[2:]
p = subprocess.Popen(command)
with open(report + ".pid.part", "w") as f:
    f.write(str(p.pid))
os.rename(report + ".pid.part", report + ".pid")
rc = p.wait()
ended = time.monotonic()
left = []
while True:
    try:
        pid, _ = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid:
        left.append({"pid": pid, "after": time.monotonic() - ended, "killed": False})
        continue
    if time.monotonic() - ended > 3:
        for task in os.listdir("/proc"):
            try:
                with open(f"/proc/{task}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                        os.kill(int(task), 9)
                        left.append({"pid": int(task), "after": None, "killed": True})
            except (OSError, ValueError):
                pass
        ended = float("-inf")
    time.sleep(0.005)
with open(report, "w") as f:
    json.dump({"pid": p.pid, "rc": rc, "left": left}, f)
"""


# The start of a test program: the signals a test ends it by at their default (the test command
# may run with some ignored: nohup, a background job), as a program started from a shell has
# them; no core files; drone(network) connects a Velkiron, state() is the guardian's,
# own_handling(how) sets the program's own handling of a signal. The program has the shared
# helpers' folder on its path (PYTHONPATH).
PROGRAM_START = r"""
import json, os, resource, signal, sys, threading, time
from child_python import connected_facade as drone
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGINT):
    signal.signal(s, signal.SIG_DFL)

def own_handling(how):
    # "own-handler": SIGTERM ends the program through its own handler (status 7); "ignore-hup":
    # SIGHUP ignored; any other word: nothing of its own.
    if how == "own-handler":
        signal.signal(signal.SIGTERM, lambda *a: sys.exit(7))
    elif how == "ignore-hup":
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

def state():
    from tarvik import _testing
    return _testing.guardian_state()
"""


def moving(r):
    """Whether a MANUAL_CONTROL record the drone received moves it."""
    return (r.msg.x, r.msg.y, r.msg.z, r.msg.r) != (0, 0, 0, 0)


def frames(drone):
    """The sticks of every MANUAL_CONTROL frame the drone got, oldest first, once all that reached
    it is taken in."""
    drone.settle()
    return [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in drone.received("MANUAL_CONTROL")]


def reaped(tmp_path, name, command):
    """The command line that runs `command` under the reaper, and the path of its report."""
    reaper = tmp_path / "reaper.py"
    if not reaper.exists():
        reaper.write_text(REAPER)
    path = tmp_path / f"{name}.report.json"
    return [sys.executable, str(reaper), str(path), *command], path


def program_pid(path, timeout=10):
    """The pid of the program whose report goes to `path` (the reaper's child)."""
    pid_file = str(path) + ".pid"
    end = time.monotonic() + timeout
    while not os.path.exists(pid_file):
        assert time.monotonic() < end, "the reaper never started the program"
        time.sleep(0.005)
    with open(pid_file) as f:
        return int(f.read())


def report(path):
    """The program's exit status (once the reaper has ended) and what it left: [{"pid", "after" (s), "killed"}]."""
    r = json.loads(path.read_text())
    return r["rc"], r["left"]


def assert_nothing_left_running(left):
    """What the program left ended by itself within about a second of the program's end."""
    assert all(not e["killed"] and e["after"] < 1.0 for e in left), left


def stop(proc, path):
    """Ends a reaper `proc` and its program at once (a test that failed midway, or its end): the
    program is killed, and the reaper, left to reap what the program left (within its 3 s), ends
    by itself; it is killed only when it does not. Nothing is orphaned to the system's reaper."""
    if proc.poll() is None:
        try:
            pid = program_pid(path)
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == proc.pid:  # still the reaper's child
                    os.kill(pid, 9)
        except (OSError, ValueError, AssertionError):
            pass
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

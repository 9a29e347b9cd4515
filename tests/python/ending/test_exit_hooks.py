"""Ending a program whose own threads are still inside library calls: clean-up hooks that the
application registered before the library was imported, and the library's own Python calls
(diagnostic lines through sys.stdout) on threads that the interpreter's end stops. Each program
runs as a child interpreter (exit_hook_child.py) against real peers on loopback."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.timeout(120)

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_hook_child.py")
FLIGHT = {"stats_hz": 20.0, "plane_status_hz": 20.0, "flight_data_hz": 50.0}
EXIT_LIMIT_S = 5.0


def start(name, opts, cwd, env=None):
    return subprocess.Popen([sys.executable, CHILD, name, json.dumps(opts)], cwd=cwd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, **(env or {})})


def finish(proc, limit):
    try:
        out, err = proc.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, out, err
    return proc.returncode, out, err


def run_hook_child(name, opts, cwd):
    proc = start(name, opts, cwd)
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        else:
            pytest.fail(f"the child failed before its loop ran:\n{proc.stderr.read()}")
        proc.stdin.write("go\n")
        proc.stdin.flush()
        return finish(proc, EXIT_LIMIT_S)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


HOOKS = [
    ("hook_sticks", {}),
    ("hook_sticks", {"lock": True}),
    ("hook_sticks", {"forward": 0.4}),
    ("hook_sticks", {"forward": 0.4, "lock": True}),
    ("hook_sticks", {"forward": 0.4, "unpaced": True}),
    ("hook_store", {}),
    ("hook_store", {"lock": True}),
]


@pytest.mark.parametrize("name, extra", HOOKS,
                         ids=[f"{n}{'-moving' if e.get('forward') else ''}{'-lock' if e.get('lock') else ''}"
                                  f"{'-unpaced' if e.get('unpaced') else ''}"
                              for n, e in HOOKS])
def test_a_clean_up_hook_registered_before_the_import_joins_its_worker(name, extra, request, tmp_path):
    sim = None
    opts = dict(extra)
    if name == "hook_sticks":
        sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
        opts["network"] = sim.network_overrides()
    else:
        opts["db"] = str(tmp_path / "f.db")
    code, out, err = run_hook_child(name, opts, tmp_path)
    assert code is not None, f"{name}: the process did not end within {EXIT_LIMIT_S} s\n{err}"
    assert code == 0, f"{name}: exit status {code}\n{err}"
    assert "cleaned up" in out, out + err
    assert "Fatal Python error" not in err and "terminate called" not in err, err
    if sim is not None:
        sim.settle()   # the child's last datagrams may still wait in the drone's socket
        frames = [r.msg for r in sim.received("MANUAL_CONTROL")]
        assert frames, "the loop sent no stick frame"
        last = frames[-1]
        assert (last.x, last.y, last.z, last.r) == (0, 0, 0, 0), f"the last stick frame moves: {frames[-3:]}"
        if extra.get("forward"):
            assert any(f.x != 0 for f in frames), "the worker's moving frames never arrived"


# --- the library's own Python calls on threads that the interpreter's end stops ---

RUNS_PER_SETTING = 10
MOVES = [
    ("one thread", {"threads": 1}, {}),
    ("two threads", {"threads": 2}, {}),
    ("unbuffered", {"threads": 2}, {"PYTHONUNBUFFERED": "1"}),
    ("slow stdout", {"threads": 2, "slow_stdout": True}, {}),
    # The GIL changes hands inside any Python code the library runs on the way (an enum's
    # constructor): the thread is ended there, deep inside the library call.
    ("busy GIL", {"threads": 2, "switch_interval": 1e-6}, {}),
]


def test_a_thread_ended_by_the_interpreter_is_held_not_unwound(tmp_path):
    """A thread that CPython ends inside Python code that a library call runs is held where it
    is: no frame of the call is unwound (its references would be dropped without the GIL while
    the interpreter collects garbage)."""
    from tarvik._testing import threads_held_at_exit
    assert threads_held_at_exit() is True
    for threads in (1, 3):
        code, out, err = finish(start("library_code", {"threads": threads}, tmp_path), 20)
        assert code == 0, err
        assert "unwound" not in err and "Fatal Python error" not in err, err


AFTER_EXIT_SCRIPT = r'''
import sys
from tarvik._testing import gil_after_exit
gil_after_exit(sys.argv[1] == "thread")
print("ready", flush=True)
'''


@pytest.mark.parametrize("who", ["thread", "finalizer"])
def test_no_gil_once_the_interpreter_has_finalized(who):
    """Once the interpreter has finalized (the links' final stop runs then), a thread of the
    library that comes to the GIL (a link's work thread between two runs of its Python work), or
    the thread that ended the interpreter, goes without it: no thread state is made for an
    interpreter that is gone (CPython aborted: "init_threadstate: thread state already
    initialized")."""
    p = subprocess.run([sys.executable, "-c", AFTER_EXIT_SCRIPT, who], capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert p.stdout.splitlines() == ["ready", "gil after exit: not taken"], p.stdout + p.stderr


def test_threads_moving_the_drone_when_the_program_ends(make_sim_drone, tmp_path):
    """50 runs (10 per setting, in parallel): every one exits 0 without a fatal error, although the
    threads are inside move(), which prints its outcome through sys.stdout, when the main thread
    ends."""
    sims = []
    runs = []
    for label, opts, env in MOVES:
        sim = make_sim_drone(**FLIGHT)
        sim.set_ack(None, result=255)
        sims.append(sim)
        for i in range(RUNS_PER_SETTING):
            runs.append((f"{label} #{i}", opts, env, sim))
    failures = []
    # A drone serves one link at a time: the runs of a setting go in turn, the settings side by side.
    for i in range(RUNS_PER_SETTING):
        procs = [(label, start("moves", {**opts, "network": sim.network_overrides()}, tmp_path, env))
                 for label, opts, env, sim in runs[i::RUNS_PER_SETTING]]
        for label, proc in procs:
            code, out, err = finish(proc, 20)
            if code != 0 or "Fatal Python error" in err or "terminate called" in err:
                failures.append(f"{label}: exit status {code}\n{err[-2000:]}")
        time.sleep(0.05)
    assert not failures, "\n".join(failures)
    for sim in sims:
        assert sim.received("FORMATION_CMD"), "no move reached the drone"


# --- the drone at the program's end: still, whatever runs after the library's exit hook ---

RUNS_PER_MISSION = 3
MISSIONS = [
    {"hook": "before", "hook_s": 0.5},
    {"hook": "before", "hook_s": 0.05},
    {"hook": "before", "hook_s": 0.5, "persist": True},
    {"hook": "after", "hook_s": 0.5},
    {"hook": "after", "hook_s": 0.05},
]


@pytest.mark.parametrize("extra", MISSIONS,
                         ids=[f"hook-{e['hook']}-{e['hook_s']}s{'-persisting' if e.get('persist') else ''}"
                              for e in MISSIONS])
def test_a_mission_that_goes_on_while_the_program_ends_leaves_the_drone_still(extra, make_sim_drone, tmp_path):
    """A daemon thread flies in a loop and connects again when a flight fails, while the
    application's clean-up hook runs: once the library's exit hook has left the drone still, no
    connect makes a new link and no moving frame goes out; the last frame is neutral."""
    for run in range(RUNS_PER_MISSION):
        sim = make_sim_drone(**FLIGHT)
        code, out, err = run_hook_child("mission", {**extra, "network": sim.network_overrides()}, tmp_path)
        assert code == 0, f"run {run}: exit status {code}\n{err}"
        assert "Fatal Python error" not in err and "terminate called" not in err, err
        sim.settle()
        frames = [(r.msg.x, r.msg.y, r.msg.z, r.msg.r) for r in sim.received("MANUAL_CONTROL")]
        assert (400, 0, 0, 0) in frames, "the mission's moving frames never arrived"
        assert frames[-1] == (0, 0, 0, 0), f"run {run}: the last stick frame moves: {frames[-3:]}"
        refusals = [line for line in out.splitlines() if line.startswith("refused: ")]
        assert all(line.startswith("refused: NotReady: The program is ending") for line in refusals), out


LAND_HOOKS = [
    ({"hook": "before"}, {"connected": True, "land": "SUCCESS", "neutral": True, "moving": False}),
    ({"hook": "after"}, {"connected": True, "land": "SUCCESS", "neutral": True, "moving": True}),
    ({"hook": "before", "connect": True},
     {"connected": True, "land": "SUCCESS", "neutral": True, "moving": False,
      "connect": "The program is ending: no new connection is made once the library's exit hook has left the "
                 "drone still",
      "connected after": True, "land again": "SUCCESS"}),
]


@pytest.mark.parametrize("extra, seen", LAND_HOOKS,
                         ids=[f"hook-{e['hook']}{'-connect' if e.get('connect') else ''}" for e, _ in LAND_HOOKS])
def test_a_clean_up_hook_lands_the_drone_whenever_it_was_registered(extra, seen, make_sim_drone, tmp_path):
    """A clean-up hook that lands the drone works whether it runs before or after the library's
    exit hook: the link is up until the interpreter finalizes. After the library's hook only
    moving frames and new links are refused (the drone was left still)."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_hook_child("land_hook", {**extra, "network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    lines = [line for line in out.splitlines() if line.startswith("{")]
    assert lines and json.loads(lines[-1]) == seen, out + err
    sim.settle()
    lands = [r for r in sim.received("FORMATION_CMD") if r.msg.cmd == 2]
    assert len(lands) == (2 if extra.get("connect") else 1), "the landing command did not reach the drone"
    frames = [(r.msg.x, r.msg.y, r.msg.z, r.msg.r) for r in sim.received("MANUAL_CONTROL")]
    assert frames[-1] == (0, 0, 0, 0), f"the last stick frame moves: {frames[-3:]}"
    assert "Failed to send" not in out + err and "send failed" not in out + err, out + err


# --- no command that starts motion once the library's exit hook has left the drone still ---

def run_child(name, opts, cwd, limit=20):
    code, out, err = finish(start(name, opts, cwd), limit)
    assert code is not None, f"{name}: the process did not end within {limit} s\n{err}"
    return code, out, err


LAND, HOLD = 2, 46   # the landing and hovering commands' codes in FORMATION_CMD
ENDING = "NotReady: The program is ending: no command that moves the drone is sent"
MOTION_COMMANDS = ["move", "rotate", "flip", "move_to"]


@pytest.mark.parametrize("hook", ["before", "after"])
@pytest.mark.parametrize("command", MOTION_COMMANDS)
def test_a_mission_of_motion_commands_is_refused_once_the_program_ends(command, hook, make_sim_drone, tmp_path):
    """A daemon mission loops a motion command while the application's clean-up hook lands the
    drone and pauses. Once the library's exit hook has run, the command raises NotReady saying
    the program is ending and nothing of it is sent: every command that reached the drone is one
    the mission saw return. A landing hook that runs after the library's (registered before the
    import) is the drone's last command."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_child("motion_mission", {"hook": hook, "command": command,
                                                  "network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    assert "Fatal Python error" not in err and "terminate called" not in err, err
    assert "LAND SUCCESS" in out, out + err
    refusal = [line for line in out.splitlines() if line.startswith("returned ")]
    assert len(refusal) == 1 and ENDING in refusal[0], out + err[-2000:]
    returned = int(refusal[0].split()[1].rstrip(";"))
    sim.settle()
    cmds = [r.msg.cmd for r in sim.received("FORMATION_CMD")]
    moving = [c for c in cmds if c != LAND]
    assert returned > 0 and len(moving) == returned, f"{len(moving)} motion commands reached the drone, " \
                                                      f"{returned} returned"
    if hook == "before":
        assert cmds[-1] == LAND, f"{len(cmds) - 1 - cmds.index(LAND)} commands after the landing"


def test_the_control_server_refuses_motion_tasks_once_the_program_ends(make_sim_drone, tmp_path):
    """The core's control server raises RuntimeError for a task that starts motion once the
    library's exit hook has run (as its connect does), and nothing of it is sent; hovering and
    landing go on."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_child("server_at_exit", {"network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    seen = dict(line.split(" ", 1) for line in out.splitlines()
                if line.split(" ", 1)[0] in ("forward", "turn", "hover", "touchdown"))
    refused = ("RuntimeError: the program is ending: no command that moves a drone is sent once the library's "
               "exit hook has left every drone still")
    assert seen == {"forward": refused, "turn": refused, "hover": "True", "touchdown": "True"}, out + err
    sim.settle()
    assert [r.msg.cmd for r in sim.received("FORMATION_CMD")] == [HOLD, LAND]


def test_robust_connect_says_once_that_the_program_is_ending(make_sim_drone, tmp_path):
    """robust_connect() after the library's exit hook: one plain line, no troubleshooting advice,
    False, and the connection in force stays (the drone still lands)."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_child("robust_connect", {"network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    lines = out.splitlines()
    start_at = next(i for i, line in enumerate(lines) if line.startswith("Connecting to drone at"))
    assert lines[start_at + 1:start_at + 3] == [
        "\u2717 Not connected: The program is ending: no new connection is made once the library's exit hook "
        "has left the drone still",
        "result False connected True",
    ], out
    assert "Troubleshooting" not in out and lines[-1] == "land SUCCESS", out


CONNECT_RACES = [
    ("before the server's check", {"connected": True, "land": "SUCCESS"}),
    ("once the server stopped the link", {"connected": False, "land": None}),
]


@pytest.mark.parametrize("when, seen", CONNECT_RACES, ids=[w for w, _ in CONNECT_RACES])
def test_connect_refused_by_the_control_server_at_exit_is_not_ready(when, seen, make_sim_drone, tmp_path):
    """The library's exit hook runs while connect() is on its way: the control server's refusal
    reaches the caller as NotReady, and the facade stays connected while its link is up."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_child("connect_race", {"when": when, "network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    lines = [line for line in out.splitlines() if line.startswith("{")]
    assert lines, out + err
    got = json.loads(lines[-1])
    assert got == {"connect": "NotReady: The program is ending: no new connection is made once the library's exit "
                              "hook has left the drone still", **seen}, out + err


def test_a_motion_command_under_way_when_the_exit_hook_runs_is_not_ready(make_sim_drone, tmp_path):
    """The library's exit hook leaves the drone still while a motion command is on its way, after
    its checks and before its frame goes out: nothing of it is sent and the call raises NotReady
    saying the program is ending (no failure of the drone's); landing goes on."""
    sim = make_sim_drone(**FLIGHT)
    code, out, err = run_child("motion_race", {"network": sim.network_overrides()}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    lines = [line for line in out.splitlines() if line.startswith("{")]
    assert lines, out + err
    got = json.loads(lines[-1])
    assert got["move"].startswith(ENDING) and got["land"] == "SUCCESS", out + err
    sim.settle()
    assert [r.msg.cmd for r in sim.received("FORMATION_CMD")] == [LAND]

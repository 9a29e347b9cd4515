"""Ending the program while a daemon thread is inside a blocking call of the library: the
process exits with status 0 at once (never aborts, never hangs), whichever call it is. Each case
runs in a child interpreter (exit_child.py) against real peers on loopback."""

import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys

import pytest

from video_support import free_rtp_port

pytestmark = pytest.mark.timeout(90)

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_child.py")
EXIT_LIMIT_S = 2.0
FLIGHT = {"stats_hz": 20.0, "plane_status_hz": 20.0, "flight_data_hz": 50.0}


def run_child(name, opts, cwd, under_way=None):
    """Runs the case until its call is under way, lets the main thread end, and returns the exit
    status and what the child wrote to stderr. The child is killed (by its pid) if it outlives
    the limit."""
    proc = subprocess.Popen([sys.executable, CHILD, name, json.dumps(opts)], cwd=cwd, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for line in proc.stdout:       # the library's own lines may come first
            if line.strip() == "ready":
                break
        else:
            pytest.fail(f"the child failed before the call:\n{proc.stderr.read()}")
        if under_way is not None:
            under_way()
        proc.stdin.write("go\n")
        proc.stdin.flush()
        try:
            _, err = proc.communicate(timeout=EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            pytest.fail(f"{name}: the process did not end within {EXIT_LIMIT_S} s of the main thread's end")
        return proc.returncode, err
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def drone_opts(sim):
    return {"network": sim.network_overrides()}


def moving_frame_seen(sim):
    def wait():
        sim.wait_for(lambda: any((r.msg.x, r.msg.y, r.msg.z, r.msg.r) != (0, 0, 0, 0)
                                 for r in sim.received("MANUAL_CONTROL")),
                     timeout=10, message="no moving stick frame")
    return wait


def assert_left_still(sim):
    """The exit sent the neutral stick frame last, and twice (a receiver may drop one)."""
    sim.settle()   # the child's last datagrams may still wait in the drone's socket
    frames = [r.msg for r in sim.received("MANUAL_CONTROL")]
    assert len(frames) >= 2, "the loop sent no stick frame"
    for last in frames[-2:]:
        assert (last.x, last.y, last.z, last.r) == (0, 0, 0, 0), f"a stick frame at the end moves: {frames[-2:]}"


def exit_wait(err):
    """What the library's exit hook saw when it waited for the stick loops (see exit_child.py)."""
    lines = [line for line in err.splitlines() if line.startswith("exit wait: ")]
    assert len(lines) == 1, err
    return json.loads(lines[0][len("exit wait: "):])


# --- the peers of each case, made in the test process: (opts, under_way, simulated drone or None) ---


def plain(request, tmp_path):
    return {}, None, None


def tcp_peer_that_never_reads(request, tmp_path):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    request.addfinalizer(server.close)
    peers = []

    def accepted():
        server.settimeout(10)
        peer, _ = server.accept()
        peers.append(peer)
        request.addfinalizer(peer.close)
    return {"port": server.getsockname()[1]}, accepted, None


def sqlite_file(request, tmp_path):
    return {"db": str(tmp_path / "f.db")}, None, None


def sqlite_file_locked(request, tmp_path):
    from tarvik.logging import SQLiteLogger
    path = str(tmp_path / "f.db")
    SQLiteLogger(path)                                  # the tables exist before the lock is taken
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN EXCLUSIVE")
    request.addfinalizer(holder.close)
    return {"db": path}, None, None


def flying_drone(request, tmp_path):
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    return drone_opts(sim), moving_frame_seen(sim), sim


def connected_drone(request, tmp_path):
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    return drone_opts(sim), None, sim


def drone_that_never_acknowledges(request, tmp_path):
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    sim.set_ack(None, result=None)
    return drone_opts(sim), lambda: sim.wait_received("FORMATION_CMD", timeout=10), sim


def drone_that_never_sees(request, tmp_path):
    from simdrone.wire import VISION_KINDS
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    for kind in VISION_KINDS:
        sim.set_vision_reply(kind, enabled=False)
    return drone_opts(sim), None, sim


def silent_rtp_port(request, tmp_path):
    return {"port": free_rtp_port()}, None, None


def stalling_media_server(request, tmp_path):
    from simdrone.media import MediaServer
    server = MediaServer().start()
    request.addfinalizer(server.stop)
    server.add("photo", "a.jpg", b"\xff" * 200_000)
    server.fault("/picture/a.jpg", stall=60.0, stall_after=16384)

    def downloading():
        import time
        end = time.monotonic() + 10
        while "/picture/a.jpg" not in server.paths():
            assert time.monotonic() < end, "the download never began"
            time.sleep(0.01)
    return {"network": server.network_overrides(), "media_dir": str(tmp_path / "media")}, downloading, None


CASES = [
    ("buffer_get_data", plain),
    ("msganalyzer_get_msg_loop", plain),
    ("network_send_buf", tcp_peer_that_never_reads),
    ("serial_send_buf", plain),
    ("sqlite_writes", sqlite_file),
    ("sqlite_write_waiting_for_a_lock", sqlite_file_locked),
    ("manual_fly", flying_drone),
    ("fly_to", flying_drone),
    ("hover", connected_drone),
    ("disconnect_pause", connected_drone),
    ("takeoff_wait", drone_that_never_acknowledges),
    ("vision_wait", drone_that_never_sees),
    ("video_stream_silent", silent_rtp_port),
    ("media_download_stalls", stalling_media_server),
]


@pytest.mark.parametrize("name, peer", CASES, ids=[c[0] for c in CASES])
def test_the_program_ends_cleanly_during_a_blocking_call(name, peer, request, tmp_path):
    opts, under_way, _ = peer(request, tmp_path)
    code, err = run_child(name, opts, tmp_path, under_way)
    assert code == 0, f"{name}: exit status {code}\n{err}"
    assert "terminate called" not in err and "Fatal Python error" not in err, err


FLIGHT_LOOPS = [("manual_fly", flying_drone), ("manual_fly_slow", flying_drone), ("fly_to", flying_drone),
                ("hover", connected_drone)]


@pytest.mark.parametrize("name, peer", FLIGHT_LOOPS, ids=[c[0] for c in FLIGHT_LOOPS])
def test_a_flight_loop_cut_short_by_the_exit_leaves_the_drone_still(name, peer, request, tmp_path):
    opts, under_way, sim = peer(request, tmp_path)
    code, err = run_child(name, opts, tmp_path, under_way)
    assert code == 0, f"{name}: exit status {code}\n{err}"
    assert_left_still(sim)
    # The loop ended inside the exit hook's wait (its pause before the next step ends at the stop);
    # fly_to's step is its update(), which the program may override: the hook may find it there
    # and not wait (a loaded machine).
    seen = exit_wait(err)
    if name == "fly_to" and seen["running"]:
        assert seen == {"ran_out": False, "running": 1, "in_user_code": 1}, err
    else:
        assert seen == {"ran_out": False, "running": 0, "in_user_code": 0}, err


# User code inside a library loop (the frame callback, an overriding update()) is at work in Python
# when the interpreter's end begins: CPython 3.11 ends that thread there.
USER_CODE = [
    ("manual_fly_on_frame", {"mode": "busy"}),
    ("manual_fly_on_frame", {"mode": "sleeping"}),
    ("manual_fly_on_frame", {"mode": "busy", "journal": True}),
    ("server_manual_fly_on_frame", {"mode": "busy"}),
    ("server_manual_fly_on_frame", {"mode": "sleeping"}),
    ("fly_to_update_override", {"mode": "busy"}),
    ("fly_to_update_override", {"mode": "sleeping"}),
]


@pytest.mark.parametrize("name, extra", USER_CODE,
                         ids=[f"{n}-{e['mode']}{'-journal' if e.get('journal') else ''}" for n, e in USER_CODE])
def test_exit_while_user_code_runs_inside_a_flight_loop(name, extra, request, tmp_path):
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    code, err = run_child(name, {**drone_opts(sim), **extra}, tmp_path, moving_frame_seen(sim))
    assert code == 0, f"{name}: exit status {code}\n{err}"
    assert "terminate called" not in err and "Fatal Python error" not in err, err
    assert_left_still(sim)
    # The loop ends only when the program's code returns: the exit hook did not wait for it.
    assert exit_wait(err) == {"ran_out": False, "running": 1, "in_user_code": 1}, err


@pytest.mark.parametrize("mode", ["busy", "sleeping"])
def test_exit_while_a_thread_of_the_link_runs_user_code(mode, request, tmp_path):
    """The link outlives the atexit hooks (a clean-up hook may still land) and is stopped once the
    interpreter has finalized, when its task thread is held inside the user's work: the stop
    waits for it only a while, and the drone is left still."""
    sim = request.getfixturevalue("make_sim_drone")(**FLIGHT)
    code, err = run_child("link_task_work", {**drone_opts(sim), "mode": mode}, tmp_path)
    assert code == 0, f"exit status {code}\n{err}"
    assert "terminate called" not in err and "Fatal Python error" not in err, err


def test_only_the_shared_guards_release_the_gil():
    script = os.path.join(os.path.dirname(CHILD), "..", "..", "..", "scripts", "check_gil.sh")
    if not os.path.exists(script):
        pytest.skip("not run from a checkout")
    out = subprocess.run(["bash", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr

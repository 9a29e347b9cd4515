"""os.fork() with the facade connected: the child inherits no link. It never shuts down,
signals or joins what belongs to the parent, reads disconnected, refuses commands naming the
fork, and leaves with status 0; the parent's link goes on untouched. Each case runs a program
(fork_child.py) that forks, against the simulated drone on loopback."""

import json
import os
import signal
import subprocess
import sys

import pytest

from video_support import free_rtp_port

pytestmark = pytest.mark.timeout(90)

CHILD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fork_child.py")
FLIGHT = {"stats_hz": 20.0, "plane_status_hz": 20.0, "flight_data_hz": 50.0}


def run(case, opts, cwd):
    # A group of its own: a hung program and its forked child are both ended (by the group's id).
    proc = subprocess.Popen([sys.executable, CHILD, case, json.dumps(opts)], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, process_group=0)
    try:
        out, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"{case}: the program hung\n{out}\n{err}")
    assert proc.returncode == 0, f"{case}: exit status {proc.returncode}\n{out}\n{err}"
    lines = [line for line in out.splitlines() if line.startswith("{")]
    assert lines, f"{case}: no result\n{out}\n{err}"
    assert "Fatal Python error" not in err and "terminate called" not in err, err
    return json.loads(lines[-1])


def assert_parent_untouched(result, sim, commands_before):
    parent = result["parent"]
    assert parent["connected"] is True, parent
    assert parent["heartbeat_advanced"], "telemetry froze in the parent after the child's end"
    assert "SUCCESS" in parent["move"], parent
    assert parent["sticks"] is True, parent
    assert len(sim.received("FORMATION_CMD")) > commands_before


@pytest.mark.parametrize("case", ["exit", "disconnect", "connect", "commands"])
def test_a_forked_child_leaves_the_parents_link_alone(case, make_sim_drone, tmp_path):
    sim = make_sim_drone(**FLIGHT)
    result = run(case, {"network": sim.network_overrides()}, tmp_path)
    assert result["child_status"] == 0, result
    child = result["child"]
    assert "failed" not in child, child
    assert_parent_untouched(result, sim, 0)
    # The child sent nothing: every stick frame the drone saw came from the parent (the parent's
    # own frames are neutral; the child's would move).
    sim.settle()
    assert all(r.msg.x == 0 for r in sim.received("MANUAL_CONTROL")), "a stick frame of the child reached the drone"
    if case == "disconnect":
        assert "error" not in child["disconnect"], child
    if case == "connect":
        # The parent holds the drone's status port: the child's own link cannot be made, and says so.
        connect = child["connect"]
        assert child["connected"] is False, child
        assert "error" in connect or connect["value"] == "False", connect
    if case == "commands":
        assert child["connected"] is False and child["state_connected"] is False, child
        assert child["link_forked"] is True, child
        for call in ("move", "sticks"):
            assert child[call].get("error") == "NotReady", child
            assert "fork" in child[call]["text"], child


def test_other_objects_with_threads_survive_a_forked_childs_exit(make_sim_drone, tmp_path):
    sim = make_sim_drone(**FLIGHT)
    opts = {"network": sim.network_overrides(), "extras": ["store", "video", "web"], "db": str(tmp_path / "f.db"),
            "rtp_port": free_rtp_port()}
    result = run("exit", opts, tmp_path)
    assert result["child_status"] == 0, result
    assert_parent_untouched(result, sim, 0)
    assert result["parent"]["store"] == {"value": "True"}, result
    assert "error" not in result["parent"]["video"], result
    assert result["parent"]["web"] == {"value": "True"}, result
    assert result["parent"]["web_index"] == {"value": "200"}, result


def test_a_forked_child_leaves_the_parents_postgres_pool_alone(make_sim_drone, pg_dsn, tmp_path):
    """The child reads the store through the parent's pool: refused, since its connections are the
    parent's; at the child's exit nothing of the pool is closed, and the parent's store goes on."""
    sim = make_sim_drone(**FLIGHT)
    result = run("exit", {"network": sim.network_overrides(), "extras": ["postgres"], "dsn": pg_dsn}, tmp_path)
    assert result["child_status"] == 0, result
    assert result["child"]["postgres"].get("error") == "InterfaceError", result
    assert "forked" in result["child"]["postgres"]["text"], result
    assert result["parent"]["postgres"] == {"value": "True"}, result
    assert_parent_untouched(result, sim, 0)


# A parent thread blocked inside a library line (stdout a full pipe) at the fork: the child's own
# lines, connect and exit go on.
BLOCKED_LINE_AT_FORK = r"""
import fcntl, json, os, signal, sys, threading, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig

def facade(net):
    return velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**net)),
                             enable_file_logging=False, enable_command_logging=False)

net1, net2 = json.loads(sys.argv[1]), json.loads(sys.argv[2])
r, w = os.pipe()
flags = fcntl.fcntl(w, fcntl.F_GETFL)
fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
try:
    while True:
        os.write(w, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(w, fcntl.F_SETFL, flags)
report = os.dup(2)
os.dup2(w, 1)
v = facade(net1)
threading.Thread(target=lambda: v.connect("127.0.0.1"), daemon=True).start()
time.sleep(0.5)  # its threads' lines wait on the full pipe
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    v2 = facade(net2)
    try:
        v2.connect("127.0.0.1")
    except Exception:
        pass
    v2.disconnect()
    os._exit(0)
threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(r, 65536), b"")], daemon=True).start()
deadline = time.monotonic() + 20
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        os.write(report, f"child status {os.waitstatus_to_exitcode(status)}\n".encode())
        break
    if time.monotonic() > deadline:
        os.write(report, b"child hung\n")
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        break
    time.sleep(0.1)
os._exit(0)
"""


def test_a_child_forked_while_a_parent_thread_writes_a_line_is_not_held_by_it(make_sim_drone):
    one, two = make_sim_drone(**FLIGHT), make_sim_drone(**FLIGHT)
    p = subprocess.run([sys.executable, "-c", BLOCKED_LINE_AT_FORK, json.dumps(one.network_overrides()),
                        json.dumps(two.network_overrides())], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, timeout=60)
    assert p.stderr.strip().splitlines()[-1] == "child status 0", p.stderr


def test_the_parent_connects_again_while_a_forked_child_lives(make_sim_drone, tmp_path):
    import velkiron

    sim = make_sim_drone(**FLIGHT)
    v = velkiron.Velkiron(config=sim.drone_config(), enable_file_logging=False, enable_command_logging=False)
    v.connect("127.0.0.1")
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # a child that never touches the library, alive while the parent reconnects
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    os.close(r)
    try:
        v.disconnect()
        v.connect("127.0.0.1")  # the status port is free again: the child let go of its copy
        assert v.is_connected
    finally:
        os.close(w)
        os.waitpid(pid, 0)
        v.disconnect()

"""velkiron.Fleet against a fleet of simulated drones: connected whole or not at all, one thread
per drone for `parallel`, an ExceptionGroup of what failed, Ctrl-C and failures leaving every
drone still, the context manager landing and disconnecting all, and the README's example."""
import _thread
import re
import threading
import time
from pathlib import Path

import pytest

import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import CommandResult
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import facade_class, fresh, run_readme_fleet_block, workdir  # noqa: F401
from taskcontroller_support import link_threads, protocol_values, wait_until  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)
README = Path(__file__).resolve().parents[3] / "README.md"


def neutral_last(drone):
    frames = drone.received("MANUAL_CONTROL")
    return bool(frames) and (frames[-1].x, frames[-1].y, frames[-1].z, frames[-1].r) == (0, 0, 0, 0)


@pytest.fixture
def fleet3(make_sim_fleet, fresh):
    return make_sim_fleet(3, **FAST)


def test_a_fleet_connects_every_drone_and_hands_each_out(fleet3):
    with velkiron.Fleet(fleet3.drone_configs(), **QUIET) as fleet:
        assert len(fleet) == 3 and isinstance(fleet[0], velkiron.Velkiron)
        assert [v.get_drone_id() for v in fleet] == [1, 2, 3]
        assert [v.get_drone_id() for v in fleet.drones] == [1, 2, 3]
        assert fleet[-1] is fleet[2] and all(v.is_connected for v in fleet)
        assert "drone 1 (127.0.0.3)" in repr(fleet)
    assert not any(v.is_connected for v in fleet) and link_threads() == []


def test_a_failing_member_is_named_and_the_others_are_disconnected(fleet3, monkeypatch):
    configs = fleet3.drone_configs()
    absent = configs[1].model_copy(update={"network": configs[1].network.model_copy(
        update={"drone_ip": "127.0.9.9"})})
    made = facade_class(monkeypatch)
    with pytest.raises(velkiron.DroneConnectionError, match=re.escape("drone 1 (127.0.9.9) did not connect")):
        velkiron.Fleet([configs[0], absent, configs[2]], **QUIET)
    assert len(made) == 3 and not any(v.is_connected for v in made)   # all made first, then connected at once
    assert link_threads() == []


@pytest.mark.parametrize("bad", ["not-a-config", 5, DroneConfig], ids=["text", "number", "a class"])
def test_a_member_whose_facade_cannot_be_made_is_named_and_the_others_are_disconnected(fleet3, monkeypatch, bad):
    configs = fleet3.drone_configs()
    made = facade_class(monkeypatch)
    with pytest.raises(Exception) as info:
        velkiron.Fleet([configs[0], bad, configs[2]], **QUIET)
    notes = getattr(info.value, "__notes__", [])
    assert any(n.startswith("in the fleet's drone 1") for n in notes), (info.value, notes)
    assert not isinstance(info.value, velkiron.DroneConnectionError)   # its own error, its own type
    assert len(made) == 1 and not made[0].is_connected
    assert link_threads() == []


def test_an_empty_fleet_is_refused():
    with pytest.raises(ValueError, match="at least one"):
        velkiron.Fleet([])


def test_parallel_runs_each_drone_on_a_thread_of_its_own(fleet3):
    seen = {}

    def fly(index, drone):
        seen[index] = threading.current_thread()
        assert drone.takeoff(100) is CommandResult.SUCCESS
        return drone.get_drone_id()
    with velkiron.Fleet(fleet3.drone_configs(), **QUIET) as fleet:
        assert fleet.parallel(fly) == [1, 2, 3]
        assert fleet.sequential(lambda i, d: (i, d.get_drone_id())) == [(0, 1), (1, 2), (2, 3)]
    threads = list(seen.values())
    assert len(set(map(id, threads))) == 3 and threading.main_thread() not in threads
    assert all(isinstance(t, threading.Thread) and t.daemon for t in threads)
    for d in fleet3:
        assert [r.cmd for r in d.received("FORMATION_CMD") if r.cmd == Cmd.ONE_KEY_TAKEOFF] == [Cmd.ONE_KEY_TAKEOFF]
        assert Cmd.LAND in [r.cmd for r in d.received("FORMATION_CMD")]   # the block's end lands all


def test_a_failure_leaves_every_drone_still_and_raises_a_group(fleet3):
    ended = {}

    def fly(index, drone):
        if index == 0:
            time.sleep(0.4)
            raise ValueError("no room to fly")
        start = time.monotonic()
        try:
            drone.manual_fly(20.0, forward=0.5)       # ended by the fleet once drone 0 failed
        except velkiron.NotReady as e:
            ended[index] = (str(e), time.monotonic() - start)
            raise
    fleet = velkiron.Fleet(fleet3.drone_configs(), **QUIET)
    try:
        with pytest.raises(ExceptionGroup) as info:
            fleet.parallel(fly)
        group = info.value
        assert "1 of 3 drones failed: drone 0 (127.0.0.2); drone 1 (127.0.0.3), drone 2 (127.0.0.4) stopped" in str(group)
        error, *stopped = group.exceptions
        assert isinstance(error, ValueError) and "in the fleet's drone 0 (127.0.0.2)" in error.__notes__
        assert [type(e) for e in stopped] == [velkiron.NotReady] * 2
        assert sorted(ended) == [1, 2] and all("drone 0 (127.0.0.2) failed" in why and took < 5
                                               for why, took in ended.values()), ended
        for d in fleet3.drones[1:]:
            assert d.wait_for(lambda: neutral_last(d), timeout=2)
    finally:
        fleet.disconnect_all()


def test_sequential_stops_at_the_first_error_with_its_drone_named(fleet3):
    calls = []

    def step(index, drone):
        calls.append(index)
        if index == 1:
            raise RuntimeError("broken")
    with velkiron.Fleet(fleet3.drone_configs(), **QUIET) as fleet:
        with pytest.raises(RuntimeError) as info:
            fleet.sequential(step)
        assert "in the fleet's drone 1 (127.0.0.3)" in info.value.__notes__
        assert calls == [0, 1]
        assert not any(v._server._taskcontroller.motion_stopped for v in fleet)   # nothing latched


def test_ctrl_c_during_parallel_leaves_every_drone_still(fleet3, python_sigint):
    ended = {}

    def fly(index, drone):
        try:
            drone.manual_fly(20.0, right=0.4)
        except velkiron.NotReady as e:   # the run was stopped: its call ends so
            ended[index] = str(e)
            time.sleep(1.0 if index == 0 else 0.1)   # the function goes on: not waited for long

    def interrupt_once_all_fly():
        for d in fleet3:   # every loop is under way: its drone has its moving sticks
            d.wait_for(lambda: any(r.y == 400 for r in d.received("MANUAL_CONTROL")), timeout=10)
        _thread.interrupt_main()
    fleet = velkiron.Fleet(fleet3.drone_configs(), **QUIET)
    try:
        for d in fleet3:
            d.clear()
        timer = threading.Thread(target=interrupt_once_all_fly)
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            fleet.parallel(fly)
        assert time.monotonic() - t0 < 8
        timer.join()
        assert sorted(ended) == [0, 1, 2] and all("interrupted" in why for why in ended.values()), ended
        for d in fleet3:
            assert d.wait_for(lambda: neutral_last(d), timeout=2)
    finally:
        fleet.disconnect_all()


def test_parallel_refuses_what_is_not_callable(fleet3):
    with velkiron.Fleet(fleet3.drone_configs(), **QUIET) as fleet:
        with pytest.raises(TypeError):
            fleet.parallel(42)


def test_the_readme_fleet_example_flies(make_sim_fleet, fresh, monkeypatch, tmp_path, capsys):
    # Every report on the answers' road (TCP), where each drone reports the position reached right
    # before it answers: a report it sent on UDP before the move (taken in by another thread)
    # could otherwise land after that one and be what the getter reads.
    fleet = make_sim_fleet(3, telemetry_via="tcp", **FAST)
    run_readme_fleet_block("from velkiron import Direction, DroneConfig, Fleet", fleet, monkeypatch, tmp_path, "readme_fleet")
    # the heights each drone reached (taken off to 100 cm, then 20, 40 and 60 cm up), each read
    # once its acknowledgement came, and their batteries
    printed = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[1")]
    assert printed == ["[120.0, 140.0, 160.0] [100, 100, 100]"], printed
    for d in fleet:
        cmds = [r.cmd for r in d.received("FORMATION_CMD")]
        assert Cmd.ONE_KEY_TAKEOFF in cmds and Cmd.LAND in cmds
        assert {r.start_id for r in d.received("FORMATION_CMD")} == {d.plane_id}
    assert DroneConfig  # the example's own imports

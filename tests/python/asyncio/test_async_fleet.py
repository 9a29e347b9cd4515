"""velkiron.AsyncFleet against a fleet of simulated drones: connected at once, all or none;
gather as a task group (results in drone order, a failing member named in an ExceptionGroup, the
others cancelled and every drone still); Ctrl-C under asyncio.run with the fleet flying; the
block's end landing every drone."""
import asyncio
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import velkiron
from tarvik.config import NetworkConfig
from tarvik.core.types import Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

import child_python
from facade_support import cancel_entry_while_connecting, fresh, run_readme_fleet_block, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def frames(sim):
    return [(f.x, f.y, f.z, f.r) for f in sim.received("MANUAL_CONTROL")]


def still(sim):
    f = frames(sim)
    return bool(f) and f[-1] == (0, 0, 0, 0)


def moving(sim):
    f = frames(sim)
    return bool(f) and f[-1] != (0, 0, 0, 0)


@pytest.fixture
def fleet3(make_sim_fleet, fresh):
    return make_sim_fleet(3, **FAST)


def run(coro, timeout=40):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def test_gather_gives_results_in_drone_order_and_the_block_lands_every_drone(fleet3):
    async def climb(index, drone):
        await drone.takeoff(100)
        await asyncio.sleep(0.05 * (3 - index))         # the last to start ends first
        await drone.move(Direction.UP, 20 * (index + 1))
        return index, await drone.get_drone_id()

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            assert len(fleet) == 3 and all(d.is_connected for d in fleet)
            assert isinstance(fleet[0], velkiron.AsyncVelkiron) and "drone 1 (127.0.0.3)" in repr(fleet)
            results = await fleet.gather(climb)
        assert not any(d.is_connected for d in fleet.drones)
        return results
    assert run(main()) == [(0, 1), (1, 2), (2, 3)]
    for sim in fleet3:
        cmds = [r.cmd for r in sim.received("FORMATION_CMD")]
        assert Cmd.ONE_KEY_TAKEOFF in cmds and Cmd.LAND in cmds


def test_members_connect_at_once(fleet3):
    for sim in fleet3:
        sim.misbehave(delay=0.5)             # every answer late: a connect waits

    async def main():
        fleet = velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET)
        entering = asyncio.ensure_future(fleet.__aenter__())
        # Every member's link is made before any answer comes (the first frames the drones get
        # are sent as the connects end): every connect is under way at once.
        while not all(sim.tcp_connections() for sim in fleet3):
            assert not entering.done()
            await asyncio.sleep(0.01)
        assert not any(d.is_connected for d in fleet)   # none connected before the others began
        for sim in fleet3:
            sim.misbehave()
        assert await entering is fleet and all(d.is_connected for d in fleet)
        await fleet.__aexit__(None, None, None)
    run(main())


def test_a_member_that_does_not_connect_is_named_and_the_others_are_disconnected(fleet3):
    configs = fleet3.drone_configs()
    absent = configs[1].model_copy(update={"network": configs[1].network.model_copy(
        update={"drone_ip": "127.0.9.9"})})

    async def main():
        fleet = velkiron.AsyncFleet([configs[0], absent, configs[2]], **QUIET)
        with pytest.raises(velkiron.DroneConnectionError,
                           match=re.escape("drone 1 (127.0.9.9) did not connect")):
            async with fleet:
                pytest.fail("the block ran")
        return fleet
    fleet = run(main())
    assert not any(d.is_connected for d in fleet)


def test_a_failing_member_cancels_the_others_and_leaves_every_drone_still(fleet3):
    cancelled = []

    async def fly(index, drone):
        await drone.takeoff(100)
        if index == 0:
            while not all(moving(s) for s in fleet3.drones[1:]):
                await asyncio.sleep(0.01)
            raise ValueError("no room to fly")
        try:
            await drone.manual_fly(20.0, forward=0.5)
        except asyncio.CancelledError:
            cancelled.append(index)
            raise

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            t0 = time.monotonic()
            with pytest.raises(ExceptionGroup) as info:
                await fleet.gather(fly)
            took = time.monotonic() - t0
            stilled = [s.wait_for(lambda s=s: still(s), timeout=0.5) for s in fleet3.drones[1:]]
            return info.value, took, stilled
    group, took, stilled = run(main())
    assert "1 of 3 drone(s) failed" in str(group)
    [error] = group.exceptions
    assert isinstance(error, ValueError) and "in the fleet's drone 0 (127.0.0.2)" in error.__notes__
    assert sorted(cancelled) == [1, 2] and all(stilled) and took < 5


def test_every_failure_is_in_the_group_and_a_non_awaitable_is_refused(fleet3):
    async def fail(index, drone):
        raise RuntimeError(f"member {index}")

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            with pytest.raises(ExceptionGroup) as info:
                await fleet.gather(fail)
            with pytest.raises(TypeError):
                await fleet.gather(lambda i, d: 42)

            def raises_when_called(index, drone):
                if index == 1:
                    raise KeyError("no coroutine for this one")
                return drone.get_battery()
            with pytest.raises(ExceptionGroup) as called:
                await fleet.gather(raises_when_called)
            return info.value, called.value
    group, called = run(main())
    assert sorted(str(e) for e in group.exceptions) == ["member 0", "member 1", "member 2"]
    assert all(any("in the fleet's drone" in n for n in e.__notes__) for e in group.exceptions)
    (error,) = called.exceptions
    assert isinstance(error, KeyError) and any("drone 1 (" in n for n in error.__notes__)


def test_cancelling_gather_cancels_every_member_and_leaves_every_drone_still(fleet3):
    async def fly(index, drone):
        await drone.takeoff(100)
        await drone.manual_fly(20.0, right=0.4)

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            task = asyncio.ensure_future(fleet.gather(fly))
            while not all(moving(s) for s in fleet3):
                await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            return [s.wait_for(lambda s=s: still(s), timeout=0.5) for s in fleet3]
    assert all(run(main()))



def test_the_blocks_end_cancels_a_gather_still_running_before_it_lands(fleet3):
    """A gather awaited by another task, or one whose own cancel was cut short (a second Ctrl-C
    raised inside it), still runs when the block ends: its members are cancelled before the
    landing, so no drone gets a move after its LAND."""
    async def mover(index, drone):
        await drone.takeoff(100)
        while True:
            await drone.move(Direction.FORWARD, 20)

    def forward_moves(sim):
        return [r.time for r in sim.received("FORMATION_CMD") if r.cmd == Cmd.FORWARD_BACK]

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            task = asyncio.ensure_future(fleet.gather(mover))
            while not all(len(forward_moves(s)) >= 2 for s in fleet3):
                await asyncio.sleep(0.01)
        (outcome,) = await asyncio.gather(task, return_exceptions=True)
        return outcome
    outcome = run(main())
    for sim in fleet3:
        lands = [r.time for r in sim.received("FORMATION_CMD") if r.cmd == Cmd.LAND]
        assert lands, "no LAND"
        assert [t - lands[0] for t in forward_moves(sim) if t > lands[0]] == []
    assert isinstance(outcome, asyncio.CancelledError), repr(outcome)


@pytest.mark.parametrize("shape", ["made before the end, begun after", "started during the landing"])
def test_no_gather_begins_once_the_block_is_ending(fleet3, shape):
    """A gather whose first step comes after the block's exit began (made into a task as the
    block's last line, or started by another task once LAND went out) is refused: its members are
    never made, so no drone gets a move after its LAND."""
    for sim in fleet3:
        sim.set_ack(Cmd.LAND, 255, delay=0.3)   # the landing lasts: a gather started in it meets it

    async def mover(index, drone):
        while True:
            await drone.move(Direction.FORWARD, 20)

    async def once_landing(fleet):
        while not any(r.cmd == Cmd.LAND for r in fleet3[0].received("FORMATION_CMD")):
            await asyncio.sleep(0.005)
        return await fleet.gather(mover)

    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            await fleet.gather(lambda i, d: d.takeoff(100))
            if shape == "made before the end, begun after":
                task = asyncio.ensure_future(fleet.gather(mover))
            else:
                task = asyncio.ensure_future(once_landing(fleet))
        (outcome,) = await asyncio.gather(task, return_exceptions=True)
        return outcome
    outcome = run(main())
    for sim in fleet3:
        records = sim.received("FORMATION_CMD")
        lands = [r.time for r in records if r.cmd == Cmd.LAND]
        assert lands, "no LAND"
        assert [r.time - lands[0] for r in records if r.cmd == Cmd.FORWARD_BACK and r.time > lands[0]] == []
    assert isinstance(outcome, velkiron.NotReady) and "no gather begins" in str(outcome), repr(outcome)

CHILD = """
import asyncio, json, sys
sys.path.insert(0, {here!r})
from child_python import say
import velkiron
from tarvik.config import DroneConfig, NetworkConfig

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]

async def fly(index, drone):
    if {slow_disarm} and index == 2:      # a disarm whose processor is the program's, slow
        import os, time
        import tarvik.orvo.taskprocessor as tp

        class SlowLock(tp.SF_lock):
            def work(self):
                open("disarming", "w").close()
                time.sleep(3.0)
                return super().work()
        await drone.arm()
        while not os.path.exists("flying"):  # made once the others fly
            await asyncio.sleep(0.01)
        tp.task_processor_list.insert(0, SlowLock)
        await drone.disarm()
        await asyncio.sleep(30)
    await drone.takeoff(100)
    await drone.manual_fly(30.0, forward=0.5)

async def main():
    async with velkiron.AsyncFleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
        say("ready")
        await fleet.gather(fly)

try:
    asyncio.run(main())
except KeyboardInterrupt:
    say("interrupted")
"""


@pytest.mark.parametrize("slow_disarm", [False, True], ids=["flying", "a-programs-slow-disarm-awaited"])
def test_ctrl_c_under_asyncio_run_leaves_every_drone_still(fleet3, workdir, slow_disarm):
    networks = json.dumps([s.network_overrides() for s in fleet3])
    code = CHILD.format(here=child_python.HERE, slow_disarm=slow_disarm)
    flying = list(fleet3)[:2] if slow_disarm else list(fleet3)
    p = subprocess.Popen(child_python.python_c(code, networks), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, cwd=workdir)
    signalled = []

    def once_all_fly():
        for s in flying:
            s.wait_for(lambda s=s: moving(s), timeout=15)
        open(os.path.join(workdir, "flying"), "w").close()
        marker = os.path.join(workdir, "disarming")
        t0 = time.monotonic()
        while slow_disarm and not os.path.exists(marker) and time.monotonic() - t0 < 15:
            time.sleep(0.01)
        signalled.append(time.monotonic())     # the helper sends SIGINT now
    out, err = child_python.interrupted_after_ready(p, once_all_fly, after_lines=True)
    assert "interrupted" in out.splitlines(), out + err
    for s in flying:                            # counted at the drone: when the sticks centred
        after = [(r.time, (r.x, r.y, r.z, r.r)) for r in s.received("MANUAL_CONTROL") if r.time >= signalled[0]]
        first_still = next(t for t, f in after if f == (0, 0, 0, 0))
        assert first_still - signalled[0] < 0.5, first_still - signalled[0]
        assert all(f == (0, 0, 0, 0) for t, f in after if t >= first_still)


def test_the_readme_asyncio_example_flies(make_sim_fleet, fresh, monkeypatch, tmp_path, capsys):
    fleet = make_sim_fleet(3, **FAST)
    run_readme_fleet_block("import asyncio\n    from velkiron import AsyncFleet", fleet, monkeypatch, tmp_path,
                           "readme_asyncio")
    for d in fleet:
        cmds = [r.cmd for r in d.received("FORMATION_CMD")]
        assert Cmd.ONE_KEY_TAKEOFF in cmds and Cmd.LAND in cmds
        assert still(d)
    out = capsys.readouterr().out.splitlines()
    assert any(line.startswith("[") and line.count(",") == 2 for line in out), out


def test_run_motion_refuses_another_drones_flight_controller(fleet3):
    async def main():
        async with velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET) as fleet:
            a, b = fleet[0], fleet[1]
            await b.takeoff(100)
            controller = await b.create_flight_controller()
            with pytest.raises(TypeError, match=re.escape(b.default_ip)):
                a.run_motion(controller.fly_to, (3000, 3000, 150))
            await asyncio.sleep(0.3)
            assert not frames(fleet3[1]) and not frames(fleet3[0])          # nothing flew
    run(main())


def test_a_cancelled_entry_leaves_no_member_connected(fleet3):
    async def main():
        fleet = velkiron.AsyncFleet(fleet3.drone_configs(), **QUIET)
        took = await cancel_entry_while_connecting(fleet, fleet3.drones)
        await asyncio.sleep(2.0)
        states = [d.is_connected for d in fleet]
        for d in fleet:
            if d.is_connected:
                await d.disconnect()
        return took, states
    took, states = run(main())
    assert took < 0.05 and states == [False, False, False], (took, states)

"""A move awaited before a LAND never reaches the drone after that LAND: the call takes its place in
the order of calls and LANDs as it is made (the method called), not when its turn comes. Queued
behind a slow call (a rotate the drone does not answer) while `land()` goes out at once, it raises
RuntimeError when its turn comes and nothing of it is sent, whether it runs from the loop or on the
drone's call queue (its processor the program's), and so does one whose coroutine was made before
the LAND and first awaited after it; a manual flight queued behind another sends no
moving stick frame after it. Nothing is latched: a move made after land() returned flies."""
import asyncio

import pytest

import velkiron
import tarvik.orvo.taskprocessor as tp
from tarvik.config import ProtocolConfig
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values, wait_until  # noqa: F401

pytestmark = pytest.mark.timeout(60)

QUIET = dict(enable_file_logging=False, enable_command_logging=False)
BY_UDP = ProtocolConfig(command_protocol="udp")
REFUSED = "told to land or stop after this command's call began"
STEP = {Cmd.ONE_KEY_TAKEOFF: "takeoff", Cmd.LAND: "land", Cmd.FORWARD_BACK: "move", Cmd.YAW_ANGLE: "rotate"}


def wire(sim, start=0):
    """The drone's flight commands as read by UDP (in the order sent), from record `start` on."""
    return [STEP.get(r.cmd, "other") for r in sim.received("FORMATION_CMD")[start:]]


class ProgramsForward(tp.SFForwardTP):
    """The library's forward move served by a processor of the program's: run on the call queue."""


@pytest.fixture
def road(request):
    if request.param == "queue":
        tp.task_processor_list.insert(0, ProgramsForward)
    try:
        yield request.param
    finally:
        if request.param == "queue":
            tp.task_processor_list.remove(ProgramsForward)


@pytest.mark.parametrize("road", ["loop", "queue"], indirect=True)
def test_a_move_awaited_before_land_is_refused_when_its_turn_comes_after_it(make_sim_drone, fresh, road):
    sim = make_sim_drone(stats_hz=50.0, flight_data_hz=50.0)

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(protocol=BY_UDP), **QUIET) as drone:
            assert await drone.takeoff(100) is CommandResult.SUCCESS
            start = len(sim.received("FORMATION_CMD"))
            sim.set_ack(Cmd.YAW_ANGLE, result=None)          # the slow call: never answered
            slow = asyncio.create_task(drone.rotate(90))
            moving = asyncio.create_task(drone.move(Direction.FORWARD, 100))
            await asyncio.sleep(0)
            wait_until(lambda: "rotate" in wire(sim, start), what="the rotate sent")
            assert not moving.done()                          # it waits for the rotate's turn
            kept = drone.move(Direction.FORWARD, 20)          # made now, first awaited after the LAND
            assert await drone.land() is CommandResult.SUCCESS
            slow.cancel()                                     # the turn passes on to the move
            outcomes = await asyncio.gather(slow, moving, kept, return_exceptions=True)
            landed = wire(sim, start)
            after = await drone.move(Direction.FORWARD, 20)   # made after land() returned: it flies
            return outcomes, landed, after, wire(sim, start)

    outcomes, landed, after, steps = asyncio.run(asyncio.wait_for(main(), 30))
    assert isinstance(outcomes[0], asyncio.CancelledError), outcomes
    assert all(isinstance(o, RuntimeError) and REFUSED in str(o) for o in outcomes[1:]), outcomes
    assert landed == ["rotate", "land"]
    assert after is not None and steps == ["rotate", "land", "move"]


def moving_sticks(sim, start=0):
    return [r for r in sim.received("MANUAL_CONTROL")[start:] if (r.x, r.y, r.z, r.r) != (0, 0, 0, 0)]


def test_a_manual_flight_queued_before_land_sends_no_moving_stick_after_it(make_sim_drone, fresh):
    sim = make_sim_drone(stats_hz=50.0, flight_data_hz=50.0)

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(protocol=BY_UDP), **QUIET) as drone:
            assert await drone.takeoff(100) is CommandResult.SUCCESS
            flying = asyncio.create_task(drone.manual_fly(10.0, forward=0.5))
            queued = asyncio.create_task(drone.manual_fly(10.0, right=0.5))   # waits on the motion queue
            await asyncio.sleep(0)
            wait_until(lambda: len(moving_sticks(sim)) >= 3, what="the first flight's sticks")
            assert not queued.done()
            assert await drone.land() is CommandResult.SUCCESS
            landed_at = len(sim.received("MANUAL_CONTROL"))
            await asyncio.wait({flying, queued}, timeout=5)
            stray = moving_sticks(sim, landed_at)
            for task in (flying, queued):
                task.cancel()                                                # (still flying: the fault)
            outcomes = await asyncio.gather(flying, queued, return_exceptions=True)
            after = await drone.manual_fly(0.3, forward=0.5)                  # made after land() returned
            return outcomes, stray, after, moving_sticks(sim, landed_at)

    outcomes, stray, after, later = asyncio.run(asyncio.wait_for(main(), 30))
    assert stray == [], f"{len(stray)} moving stick frames after LAND"
    assert outcomes == [False, False]
    assert after is True and later

"""What a stop does, as the README and docs promise it, on the simulated drone flying at its own
pace: a cancelled await sends nothing more and centres the sticks; a command already sent is the
drone's to finish (it flies to its end); a stick motion the library flies stops with its sticks."""
import asyncio
import time

import pytest

import velkiron
from tarvik.core.types import Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

QUIET = dict(enable_file_logging=False, enable_command_logging=False)


@pytest.fixture
def sim(make_sim_drone, fresh):
    # flight commands at their real pace: a 100 cm move takes a second
    return make_sim_drone(speedup=1.0, stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)


def sent_after(sim, kind, t):
    return [r for r in sim.received(kind) if r.time > t]


def test_a_cancelled_move_is_flown_to_its_end_and_nothing_more_is_sent(sim):
    async def fly():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            move = asyncio.create_task(drone.move(Direction.FORWARD, 100))
            await asyncio.to_thread(sim.wait_received, "FORMATION_CMD", 1, 5.0,
                                    lambda r: r.cmd == Cmd.FORWARD_BACK)
            move.cancel()
            with pytest.raises(asyncio.CancelledError):
                await move
            cancelled = time.monotonic()
            assert sim.state()["x"] < 90                          # cancelled mid-move
            await asyncio.to_thread(sim.wait_for, lambda: sim.state()["x"] >= 100, 5.0)
            assert [r.cmd for r in sent_after(sim, "FORMATION_CMD", cancelled)] == []
            assert all((r.x, r.y, r.z, r.r) == (0, 0, 0, 0) for r in sent_after(sim, "MANUAL_CONTROL", cancelled))
    asyncio.run(asyncio.wait_for(fly(), 30))


def test_a_cancelled_stick_motion_stops_with_its_sticks(sim):
    async def fly():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            motion = asyncio.create_task(drone.manual_fly(5.0, forward=0.5))
            await asyncio.to_thread(sim.wait_for, lambda: sim.state()["vx"] > 0, 5.0)
            motion.cancel()
            with pytest.raises(asyncio.CancelledError):
                await motion
            await asyncio.to_thread(sim.wait_for, lambda: sim.state()["vx"] == 0, 1.0)
            last = sim.received("MANUAL_CONTROL")[-1]
            assert (last.x, last.y, last.z, last.r) == (0, 0, 0, 0)
    asyncio.run(asyncio.wait_for(fly(), 30))

"""Landing while a drone flies on sticks, on every face (Velkiron, AsyncVelkiron, Fleet.land_all,
AsyncFleet's block end): the stick loops end before LAND is sent, so no moving stick frame
reaches a drone after its LAND; the manual flight under way ends (False, as for any stopped
manual flight); nothing is latched, so a new take-off and manual flight work.

Commands go by UDP here, from the socket the sticks leave from, to the drone's one command
socket: the order the drone reads them in is the order they were sent (by TCP the two streams
would meet at the drone in the order its select() hands the sockets over)."""
import asyncio
import threading

import pytest

import velkiron
from tarvik.config import ProtocolConfig
from tarvik.core.types import CommandResult
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401  (fresh puts the protocol back)

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)
LONG = 20.0          # the manual flight that the landing must end
SHORT = 0.3          # the flight after a new take-off
BY_UDP = ProtocolConfig(command_protocol="udp")


def is_moving(rec):
    return (rec.x, rec.y, rec.z, rec.r) != (0, 0, 0, 0)


def moving_frames(sim):
    return sum(1 for r in sim.received("MANUAL_CONTROL") if is_moving(r))


def wait_moving(sims):
    for sim in sims:
        sim.wait_for(lambda: moving_frames(sim) >= 3, timeout=10)


def wire(sim):
    """The drone's command socket as read: ("takeoff" | "land" | "moving" | "neutral") in order."""
    steps = []
    for r in sim.received({"FORMATION_CMD", "MANUAL_CONTROL"}):
        assert r.transport == "udp" and r.local[1] == sim.udp_command_port, r
        if r.kind == "MANUAL_CONTROL":
            steps.append("moving" if is_moving(r) else "neutral")
        elif r.cmd == Cmd.ONE_KEY_TAKEOFF:
            steps.append("takeoff")
        elif r.cmd == Cmd.LAND:
            steps.append("land")
    return steps


def assert_still_after_land(sims):
    for sim in sims:
        steps = wire(sim)
        assert "land" in steps, steps
        after = steps[steps.index("land"):]
        assert "moving" not in after, f"{after.count('moving')} moving frames after LAND: {after[:12]}"


def flights(steps):
    """The steps between each take-off and the LAND after it, and the steps after that LAND up to
    the next take-off."""
    out = []
    for part in " ".join(steps).split("takeoff")[1:]:
        before, _, after = part.partition("land")
        out.append((before.split(), after.split()))
    return out


# Each face: connect, take off, fly on sticks (LONG) on another thread or task, land while it
# flies, then take off again and fly SHORT. Gives the first and the second flights' results, a
# list of one per drone each.

def single_blocking(sims):
    with velkiron.Velkiron(config=sims[0].drone_config(protocol=BY_UDP), **QUIET) as drone:
        drone.connect()
        assert drone.takeoff(100) is CommandResult.SUCCESS
        first = {}
        flying = threading.Thread(target=lambda: first.setdefault(0, drone.manual_fly(LONG, forward=0.5)))
        flying.start()
        try:
            wait_moving(sims)
            assert drone.land() is CommandResult.SUCCESS
            flying.join(5)
            assert_still_after_land(sims)
            assert not flying.is_alive(), "the manual flight went on after the landing"
        except BaseException:
            drone.disconnect()   # ends a flight that went on
            flying.join(5)
            raise
        assert drone.takeoff(100) is CommandResult.SUCCESS
        second = drone.manual_fly(SHORT, forward=0.5)
        drone.land()
    return [first[0]], [second]


def single_asyncio(sims):
    async def main():
        async with velkiron.AsyncVelkiron(sims[0].drone_config(protocol=BY_UDP), **QUIET) as drone:
            assert await drone.takeoff(100) is CommandResult.SUCCESS
            flight = asyncio.ensure_future(drone.manual_fly(LONG, forward=0.5))
            await asyncio.to_thread(wait_moving, sims)
            assert await drone.land() is CommandResult.SUCCESS
            done, _ = await asyncio.wait({flight}, timeout=5)
            assert_still_after_land(sims)
            assert done, "the manual flight went on after the landing"
            assert await drone.takeoff(100) is CommandResult.SUCCESS
            second = await drone.manual_fly(SHORT, forward=0.5)
            await drone.land()
            return [flight.result()], [second]
    return asyncio.run(asyncio.wait_for(main(), 40))


def fleet_land_all(sims):
    with velkiron.Fleet(sims.drone_configs(protocol=BY_UDP), **QUIET) as fleet:
        for v in fleet:
            assert v.takeoff(100) is CommandResult.SUCCESS
        first = {}
        flying = [threading.Thread(target=lambda i=i, v=v: first.setdefault(i, v.manual_fly(LONG, forward=0.5)))
                  for i, v in enumerate(fleet)]
        for t in flying:
            t.start()
        try:
            wait_moving(sims)
            fleet.land_all()
            for t in flying:
                t.join(5)
            assert_still_after_land(sims)
            assert not any(t.is_alive() for t in flying), "a manual flight went on after the landing"
        except BaseException:
            fleet.stop()         # ends the flights that went on
            for t in flying:
                t.join(5)
            raise
        for v in fleet:
            assert v.takeoff(100) is CommandResult.SUCCESS
        second = fleet.parallel(lambda i, v: v.manual_fly(SHORT, forward=0.5))
    return [first[i] for i in range(len(sims))], second


def async_fleet_block_end(sims):
    async def main():
        async with velkiron.AsyncFleet(sims.drone_configs(protocol=BY_UDP), **QUIET) as fleet:
            await asyncio.gather(*(d.takeoff(100) for d in fleet))
            flights_ = [asyncio.ensure_future(d.manual_fly(LONG, forward=0.5)) for d in fleet]
            await asyncio.to_thread(wait_moving, sims)
        # the block's end landed every drone at once, then disconnected them
        done, _ = await asyncio.wait(flights_, timeout=5)
        assert_still_after_land(sims)
        assert len(done) == len(flights_), "a manual flight went on after the landing"
        async with velkiron.AsyncFleet(sims.drone_configs(protocol=BY_UDP), **QUIET) as fleet:
            await asyncio.gather(*(d.takeoff(100) for d in fleet))
            second = await fleet.gather(lambda i, d: d.manual_fly(SHORT, forward=0.5))
        return [f.result() for f in flights_], second
    return asyncio.run(asyncio.wait_for(main(), 40))


@pytest.mark.parametrize("face, drones", [
    (single_blocking, 1),
    (single_asyncio, 1),
    (fleet_land_all, 2),
    (async_fleet_block_end, 2),
], ids=["Velkiron", "AsyncVelkiron", "Fleet.land_all", "AsyncFleet"])
def test_landing_ends_the_stick_loops_before_land_is_sent(make_sim_fleet, fresh, face, drones):
    sims = make_sim_fleet(drones, **FAST)
    for sim in sims:
        sim.set_ack(int(Cmd.LAND), 255, delay=0.3)   # a landing takes a while, as a drone's does
    first, second = face(sims)
    assert first == [False] * drones          # ended by the landing, as a stopped manual flight ends
    assert second == [True] * drones          # nothing latched
    for sim in sims:
        steps = wire(sim)
        (flown, after_land), (flown_again, _) = flights(steps)
        assert "moving" in flown and "moving" in flown_again, steps
        assert "moving" not in after_land, steps[:steps.index("land") + 12]

"""A move whose call began before a LAND never reaches the drone after that LAND: the link counts
the LANDs (and stops) it sends, and a moving command is judged against the count its call began
with, under the lock LAND is sent under. Refused, it raises RuntimeError and nothing is sent.
Nothing is latched: after LAND and a new take-off, moves fly again. A call takes its place as it
is made, before its checks: one made before LAND that waits behind another thread's call (its
argument read by the program only once that call returned) is refused too, and a move made after
land() returned flies.

The move's call here is held between its start and its send by a processor class of the
program's own (a public way to serve a task), so the call has surely begun before land() is
called; the race is then only the one between the move's send and LAND's. Commands go by UDP, so
the drone reads them in the order they were sent."""
import random
import threading
import time

import pytest

import velkiron
import tarvik.orvo.taskprocessor as tp
from tarvik.config import ProtocolConfig
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401  (fresh puts the protocol back)

pytestmark = pytest.mark.timeout(120)

QUIET = dict(enable_file_logging=False, enable_command_logging=False)
BY_UDP = ProtocolConfig(command_protocol="udp")
ROUNDS = 200
REFUSED = "told to land or stop after this command's call began"


def wire(sim, start=0):
    """The drone's flight commands as read, from record `start` on: "takeoff" | "land" | "move"."""
    steps = []
    for r in sim.received("FORMATION_CMD")[start:]:
        assert r.transport == "udp", r
        steps.append({Cmd.ONE_KEY_TAKEOFF: "takeoff", Cmd.LAND: "land", Cmd.FORWARD_BACK: "move"}.get(r.cmd, "other"))
    return steps


class HeldForward(tp.SFForwardTP):
    """The library's forward move, begun at once and sent once `release` says so."""
    began = threading.Event()
    release = staticmethod(lambda: None)

    def work(self):
        type(self).began.set()
        type(self).release()
        return super().work()


@pytest.fixture
def held_forward():
    tp.task_processor_list.insert(0, HeldForward)
    try:
        yield HeldForward
    finally:
        tp.task_processor_list.remove(HeldForward)
        HeldForward.release = staticmethod(lambda: None)


def on_the_ground(drone, sim):
    """Waits until the link's last report says the drone is ready to take off (status 2)."""
    store = drone._server._taskcontroller._datacenter
    sim.wait_for(store.is_drone_ready, timeout=10)


def move_on_thread(drone):
    """drone.move(FORWARD) on a thread of its own; its outcome (a result or the error) in a dict."""
    out = {}

    def run():
        try:
            out["result"] = drone.move(Direction.FORWARD, 20)
        except BaseException as e:  # noqa: BLE001  (judged by the test)
            out["error"] = e

    t = threading.Thread(target=run, name="mover")
    t.start()
    return t, out


@pytest.mark.sim_drone(stats_hz=50.0, flight_data_hz=50.0)
def test_a_move_begun_before_land_never_reaches_the_drone_after_it(sim_drone, held_forward):
    rng = random.Random(104)
    with velkiron.Velkiron(config=sim_drone.drone_config(protocol=BY_UDP), **QUIET) as drone:
        drone.connect()
        outcomes = {"sent": 0, "refused": 0}
        for n in range(ROUNDS):
            on_the_ground(drone, sim_drone)
            assert drone.takeoff(100) is CommandResult.SUCCESS, n
            start = len(sim_drone.received("FORMATION_CMD"))
            pause = rng.uniform(0, 0.002)
            held_forward.began.clear()
            held_forward.release = staticmethod(lambda: time.sleep(pause))
            mover, out = move_on_thread(drone)
            try:
                assert held_forward.began.wait(10), n
                assert drone.land() is CommandResult.SUCCESS, n
            finally:
                mover.join(10)
            assert not mover.is_alive(), n
            steps = wire(sim_drone, start)
            assert "land" in steps, (n, steps)
            after = steps[steps.index("land"):]
            assert "move" not in after, f"round {n}: a move after LAND: {steps}"
            if "move" in steps:
                outcomes["sent"] += 1
                assert "error" not in out, (n, out)
            else:
                outcomes["refused"] += 1
                assert isinstance(out.get("error"), RuntimeError) and REFUSED in str(out["error"]), (n, out)
        assert sum(outcomes.values()) == ROUNDS, outcomes


@pytest.mark.sim_drone(stats_hz=50.0, flight_data_hz=50.0)
def test_a_move_held_across_land_is_refused_and_the_next_flight_moves(sim_drone, held_forward):
    with velkiron.Velkiron(config=sim_drone.drone_config(protocol=BY_UDP), **QUIET) as drone:
        drone.connect()
        assert drone.takeoff(100) is CommandResult.SUCCESS
        landed = threading.Event()
        held_forward.release = staticmethod(lambda: landed.wait(10))
        mover, out = move_on_thread(drone)
        try:
            assert held_forward.began.wait(10)
            assert drone.land() is CommandResult.SUCCESS
        finally:
            landed.set()
            mover.join(10)
        assert not mover.is_alive()
        error = out.get("error")
        assert isinstance(error, RuntimeError) and REFUSED in str(error), out
        assert wire(sim_drone) == ["takeoff", "land"]
        # Nothing latched: a new take-off, and the same program's move, fly.
        held_forward.release = staticmethod(lambda: None)
        on_the_ground(drone, sim_drone)
        assert drone.takeoff(100) is CommandResult.SUCCESS
        assert drone.move(Direction.FORWARD, 20) is CommandResult.SUCCESS
        assert drone.land() is CommandResult.SUCCESS
        assert wire(sim_drone) == ["takeoff", "land", "takeoff", "move", "land"]


class HeldRotate(tp.SFTurnLeftTP):
    """The library's rotate, begun at once and sent once `release` is set."""
    began = threading.Event()
    release = threading.Event()

    def work(self):
        type(self).began.set()
        assert type(self).release.wait(10)
        return super().work()


class AfterRotate:
    """A distance the program reads only once another thread's rotate has returned: the move's
    call has begun and waits behind that call."""

    def __init__(self, rotated, cm):
        self.rotated, self.cm, self.read = rotated, cm, threading.Event()

    def __index__(self):
        self.read.set()
        assert self.rotated.wait(10)
        return self.cm


def on_thread(name, call):
    """call() on a thread of its own; its outcome (a result or the error) in a dict once it ends."""
    out = {}

    def run():
        try:
            out["result"] = call()
        except BaseException as e:  # noqa: BLE001  (judged by the test)
            out["error"] = e

    t = threading.Thread(target=run, name=name)
    t.start()
    return t, out


@pytest.mark.sim_drone(stats_hz=50.0, flight_data_hz=50.0)
def test_a_move_waiting_behind_another_threads_call_when_land_goes_is_refused(sim_drone):
    tp.task_processor_list.insert(0, HeldRotate)
    HeldRotate.began.clear()
    HeldRotate.release.clear()
    threads = []
    try:
        with velkiron.Velkiron(config=sim_drone.drone_config(protocol=BY_UDP), **QUIET) as drone:
            drone.connect()
            assert drone.takeoff(100) is CommandResult.SUCCESS
            start = len(sim_drone.received("FORMATION_CMD"))
            rotated = threading.Event()

            def rotate():
                try:
                    return drone.rotate(90)
                finally:
                    rotated.set()

            distance = AfterRotate(rotated, 20)
            rotating, rotate_out = on_thread("rotating", rotate)
            threads.append(rotating)
            assert HeldRotate.began.wait(10)
            mover, move_out = on_thread("mover", lambda: drone.move(Direction.FORWARD, distance))
            threads.append(mover)
            assert distance.read.wait(10)        # the move's call has begun, behind the rotate
            assert drone.land() is CommandResult.SUCCESS
            HeldRotate.release.set()
            for t in threads:
                t.join(10)
                assert not t.is_alive(), t.name
            for out in (rotate_out, move_out):
                error = out.get("error")
                assert isinstance(error, RuntimeError) and REFUSED in str(error), out
            assert wire(sim_drone, start) == ["land"]
            # Nothing latched: a move made after land() returned flies.
            assert drone.move(Direction.FORWARD, 20) is not None
            assert wire(sim_drone, start) == ["land", "move"]
    finally:
        HeldRotate.release.set()
        for t in threads:
            t.join(10)
        tp.task_processor_list.remove(HeldRotate)
